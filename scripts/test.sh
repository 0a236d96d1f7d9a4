#!/usr/bin/env bash
# Every test: installs what is missing, builds the three trees, runs the native
# suite, the same suite under AddressSanitizer/UBSan, the Windows suite under
# Wine, and the packages' test (scripts/package.sh, then the .deb and the zip
# unpacked and run). Exits non-zero when any test fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" native asan win32
jobs=${QB_JOBS:-$(nproc)}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0

# Each skipped test of the last run in a tree, with the reason it gives.
show_skips() {  # tree
  local log=$root/build/$1/Testing/Temporary/LastTest.log
  [ -f "$log" ] || return 0
  awk '/: Skipped$/ { getline reason; next }
       /^\[  SKIPPED \] [^ ]+ \(/ { printf "skipped %s: %s\n", $4, (reason != "" ? reason : "no reason given"); reason = "" }' "$log"
}

echo "== native suite"
ctest --test-dir "$root/build/native" -j "$jobs" --output-on-failure || status=1
show_skips native
echo "== native suite, AddressSanitizer and UndefinedBehaviorSanitizer"
ctest --test-dir "$root/build/asan" -j "$jobs" --output-on-failure || status=1
show_skips asan
echo "== win32 suite, under Wine"
# One CTest test per Windows program, each a line as it ends; the whole
# output goes to a log, and that of a program that fails is shown in full.
log="$root/build/win32/Testing/qb-win32.log"
mkdir -p "$(dirname "$log")"
set +e
ctest --test-dir "$root/build/win32" -j "$jobs" -V 2>&1 | tee "$log" |
  grep --line-buffered -E '^ *[0-9]+/[0-9]+ Test +#'
rc=${PIPESTATUS[0]}
set -e
grep -E 'tests passed' "$log" || true
if [ "$rc" -ne 0 ]; then
  status=1
  ctest --test-dir "$root/build/win32" --rerun-failed --output-on-failure || true
fi
echo "== packages: scripts/package.sh, then the .deb and the zip unpacked and run"
if "$root/scripts/package.sh"; then
  "$root/tests/packaging/package_test.sh" || status=1
else
  status=1
fi
exit $status
