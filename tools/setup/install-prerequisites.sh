#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Installs, with apt-get, whichever of the project's Debian prerequisites are missing. The one list
# of what the project needs: the README's commands and CI all go through this script.
set -euo pipefail

packages=(
  cmake
  ninja-build
  g++
  clang
  # clang-query: the check that every status function is [[nodiscard]]
  clang-tools
  lld
  llvm
  libclang-rt-14-dev
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  libssl-dev
  libcli11-dev
  nlohmann-json3-dev
  # the tool's decoded views: device paths and load options, certificates (libssl-dev above)
  pkg-config
  libefivar-dev
  libefiboot-dev
  # the tool's efivarfs mount, and what its tests run on it
  libfuse3-dev
  fuse3
  efibootmgr
  e2fsprogs
  fdisk
  mount
  # the Debian package and its test (and dpkg-dev, below): man -l and the bash completion library
  man-db
  groff-base
  bash-completion
  binutils
  valgrind
  # The real-firmware test: OVMF built from Debian's edk2 source package, booted under QEMU.
  dpkg-dev
  make
  nasm
  acpica-tools
  uuid-dev
  python3
  qemu-system-x86
  mtools
  # QEMU built from Debian's qemu source package with the coprocessor mailbox device.
  meson
  pkg-config
  libglib2.0-dev
  libpixman-1-dev
  zlib1g-dev
  libfdt-dev
  uefitool-cli
  # The platform test's Linux guest: its initramfs (Debian's kernel is downloaded by the test).
  busybox-static
  e2fsprogs
  efibootmgr
  # The UEFI SCT kit's run_sct.sh, and the Secure Boot test's keys, signature lists and signed images.
  bc
  sbsigntool
  # readers that nobody here wrote, which the tool's tests run where they are installed
  efivar
  efitools
  librsvg2-bin
  openssl
)

# Root installs directly (CI, containers); anyone else goes through sudo.
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

# The source package of the firmware needs a deb-src entry for the machine's own suite. It is made
# from the machine's binary entry for that suite (same mirror, same key), in a file of its own, once.
source_list=/etc/apt/sources.list.d/coprocvar-deb-src.sources
add_source_entry() {
  local suite
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$suite" ] || return 0
  [ -e "$source_list" ] && return 0
  grep -rqsE "^(Types:.*deb-src|deb-src )" /etc/apt/sources.list /etc/apt/sources.list.d/ && return 0
  local entry
  entry=$(awk -v suite="$suite" '
    BEGIN { RS = ""; FS = "\n" }
    /(^|\n)Types:[^\n]*deb/ && $0 ~ ("(^|\n)Suites:[^\n]*[ \t]" suite "([ \t]|\n|$)") {
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^Types:/) print "Types: deb-src"
        else if ($i ~ /^Suites:/) print "Suites: " suite
        else if ($i ~ /^(URIs|Components|Signed-By):/) print $i
      }
      exit
    }' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  if [ -z "$entry" ] && [ -e /etc/apt/sources.list ]; then
    entry=$(awk -v suite="$suite" '$1 == "deb" && $0 ~ (" " suite " ") { $1 = "deb-src"; print; exit }' \
      /etc/apt/sources.list)
    [ -n "$entry" ] && source_list=/etc/apt/sources.list.d/coprocvar-deb-src.list
  fi
  [ -n "$entry" ] || { echo "no Debian entry for $suite: the firmware source package cannot be had"; return 0; }
  echo "adding a deb-src entry for $suite ($source_list)"
  printf '%s\n' "$entry" | "${as_root[@]}" tee "$source_list" >/dev/null
  need_update=1
}

need_update=0
add_source_entry

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ "${#missing[@]}" -eq 0 ]; then
  [ "$need_update" -eq 0 ] || "${as_root[@]}" apt-get update
  exit 0
fi

echo "installing missing prerequisites: ${missing[*]}"
"${as_root[@]}" apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
