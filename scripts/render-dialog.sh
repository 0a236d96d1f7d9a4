#!/usr/bin/env bash
# Renders the Binding Options dialog to a PNG so that a person can look at it:
# binder.exe runs under Wine with its X11 driver on a private Xvfb display, in
# a Wine prefix of its own (the test prefix uses the null driver), with two
# files on its command line; window-capture.exe copies the dialog off the
# screen and cancels it.
#
#   scripts/render-dialog.sh [OUTPUT.png]      default: <build>/binding-options.png
#   QB_BUILD=build/app-win32 scripts/render-dialog.sh   another win32 tree
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${QB_BUILD:-$root/build/win32}" && pwd)
out=${1:-$build/binding-options.png}
binder=$build/bin/binder.exe
capture=$build/bin/window-capture.exe
for f in "$binder" "$capture"; do
  [ -f "$f" ] || { echo "render-dialog: $f missing; run scripts/build.sh win32" >&2; exit 2; }
done

export WINEPREFIX=$build/wineprefix-x11
export WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

# A free display number.
display=90
while [ -e "/tmp/.X$display-lock" ] || [ -e "/tmp/.X11-unix/X$display" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
cleanup() {
  wineserver -k 2>/dev/null || true  # this script's own prefix only
  kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
export DISPLAY=":$display"
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done

if [ ! -f "$WINEPREFIX/.qb-ready" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  # No window manager runs: Wine draws the Windows frame and caption itself.
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1
  # Marlett draws the caption buttons; Debian's fonts-wine has it.
  cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null ||
    echo "render-dialog: fonts-wine missing; caption buttons will show letters" >&2
  wineserver -w
  touch "$WINEPREFIX/.qb-ready"
fi

mkdir -p "$(dirname "$out")"
rm -f "$out"
wine "$binder" 'C:\Data\Sales.qb3 C:\Data\Orders.dat C:\Data\Items.qb3' >/dev/null 2>&1 &
binder_pid=$!
wine "$capture" "Binding Options" "$(winepath -w "$out")"
wait "$binder_pid" || true
[ -s "$out" ] || { echo "render-dialog: no picture written" >&2; exit 1; }
echo "$out"
