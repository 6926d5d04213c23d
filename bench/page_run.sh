#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause-Patent
# The benchmark run behind docs/performance.md: the instruction counts under callgrind and the fuzz
# targets' rates first (today's beside those of the revision bench/fuzz_baseline names), then the
# benchmarks, which print every table of the page and write them into its blocks. A part whose tools
# are missing (valgrind, the clang fuzz build, git) leaves its cells empty.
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
# The fuzz targets of the revision that bench/fuzz_baseline names, built from the repository's own
# history beside this build, run at the same time as today's: the "before" of the fuzzing table.
# Without git or that revision the column stays empty.
Baseline=$(sed -n '1s/^\([0-9a-f]\{7,40\}\).*/\1/p' "$Source/bench/fuzz_baseline")
Before=
if ls "$Build"/fuzz/*_fuzz >/dev/null 2>&1 && [ -n "$Baseline" ] &&
  git -C "$Source" cat-file -e "$Baseline^{commit}" 2>/dev/null; then
  Before="$Out/before-$Baseline"
  if [ ! -e "$Before/src/CMakeLists.txt" ]; then
    rm -rf "$Before" && mkdir -p "$Before/src"
    git -C "$Source" archive "$Baseline" | tar -x -C "$Before/src"
  fi
  if ! { cmake -S "$Before/src" -B "$Before/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
    cmake --build "$Before/build" --target coprocvar_fuzz; } >"$Before/build.log" 2>&1; then
    echo "the fuzz targets of $Baseline did not build (see $Before/build.log)" >&2
    Before=
  fi
fi
if ls "$Build"/fuzz/*_fuzz >/dev/null 2>&1; then
  "$Source/bench/fuzz_rates.sh" "$Build/fuzz" 20 "${Before:+$Before/build/fuzz}" "${Before:+$Before/src}" \
    >"$Out/fuzz_rates.txt" ||
    rm -f "$Out/fuzz_rates.txt"
fi
exec "$Build/bench/coprocvar_bench" --page="$Source/docs/performance.md" --instructions="$Out/instructions.md" \
  --fuzz_rates="$Out/fuzz_rates.txt" ${Before:+--fuzz_baseline="$Baseline"} --benchmark_repetitions=5 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true "$@"
