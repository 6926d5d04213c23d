// SPDX-License-Identifier: BSD-2-Clause-Patent
// Benchmarks of the driver through SmmVariableService on the simulated machine, each beside a
// baseline that scans the same record bytes with a plain loop and memcmp (the lower bound of a lookup
// without an index). After the runs: the tables of docs/performance.md (ratios to the baselines, the
// goals, the exchange table and the worst single SMI of every operation class at a 1 ms coprocessor,
// the SMRAM pool footprint, and the instruction counts and fuzzing rates that the scripts of the
// same run measured), printed and, with --page, written into the page's blocks.
//
//   build/<dir>/bench/coprocvar_bench [--tables_only] [--page=docs/performance.md]
//       [--instructions=<bench/callgrind.sh output>] [--fuzz_rates=<bench/fuzz_rates.sh output>]
//       [--fuzz_baseline=<the revision of the rates before>] [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/operation_catalogue.h"
#include "bench/page_tables.h"
#include "bench/performance_page.h"
#include "bench/tool_memory.h"
#include "sim/cost_meter.h"
#include "sim/measured_machine.h"
#include "store/store_format.h"
#include "transport/deferred_queue.h"

namespace {

using sim::MeasuredMachine;

constexpr uint64_t kDataSize = 256;
constexpr size_t kUpdateStore = 16;
constexpr uint64_t kCriticalData = 9000;
constexpr unsigned kWorstSmiRepetitions = 3;  // CPU time is the median of these

// A list of benchmark arguments, as Google Benchmark takes it.
template <size_t Count>
std::vector<int64_t> Arguments(const std::array<int64_t, Count>& Values) {
  return std::vector<int64_t>(Values.begin(), Values.end());
}

// --- Machines ---------------------------------------------------------------------------------------

// A started driver with Count general variables of kDataSize bytes, filled on a fast coprocessor.
std::unique_ptr<MeasuredMachine> FilledMachine(size_t Count, benchmark::State& State) {
  auto Machine = std::make_unique<MeasuredMachine>();
  if (Machine->StartStatus() != EFI_SUCCESS || EFI_ERROR(Machine->AddGeneralVariables(0, Count, kDataSize))) {
    State.SkipWithError("the machine did not start or fill");
  }
  return Machine;
}

void ReportCost(benchmark::State& State, const sim::OperationCost& Cost) {
  auto PerIteration = [](double Value) { return benchmark::Counter(Value, benchmark::Counter::kAvgIterations); };
  State.counters["exch"] = PerIteration(static_cast<double>(Cost.Exchanges()));
  State.counters["B_out"] = PerIteration(static_cast<double>(Cost.BytesSent()));
  State.counters["B_in"] = PerIteration(static_cast<double>(Cost.BytesReceived()));
  State.counters["bus"] = PerIteration(static_cast<double>(Cost.BusAccesses()));
  State.counters["queue_B"] = PerIteration(static_cast<double>(Cost.QueueBytes));
  State.counters["virt_us"] = PerIteration(static_cast<double>(Cost.VirtualNs) / 1000.0);
}

// Runs Body once per iteration with the meter on; Between runs outside the timing and the meter when
// Due says so (the deferred queue filling up).
template <typename BodyFn, typename DueFn, typename BetweenFn>
void MeasureLoop(benchmark::State& State, MeasuredMachine& Machine, BodyFn&& Body, DueFn&& Due, BetweenFn&& Between) {
  sim::OperationCost Total;
  Machine.Meter().Start();
  for (auto _ : State) {
    if (EFI_ERROR(Body())) {
      State.SkipWithError("the operation failed");
      break;
    }
    if (!Due()) continue;
    State.PauseTiming();
    Total += Machine.Meter().Stop();
    Between();
    Machine.Meter().Start();
    State.ResumeTiming();
  }
  Total += Machine.Meter().Stop();
  ReportCost(State, Total);
}

template <typename BodyFn>
void MeasureLoop(benchmark::State& State, MeasuredMachine& Machine, BodyFn&& Body) {
  MeasureLoop(State, Machine, Body, [] { return false; }, [] {});
}

// --- The baseline: a plain scan of the record bytes ------------------------------------------------

// The header and record area of a store cache, copied out.
std::vector<uint8_t> RecordImage(const uint8_t* Cache) {
  StoreHeader Header;
  std::memcpy(&Header, Cache, sizeof(Header));
  return std::vector<uint8_t>(Cache, Cache + kStoreHeaderSize + Header.RecordAreaSize);
}

// The first live record with this GUID and name, walking the records by their lengths.
const uint8_t* RawFind(const std::vector<uint8_t>& Image, const EFI_GUID& Guid, const char16_t* Name,
                       uint32_t NameSize) {
  const uint8_t* Bytes = Image.data();
  size_t Offset = kStoreHeaderSize;
  while (Offset + kAuthenticatedRecordHeaderSize <= Image.size()) {
    VariableRecord Record;
    std::memcpy(&Record, Bytes + Offset, sizeof(Record));
    if (Record.StartId != kRecordStartId) return nullptr;
    if (Record.State == kRecordLive && Record.NameSize == NameSize &&
        std::memcmp(&Record.VendorGuid, &Guid, sizeof(Guid)) == 0 &&
        std::memcmp(Bytes + Offset + kAuthenticatedRecordHeaderSize, Name, NameSize) == 0) {
      return Bytes + Offset;
    }
    Offset += kAuthenticatedRecordHeaderSize + ((Record.NameSize + 3) & ~3u);
  }
  return nullptr;
}

uint32_t NameSizeOf(const std::u16string& Name) { return static_cast<uint32_t>((Name.size() + 1) * 2); }

void BM_RawScan(benchmark::State& State) {
  const size_t Count = static_cast<size_t>(State.range(0));
  auto Machine = FilledMachine(Count, State);
  const std::vector<uint8_t> Image = RecordImage(Machine->StoreCache(1));
  const std::u16string Name = sim::GeneralVariableName(Count - 1);
  if (RawFind(Image, sim::kMeasuredVendorGuid, Name.c_str(), NameSizeOf(Name)) == nullptr) {
    State.SkipWithError("the baseline does not find the variable");
  }
  for (auto _ : State) {
    benchmark::DoNotOptimize(RawFind(Image, sim::kMeasuredVendorGuid, Name.c_str(), NameSizeOf(Name)));
  }
}

// The least an enumeration by re-lookup can do: for each variable, find it again from the first
// record, then step to the next one.
void BM_RawEnumerate(benchmark::State& State) {
  const size_t Count = static_cast<size_t>(State.range(0));
  auto Machine = FilledMachine(Count, State);
  const std::vector<uint8_t> Image = RecordImage(Machine->StoreCache(1));
  std::vector<std::u16string> Names;
  for (size_t Index = 0; Index < Count; ++Index) Names.push_back(sim::GeneralVariableName(Index));
  for (auto _ : State) {
    for (const std::u16string& Name : Names) {
      benchmark::DoNotOptimize(RawFind(Image, sim::kMeasuredVendorGuid, Name.c_str(), NameSizeOf(Name)));
    }
  }
}

void BM_RawScanCritical(benchmark::State& State) {
  MeasuredMachine Machine;
  if (EFI_ERROR(Machine.AddCriticalVariables(kCriticalData))) State.SkipWithError("no critical store");
  const std::vector<uint8_t> Image = RecordImage(Machine.StoreCache(0));
  const sim::NamedVariable& Setup = sim::CriticalListVariables()[0];
  for (auto _ : State) {
    benchmark::DoNotOptimize(RawFind(Image, Setup.Guid, Setup.Name.c_str(), NameSizeOf(Setup.Name)));
  }
}

// --- The driver ----------------------------------------------------------------------------------------

// GetVariable with a size of 0: the lookup alone, no file read.
void BM_SizeQuery(benchmark::State& State) {
  const size_t Count = static_cast<size_t>(State.range(0));
  auto Machine = FilledMachine(Count, State);
  const std::u16string Name = sim::GeneralVariableName(Count - 1);
  MeasureLoop(State, *Machine, [&] {
    uint64_t Size = 0;
    const EFI_STATUS Status = Machine->Get(Name, sim::kMeasuredVendorGuid, &Size, nullptr);
    return Status == EFI_BUFFER_TOO_SMALL && Size == kDataSize ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  });
}

void BM_GetVariable(benchmark::State& State) {
  const size_t Count = static_cast<size_t>(State.range(0));
  auto Machine = FilledMachine(Count, State);
  Machine->SetLatencyNs(static_cast<uint64_t>(State.range(1)) * 1000);
  if (State.range(2) != 0) Machine->EndOfDxe();
  const std::u16string Name = sim::GeneralVariableName(Count - 1);
  std::vector<uint8_t> Buffer(kDataSize);
  MeasureLoop(State, *Machine, [&] {
    uint64_t Size = Buffer.size();
    return Machine->Get(Name, sim::kMeasuredVendorGuid, &Size, Buffer.data());
  });
}

void BM_Enumerate(benchmark::State& State) {
  auto Machine = FilledMachine(static_cast<size_t>(State.range(0)), State);
  MeasureLoop(State, *Machine, [&] { return Machine->EnumerateAll(); });
}

void BM_QueryStorageUsage(benchmark::State& State) {
  auto Machine = FilledMachine(static_cast<size_t>(State.range(0)), State);
  MeasureLoop(State, *Machine, [&] { return Machine->QueryStorageUsage(); });
}

// The same store with one twin: a yielding copy of the variable in its middle, as a cut size change
// leaves it.
std::unique_ptr<MeasuredMachine> MachineWithTwin(benchmark::State& State) {
  const size_t Count = static_cast<size_t>(State.range(0));
  auto Machine = FilledMachine(Count, State);
  if (EFI_ERROR(Machine->AddYieldingTwin(Count / 2))) State.SkipWithError("no twin could be made");
  return Machine;
}

void BM_EnumerateWithTwin(benchmark::State& State) {
  auto Machine = MachineWithTwin(State);
  MeasureLoop(State, *Machine, [&] { return Machine->EnumerateAll(); });
}

void BM_QueryStorageUsageWithTwin(benchmark::State& State) {
  auto Machine = MachineWithTwin(State);
  MeasureLoop(State, *Machine, [&] { return Machine->QueryStorageUsage(); });
}

enum class WritePath { Mailbox = 0, Signed = 1, Deferred = 2 };

// An in-place update of the last of 16 variables, 256 bytes.
void BM_SetVariable(benchmark::State& State) {
  const auto Path = static_cast<WritePath>(State.range(0));
  auto Machine = FilledMachine(kUpdateStore, State);
  if (Path != WritePath::Mailbox) Machine->EndOfDxe();
  if (Path == WritePath::Deferred && EFI_ERROR(Machine->PrepareNotice())) State.SkipWithError("no notice");
  Machine->SetLatencyNs(static_cast<uint64_t>(State.range(1)) * 1000);
  const std::u16string Name = sim::GeneralVariableName(kUpdateStore - 1);
  const std::vector<uint8_t> Data(kDataSize, 0x5C);
  const bool Defer = Path == WritePath::Deferred;
  MeasureLoop(
      State, *Machine, [&] { return Machine->Set(Name, sim::kMeasuredVendorGuid, Data.data(), Data.size(), Defer); },
      // The agent empties the queue long before it is full.
      [&] { return Defer && gDeferredQueue.Head > gDeferredQueue.Capacity / 2; },
      [&] { (void)Machine->ResetQueue(); });
}

// A critical variable in a 97 % full store changes its size: delete, reclaim, append.
void BM_CriticalSizeChange(benchmark::State& State) {
  MeasuredMachine Machine;
  if (EFI_ERROR(Machine.AddCriticalVariables(kCriticalData))) State.SkipWithError("no critical store");
  Machine.SetLatencyNs(static_cast<uint64_t>(State.range(0)) * 1000);
  const sim::NamedVariable& Setup = sim::CriticalListVariables()[0];
  const std::vector<uint8_t> Data(kCriticalData + 4, 0x3A);
  bool Longer = false;  // the variable starts at kCriticalData, so every run changes its size
  MeasureLoop(State, Machine, [&] {
    Longer = !Longer;
    return Machine.Set(Setup.Name, Setup.Guid, Data.data(), Longer ? Data.size() : kCriticalData);
  });
}

BENCHMARK(BM_RawScan)->ArgsProduct({Arguments(perf::kFillLevels)});
BENCHMARK(BM_SizeQuery)->ArgsProduct({Arguments(perf::kFillLevels)});
BENCHMARK(BM_GetVariable)
    ->ArgsProduct({Arguments(perf::kFillLevels), {0, 1000}, {0}})
    ->ArgNames({"records", "lat_us", "signed"});
BENCHMARK(BM_GetVariable)
    ->Args({perf::kFillLevels.back(), 0, 1})
    ->Args({perf::kFillLevels.back(), 1000, 1})
    ->ArgNames({"records", "lat_us", "signed"});
BENCHMARK(BM_RawEnumerate)->ArgsProduct({Arguments(perf::kEnumerationLevels)});
BENCHMARK(BM_Enumerate)->ArgsProduct({Arguments(perf::kEnumerationLevels)});
BENCHMARK(BM_QueryStorageUsage)->ArgsProduct({Arguments(perf::kEnumerationLevels)});
BENCHMARK(BM_EnumerateWithTwin)->ArgsProduct({Arguments(perf::kEnumerationLevels)});
BENCHMARK(BM_QueryStorageUsageWithTwin)->ArgsProduct({Arguments(perf::kEnumerationLevels)});
BENCHMARK(BM_SetVariable)->ArgsProduct({{0, 1, 2}, {0, 1000}})->ArgNames({"path", "lat_us"});
BENCHMARK(BM_RawScanCritical);
BENCHMARK(BM_CriticalSizeChange)->Arg(0)->Arg(1000)->ArgNames({"lat_us"});

// --- After the runs -----------------------------------------------------------------------------------

// Keeps each benchmark's time per iteration and counters; with --benchmark_repetitions the median.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  explicit CollectingReporter(OutputOptions Options) : ConsoleReporter(Options) {}
  void ReportRuns(const std::vector<Run>& Runs) override {
    for (const Run& Result : Runs) {
      const bool Median = Result.run_type == Run::RT_Aggregate && Result.aggregate_name == "median";
      if (!Median && (Result.run_type != Run::RT_Iteration || Result.iterations == 0)) continue;
      const std::string Name = Result.run_name.str();
      if (!Median && Medians.count(Name) != 0) continue;
      if (Median) Medians.insert(Name);
      perf::BenchmarkFigure& Entry = Figures[Name];
      Entry.Nanoseconds = Result.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(Result.time_unit) * 1e9;
      for (const auto& [Counter, Value] : Result.counters) Entry.Counters[Counter] = Value.value;
    }
    ConsoleReporter::ReportRuns(Runs);
  }
  std::map<std::string, perf::BenchmarkFigure> Figures;
  std::set<std::string> Medians;
};

struct Options {
  bool TablesOnly = false;
  std::string Page;
  std::string Instructions;
  std::string FuzzRates;
  std::string FuzzBaseline;  // the revision whose fuzz targets ran beside today's
  unsigned Repetitions = 1;
};

// Takes this program's own flags out of the arguments; Google Benchmark gets the rest.
Options TakeOptions(std::vector<char*>* Arguments) {
  Options Taken;
  std::vector<char*> Rest;
  for (char* Argument : *Arguments) {
    const std::string Text = Argument;
    auto Value = [&Text](const std::string& Flag) { return Text.substr(Flag.size()); };
    if (Text == "--tables_only") {
      Taken.TablesOnly = true;
    } else if (Text.rfind("--page=", 0) == 0) {
      Taken.Page = Value("--page=");
    } else if (Text.rfind("--instructions=", 0) == 0) {
      Taken.Instructions = Value("--instructions=");
    } else if (Text.rfind("--fuzz_rates=", 0) == 0) {
      Taken.FuzzRates = Value("--fuzz_rates=");
    } else if (Text.rfind("--fuzz_baseline=", 0) == 0) {
      Taken.FuzzBaseline = Value("--fuzz_baseline=");
    } else {
      if (Text.rfind("--benchmark_repetitions=", 0) == 0) {
        Taken.Repetitions = static_cast<unsigned>(std::strtoul(Value("--benchmark_repetitions=").c_str(), nullptr, 10));
      }
      Rest.push_back(Argument);
    }
  }
  *Arguments = Rest;
  return Taken;
}

std::optional<std::string> ReadFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (Path.empty() || !In) return std::nullopt;
  std::ostringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

std::string CpuModel() {
  std::ifstream In("/proc/cpuinfo");
  std::string Line;
  while (std::getline(In, Line)) {
    if (Line.rfind("model name", 0) != 0) continue;
    const size_t Colon = Line.find(':');
    if (Colon != std::string::npos) return Line.substr(Line.find_first_not_of(' ', Colon + 1));
  }
  return "unknown processor";
}

// The date and the machine of the run, as the page names them.
std::string RunLine(const Options& Taken, double LoadAtStart) {
  char Date[32];
  const std::time_t Now = std::time(nullptr);
  std::strftime(Date, sizeof(Date), "%Y-%m-%d %H:%M UTC", std::gmtime(&Now));
  utsname System = {};
  uname(&System);
  char Load[16];
  std::snprintf(Load, sizeof(Load), "%.1f", LoadAtStart);
  std::ostringstream Line;
  Line << "Run of " << Date << " on " << sysconf(_SC_NPROCESSORS_ONLN) << " × " << CpuModel() << " (" << System.sysname
       << ' ' << System.release << "), GCC " << __VERSION__ << ", "
       << (std::strlen(COPROCVAR_BUILD_TYPE) != 0 ? COPROCVAR_BUILD_TYPE : "no build type") << " build; load average "
       << Load << " at its start. Host times are " << (Taken.Repetitions > 1 ? "medians of " : "")
       << (Taken.Repetitions > 1 ? std::to_string(Taken.Repetitions) + " repetitions" : "single runs")
       << "; the instruction counts and fuzzing rates come from the same run"
       << (Taken.FuzzBaseline.empty() ? std::string()
                                      : ", the fuzzing rates before from the fuzz targets of " + Taken.FuzzBaseline +
                                            ", built and run beside today's")
       << ".";
  return Line.str();
}

perf::RunFigures Measure(const Options& Taken, const CollectingReporter& Reporter, double LoadAtStart) {
  perf::RunFigures Run;
  Run.RunLine = RunLine(Taken, LoadAtStart);
  Run.Benchmarks = Reporter.Figures;
  for (const perf::OperationClass& Class : perf::OperationCatalogue()) {
    Run.Exchanges.push_back(perf::MeasureClass(Class, perf::kPageLatencyNs));
  }
  for (const perf::OperationClass& Case : perf::WorstSmiCases()) {
    Run.WorstSmis.push_back(perf::MeasureWorstSmi(Case, kWorstSmiRepetitions));
  }
  Run.Reclaims = perf::MeasureReclaims();
  Run.ToolMemory = perf::MeasureToolMemory(COPROCVAR_TOOL_PATH, std::filesystem::temp_directory_path().string());
  MeasuredMachine Machine;
  Run.Pool = sim::MeasurePoolFootprint(Machine.Machine().Platform());
  if (const std::optional<std::string> Text = ReadFile(Taken.Instructions)) {
    Run.Instructions = perf::ParseInstructionTable(*Text);
  }
  if (const std::optional<std::string> Text = ReadFile(Taken.FuzzRates)) Run.Fuzzing = perf::ParseFuzzRates(*Text);
  return Run;
}

void PrintBlocks(const std::map<std::string, std::string>& Contents) {
  for (const perf::PageBlock& Block : perf::PageBlocks()) {
    std::printf("\n## %s\n\n%s", Block.Name.c_str(), Contents.at(Block.Name).c_str());
  }
}

// Writes the run into the page's blocks; only a run that measured everything the tables show.
bool WritePage(const std::string& Path, const perf::RunFigures& Run, const std::map<std::string, std::string>& Contents) {
  std::string Missing;
  for (const std::string& Name : perf::BenchmarksOfThePage()) {
    if (Run.Benchmarks.count(Name) == 0) Missing += " " + Name;
  }
  if (!Missing.empty()) {
    std::fprintf(stderr, "%s not written: these benchmarks did not run:%s\n", Path.c_str(), Missing.c_str());
    return false;
  }
  const std::optional<std::string> Page = ReadFile(Path);
  std::string Error;
  const std::optional<std::string> Written = Page ? perf::RewriteBlocks(*Page, Contents, &Error) : std::nullopt;
  if (!Written) {
    std::fprintf(stderr, "%s not written: %s\n", Path.c_str(), Page ? Error.c_str() : "it cannot be read");
    return false;
  }
  std::ofstream(Path, std::ios::binary) << *Written;
  std::printf("\nwrote %s\n", Path.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  perf::StartToolRunner();
  std::vector<char*> Arguments(argv, argv + argc);
  const Options Taken = TakeOptions(&Arguments);
  double Load[1] = {0};
  (void)getloadavg(Load, 1);
  int Count = static_cast<int>(Arguments.size());
  benchmark::Initialize(&Count, Arguments.data());
  if (benchmark::ReportUnrecognizedArguments(Count, Arguments.data())) return 1;
  CollectingReporter Reporter(isatty(fileno(stdout)) != 0 ? benchmark::ConsoleReporter::OO_ColorTabular
                                                           : benchmark::ConsoleReporter::OO_Tabular);
  if (!Taken.TablesOnly) benchmark::RunSpecifiedBenchmarks(&Reporter);
  const perf::RunFigures Run = Measure(Taken, Reporter, Load[0]);
  const std::map<std::string, std::string> Contents = perf::PageContents(Run);
  PrintBlocks(Contents);
  const bool Written = Taken.Page.empty() || WritePage(Taken.Page, Run, Contents);
  benchmark::Shutdown();
  return Written ? 0 : 1;
}
