#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Executions per second of each fuzz target on one worker: with a fresh machine for every execution
# (COPROCVAR_FUZZ_FRESH_MACHINE=1), with the machine kept between executions, and, when a fuzz build
# of an earlier revision is given, that revision's target with its machine kept; all at once (so that
# they share the machine's load), on copies of the committed corpus, with the same seed and options,
# for the same time. One line per target:
#   <target> <exec/s, fresh machine> <exec/s, kept machine> <executions the kept one restored from its snapshot>
#   <1 when the target runs a simulated machine at all, 0 for the parsers that run none>
#   <exec/s of the earlier revision's target, kept machine, or - when there is none>
#
# The earlier revision's target replays that revision's own corpus when its sources are given: an
# input added since may fail a check of the target that was mended since, which would end its run.
#
#   bench/fuzz_rates.sh <fuzz build directory> [seconds, default 20] [earlier fuzz build directory]
#                       [earlier revision's source tree]
set -eu

Fuzz=$1
Seconds=${2:-20}
Before=${3:-}
BeforeSource=${4:-}
Source=$(cd "$(dirname "$0")/.." && pwd)
Scratch=$(mktemp -d)
trap 'rm -rf "$Scratch"' EXIT

Run() {
  Binary=$1 Work=$2 Fresh=$3 Tree=${4:-$Source}
  mkdir -p "$Work/corpus"
  cp "$Tree/tests/fuzz/corpus/$(basename "$Binary" _fuzz)"/* "$Work/corpus/"
  COPROCVAR_FUZZ_FRESH_MACHINE=$Fresh ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 "$Binary" \
    -max_total_time="$Seconds" -seed=1 -timeout=25 -rss_limit_mb=3000 -max_len=8192 -print_final_stats=1 \
    -artifact_prefix="$Work/" "$Work/corpus" >"$Work/log" 2>&1
}

Rate() { sed -n 's/^stat::average_exec_per_sec: *//p' "$1/log" 2>/dev/null; }

for Binary in "$Fuzz"/*_fuzz; do
  Target=$(basename "$Binary" _fuzz)
  Run "$Binary" "$Scratch/$Target-fresh" 1 &
  Run "$Binary" "$Scratch/$Target-kept" 0 &
  if [ -n "$Before" ] && [ -x "$Before/${Target}_fuzz" ]; then Run "$Before/${Target}_fuzz" "$Scratch/$Target-before" 0 "$BeforeSource" & fi
  wait || true
  Fresh=$(Rate "$Scratch/$Target-fresh")
  Kept=$(Rate "$Scratch/$Target-kept")
  Earlier=$(Rate "$Scratch/$Target-before")
  Restored=$(sed -n 's/^coprocvar fuzz machine: .* \([0-9][0-9]*\) restored from .*/\1/p' "$Scratch/$Target-kept/log")
  Machine=$(grep -c '^coprocvar fuzz machine: ' "$Scratch/$Target-kept/log" || true)
  echo "$Target ${Fresh:-0} ${Kept:-0} ${Restored:-0} $([ "${Machine:-0}" -gt 0 ] && echo 1 || echo 0) ${Earlier:--}"
done
