#!/usr/bin/env bash
# The main job: set up, build both targets, and run on the bundled sample.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" native win32
echo "Built: $root/build/native/bin and $root/build/win32/bin"
