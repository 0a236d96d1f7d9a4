#!/usr/bin/env bash
# The main job: set up, build the shipped programs of both targets (and the
# runtime images they carry; no test programs), and run them on the bundled
# sample. The build is quiet unless it fails; the last line says what was
# made and where.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
echo "== building the shipped programs (native and win32; output in build/*/build.log)"
"$root/scripts/build.sh" --shipped --quiet native win32
echo "Built: $root/build/native/bin and $root/build/win32/bin"

# korv: an example database made by the native tool, and the same file's
# first 2048 bytes, which are a format-2 database read through the fallback.
sample=$root/build/sample-korv
rm -rf "$sample" && mkdir -p "$sample"
korv=$root/build/native/bin/korv
"$korv" create "$sample/example.qdb"
echo "== korv info $sample/example.qdb"
"$korv" info "$sample/example.qdb"
head -c 2048 "$sample/example.qdb" >"$sample/example-format2.qdb"
echo "== korv info $sample/example-format2.qdb"
"$korv" info "$sample/example-format2.qdb"

# qbind: the bundled sample solution, three database files whose reference
# tables name one another and themselves, made with qbsample in a fresh
# folder, bound by the native qbind and, on a copy, by qbind.exe under Wine.
# The sample's binding key comes from a key file, never from the command
# line. qbsample refs shows each file's references before and after.
qbsample=$root/build/native/bin/qbsample
bind_sample() {  # folder
  rm -rf "$1" && mkdir -p "$1"
  "$qbsample" make "$1" >/dev/null
  printf '%s\n' sample-key-1996 >"$1.key"
}
solution=$root/build/sample-solution
report=$solution.report.json
bind_sample "$solution"
echo "== qbsample refs: the references before the bind"
"$qbsample" refs "$solution/Sales.qb3" "$solution/Items.qb3" "$solution/Orders.qb3"
echo "== qbind --dry-run: what the bind would do"
"$root/build/native/bin/qbind" --dry-run --name "Sample Solution" --key-file "$solution.key" \
  "$solution/Sales.qb3" "$solution/Items.qb3" "$solution/Orders.qb3"
echo "== qbind --name \"Sample Solution\" --key-file ... --report ... Sales.qb3 Items.qb3 Orders.qb3"
"$root/build/native/bin/qbind" --name "Sample Solution" --key-file "$solution.key" \
  --report "$report" "$solution/Sales.qb3" "$solution/Items.qb3" "$solution/Orders.qb3"
echo "== qbsample refs: the references after the bind"
"$qbsample" refs "$solution/Sales.USR" "$solution/Items.USR" "$solution/Orders.USR"
echo "== $solution"
ls -l "$solution"

# The options record's 39 bytes: 00, the key length, the scrambled key (31
# bytes), the check value (4 bytes, big-endian), 00, the kiosk flag.
echo "== the options record of each bound file (korv get --hex FILE 0x02/0x4D)"
for file in "$solution"/*.USR; do
  hex=$("$korv" get --hex "$file" 0x02/0x4D)
  digits=${hex#0x}
  if [ ${#digits} -eq 78 ]; then
    printf '%s: key length %d, check value 0x%s, kiosk %s\n    %s\n' "$(basename "$file")" \
      "$((16#${digits:2:2}))" "${digits:66:8}" "$([ "${digits:76:2}" = 00 ] && echo off || echo on)" "$hex"
  else
    printf '%s: %s (not the 39 bytes of an options record)\n' "$(basename "$file")" "$hex"
  fi
done

echo "== the report, in short (all of it: $report)"
python3 - "$report" <<'PY'
import json, sys
r = json.load(open(sys.argv[1], encoding="utf-8"))
print(f"{r['tool']} {r['version']} (report schema {r['schemaVersion']}): {r['result']}, exit {r['exitCode']}; "
      f"solution \"{r['solution']}\", extension {r['extension']}, kiosk {'on' if r['kiosk'] else 'off'}")
for f in r["files"]:
    steps = len(f["failedReferenceSteps"])
    print(f"  {f['name']} -> {f['newName'] or f['name']}: options record "
          f"{'stored' if f.get('optionsRecordStored') else 'not stored'}, "
          f"{len(f.get('referencesRewritten', []))} references rewritten"
          + (f", {steps} failed reference steps" if steps else ""))
written = [x for x in r["runtimeFiles"] if x.get("written")]
size = sum(x.get("size", 0) for x in written)
print(f"  runtime: {len(written)} of {len(r['runtimeFiles'])} files written ({size} bytes): "
      + ", ".join(f"{x['name']} ({'replaced' if x['action'] == 'replace' else 'created'})" for x in r["runtimeFiles"]))
PY

# The Wine half: the same bind of a fresh copy of the sample with the
# Windows qbind.exe, its references read back by qbsample.exe, and the bound
# runtime executable started in its report mode, which writes what it read
# from its resource library and options.
solution_win=$root/build/sample-solution-win32
bind_sample "$solution_win"
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
echo "== qbind.exe under Wine, the same solution"
"$root/cmake/wine-run.sh" "$root/build/win32/bin/qbind.exe" --name "Sample Solution" \
  --key-file "$(winpath "$solution_win.key")" "$(winpath "$solution_win/Sales.qb3")" \
  "$(winpath "$solution_win/Items.qb3")" "$(winpath "$solution_win/Orders.qb3")"
echo "== qbsample.exe refs under Wine: the references after the bind"
"$root/cmake/wine-run.sh" "$root/build/win32/bin/qbsample.exe" refs \
  "$(winpath "$solution_win/Sales.USR")" "$(winpath "$solution_win/Items.USR")" \
  "$(winpath "$solution_win/Orders.USR")"
echo "== $solution_win"
ls -l "$solution_win"
echo "== the bound runtime, started under Wine in its report mode"
"$root/cmake/wine-run.sh" "$solution_win/Sample Solution.EXE" --report "$(winpath "$solution_win.report")"
cat "$solution_win.report"
echo "run-sample: bound Sales.USR, Items.USR and Orders.USR with their runtime (Sample Solution.EXE and six" \
     "libraries) in $solution (report $report) and, under Wine, in $solution_win" \
     "(the runtime's own report $solution_win.report)"
