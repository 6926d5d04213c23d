#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# The Debian package, built from this build folder with cpack -G DEB, checked and used as a user
# would: its contents (dpkg-deb -c), its control fields (Depends is what the tool links, as
# dpkg-shlibdeps finds it), an installation into a throw-away root (dpkg --root) where the tool
# runs (--version, one set and get), its man page rendered by man -l and checked against the tool's
# --help, and its bash completion checked against --help too.
#
#   package_test.sh BUILD_DIR TOOL VERSION
#   package_test.sh --skip REASON        (exits 77: the test is skipped, and says why)
set -euo pipefail
# Every pipeline below reads its input to the end: one that stops early (head, grep -q, awk's exit)
# could fail by SIGPIPE under pipefail, now and then.
# Every pipeline below reads its input to the end: an early exit would fail the pipeline by SIGPIPE.

if [ "${1:-}" = "--skip" ]; then
  echo "skipped: $2"
  exit 77
fi
build=$1 tool=$2 version=$3
for program in cpack dpkg dpkg-deb man gzip objdump; do
  command -v "$program" >/dev/null || { echo "skipped: $program is not installed"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Built as the package target builds it, into a folder of the test's own.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  echo "FAIL: cpack could not build the package"
  exit 1
}
deb="$work/out/coprocvar_${version}_amd64.deb"
[ -f "$deb" ] || { ls "$work/out"; echo "FAIL: no $deb"; exit 1; }

# What it holds.
dpkg-deb -c "$deb" | awk '{print $6}' >"$work/contents"
for path in ./usr/bin/coprocvar ./usr/share/man/man1/coprocvar.1.gz ./usr/share/bash-completion/completions/coprocvar \
  ./usr/share/coprocvar/CoprocVariableSmm.efi ./usr/share/coprocvar/CoprocVariableSmm.ffs \
  ./usr/share/coprocvar/CoprocVariableSmm.depex ./usr/share/coprocvar/README.md \
  ./usr/share/coprocvar/CoprocVarPkg/CoprocVarPkg.dec ./usr/share/coprocvar/CoprocVarPkg/CoprocVarPkg.dsc.inc \
  ./usr/share/coprocvar/CoprocVarPkg/CoprocVarPkg.fdf.inc \
  ./usr/share/coprocvar/CoprocVarPkg/CoprocVariableSmm/CoprocVariableSmm.inf \
  ./usr/share/doc/coprocvar/copyright ./usr/share/doc/coprocvar/README.md; do
  grep -qxF "$path" "$work/contents" || fail "the package lacks $path"
done
cmp -s <(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/coprocvar/CoprocVariableSmm.ffs) \
  "$build/uefi_image/CoprocVariableSmm.ffs" || fail "the packaged firmware file is not the build's"

# Its control fields: the version, and every library the tool links among the dependencies.
[ "$(dpkg-deb -f "$deb" Package)" = coprocvar ] || fail "Package is not coprocvar"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version is not $version"
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "Architecture is not amd64"
depends=$(dpkg-deb -f "$deb" Depends)
for library in $(objdump -p "$tool" | awk '$1 == "NEEDED" {print $2}'); do
  path=$(ldconfig -p | awk -v lib="$library" '$1 == lib && !found {print $NF; found = 1}')
  owner=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | sed -n '1s/:.*//p') || true
  [ -n "$owner" ] || owner=$(dpkg -S "$path" 2>/dev/null | sed -n '1s/:.*//p') || true
  [ -n "$owner" ] || { fail "no package ships $library"; continue; }
  sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends" | grep -xF "$owner" >/dev/null ||
    fail "Depends ($depends) lacks $owner, which ships $library"
done

# Installed into a throw-away root, and run from there.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --log="$work/dpkg.log" --force-depends --force-not-root -i "$deb" >"$work/dpkg.out" 2>&1 || {
  cat "$work/dpkg.out"
  fail "dpkg could not install the package into $root"
}
dpkg --root="$root" -s coprocvar 2>/dev/null | grep "^Status: install ok installed" >/dev/null ||
  fail "dpkg does not list it installed"
installed="$root/usr/bin/coprocvar"
[ "$("$installed" --version)" = "coprocvar $version" ] || fail "the installed tool's --version is not coprocvar $version"
"$installed" --store "$work/store" set Hello --guid global --ascii packaged >/dev/null || fail "the installed tool cannot set"
[ "$("$installed" --store "$work/store" get Hello --guid global --out -)" = packaged ] || fail "the installed tool cannot get"

# The man page renders, and names every command and option of --help.
manual="$root/usr/share/man/man1/coprocvar.1.gz"
LC_ALL=C MANWIDTH=2000 man -P cat -l "$manual" >"$work/manual.txt" 2>"$work/manual.err" || {
  cat "$work/manual.err"
  fail "man -l does not render the page"
}
grep -q "^SYNOPSIS" "$work/manual.txt" || fail "the rendered page has no SYNOPSIS"
commands=$("$tool" --help | awk '/^Subcommands:/ {on = 1; next} on && NF == 0 {on = 0} on {print $1}')
[ -n "$commands" ] || fail "--help lists no commands"
options_of() {  # the options a --help lists in its first column: -x and --long
  "$tool" "$@" --help | awk '/^Options:/ {on = 1; next} on && NF == 0 {on = 0}
    on && $1 ~ /^-/ {n = split($1, names, ","); for (i = 1; i <= n; i++) print names[i]}' | sort -u
}
for option in $(options_of); do
  grep -qF -- "$option" "$work/manual.txt" || fail "the man page does not name the option $option"
done
for command in $commands; do
  grep -qE "^ +$command( |$)" "$work/manual.txt" || fail "the man page does not describe the command $command"
  for option in $(options_of "$command"); do
    grep -qF -- "$option" "$work/manual.txt" || fail "the man page does not name $command's option $option"
  done
done

# The bash completion offers every command and every option of --help.
completion="$root/usr/share/bash-completion/completions/coprocvar"
complete_words() {  # what the completion offers for the words of a command line, the last being completed
  bash -c '
    [ -f /usr/share/bash-completion/bash_completion ] && . /usr/share/bash-completion/bash_completion
    . "$0"
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    _coprocvar
    printf "%s\n" "${COMPREPLY[@]}"' "$completion" "$@"
}
offered=$(complete_words coprocvar "")
for command in $commands; do
  grep -qxF "$command" <<<"$offered" || fail "the completion does not offer the command $command"
done
offered=$(complete_words coprocvar -)
for option in $(options_of); do
  grep -qxF -- "$option" <<<"$offered" || fail "the completion does not offer the option $option"
done
for command in $commands; do
  offered=$(complete_words coprocvar "$command" -)
  for option in $(options_of "$command"); do
    grep -qxF -- "$option" <<<"$offered" || fail "the completion does not offer $command's option $option"
  done
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "the package $deb: contents, control fields, installation, man page and completion as they should be"
