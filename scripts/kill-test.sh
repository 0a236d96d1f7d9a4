#!/usr/bin/env bash
# The kill test at length (outside CI): korv load, copy, compress, a put loop
# and qbind, each killed with SIGKILL at random moments KILLS times (default
# 100, so 500 kills), recovered and checked. Builds the native tree first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" native >/dev/null
exec bash "$root/tests/tools/kill_test.sh" "$root/build/native/bin" "${1:-100}"
