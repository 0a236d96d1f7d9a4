#!/usr/bin/env bash
# Every test: installs what is missing, builds the three trees, runs the native
# suite, the same suite under AddressSanitizer/UBSan, and the Windows suite
# under Wine. Exits non-zero when any test fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" native asan win32
jobs=${QB_JOBS:-$(nproc)}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
echo "== native suite"
ctest --test-dir "$root/build/native" -j "$jobs" --output-on-failure || status=1
echo "== native suite, AddressSanitizer and UndefinedBehaviorSanitizer"
ctest --test-dir "$root/build/asan" -j "$jobs" --output-on-failure || status=1
echo "== win32 suite, under Wine"
# One CTest test per Windows program; show each program's GoogleTest summary
# and, in full, the output of any program that fails.
log="$root/build/win32/Testing/qb-win32.log"
mkdir -p "$(dirname "$log")"
set +e
ctest --test-dir "$root/build/win32" -j "$jobs" -V >"$log" 2>&1
rc=$?
set -e
grep -E '^[0-9]+: \[==========\] [0-9]+ tests? from .* ran|^[0-9]+: \[  (PASSED|FAILED) |^ *[0-9]+/[0-9]+ Test|tests passed' "$log" || true
if [ $rc -ne 0 ]; then
  status=1
  ctest --test-dir "$root/build/win32" --rerun-failed --output-on-failure || true
fi
exit $status
