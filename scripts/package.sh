#!/usr/bin/env bash
# Makes the packages with CPack, in build/packages/:
#   qbind_VERSION_amd64.deb    korv, qbind, qbsample, their manual pages and bash
#                              completion, the licence; Depends from dpkg-shlibdeps
#   qbind-VERSION-win32.zip    binder.exe, qbind.exe, korv.exe, qbsample.exe,
#                              LICENSE, README.txt
# Builds only the shipped programs of the native and win32 trees first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" --shipped --quiet native win32
out=$root/build/packages
mkdir -p "$out"
for tree in native win32; do
  log=$root/build/$tree/package.log
  if ! (cd "$root/build/$tree" && cpack -B "$out") >"$log" 2>&1; then
    cat "$log" >&2
    echo "package.sh: CPack failed in build/$tree" >&2
    exit 1
  fi
done
rm -rf "$out/_CPack_Packages"
version=$(sed -n 's/^project(quillbase_binder VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
deb=$out/qbind_${version}_amd64.deb
echo "package.sh: $deb (Depends: $(dpkg-deb -f "$deb" Depends))"
echo "package.sh: $out/qbind-${version}-win32.zip"
