#!/usr/bin/env bash
# The main job: set up, build both targets, and run on the bundled sample.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" native win32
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
bind_sample "$solution"
echo "== qbsample refs: the references before the bind"
"$qbsample" refs "$solution/Sales.qb3" "$solution/Items.qb3" "$solution/Orders.qb3"
echo "== qbind --dry-run: what the bind would do"
"$root/build/native/bin/qbind" --dry-run --name "Sample Solution" --key-file "$solution.key" \
  "$solution/Sales.qb3" "$solution/Items.qb3" "$solution/Orders.qb3"
echo "== qbind --name \"Sample Solution\" --key-file ... --report ... Sales.qb3 Items.qb3 Orders.qb3"
"$root/build/native/bin/qbind" --name "Sample Solution" --key-file "$solution.key" \
  --report "$solution.report.json" "$solution/Sales.qb3" "$solution/Items.qb3" "$solution/Orders.qb3"
echo "== qbsample refs: the references after the bind"
"$qbsample" refs "$solution/Sales.USR" "$solution/Items.USR" "$solution/Orders.USR"
echo "== $solution"
ls -l "$solution"
echo "== the options record of each bound file (korv get --hex FILE 0x02/0x4D)"
for file in "$solution"/*.USR; do
  printf '%s: ' "$(basename "$file")"
  "$korv" get --hex "$file" 0x02/0x4D
done
echo "== the report ($solution.report.json)"
cat "$solution.report.json"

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
