#!/usr/bin/env bash
# Renders the window of a bound runtime to a PNG so that a person can look at
# it: the sample solution is made with qbsample.exe and bound with qbind.exe
# in a fresh folder, then the runtime runs under Wine with its X11 driver on a
# private Xvfb display, in the Wine prefix of scripts/render-dialog.sh;
# window-capture.exe copies the window off the screen and closes it.
#
#   scripts/render-runtime.sh [OUTPUT.png]      default: <build>/runtime-window.png
#   QB_BUILD=build/app-win32 scripts/render-runtime.sh   another win32 tree
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${QB_BUILD:-$root/build/win32}" && pwd)
out=${1:-$build/runtime-window.png}
bin=$build/bin
for f in qbsample.exe qbind.exe window-capture.exe; do
  [ -f "$bin/$f" ] || { echo "render-runtime: $bin/$f missing; run scripts/build.sh win32" >&2; exit 2; }
done

export WINEPREFIX=$build/wineprefix-x11
export WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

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
    echo "render-runtime: fonts-wine missing; caption buttons will show letters" >&2
  wineserver -w
  touch "$WINEPREFIX/.qb-ready"
fi

# The sample solution, bound as a user would bind it.
solution=$build/runtime-window-sample
rm -rf "$solution" && mkdir -p "$solution"
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
wine "$bin/qbsample.exe" make "$(winpath "$solution")" >/dev/null
printf '%s\n' sample-key-1996 >"$solution/binding.key"
wine "$bin/qbind.exe" --name "Sample Solution" --key-file "$(winpath "$solution/binding.key")" \
  "$(winpath "$solution/Sales.qb3")" "$(winpath "$solution/Items.qb3")" \
  "$(winpath "$solution/Orders.qb3")" >/dev/null

mkdir -p "$(dirname "$out")"
rm -f "$out"
wine "$solution/Sample Solution.EXE" >/dev/null 2>&1 &
runtime_pid=$!
wine "$bin/window-capture.exe" "Sample Solution" "$(winpath "$out")"
wait "$runtime_pid" || true
[ -s "$out" ] || { echo "render-runtime: no picture written" >&2; exit 1; }
echo "$out"
