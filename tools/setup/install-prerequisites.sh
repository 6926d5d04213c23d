#!/usr/bin/env bash
# Installs, with apt-get, whichever of the project's Debian prerequisites are missing. The one list
# of what the project needs: the README's commands and CI all go through this script.
set -euo pipefail

packages=(
  cmake
  ninja-build
  g++
  clang
  lld
  llvm
  libclang-rt-14-dev
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  libssl-dev
  libcli11-dev
  nlohmann-json3-dev
  valgrind
  # readers that nobody here wrote, which the tool's tests run where they are installed
  efivar
  efitools
  librsvg2-bin
  openssl
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ "${#missing[@]}" -eq 0 ] && exit 0

# Root installs directly (CI, containers); anyone else goes through sudo.
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "installing missing prerequisites: ${missing[*]}"
"${as_root[@]}" apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
