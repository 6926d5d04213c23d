// SPDX-License-Identifier: BSD-2-Clause-Patent
// The coprocvar tool's peak memory: its heaviest commands, each one process on a copy of a store
// folder made for it (the largest critical store the tool accepts, 16 MiB, filled by the driver or
// crowded with as many records as fit, and compared by diff with a crowded store that differs in
// every variable, and a size change whose compaction waits on a peer that answers each message just
// within the driver's reply wait), with the process's largest resident set as the kernel counts it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace perf {

// Every command of the table must stay below this.
inline constexpr uint64_t kToolMemoryGoalKiB = 64 * 1024;

struct ToolMemoryCase {
  std::string Command;  // as the table names it
  std::string Store;
};

struct ToolMemoryMeasurement {
  ToolMemoryCase Case;
  std::optional<uint64_t> PeakKiB;  // none when the command could not be run
  int Exit = -1;
};

// Starts the small process that runs the tool for MeasureToolMemory. Call it first in main, while
// this program is small: a process starts with the resident set of the one it was forked from
// counted in its largest, so the tool is started from a process that holds almost nothing.
void StartToolRunner();

// The rows of the table, in order.
std::vector<ToolMemoryCase> ToolMemoryCases();
// Runs every case with the tool at Tool, in a scratch folder under Scratch; nothing is measured
// without the runner.
std::vector<ToolMemoryMeasurement> MeasureToolMemory(const std::string& Tool, const std::string& Scratch);

}  // namespace perf
