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

label=render-runtime
# shellcheck source=scripts/wine-display.sh
. "$root/scripts/wine-display.sh"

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
