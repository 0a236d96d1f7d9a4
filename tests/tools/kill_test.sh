#!/usr/bin/env bash
# Real kills: korv load, korv copy, korv compress, a loop of korv put and
# qbind, each killed with SIGKILL at a random moment of its run, then
# recovered as a user would (korv recover, qbind --recover). Every file must
# then be sound and hold exactly what it held before the interrupted change
# or after it; an interrupted bind must leave the untouched solution, and the
# same bind run again what an uninterrupted bind leaves.
#
#   kill_test.sh BIN_DIR [KILLS]      KILLS per kind of run (default 4; QB_KILLS)
set -uo pipefail
bin=$1
kills=${2:-${QB_KILLS:-4}}
korv=$bin/korv
qbind=$bin/qbind
qbsample=$bin/qbsample
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QBIND_KEY=kill-test-key
failures=0
rolled=0  # kills that left a change to roll back (a kill inside a unit of change)

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

now_us() { echo $(($(date +%s%N) / 1000)); }

# Runs "$@" and kills it after a random share of `span` microseconds.
run_killed() {
  local span=$1
  shift
  local delay=$((RANDOM * RANDOM % (span + 1)))
  # A session of its own, so that the kill reaches every process of the run
  # (a put loop's running korv too), as a crash would.
  setsid "$@" >/dev/null 2>&1 &
  local pid=$!
  sleep "$(printf '0.%06d' "$delay")"
  kill -9 -- -"$pid" 2>/dev/null || kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  while kill -0 -- -"$pid" 2>/dev/null; do sleep 0.01; done
}

# How long "$@" takes, in microseconds, with its output dropped.
time_of() {
  local start
  start=$(now_us)
  "$@" >/dev/null 2>&1
  echo $(($(now_us) - start))
}

# After a kill: recover, then the file must be sound and hold one of the states.
check_file() {
  local label=$1 file=$2
  shift 2
  local said
  said=$("$korv" recover "$file") || { fail "$label: recover failed"; return; }
  case $said in *"rolled back"*) rolled=$((rolled + 1)) ;; esac
  "$korv" deep-check "$file" >/dev/null || { fail "$label: the file is not sound"; return; }
  local content
  content=$("$korv" dump "$file")
  for state in "$@"; do
    [ "$content" = "$(cat "$state")" ] && return
  done
  fail "$label: the file holds neither the state before nor the one after"
}

# ---- korv load -------------------------------------------------------------
seq_lines() {
  for i in $(seq 1 "$1"); do printf '0x%02X/0x%04X = value-%d-%s\n' $((i % 7 + 1)) "$i" "$i" "$2"; done
}
seq_lines 400 base >"$work/base.txt"
seq_lines 20000 more >"$work/load.txt"
"$korv" create "$work/load-base.db" >/dev/null && "$korv" load "$work/load-base.db" <"$work/base.txt"
"$korv" dump "$work/load-base.db" >"$work/load-before"
cp "$work/load-base.db" "$work/load.db"
span=$(time_of sh -c "\"$korv\" load \"$work/load.db\" <\"$work/load.txt\"")
"$korv" dump "$work/load.db" >"$work/load-after"
for k in $(seq 1 "$kills"); do
  cp "$work/load-base.db" "$work/load.db"
  run_killed "$span" sh -c "exec \"$korv\" load \"$work/load.db\" <\"$work/load.txt\""
  check_file "load $k" "$work/load.db" "$work/load-before" "$work/load-after"
done

# ---- korv copy ---------------------------------------------------------------
cp "$work/load-base.db" "$work/copy-base.db"
"$korv" load "$work/copy-base.db" <"$work/load.txt"
"$korv" dump "$work/copy-base.db" >"$work/copy-before"
cp "$work/copy-base.db" "$work/copy.db"
span=$(time_of "$korv" copy "$work/copy.db" 0x03 0x09)
"$korv" dump "$work/copy.db" >"$work/copy-after"
for k in $(seq 1 "$kills"); do
  cp "$work/copy-base.db" "$work/copy.db"
  run_killed "$span" "$korv" copy "$work/copy.db" 0x03 0x09
  check_file "copy $k" "$work/copy.db" "$work/copy-before" "$work/copy-after"
done

# ---- korv compress -------------------------------------------------------------
cp "$work/copy-base.db" "$work/compress-base.db"
"$korv" del "$work/compress-base.db" 0x02 && "$korv" del "$work/compress-base.db" 0x05
"$korv" dump "$work/compress-base.db" >"$work/compress-content"
cp "$work/compress-base.db" "$work/compress.db"
span=$(time_of "$korv" compress "$work/compress.db")
for k in $(seq 1 "$kills"); do
  cp "$work/compress-base.db" "$work/compress.db"
  run_killed "$span" "$korv" compress "$work/compress.db"
  check_file "compress $k" "$work/compress.db" "$work/compress-content"
done

# ---- a loop of korv put: each put is its own unit -------------------------------
puts=30
"$korv" create "$work/puts-base.db" >/dev/null
put_loop() {
  for i in $(seq 1 "$puts"); do "$korv" put "$1" "0x01/0x$(printf %02X "$i")" "put-$i" || return; done
}
for i in $(seq 0 "$puts"); do
  cp "$work/puts-base.db" "$work/puts-state.db"
  for j in $(seq 1 "$i"); do "$korv" put "$work/puts-state.db" "0x01/0x$(printf %02X "$j")" "put-$j"; done
  "$korv" dump "$work/puts-state.db" >"$work/puts-$i"
done
cp "$work/puts-base.db" "$work/puts.db"
span=$(time_of put_loop "$work/puts.db")
states=()
for i in $(seq 0 "$puts"); do states+=("$work/puts-$i"); done
for k in $(seq 1 "$kills"); do
  cp "$work/puts-base.db" "$work/puts.db"
  export -f put_loop
  run_killed "$span" env korv="$korv" puts="$puts" bash -c 'put_loop "$0"' "$work/puts.db"
  check_file "put loop $k" "$work/puts.db" "${states[@]}"
done

# ---- qbind -------------------------------------------------------------------------
snapshot() { (cd "$1" && sha1sum -- * 2>/dev/null | sort); }
mkdir "$work/bind"
"$qbsample" make "$work/bind" >/dev/null
snapshot "$work/bind" >"$work/bind-before"
bind_cmd=("$qbind" "$work/bind/Sales.qb3" "$work/bind/Items.qb3" "$work/bind/Orders.qb3")
span=$(time_of "${bind_cmd[@]}")
snapshot "$work/bind" >"$work/bind-after"
for k in $(seq 1 "$kills"); do
  rm -rf "$work/bind" && mkdir "$work/bind" && "$qbsample" make "$work/bind" >/dev/null
  run_killed "$span" "${bind_cmd[@]}"
  said=$("$qbind" --recover "$work/bind") || fail "bind $k: recover failed"
  case $said in *recovered*) rolled=$((rolled + 1)) ;; esac
  now=$(snapshot "$work/bind")
  if [ "$now" = "$(cat "$work/bind-after")" ]; then continue; fi  # killed after the commit point
  [ "$now" = "$(cat "$work/bind-before")" ] || { fail "bind $k: the solution is neither untouched nor bound"; continue; }
  "${bind_cmd[@]}" >/dev/null 2>&1 || fail "bind $k: the rerun failed"
  [ "$(snapshot "$work/bind")" = "$(cat "$work/bind-after")" ] || fail "bind $k: the rerun left another result"
done

echo "kill test: $kills kills of each kind, $rolled of them in the middle of a change, $failures failures"
[ "$failures" -eq 0 ]
