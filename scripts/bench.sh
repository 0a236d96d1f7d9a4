#!/usr/bin/env bash
# Runs KORV side by side with SQLite and LMDB and prints the times and ratios
# (README: "Reading the peer benchmark"). Arguments go to the program, e.g.
#   scripts/bench.sh --sizes 100000 --budgets 16384 --runs 1
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" native >/dev/null
bench="$root/build/native/bin/korv_peer_bench"
if [ ! -x "$bench" ]; then
  echo "bench.sh: korv_peer_bench was not built (libsqlite3-dev and liblmdb-dev are needed)" >&2
  exit 1
fi
exec "$bench" "$@"
