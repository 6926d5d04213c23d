#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause-Patent
# The benchmark run behind docs/performance.md: the instruction counts under callgrind and the fuzz
# targets' rates first, then the benchmarks, which print every table of the page and write them into
# its blocks. A part whose tools are missing (valgrind, the clang fuzz build) leaves its cells empty.
#
#   bench/page_run.sh <build directory> [Google Benchmark flags]
set -eu

Build=$1
shift
Source=$(cd "$(dirname "$0")/.." && pwd)
Out="$Build/bench/page"
mkdir -p "$Out"
rm -f "$Out/instructions.md" "$Out/fuzz_rates.txt"

if command -v valgrind >/dev/null 2>&1; then
  "$Source/bench/callgrind.sh" "$Build" >"$Out/instructions.md" || rm -f "$Out/instructions.md"
fi
if ls "$Build"/fuzz/*_fuzz >/dev/null 2>&1; then
  "$Source/bench/fuzz_rates.sh" "$Build/fuzz" >"$Out/fuzz_rates.txt" || rm -f "$Out/fuzz_rates.txt"
fi
exec "$Build/bench/coprocvar_bench" --page="$Source/docs/performance.md" --instructions="$Out/instructions.md" \
  --fuzz_rates="$Out/fuzz_rates.txt" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true "$@"
