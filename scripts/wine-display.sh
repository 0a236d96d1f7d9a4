# Sourced by the render scripts: a private Xvfb display and a Wine prefix
# with the X11 driver, in which a Windows program draws a window of its own
# frame and caption. Needs $build (the win32 tree) and $label (the script's
# name, for messages); exports WINEPREFIX and DISPLAY and stops both the
# display and the prefix's wineserver when the script exits.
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
    echo "$label: fonts-wine missing; caption buttons will show letters" >&2
  wineserver -w
  touch "$WINEPREFIX/.qb-ready"
fi
