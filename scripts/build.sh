#!/usr/bin/env bash
# Configures and builds one or more of the build trees:
#   native  build/native   host g++, tools, tests, benchmarks
#   asan    build/asan     host g++ with AddressSanitizer and UBSan, tests
#   win32   build/win32    i686-w64-mingw32, the Windows program, tests for Wine
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${QB_JOBS:-$(nproc)}
for tree in "${@:-native win32}"; do
  for t in $tree; do
    case $t in
      native) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
      asan)   args=(-DCMAKE_BUILD_TYPE=Debug -DQB_SANITIZE=ON -DQB_BENCHMARKS=OFF) ;;
      win32)  args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake") ;;
      *) echo "build.sh: unknown tree '$t'" >&2; exit 2 ;;
    esac
    cmake -S "$root" -B "$root/build/$t" "${args[@]}" >/dev/null
    cmake --build "$root/build/$t" -j "$jobs"
  done
done
