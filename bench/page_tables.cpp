// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "bench/page_tables.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>

#include "bench/performance_page.h"
#include "platform/status_names.h"
#include "sim/measured_machine.h"
#include "transport/smi_budget.h"

namespace perf {
namespace {

// Turns the figures of one RunFigures into the Markdown text of the performance page, block by
// block. PageContents calls one table builder per block, except for the run line. The builders
// take their rows from fixed lists, not from the figures, so a row without a measurement stays and
// shows this dash; the pool table differs, its rows being the allocations found. ExpectedRowKeys
// renders the same page from a nearly empty run to learn which rows belong there. The two parsers
// turn the text of the instruction and fuzz runs into the structures that the tables and goals
// read.
constexpr const char* kNotMeasured = "—";
// 10⁶ executions in an hour on two workers.
constexpr double kInterleavingRateGoal = 139;

// --- Numbers as the tables show them --------------------------------------------------------------

std::string Fixed(double Value, int Digits) {
  // snprintf cuts at 63 characters and still ends the text with a zero, so a huge value is
  // shortened rather than written past the buffer.
  char Text[64];
  std::snprintf(Text, sizeof(Text), "%.*f", Digits, Value);
  return Text;
}

std::string Whole(uint64_t Value) { return std::to_string(Value); }

// Takes nanoseconds and keeps one decimal: 1234567 becomes "1234.6".
std::string Microseconds(uint64_t Nanoseconds) { return Fixed(static_cast<double>(Nanoseconds) / 1000.0, 1); }

// A figure of 0 ns counts as not measured, just like a missing name. RatioOf relies on this: a
// denominator that comes from here is never zero. The pointer leads into Run.Benchmarks, so it
// holds only as long as Run does.
const BenchmarkFigure* Find(const RunFigures& Run, const std::string& Name) {
  const auto Found = Run.Benchmarks.find(Name);
  return Found == Run.Benchmarks.end() || Found->second.Nanoseconds == 0 ? nullptr : &Found->second;
}

// Gives no value unless both benchmarks have a nonzero time, so a partly filtered benchmark run
// leads to "not measured" and not to a wrong ratio.
std::optional<double> RatioOf(const RunFigures& Run, const std::string& Numerator, const std::string& Denominator) {
  const BenchmarkFigure* Top = Find(Run, Numerator);
  const BenchmarkFigure* Bottom = Find(Run, Denominator);
  if (Top == nullptr || Bottom == nullptr) return std::nullopt;
  return Top->Nanoseconds / Bottom->Nanoseconds;
}

// Goes through Find, so a counter is also reported as missing when its benchmark has a host time
// of 0 ns, even if the counter itself was recorded.
std::optional<double> CounterOf(const RunFigures& Run, const std::string& Name, const std::string& Counter) {
  const BenchmarkFigure* Figure = Find(Run, Name);
  if (Figure == nullptr) return std::nullopt;
  const auto Value = Figure->Counters.find(Counter);
  if (Value == Figure->Counters.end()) return std::nullopt;
  return Value->second;
}

// A code without a known name is still shown, in hexadecimal, so that an unexpected status can be
// told from others in the table.
std::string StatusText(EFI_STATUS Status) {
  const char* Name = StatusName(Status);
  if (Name != nullptr) return Name;
  char Text[32];
  std::snprintf(Text, sizeof(Text), "0x%llx", static_cast<unsigned long long>(Status));
  return Text;
}

// This text is the join key between the catalogue and the counted instructions: InstructionTable
// compares it with InstructionCount::Operation character by character. A change of the format
// here, or of a class name, leaves rows unmatched until the counts carry the same text.
std::string InstructionLabel(const OperationClass& Class) { return std::string(TransportName(Class.Path)) + ": " + Class.Name; }

// --- Host time against the baselines ---------------------------------------------------------------

struct Comparison {
  // Both names are keys into RunFigures::Benchmarks and include the arguments, as in
  // "BM_RawScan/16". A name that differs in one character is not found and its cells show the
  // dash.
  std::string Driver;
  std::string Baseline;
};

// The one list of which benchmark is set against which baseline. HostTimeTable prints its rows in
// this order, and BenchmarksOfThePage derives from it the names that the page needs, so a row
// added here reaches both.
std::vector<Comparison> HostTimeComparisons() {
  std::vector<Comparison> Rows;
  for (const int64_t Fill : kFillLevels) {
    const std::string Level = std::to_string(Fill);
    const std::string Scan = "BM_RawScan/" + Level;
    Rows.push_back({"BM_SizeQuery/" + Level, Scan});
    for (const char* Latency : {"0", "1000"}) {
      Rows.push_back({"BM_GetVariable/records:" + Level + "/lat_us:" + Latency + "/signed:0", Scan});
    }
  }
  // The signed reads are compared at the last fill level alone, unlike the unsigned ones above,
  // which have a row at each level.
  const std::string Full = std::to_string(kFillLevels.back());
  for (const char* Latency : {"0", "1000"}) {
    Rows.push_back({"BM_GetVariable/records:" + Full + "/lat_us:" + Latency + "/signed:1", "BM_RawScan/" + Full});
  }
  // Both operations are set against the same raw enumeration at the same fill. The loop after this
  // one repeats the pairs for the benchmarks with a twin, still against the baseline without one,
  // so the two groups of ratios can be compared directly.
  for (const int64_t Fill : kEnumerationLevels) {
    const std::string Level = std::to_string(Fill);
    Rows.push_back({"BM_Enumerate/" + Level, "BM_RawEnumerate/" + Level});
    Rows.push_back({"BM_QueryStorageUsage/" + Level, "BM_RawEnumerate/" + Level});
  }
  for (const int64_t Fill : kEnumerationLevels) {
    const std::string Level = std::to_string(Fill);
    Rows.push_back({"BM_EnumerateWithTwin/" + Level, "BM_RawEnumerate/" + Level});
    Rows.push_back({"BM_QueryStorageUsageWithTwin/" + Level, "BM_RawEnumerate/" + Level});
  }
  for (const char* Path : {"0", "1", "2"}) {
    for (const char* Latency : {"0", "1000"}) {
      // Six rows, three paths at two latencies, share the fixed baseline of 16 records; their
      // ratios therefore differ only through the driver's time.
      Rows.push_back({std::string("BM_SetVariable/path:") + Path + "/lat_us:" + Latency, "BM_RawScan/16"});
    }
  }
  for (const char* Latency : {"0", "1000"}) {
    Rows.push_back({std::string("BM_CriticalSizeChange/lat_us:") + Latency, "BM_RawScanCritical"});
  }
  return Rows;
}

std::string HostTimeTable(const RunFigures& Run) {
  // The last list holds column indexes counted from 0, here the two times and the ratio. It has to
  // be adapted when a column is added or moved.
  Table Out{{"driver benchmark", "ns", "baseline", "ns", "ratio"}, {}, {1, 3, 4}};
  for (const Comparison& Row : HostTimeComparisons()) {
    const BenchmarkFigure* Driver = Find(Run, Row.Driver);
    const BenchmarkFigure* Baseline = Find(Run, Row.Baseline);
    const std::optional<double> Ratio = RatioOf(Run, Row.Driver, Row.Baseline);
    // Each side is printed on its own, so one missing benchmark blanks its own time and the ratio
    // but leaves the other time visible.
    Out.Rows.push_back({Row.Driver, Driver != nullptr ? Fixed(Driver->Nanoseconds, 0) : kNotMeasured, Row.Baseline,
                        Baseline != nullptr ? Fixed(Baseline->Nanoseconds, 0) : kNotMeasured,
                        Ratio ? Fixed(*Ratio, 2) : kNotMeasured});
  }
  return Out.Markdown();
}

// --- Goals ----------------------------------------------------------------------------------------

bool IsAtMinimum(const OperationClass& Class, const ClassMeasurement& Measured) {
  // The counts are compared for equality, not as an upper bound, so a run with fewer exchanges or
  // file bytes than the design's minimum fails as well. Queue messages count only for deferred
  // classes. The status is not looked at here; callers compare it with Class.Expected themselves.
  const sim::OperationCost& Cost = Measured.Cost;
  const DesignMinimum& Minimum = Measured.Minimum;
  return Cost.Exchanges() == Minimum.Exchanges && Cost.FileBytesWritten() == Minimum.FileBytesWritten &&
         Cost.FileBytesRead() == Minimum.FileBytesRead &&
         (Class.Path != Transport::Deferred || Cost.QueueMessages == Minimum.QueueMessages);
}


// Met has three states, and GoalTable prints Reason only when Met is false or empty. A judge may
// therefore fill in a Reason without checking whether the goal was met.
struct Verdict {
  std::string Measured;
  std::optional<bool> Met;  // none: not measured in this run
  std::string Reason;       // why a goal is missed (or was not measured)
};

// Text is both what the reader sees and the first column of the goals table, the one PageBlocks
// names as its key, so a new wording makes it a different row.
struct Goal {
  std::string Text;
  std::function<Verdict(const RunFigures&)> Judge;
};

Verdict RatioGoal(const RunFigures& Run, const std::string& Numerator, const std::string& Denominator, double Limit,
                  const std::string& Reason) {
  const std::optional<double> Ratio = RatioOf(Run, Numerator, Denominator);
  if (!Ratio) return {kNotMeasured, std::nullopt, "the benchmarks did not run"};
  // The limit is inclusive and is applied to the unrounded ratio, while the text is rounded to two
  // digits: 1.004 against a limit of 1.0 prints "1.00 ×" and is missed.
  return {Fixed(*Ratio, 2) + " ×", *Ratio <= Limit, Reason};
}

const char* kWalkReason =
    "the fixed part of every call (the service entry, the name's measure and copy, each candidate's store "
    "selection) weighs more than the walk it saves (see below)";
const char* kLinearReason =
    "the host's timing moved between the two sizes, or a step looked a variable up again: the instruction "
    "counts tell which (see below)";

// Over the targets that run a simulated machine: a parser target has nothing to keep.
Verdict FuzzRateGoal(const RunFigures& Run) {
  // Two things count as not run: no fuzz results at all, and results that are an empty list.
  if (!Run.Fuzzing || Run.Fuzzing->empty()) return {kNotMeasured, std::nullopt, "the fuzz targets did not run"};
  const FuzzRate* Lowest = nullptr;
  size_t WithoutMachine = 0;
  std::string Below;
  // A target whose fresh rate is 0 gets the ratio 0 instead of a division by zero, so it becomes
  // the lowest and is listed as below the goal.
  auto RatioOfRate = [](const FuzzRate& Rate) {
    return Rate.FreshPerSecond == 0 ? 0 : Rate.KeptPerSecond / Rate.FreshPerSecond;
  };
  for (const FuzzRate& Rate : *Run.Fuzzing) {
    if (!Rate.RunsMachine) {
      ++WithoutMachine;
      continue;
    }
    // The strict comparison keeps the first of several equal targets. This line must come before
    // the check against 3, since the lowest ratio is reported even when no target misses the goal.
    if (Lowest == nullptr || RatioOfRate(Rate) < RatioOfRate(*Lowest)) Lowest = &Rate;
    if (RatioOfRate(Rate) >= 3.0) continue;
    // Collects the targets that miss the goal, separated by commas. With 100 executions per second
    // fresh and 250 kept, the ratio is 2.5 and the target is added. The list staying empty is what
    // makes the goal met.
    Below += (Below.empty() ? "" : ", ") + Rate.Target + (Rate.BootRestored ? "" : " (boots every execution)");
  }
  // Reached with no Lowest when the loop skipped each target as a parser; the dereferences below
  // depend on this return.
  if (Lowest == nullptr) return {kNotMeasured, std::nullopt, "no fuzz target runs a machine"};
  const std::string Left =
      WithoutMachine == 0 ? "" : "; " + Whole(WithoutMachine) + " parser targets without a machine left out";
  return {"lowest " + Fixed(RatioOfRate(*Lowest), 2) + " × (" + Lowest->Target + ")" + Left, Below.empty(),
          "below 3 ×: " + Below + "; the kept machine saves memory set-up and boots, and gains less where the "
          "execution's own work outweighs them (see below)"};
}

Verdict FuzzHourGoal(const RunFigures& Run) {
  if (!Run.Fuzzing || Run.Fuzzing->empty()) return {kNotMeasured, std::nullopt, "the fuzz targets did not run"};
  // The list is known not to be empty here, so min_element returns a real element. Unlike the
  // ratio goals, this one includes the parser targets.
  const auto Lowest = std::min_element(Run.Fuzzing->begin(), Run.Fuzzing->end(), [](const FuzzRate& A, const FuzzRate& B) {
    return A.KeptPerSecond < B.KeptPerSecond;
  });
  // Two workers for 3600 seconds at one worker's rate: 139 per second gives 1000800 and meets the
  // goal, 138 gives 993600 and misses it. This is also where the 139 of kInterleavingRateGoal
  // comes from.
  const double Hour = 2 * 3600 * Lowest->KeptPerSecond;
  return {"lowest " + Fixed(Hour / 1e6, 2) + " million (" + Lowest->Target + ")", Hour >= 1e6,
          "the slowest target's executions take too long"};
}

// No value when the earlier rate is absent or 0. The second case also covers an unreadable field,
// which ParseFuzzRates stores as 0.
std::optional<double> SpeedUp(const FuzzRate& Rate) {
  if (!Rate.BeforePerSecond || *Rate.BeforePerSecond == 0) return std::nullopt;
  return Rate.KeptPerSecond / *Rate.BeforePerSecond;
}

// Null means either that no fuzz target ran or that this one is not among the results; callers
// can't tell the two apart. The pointer leads into Run.Fuzzing.
const FuzzRate* FindRate(const RunFigures& Run, const std::string& Target) {
  if (!Run.Fuzzing) return nullptr;
  for (const FuzzRate& Rate : *Run.Fuzzing) {
    if (Rate.Target == Target) return &Rate;
  }
  return nullptr;
}

Verdict InterleavingRateGoal(const RunFigures& Run) {
  const FuzzRate* Rate = FindRate(Run, "interleaving");
  if (Rate == nullptr) return {kNotMeasured, std::nullopt, "the fuzz targets did not run"};
  return {Fixed(Rate->KeptPerSecond, 0) + " per second", Rate->KeptPerSecond >= kInterleavingRateGoal,
          "the schedules' waits and restarts cost more host time than the goal allows"};
}

// The targets that run a simulated machine, each against itself before; the parsers run no machine,
// so nothing of the machine's host cost can make them faster.
Verdict DoubledRateGoal(const RunFigures& Run) {
  if (!Run.Fuzzing || Run.Fuzzing->empty()) return {kNotMeasured, std::nullopt, "the fuzz targets did not run"};
  const FuzzRate* Lowest = nullptr;
  std::string Below;
  for (const FuzzRate& Rate : *Run.Fuzzing) {
    // The interleaving target is left out because it has a goal of its own, an absolute rate,
    // instead of a comparison with its earlier self.
    if (!Rate.RunsMachine || Rate.Target == "interleaving") continue;
    const std::optional<double> Faster = SpeedUp(Rate);
    // One machine target without an earlier rate makes the whole goal unmeasured, because a lowest
    // value over the remaining targets would not speak for the missing one.
    if (!Faster) return {kNotMeasured, std::nullopt, "the earlier revision's fuzz targets did not run"};
    // Lowest is set only after its own SpeedUp gave a value, which is why the dereference here and
    // the one in the result can rely on it.
    if (Lowest == nullptr || *Faster < *SpeedUp(*Lowest)) Lowest = &Rate;
    if (*Faster < 2.0) Below += (Below.empty() ? "" : ", ") + Rate.Target + " " + Fixed(*Faster, 2) + " ×";
  }
  if (Lowest == nullptr) return {kNotMeasured, std::nullopt, "no fuzz target runs a machine"};
  return {"lowest " + Fixed(*SpeedUp(*Lowest), 2) + " × (" + Lowest->Target + ")", Below.empty(),
          "below 2 ×: " + Below + "; what these executions spend is their own work (boots, restores of the "
          "machine's memory, the sessions' calls), not the waits the clock now skips (see below)"};
}

Verdict ToolMemoryGoal(const RunFigures& Run) {
  if (Run.ToolMemory.empty()) return {kNotMeasured, std::nullopt, "the tool was not run"};
  const ToolMemoryMeasurement* Largest = nullptr;
  for (const ToolMemoryMeasurement& Each : Run.ToolMemory) {
    // A single command without a peak leaves the goal unmeasured and names that command: the
    // largest of the others might not be the largest of the table.
    if (!Each.PeakKiB) return {kNotMeasured, std::nullopt, "the tool could not be run for " + Each.Case.Command};
    if (Largest == nullptr || *Each.PeakKiB > *Largest->PeakKiB) Largest = &Each;
  }
  const std::string Peak = Fixed(static_cast<double>(*Largest->PeakKiB) / 1024.0, 1);
  // The peak is judged in KiB, unrounded, and must be strictly below the goal; the MiB figure is
  // only for the text.
  return {"largest " + Peak + " MiB (" + Largest->Case.Command + ")", *Largest->PeakKiB < kToolMemoryGoalKiB,
          "a command holds more than its store and the driver's buffers"};
}

Verdict ExchangeGoal(const RunFigures& Run) {
  if (Run.Exchanges.empty()) return {kNotMeasured, std::nullopt, "the exchange table was not measured"};
  size_t AtMinimum = 0;
  const std::vector<OperationClass>& Catalogue = OperationCatalogue();
  // Measurements and classes are matched by position. Run.Exchanges must be in the order of
  // OperationCatalogue and must not be longer, since Catalogue is indexed without a check.
  for (size_t Index = 0; Index < Run.Exchanges.size(); ++Index) {
    const ClassMeasurement& Measured = Run.Exchanges[Index];
    // A class counts only when it also ended with the status it expects, which need not be
    // success. Traffic that happens to match after a wrong status proves nothing.
    AtMinimum += Measured.Status == Catalogue[Index].Expected && IsAtMinimum(Catalogue[Index], Measured) ? 1 : 0;
  }
  return {Whole(AtMinimum) + " of " + Whole(Run.Exchanges.size()) + " classes", AtMinimum == Run.Exchanges.size(),
          "see the classes marked above their minimum"};
}

// Compares the virtual time counters, not host time: path 1 is the immediate signed write, path 2
// the deferred one, both at 1000 µs latency. An immediate time of 1000 and a deferred one of 5
// give 0.50 % and meet the goal. An immediate time of 0 is treated as not measured, which also
// avoids the division.
Verdict DeferredGoal(const RunFigures& Run) {
  const std::optional<double> Immediate = CounterOf(Run, "BM_SetVariable/path:1/lat_us:1000", "virt_us");
  const std::optional<double> Deferred = CounterOf(Run, "BM_SetVariable/path:2/lat_us:1000", "virt_us");
  if (!Immediate || !Deferred || *Immediate == 0) return {kNotMeasured, std::nullopt, "the benchmarks did not run"};
  const double Percent = 100.0 * *Deferred / *Immediate;
  return {Fixed(Percent, 2) + " %", Percent <= 1.0, "a deferred write waits for the coprocessor"};
}

Verdict PoolGoal(const RunFigures& Run) {
  // A total of 0 stands for a footprint that was never taken; without this check its zero
  // remainder would pass as a met goal.
  if (Run.Pool.Total == 0) return {kNotMeasured, std::nullopt, "the footprint was not measured"};
  return {Whole(Run.Pool.Other) + " bytes", Run.Pool.Other <= 16384, "see the SMRAM table"};
}

// Built once, on the first call. The order is the order of the rows, and each judge gets the run
// as its argument, so the list holds no figures.
const std::vector<Goal>& Goals() {
  static const std::vector<Goal> kGoals = {
      {"lookup in a 253-record store (BM_SizeQuery/253) at most 1.0 × BM_RawScan/253",
       [](const RunFigures& Run) {
         return RatioGoal(Run, "BM_SizeQuery/253", "BM_RawScan/253", 1.0,
                          "the walk checks what the plain loop does not: each record's bounds and the all-ones guard");
       }},
      {"full enumeration of 253 variables at most 0.1 × BM_RawEnumerate/253",
       [](const RunFigures& Run) {
         return RatioGoal(Run, "BM_Enumerate/253", "BM_RawEnumerate/253", 0.1, kWalkReason);
       }},
      {"enumeration linear: BM_Enumerate/253 at most 4.5 × BM_Enumerate/64",
       [](const RunFigures& Run) { return RatioGoal(Run, "BM_Enumerate/253", "BM_Enumerate/64", 4.5, kLinearReason); }},
      {"QueryStorageUsage of 253 variables at most 0.1 × BM_RawEnumerate/253",
       [](const RunFigures& Run) {
         return RatioGoal(Run, "BM_QueryStorageUsage/253", "BM_RawEnumerate/253", 0.1,
                          kWalkReason);
       }},
      {"QueryStorageUsage linear: BM_QueryStorageUsage/253 at most 4.5 × BM_QueryStorageUsage/64",
       [](const RunFigures& Run) {
         return RatioGoal(Run, "BM_QueryStorageUsage/253", "BM_QueryStorageUsage/64", 4.5, kLinearReason);
       }},
      {"enumeration with a twin linear: BM_EnumerateWithTwin/253 at most 4.5 × BM_EnumerateWithTwin/64",
       [](const RunFigures& Run) {
         return RatioGoal(Run, "BM_EnumerateWithTwin/253", "BM_EnumerateWithTwin/64", 4.5, kLinearReason);
       }},
      {"QueryStorageUsage with a twin linear: BM_QueryStorageUsageWithTwin/253 at most 4.5 × "
       "BM_QueryStorageUsageWithTwin/64",
       [](const RunFigures& Run) {
         return RatioGoal(Run, "BM_QueryStorageUsageWithTwin/253", "BM_QueryStorageUsageWithTwin/64", 4.5,
                          kLinearReason);
       }},
      {"fuzz targets on the kept machine at least 3 × the executions per second on a fresh machine for every "
       "execution, one worker",
       FuzzRateGoal},
      {"at least 10⁶ executions per fuzz target in an hour with two workers (projected from one worker's rate)",
       FuzzHourGoal},
      {"interleaving fuzz target at least 139 executions per second on one worker, kept machine",
       InterleavingRateGoal},
      {"every other fuzz target that runs a machine at least 2 × its executions per second before, kept machine, "
       "same run",
       DoubledRateGoal},
      {"exchanges per operation equal to the design's minimum, every class", ExchangeGoal},
      {"deferred SetVariable at most 1 % of the virtual SMI time of an immediate signed one at 1 ms", DeferredGoal},
      {"SMRAM pool in use beyond the fixed buffers at most 16 KiB", PoolGoal},
      {"the coprocvar tool below 64 MiB for every command of the tool's table", ToolMemoryGoal},
  };
  return kGoals;
}

std::string GoalTable(const RunFigures& Run) {
  Table Out{{"goal", "measured", "met"}, {}, {}};
  for (const Goal& Goal : Goals()) {
    const Verdict Result = Goal.Judge(Run);
    // The order of the tests matters: Met has to be checked for a value before it is dereferenced.
    // A reason is shown for a missed or unmeasured goal and dropped for a met one.
    std::string Met = !Result.Met ? "not measured: " + Result.Reason : *Result.Met ? "yes" : "**no**: " + Result.Reason;
    Out.Rows.push_back({Goal.Text, Result.Measured, Met});
  }
  return Out.Markdown();
}

// --- Exchanges and the worst single SMI --------------------------------------------------------------

std::string ExchangeTable(const RunFigures& Run) {
  Table Out{{"class", "path", "design sequence", "exchanges (min)", "file bytes out (min)", "file bytes in (min)",
             "queued (min)", "wire out / in", "bus accesses", "virtual µs", "status"},
            {},
            {3, 4, 5, 6, 7, 8, 9}};
  const std::vector<OperationClass>& Catalogue = OperationCatalogue();
  // Walks the catalogue rather than the measurements, so the table has a row per class even when
  // the run stopped early or measured nothing. Row i belongs to Run.Exchanges[i].
  for (size_t Index = 0; Index < Catalogue.size(); ++Index) {
    const OperationClass& Class = Catalogue[Index];
    if (Index >= Run.Exchanges.size()) {
      // The eight dashes fill the columns after the three descriptive ones; a new column needs a
      // cell here as well as in the measured row below.
      Out.Rows.push_back({Class.Name, TransportName(Class.Path), Class.Sequence, kNotMeasured, kNotMeasured,
                          kNotMeasured, kNotMeasured, kNotMeasured, kNotMeasured, kNotMeasured, kNotMeasured});
      continue;
    }
    const ClassMeasurement& Measured = Run.Exchanges[Index];
    const sim::OperationCost& Cost = Measured.Cost;
    const DesignMinimum& Minimum = Measured.Minimum;
    // Formats a count with its minimum in brackets, so 3 exchanges where 3 are needed read "3
    // (3)".
    auto Pair = [](uint64_t Value, uint64_t Least) { return Whole(Value) + " (" + Whole(Least) + ")"; };
    // IsAtMinimum ignores queue messages of classes that are not deferred, so they are shown as 0
    // here and not as a difference that has no effect on the status.
    const uint64_t Queued = Class.Path == Transport::Deferred ? Cost.QueueMessages : 0;
    // A wrong status is reported ahead of the traffic, whose counts then belong to another course
    // of the operation than the minimum describes.
    const std::string Status = Measured.Status != Class.Expected ? "unexpected status " + StatusText(Measured.Status)
                               : IsAtMinimum(Class, Measured)   ? "at minimum"
                                                                : "**above minimum**";
    Out.Rows.push_back({Class.Name, TransportName(Class.Path), Class.Sequence, Pair(Cost.Exchanges(), Minimum.Exchanges),
                        Pair(Cost.FileBytesWritten(), Minimum.FileBytesWritten),
                        Pair(Cost.FileBytesRead(), Minimum.FileBytesRead), Pair(Queued, Minimum.QueueMessages),
                        Whole(Cost.BytesSent()) + " / " + Whole(Cost.BytesReceived()), Whole(Cost.BusAccesses()),
                        Microseconds(Cost.VirtualNs), Status});
  }
  return Out.Markdown();
}

std::string WorstSmiTable(const RunFigures& Run) {
  Table Out{{"case", "path", "SMIs", "worst SMI, virtual µs", "its host CPU µs", "status", "note"}, {}, {2, 3, 4}};
  const std::vector<OperationClass>& Cases = WorstSmiCases();
  for (size_t Index = 0; Index < Cases.size(); ++Index) {
    const OperationClass& Case = Cases[Index];
    // Matched by position with WorstSmiCases, as in the exchange table; cases beyond the measured
    // ones keep their row with dashes and an empty note.
    if (Index >= Run.WorstSmis.size()) {
      Out.Rows.push_back({Case.Name, TransportName(Case.Path), kNotMeasured, kNotMeasured, kNotMeasured, kNotMeasured, ""});
      continue;
    }
    const WorstSmiMeasurement& Measured = Run.WorstSmis[Index];
    // A capped time is the length of the measurement's own wait, 3600 s, and not a property of the
    // driver, so the note has to say so beside the number.
    std::string Note = Measured.Capped ? "**capped** by the measurement at " + Whole(kSilentWaitCapNs / 1000000000) +
                                             " s: the driver's wait has no bound of its own"
                                       : "";
    // For a case held to the budget this verdict replaces the note about the cap. The budget is in
    // microseconds and VirtualNs in nanoseconds, hence the factor 1000; a time equal to the budget
    // is within it.
    if (Case.HeldToBudget) {
      Note = Measured.Worst.VirtualNs <= kDefaultSmiBudgetMicroseconds * 1000 ? "within the SMI budget"
                                                                              : "**over the SMI budget**";
    }
    Out.Rows.push_back({Case.Name, TransportName(Case.Path), Whole(Measured.Smis), Microseconds(Measured.Worst.VirtualNs),
                        Microseconds(Measured.Worst.CpuNs), StatusText(Measured.Status), Note});
  }
  return Out.Markdown();
}

std::string StoreSizeText(uint32_t Size) {
  // 65536 becomes "64 KiB" and 1 << 20 "1 MiB". The shift drops any remainder, so a size of 1.5
  // MiB would also read "1 MiB"; the sizes in kReclaimStoreSizes are whole multiples. The text is
  // part of the row's key.
  return Size >= (1u << 20) ? Whole(Size >> 20) + " MiB" : Whole(Size >> 10) + " KiB";
}

// The same size change with reclaim, the same live data, on stores of every size of the table.
std::string ReclaimTable(const RunFigures& Run) {
  Table Out{{"critical store", "path", "file bytes in", "file bytes out", "messages (min)", "virtual ms", "status"},
            {},
            {2, 3, 4, 5}};
  for (const Transport Path : {Transport::Mailbox, Transport::Signed}) {
    for (const uint32_t Size : kReclaimStoreSizes) {
      // Searches by path and size instead of by position, so the order of Run.Reclaims does not
      // matter and a missing combination blanks just its own row. Of duplicates the first is
      // shown.
      const auto Found = std::find_if(Run.Reclaims.begin(), Run.Reclaims.end(), [&](const ReclaimMeasurement& Each) {
        return Each.Path == Path && Each.StoreSize == Size;
      });
      const ReclaimMeasurement* Row = Found == Run.Reclaims.end() ? nullptr : &*Found;
      if (Row == nullptr) {
        Out.Rows.push_back({StoreSizeText(Size), TransportName(Path), kNotMeasured, kNotMeasured, kNotMeasured,
                            kNotMeasured, kNotMeasured});
        continue;
      }
      const ClassMeasurement& Measured = Row->Measured;
      const sim::OperationCost& Cost = Measured.Cost;
      // When the preparation failed, its error is shown instead of the run's status, since it is
      // the cause to look at.
      const EFI_STATUS Status = EFI_ERROR(Measured.PrepareStatus) ? Measured.PrepareStatus : Measured.Status;
      Out.Rows.push_back({StoreSizeText(Size), TransportName(Path), Whole(Cost.FileBytesRead()),
                          Whole(Cost.FileBytesWritten()),
                          Whole(Cost.Exchanges()) + " (" + Whole(Measured.Minimum.Exchanges) + ")",
                          Fixed(static_cast<double>(Cost.VirtualNs) / 1e6, 1), StatusText(Status)});
    }
  }
  return Out.Markdown();
}

// --- SMRAM, instructions, fuzzing ----------------------------------------------------------------------

std::string PoolTable(const RunFigures& Run) {
  const sim::PoolFootprint& Pool = Run.Pool;
  Table Out{{"allocation", "bytes"}, {}, {1}};
  // The rows come from the measured footprint itself. A run without one has no allocation rows,
  // just the three sums below, which is why RowsOnly has to measure a real machine.
  for (const sim::PoolFootprint::Allocation& Allocation : Pool.Allocations) {
    Out.Rows.push_back({Allocation.Holds, Whole(Allocation.Size)});
  }
  Out.Rows.push_back({"**fixed buffers**", Whole(Pool.Queue + Pool.Staging + Pool.StoreCaches)});
  Out.Rows.push_back({"**everything else** (goal: at most 16384)", Whole(Pool.Other)});
  Out.Rows.push_back({"**total**", Whole(Pool.Total)});
  return Out.Markdown();
}

std::string InstructionTable(const RunFigures& Run) {
  Table Out{{"operation", "driver Ir", "total Ir"}, {}, {1, 2}};
  for (const OperationClass& Class : OperationCatalogue()) {
    const std::string Label = InstructionLabel(Class);
    std::vector<std::string> Row = {Label, kNotMeasured, kNotMeasured};
    if (Run.Instructions) {
      for (const InstructionCount& Count : *Run.Instructions) {
        // The loop does not stop at a match, so if the same operation was counted twice the later
        // entry wins. An operation without a count keeps its dashes.
        if (Count.Operation != Label) continue;
        Row = {Label, Whole(Count.Driver), Whole(Count.Total)};
      }
    }
    Out.Rows.push_back(Row);
  }
  return Out.Markdown();
}

std::string ToolMemoryTable(const RunFigures& Run) {
  Table Out{{"command", "store", "largest resident set, MiB", "exit"}, {}, {2, 3}};
  const std::vector<ToolMemoryCase> Cases = ToolMemoryCases();
  for (size_t Index = 0; Index < Cases.size(); ++Index) {
    std::vector<std::string> Row = {Cases[Index].Command, Cases[Index].Store, kNotMeasured, kNotMeasured};
    // Results belong to the cases by position. Without a peak the exit code is left out too,
    // because the command could not be run.
    if (Index < Run.ToolMemory.size() && Run.ToolMemory[Index].PeakKiB) {
      Row[2] = Fixed(static_cast<double>(*Run.ToolMemory[Index].PeakKiB) / 1024.0, 1);
      Row[3] = std::to_string(Run.ToolMemory[Index].Exit);
    }
    Out.Rows.push_back(Row);
  }
  return Out.Markdown();
}

std::string FuzzTable(const RunFigures& Run) {
  Table Out{{"target", "boot restored from a snapshot", "executions/s, fresh machine", "executions/s, kept machine",
             "ratio", "executions/s before, kept machine", "kept machine against before",
             "executions in an hour, two workers (projected)"},
            {},
            {2, 3, 4, 5, 6, 7}};
  for (const std::string& Target : FuzzTargets()) {
    // Eight cells, one per column of the header. The measured row below replaces them as a whole
    // and must keep the same number and order.
    std::vector<std::string> Row(8, kNotMeasured);
    Row[0] = Target;
    if (Run.Fuzzing) {
      // Rows follow FuzzTargets, so a rate for a target that is not in that list does not appear
      // here, although the goals still take it into account.
      for (const FuzzRate& Rate : *Run.Fuzzing) {
        if (Rate.Target != Target) continue;
        // A fresh rate of 0 gives a dash here, whereas FuzzRateGoal counts the same case as the
        // ratio 0.
        const std::string Ratio = Rate.FreshPerSecond == 0 ? kNotMeasured : Fixed(Rate.KeptPerSecond / Rate.FreshPerSecond, 2);
        const char* Restored = !Rate.RunsMachine ? "no machine" : Rate.BootRestored ? "yes" : "no";
        const std::optional<double> Faster = SpeedUp(Rate);
        Row = {Target,
               Restored,
               Fixed(Rate.FreshPerSecond, 0),
               Fixed(Rate.KeptPerSecond, 0),
               Ratio,
               Rate.BeforePerSecond ? Fixed(*Rate.BeforePerSecond, 0) : kNotMeasured,
               Faster ? Fixed(*Faster, 2) : kNotMeasured,
               Fixed(2 * 3600 * Rate.KeptPerSecond, 0)};
      }
    }
    Out.Rows.push_back(Row);
  }
  return Out.Markdown();
}

// A run with no figures but the footprint of a fresh machine: its tables hold exactly the rows of
// every run.
RunFigures RowsOnly() {
  RunFigures Run;
  sim::MeasuredMachine Machine;
  // Taken from a newly built machine because the names in the pool table are data. The other
  // tables take their rows from fixed lists and need nothing from the run.
  Run.Pool = sim::MeasurePoolFootprint(Machine.Machine().Platform());
  return Run;
}

}  // namespace

// The names must be the keys that PageContents returns. The number is how many leading columns
// identify a row: two for the exchanges, where the class needs its path, and two for the reclaims,
// where each size appears once per path. The run block has no table and so 0.
const std::vector<PageBlock>& PageBlocks() {
  static const std::vector<PageBlock> kBlocks = {
      {"run", 0},        {"host-times", 1},   {"goals", 1},        {"exchanges", 2},
      {"worst-smi", 2},  {"reclaim", 2},      {"smram-pool", 1},   {"instructions", 1},
      {"fuzzing", 1},    {"tool-memory", 2},
  };
  return kBlocks;
}

std::vector<std::string> ExpectedRowKeys(const std::string& Block) {
  for (const PageBlock& Known : PageBlocks()) {
    if (Known.Name != Block) continue;
    // Renders the whole page, including the construction of a machine, to read the keys of one
    // block. That keeps the expected keys and the real tables from drifting apart, at the cost of
    // the work on each call.
    const std::map<std::string, std::string> Contents = PageContents(RowsOnly());
    // at() throws std::out_of_range when a block listed in PageBlocks has no entry in
    // PageContents, so the two lists must be changed together.
    return RowKeys(Contents.at(Block), Known.KeyColumns);
  }
  // An unknown block name gives an empty list, not an error.
  return {};
}

// Names each benchmark once, in the order of first appearance, since many rows share a baseline.
// Only the host time rows are considered: a benchmark that a goal needs must also appear in
// HostTimeComparisons to be listed here.
std::vector<std::string> BenchmarksOfThePage() {
  std::vector<std::string> Names;
  for (const Comparison& Row : HostTimeComparisons()) {
    for (const std::string& Name : {Row.Driver, Row.Baseline}) {
      if (std::find(Names.begin(), Names.end(), Name) == Names.end()) Names.push_back(Name);
    }
  }
  return Names;
}

// Gives the text of each block for one run. Figures that are missing do not make it fail; they
// become dashes and "not measured" verdicts.
std::map<std::string, std::string> PageContents(const RunFigures& Run) {
  return {
      {"run", Run.RunLine + "\n"},
      {"host-times", HostTimeTable(Run)},
      {"goals", GoalTable(Run)},
      {"exchanges", ExchangeTable(Run)},
      {"worst-smi", WorstSmiTable(Run)},
      {"reclaim", ReclaimTable(Run)},
      {"smram-pool", PoolTable(Run)},
      {"instructions", InstructionTable(Run)},
      {"fuzzing", FuzzTable(Run)},
      {"tool-memory", ToolMemoryTable(Run)},
  };
}

std::vector<std::string> FuzzTargets() {
  std::vector<std::string> Targets;
  // The macro has to expand to a string of target names separated by commas. The commas become
  // line breaks so that LinesOf can split the list, and empty entries, as from a doubled comma,
  // are dropped.
  std::string List = COPROCVAR_FUZZ_TARGETS;
  std::replace(List.begin(), List.end(), ',', '\n');
  for (const std::string& Target : LinesOf(List)) {
    if (!Target.empty()) Targets.push_back(Target);
  }
  return Targets;
}

std::vector<InstructionCount> ParseInstructionTable(const std::string& Text) {
  // | <operation> | <driver Ir> | <total Ir> |, after a header and its rule.
  std::vector<InstructionCount> Counts;
  for (const std::string& Line : LinesOf(Text)) {
    const std::vector<std::string> Row = TableCells(Line);
    // Accepts digits only, which makes the header, the rule and rows with a dash drop out by
    // themselves. It also keeps text away from stoull, which would throw on it; a number too large
    // for 64 bits still throws std::out_of_range.
    auto Number = [](const std::string& Cell) { return !Cell.empty() && Cell.find_first_not_of("0123456789") == std::string::npos; };
    if (Row.size() != 3 || !Number(Row[1]) || !Number(Row[2])) continue;
    Counts.push_back({Row[0], std::stoull(Row[1]), std::stoull(Row[2])});
  }
  return Counts;
}

std::vector<FuzzRate> ParseFuzzRates(const std::string& Text) {
  // One line per target: <target> <fresh exec/s> <kept exec/s> <snapshot restores of the kept run>
  // [<1 when it runs a machine, 0 when not> [<the earlier revision's kept exec/s, or ->]]
  std::vector<FuzzRate> Rates;
  for (const std::string& Line : LinesOf(Text)) {
    std::istringstream Fields(Line);
    FuzzRate Rate;
    uint64_t Restores = 0;
    // The first four fields are required; a line that is empty, too short or has text in place of
    // a number is skipped without a message.
    if (!(Fields >> Rate.Target >> Rate.FreshPerSecond >> Rate.KeptPerSecond >> Restores)) continue;
    // The count itself is not kept: one restore in the kept run is enough to say that the boot
    // came from a snapshot.
    Rate.BootRestored = Restores != 0;
    unsigned Machine = 1;
    // Without a fifth field RunsMachine keeps the default of FuzzRate. The failed read also leaves
    // the stream in error, so the sixth field can't be read without the fifth.
    if (Fields >> Machine) Rate.RunsMachine = Machine != 0;
    std::string Before;
    // A dash or a missing field leaves the earlier rate empty. The line "interleaving 20 150 7 1
    // 60" gives a restored boot, a machine and an earlier rate of 60, from which SpeedUp makes
    // 2.5.
    if (Fields >> Before && Before != "-") Rate.BeforePerSecond = std::strtod(Before.c_str(), nullptr);
    Rates.push_back(Rate);
  }
  return Rates;
}

}  // namespace perf
