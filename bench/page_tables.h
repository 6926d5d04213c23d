// SPDX-License-Identifier: BSD-2-Clause-Patent
// The tables of docs/performance.md: which blocks the page has, which rows each table holds (the same
// for every run, so that the page test can hold a committed page to them), and how one run's figures
// fill them, goals included.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/operation_catalogue.h"
#include "bench/tool_memory.h"
#include "sim/cost_meter.h"

namespace perf {

// The store fills, in general variables, at which the lookups are measured: the benchmark runs carry
// them in their names. The last is the full store.
inline constexpr std::array<int64_t, 4> kFillLevels = {1, 16, 64, 253};
// Enumeration is measured at the two largest.
inline constexpr std::array<int64_t, 2> kEnumerationLevels = {kFillLevels[2], kFillLevels[3]};

struct PageBlock {
  std::string Name;
  size_t KeyColumns;  // the leading cells that name a row; 0 for the block that holds the run line
};

// The blocks of the page, in page order.
const std::vector<PageBlock>& PageBlocks();
// The block that the platform test (tests/real_firmware/platform_test.py) writes: its rows are its
// own, and the benchmark run leaves it as it is.
inline constexpr const char* kPlatformTestBlock = "platform";
// The names of the rows that every run writes into a block's table, in order: the leading cells of
// each row joined by " | ".
std::vector<std::string> ExpectedRowKeys(const std::string& Block);

// A benchmark's time per iteration and its counters (median of the repetitions, if any).
struct BenchmarkFigure {
  double Nanoseconds = 0;
  std::map<std::string, double> Counters;
};

// One fuzz target's executions per second on one worker, with a fresh machine for every execution
// and with the machine kept, and the kept rate of the same target built from the earlier revision
// that bench/fuzz_baseline names, all over the same time, corpus and options.
struct FuzzRate {
  std::string Target;
  double FreshPerSecond = 0;
  double KeptPerSecond = 0;
  bool BootRestored = false;  // the kept machine restored its after-boot snapshot
  bool RunsMachine = true;    // false for a parser target, which has no simulated machine to keep
  std::optional<double> BeforePerSecond;  // none when the earlier revision's target did not run
};

struct InstructionCount {
  std::string Operation;  // "<path>: <class>"
  uint64_t Driver = 0;
  uint64_t Total = 0;
};

// Everything one run measured.
struct RunFigures {
  std::string RunLine;
  std::map<std::string, BenchmarkFigure> Benchmarks;  // by run name, e.g. "BM_SizeQuery/253"
  std::vector<ClassMeasurement> Exchanges;             // the catalogue at kPageLatencyNs, in its order
  std::vector<WorstSmiMeasurement> WorstSmis;          // WorstSmiCases(), in order
  std::vector<ReclaimMeasurement> Reclaims;            // MeasureReclaims()
  sim::PoolFootprint Pool;
  std::optional<std::vector<InstructionCount>> Instructions;  // none when callgrind did not run
  std::optional<std::vector<FuzzRate>> Fuzzing;               // none when the fuzz targets did not run
  std::vector<ToolMemoryMeasurement> ToolMemory;              // ToolMemoryCases(), in order; empty: not run
};

// The benchmark runs that RunFigures::Benchmarks must hold for the page.
std::vector<std::string> BenchmarksOfThePage();
// The content of every block for this run.
std::map<std::string, std::string> PageContents(const RunFigures& Run);

// The fuzz targets of tests/fuzz/, as the build found them.
std::vector<std::string> FuzzTargets();
// Parses bench/callgrind.sh's table and bench/fuzz_rates.sh's lines.
std::vector<InstructionCount> ParseInstructionTable(const std::string& Text);
std::vector<FuzzRate> ParseFuzzRates(const std::string& Text);

}  // namespace perf
