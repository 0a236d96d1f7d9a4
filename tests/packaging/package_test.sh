#!/usr/bin/env bash
# The packages of build/packages/ (scripts/package.sh) as a user gets them:
# the .deb unpacked into a scratch root, its files and Depends checked, each
# tool's --version and a bind of the sample solution run from there; the zip
# unpacked and its qbind.exe --version run under Wine. Changes nothing
# outside its scratch folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
version=$(sed -n 's/^project(quillbase_binder VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
deb=$root/build/packages/qbind_${version}_amd64.deb
zip=$root/build/packages/qbind-${version}-win32.zip
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "package test: FAILED: $*" >&2; exit 1; }

[ -f "$deb" ] || fail "no $deb (scripts/package.sh makes it)"
[ -f "$zip" ] || fail "no $zip (scripts/package.sh makes it)"

# The .deb: what it holds, and nothing from the tests.
dpkg-deb -x "$deb" "$scratch/root"
for f in usr/bin/korv usr/bin/qbind usr/bin/qbsample \
         usr/share/man/man1/korv.1.gz usr/share/man/man1/qbind.1.gz usr/share/man/man1/qbsample.1.gz \
         usr/share/bash-completion/completions/korv usr/share/bash-completion/completions/qbind \
         usr/share/bash-completion/completions/qbsample usr/share/doc/qbind/copyright \
         usr/share/doc/qbind/LICENSE; do
  [ -f "$scratch/root/$f" ] || fail "$deb lacks /$f"
done
listing=$(dpkg-deb -c "$deb")
if grep -E -i 'test|bench|fuzz|gtest|gmock' <<<"$listing"; then fail "$deb holds files of the tests"; fi
[ "$(dpkg-deb -f "$deb" Package)" = qbind ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6; do
  [[ $depends == *"$library "* ]] || fail "Depends ($depends) lacks $library"
done
for page in "$scratch"/root/usr/share/man/man1/*.1.gz; do
  gzip -t "$page" || fail "$page is no gzip file"
  zcat "$page" | grep -q '^\.SH EXAMPLES' || fail "$page has no examples"
done
zcat "$scratch/root/usr/share/man/man1/qbind.1.gz" | grep -q 'QB_MIME_GLOBS' || fail "qbind(1) lacks QB_MIME_GLOBS"
for script in "$scratch"/root/usr/share/bash-completion/completions/*; do
  bash -n "$script" || fail "$script is no bash script"
done

# The installed tools: their version, and one bind.
bin=$scratch/root/usr/bin
for tool in korv qbind qbsample; do
  line=$("$bin/$tool" --version | head -n 1)
  [ "$line" = "$tool $version" ] || fail "$tool --version says '$line'"
done
solution=$scratch/solution
"$bin/qbsample" make "$solution" >/dev/null || fail "qbsample make"
printf '%s\n' package-test-key >"$scratch/key"
: >"$scratch/globs2"
QB_MIME_GLOBS=$scratch/globs2 "$bin/qbind" --name "Sample Solution" --key-file "$scratch/key" \
  --report "$scratch/report.json" "$solution/Sales.qb3" "$solution/Items.qb3" "$solution/Orders.qb3" \
  >"$scratch/bind.out" 2>&1 || { cat "$scratch/bind.out" >&2; fail "the installed qbind did not bind"; }
[ -f "$solution/Sample Solution.EXE" ] || fail "no runtime executable"
"$bin/qbsample" refs "$solution/Sales.USR" "$solution/Items.USR" "$solution/Orders.USR" >/dev/null ||
  fail "the bound references are not sound"
"$bin/korv" get --hex "$solution/Sales.USR" 0x02/0x4D >/dev/null || fail "no options record"

# The zip: what it holds, and qbind.exe under Wine.
(cd "$scratch" && cmake -E tar xf "$zip")
folder=$scratch/qbind-${version}-win32
for f in binder.exe qbind.exe korv.exe qbsample.exe LICENSE README.txt; do
  [ -f "$folder/$f" ] || fail "$zip lacks $f"
done
[ "$(find "$folder" -type f | wc -l)" -eq 6 ] || fail "$zip holds more than its six files"
line=$(QB_WINEPREFIX=$root/build/win32/wineprefix "$root/cmake/wine-run.sh" "$folder/qbind.exe" --version |
       head -n 1 | tr -d '\r')
[ "$line" = "qbind $version" ] || fail "qbind.exe --version says '$line'"
echo "package test: passed (the .deb's tools bound the sample; qbind.exe $version ran from the zip)"
