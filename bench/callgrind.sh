#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Instruction counts per operation that do not depend on the machine: runs the fixed workload
# (bench/callgrind_workload.cpp, every class of the operation catalogue once) under callgrind, which
# collects only while an operation runs, and prints one table row per operation: the instructions
# executed in the driver's own functions (those defined in libcoprocvar_core.a, with what the compiler
# inlined into them; library calls such as memcpy and memcmp not included) and in total (driver,
# library calls and the simulated devices).
#
#   bench/callgrind.sh [build directory, default build/perf]
set -eu

Build=${1:-build/perf}
Workload="$Build/bench/coprocvar_callgrind_workload"
Core="$Build/src/libcoprocvar_core.a"
for Needed in "$Workload" "$Core"; do
  [ -e "$Needed" ] || { echo "missing $Needed: build the project in $Build first" >&2; exit 1; }
done

Out=$(mktemp -d)
trap 'rm -rf "$Out"' EXIT

valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$Out/dump" "$Workload" \
  >"$Out/workload.log" 2>"$Out/valgrind.log" || { cat "$Out/workload.log" "$Out/valgrind.log" >&2; exit 1; }
nm -C --defined-only "$Core" | awk '$2 ~ /^[TtWw]$/ { sub(/^[0-9a-f]+ [TtWw] /, ""); print }' | sort -u >"$Out/driver"

printf '| operation | driver Ir | total Ir |\n|---|---:|---:|\n'
Part=1
while [ -e "$Out/dump.$Part" ]; do
  Dump="$Out/dump.$Part"
  Part=$((Part + 1))
  Label=$(sed -n 's/^desc: Trigger: Client Request: //p' "$Dump")
  Total=$(sed -n 's/^totals: //p' "$Dump")
  Driver=$(callgrind_annotate --inclusive=no --threshold=100 "$Dump" | awk -v Names="$Out/driver" '
    BEGIN { while ((getline Name < Names) > 0) Driver[Name] = 1 }
    /^ *[0-9][0-9,]* / {
      Count = $1; gsub(/,/, "", Count)
      Function = $0
      sub(/^ *[0-9][0-9,]* +(\([^)]*\) +)?/, "", Function)
      sub(/ \[[^]]*\]$/, "", Function)
      sub(/^[^:]*:/, "", Function)
      if (Function in Driver) Sum += Count
    }
    END { printf "%d", Sum }')
  printf '| %s | %s | %s |\n' "$Label" "$Driver" "$Total"
done
