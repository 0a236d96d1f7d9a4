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
