#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# The main job's demonstration: the coprocvar tool on a fresh store folder. Variables go into both
# stores, over the mailbox before End of DXE and as signed messages after it, one of them deferred
# and flushed; then they are listed, read, and the store files dumped (with the map of the
# critical store image) and checked. They go out as an efivarfs folder and into a second store,
# which diff compares with the first; last, the critical store is drawn to scale as an SVG file
# beside the store folder.
set -euo pipefail
tool=${1:?usage: demo.sh COPROCVAR-BINARY STORE-FOLDER}
store=${2:?usage: demo.sh COPROCVAR-BINARY STORE-FOLDER}

efivars=$store-efivars
copy=$store-copy
picture=$store.svg
rm -rf -- "$store" "$efivars" "$copy" "$picture"
run() {
  printf '\n$ coprocvar'
  for argument in "$@"; do
    case $argument in
      *[[:space:]]* | "") printf ' "%s"' "$argument" ;;
      *) printf ' %s' "$argument" ;;
    esac
  done
  printf '\n'
  "$tool" --store "$store" "$@"
}
run_on() {
  local folder=$1
  shift
  printf '\n$ coprocvar --store %s %s\n' "$folder" "$*"
  "$tool" --store "$folder" "$@"
}

run set Setup-A04A27F4-DF00-4D42-B552-39511302113D --hex "01 00 2a 00 ff"
run set MemoryConfig --guid memory -a NV,BS --hex "10 20 30 40 50 60 70 80"
run set PlatformLang --guid global --ascii "en-US"
run set BootOrder --guid global --hex "00 00 01 00"
run --phase runtime set Timeout --guid global --hex "05 00"
run --phase runtime set Notes --guid global --utf16 "queued, then flushed" --defer --flush
run list
run get PlatformLang --guid global
run info
run dump critical
run check
printf '\n$ coprocvar session   (a deferred write, carried by the agent)\n'
printf '%s\n' '{"op":"end_of_dxe"}' \
  '{"op":"set","name":"AgentCarried","guid":"global","data":"c0ffee","defer":true}' \
  '{"op":"agent"}' '{"op":"get","name":"AgentCarried","guid":"global"}' |
  "$tool" --store "$store" session
run export --efivarfs "$efivars"
run_on "$copy" import --efivarfs "$efivars"
run diff "$store" "$copy"
run dump critical --svg "$picture"
printf '\nThe picture of the critical store is in %s\n' "$picture"
