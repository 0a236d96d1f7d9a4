#!/usr/bin/env bash
# Configures and builds one or more of the build trees:
#   native  build/native   host g++, tools, tests, benchmarks
#   asan    build/asan     host g++ with AddressSanitizer and UBSan, tests
#   win32   build/win32    i686-w64-mingw32, the Windows program, tests for Wine
# Options, before the trees:
#   --shipped  build only what is shipped: korv, qbind, qbsample and their
#              manual pages (native), binder.exe, qbind.exe, korv.exe and
#              qbsample.exe (win32), and the runtime images they carry
#   --quiet    keep the build's output in build/TREE/build.log; show its end
#              only when the build fails
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${QB_JOBS:-$(nproc)}
shipped=0
quiet=0
while [ $# -gt 0 ]; do
  case $1 in
    --shipped) shipped=1 ;;
    --quiet) quiet=1 ;;
    --*) echo "build.sh: unknown option '$1'" >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
for tree in "${@:-native win32}"; do
  for t in $tree; do
    case $t in
      native) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo); ships=(korv qbind qbsample qb_man_pages) ;;
      asan)   args=(-DCMAKE_BUILD_TYPE=Debug -DQB_SANITIZE=ON -DQB_BENCHMARKS=OFF); ships=(korv qbind qbsample) ;;
      win32)  args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake")
              ships=(binder qbind korv qbsample) ;;
      *) echo "build.sh: unknown tree '$t'" >&2; exit 2 ;;
    esac
    targets=()
    [ $shipped -eq 1 ] && targets=(--target "${ships[@]}")
    if [ $quiet -eq 1 ]; then
      mkdir -p "$root/build/$t"
      log=$root/build/$t/build.log
      if ! { cmake -S "$root" -B "$root/build/$t" "${args[@]}" &&
             cmake --build "$root/build/$t" -j "$jobs" "${targets[@]}"; } >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "build.sh: the $t build failed; its whole output is in $log" >&2
        exit 1
      fi
    else
      cmake -S "$root" -B "$root/build/$t" "${args[@]}" >/dev/null
      cmake --build "$root/build/$t" -j "$jobs" "${targets[@]}"
    fi
  done
done
