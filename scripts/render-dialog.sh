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

label=render-dialog
# shellcheck source=scripts/wine-display.sh
. "$root/scripts/wine-display.sh"

mkdir -p "$(dirname "$out")"
rm -f "$out"
wine "$binder" 'C:\Data\Sales.qb3 C:\Data\Orders.dat C:\Data\Items.qb3' >/dev/null 2>&1 &
binder_pid=$!
wine "$capture" "Binding Options" "$(winepath -w "$out")"
wait "$binder_pid" || true
[ -s "$out" ] || { echo "render-dialog: no picture written" >&2; exit 1; }
echo "$out"
