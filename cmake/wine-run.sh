#!/usr/bin/env bash
# Runs a Windows program under Wine in the build tree's own prefix, headless
# and quiet. Used as CMake's cross-compiling emulator; never touches ~/.wine.
#   QB_WINEPREFIX  prefix to use (default: <build>/wineprefix, found from the
#                  program's path: <build>/bin/prog.exe)
set -eu
prog=$1; shift
if [ -z "${QB_WINEPREFIX:-}" ]; then
  bindir=$(cd "$(dirname "$prog")" && pwd)
  build=$bindir
  while [ "$build" != / ] && [ ! -f "$build/CMakeCache.txt" ]; do build=$(dirname "$build"); done
  [ "$build" = / ] && build=$bindir
  QB_WINEPREFIX=$build/wineprefix
fi
export WINEPREFIX=$QB_WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEARCH=win32
unset DISPLAY
if [ ! -f "$WINEPREFIX/.qb-ready" ]; then
  # First use: create the prefix once; concurrent tests wait on the lock.
  mkdir -p "$WINEPREFIX"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.qb-ready" ]; then
      wineboot -i >/dev/null 2>&1 || true
      # Windows without a display: the null graphics driver still creates
      # windows, runs message loops and dialogs.
      wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
      wineserver -w
      touch "$WINEPREFIX/.qb-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
exec wine "$prog" "$@"
