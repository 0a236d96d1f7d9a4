#!/usr/bin/env bash
# Installs everything the build and the tests need. Idempotent: returns at once
# when every package is already there.
set -euo pipefail

native_pkgs=(cmake g++ make googletest libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev liblmdb-dev
             g++-mingw-w64-i686 xvfb xauth shared-mime-info nlohmann-json3-dev
             help2man dpkg-dev file python3 python3-jsonschema)
wine_pkgs=(wine wine32:i386 fonts-wine)

missing=()
for p in "${native_pkgs[@]}" "${wine_pkgs[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}" >&2
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo_cmd[@]}" dpkg --add-architecture i386
fi
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
