#!/usr/bin/env bash
# Builds the engine's fuzz target with clang and libFuzzer (build/fuzz, with
# AddressSanitizer and UBSan) and runs it for a given time:
#   scripts/fuzz.sh [SECONDS] [libFuzzer options...]     default 60 seconds
# It starts from the seed corpus in tests/korv/fuzz_corpus and grows a
# working corpus in build/fuzz/corpus; inputs that crash, hang or show a
# fault land in build/fuzz/artifacts. QB_FUZZ_JOBS runs that many fuzzing
# processes at once (default 1). Installs clang when it is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
[ $# -gt 0 ] && shift

pkgs=(clang libclang-rt-14-dev cmake make)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "fuzz: installing ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

build=$root/build/fuzz
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DQB_FUZZ=ON -DQB_SANITIZE=ON -DQB_TESTS=ON -DQB_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "${QB_JOBS:-4}" --target korv_fuzz

mkdir -p "$build/corpus" "$build/artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
jobs=${QB_FUZZ_JOBS:-1}
parallel=()
[ "$jobs" -gt 1 ] && parallel=(-fork="$jobs" -ignore_crashes=1)
cd "$build"
exec "$build/bin/korv_fuzz" "$build/corpus" "$root/tests/korv/fuzz_corpus" \
  -max_total_time="$seconds" -max_len=200000 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$build/artifacts/" "${parallel[@]}" "$@"
