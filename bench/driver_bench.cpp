// Benchmarks of the driver through SmmVariableService on the simulated machine, each beside a
// baseline that scans the same record bytes with a plain loop and memcmp (the lower bound of a lookup
// without an index). After the runs: the ratios to the baselines, the goals, the exchange table of
// every operation class at a 1 ms coprocessor, and the SMRAM pool footprint.
//
//   build/<dir>/bench/coprocvar_bench [--tables_only] [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench/operation_catalogue.h"
#include "sim/cost_meter.h"
#include "sim/measured_machine.h"
#include "store/store_format.h"
#include "transport/deferred_queue.h"

namespace {

using sim::MeasuredMachine;

constexpr uint64_t kDataSize = 256;
constexpr size_t kUpdateStore = 16;
constexpr uint64_t kCriticalData = 9000;
constexpr uint64_t kGoalLatencyNs = 1000000;
const std::vector<int64_t> kFillLevels = {1, 16, 64, 253};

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

BENCHMARK(BM_RawScan)->ArgsProduct({kFillLevels});
BENCHMARK(BM_SizeQuery)->ArgsProduct({kFillLevels});
BENCHMARK(BM_GetVariable)->ArgsProduct({kFillLevels, {0, 1000}, {0}})->ArgNames({"records", "lat_us", "signed"});
BENCHMARK(BM_GetVariable)->Args({253, 0, 1})->Args({253, 1000, 1})->ArgNames({"records", "lat_us", "signed"});
BENCHMARK(BM_RawEnumerate)->Arg(253);
BENCHMARK(BM_Enumerate)->Arg(253);
BENCHMARK(BM_QueryStorageUsage)->Arg(253);
BENCHMARK(BM_SetVariable)->ArgsProduct({{0, 1, 2}, {0, 1000}})->ArgNames({"path", "lat_us"});
BENCHMARK(BM_RawScanCritical);
BENCHMARK(BM_CriticalSizeChange)->Arg(0)->Arg(1000)->ArgNames({"lat_us"});

// --- After the runs -----------------------------------------------------------------------------------

struct Figure {
  double Nanoseconds = 0;  // host time per iteration
  std::map<std::string, double> Counters;
};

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
      Figure& Entry = Figures[Name];
      Entry.Nanoseconds = Result.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(Result.time_unit) * 1e9;
      for (const auto& [Counter, Value] : Result.counters) Entry.Counters[Counter] = Value.value;
    }
    ConsoleReporter::ReportRuns(Runs);
  }
  std::map<std::string, Figure> Figures;
  std::set<std::string> Medians;
};

double NanosecondsOf(const CollectingReporter& Reporter, const std::string& Name) {
  const auto It = Reporter.Figures.find(Name);
  return It == Reporter.Figures.end() ? 0 : It->second.Nanoseconds;
}

double CounterOf(const CollectingReporter& Reporter, const std::string& Name, const std::string& Counter) {
  const auto It = Reporter.Figures.find(Name);
  if (It == Reporter.Figures.end()) return 0;
  const auto Value = It->second.Counters.find(Counter);
  return Value == It->second.Counters.end() ? 0 : Value->second;
}

void PrintRatio(const CollectingReporter& Reporter, const std::string& Driver, const std::string& Baseline) {
  const double Ours = NanosecondsOf(Reporter, Driver);
  const double Base = NanosecondsOf(Reporter, Baseline);
  if (Ours == 0 || Base == 0) return;
  std::printf("| %s | %.0f | %s | %.0f | %.2f |\n", Driver.c_str(), Ours, Baseline.c_str(), Base, Ours / Base);
}

void PrintRatios(const CollectingReporter& Reporter) {
  std::printf("\n## Host time per operation against the raw-scan baseline\n\n");
  std::printf("| driver | ns | baseline | ns | ratio |\n|---|---:|---|---:|---:|\n");
  for (int64_t Level : kFillLevels) {
    const std::string Base = "BM_RawScan/" + std::to_string(Level);
    PrintRatio(Reporter, "BM_SizeQuery/" + std::to_string(Level), Base);
    for (const char* Latency : {"0", "1000"}) {
      PrintRatio(Reporter,
                 "BM_GetVariable/records:" + std::to_string(Level) + "/lat_us:" + Latency + "/signed:0", Base);
    }
  }
  for (const char* Latency : {"0", "1000"}) {
    PrintRatio(Reporter, std::string("BM_GetVariable/records:253/lat_us:") + Latency + "/signed:1", "BM_RawScan/253");
  }
  PrintRatio(Reporter, "BM_Enumerate/253", "BM_RawEnumerate/253");
  PrintRatio(Reporter, "BM_QueryStorageUsage/253", "BM_RawEnumerate/253");
  for (const char* Path : {"0", "1", "2"}) {
    for (const char* Latency : {"0", "1000"}) {
      PrintRatio(Reporter, std::string("BM_SetVariable/path:") + Path + "/lat_us:" + Latency, "BM_RawScan/16");
    }
  }
  PrintRatio(Reporter, "BM_CriticalSizeChange/lat_us:0", "BM_RawScanCritical");
  PrintRatio(Reporter, "BM_CriticalSizeChange/lat_us:1000", "BM_RawScanCritical");

  std::printf("\n## Goals\n\n");
  const double Lookup = NanosecondsOf(Reporter, "BM_SizeQuery/253");
  const double Scan = NanosecondsOf(Reporter, "BM_RawScan/253");
  if (Lookup != 0 && Scan != 0) {
    std::printf("- lookup, 253 records: %.2f x the raw scan (goal: at most 1.5)\n", Lookup / Scan);
  }
  const double Walk = NanosecondsOf(Reporter, "BM_Enumerate/253");
  if (Walk != 0 && Scan != 0) {
    // The per-record cost of the baseline is its scan of 253 records divided by 253.
    const double Bound = 2.0 * 253.0 * (Scan / 253.0);
    std::printf("- enumeration, 253 variables: %.0f ns = %.1f x (2 x 253 x per-record scan cost = %.0f ns); "
                "%.2f x the re-lookup baseline\n",
                Walk, Walk / Bound, Bound, Walk / NanosecondsOf(Reporter, "BM_RawEnumerate/253"));
  }
  const double Immediate = CounterOf(Reporter, "BM_SetVariable/path:1/lat_us:1000", "virt_us");
  const double Deferred = CounterOf(Reporter, "BM_SetVariable/path:2/lat_us:1000", "virt_us");
  if (Immediate != 0) {
    std::printf("- deferred SetVariable: %.3f us of virtual SMI time against %.1f us immediate (signed), %.2f %% "
                "(goal: at most 1 %%)\n",
                Deferred, Immediate, 100.0 * Deferred / Immediate);
  }
}

void PrintExchangeTable() {
  std::printf("\n## Exchanges per operation class (coprocessor latency 1 ms)\n\n");
  std::printf("| class | path | design sequence | exchanges (min) | file bytes out (min) | file bytes in (min) | "
              "queued msgs (min) | wire bytes out/in | bus accesses | virtual SMI us | status |\n");
  std::printf("|---|---|---|---:|---:|---:|---:|---:|---:|---:|---|\n");
  for (const perf::OperationClass& Class : perf::OperationCatalogue()) {
    const perf::ClassMeasurement Measured = perf::MeasureClass(Class, kGoalLatencyNs);
    const sim::OperationCost& Cost = Measured.Cost;
    const perf::DesignMinimum& Minimum = Measured.Minimum;
    const bool AtMinimum = Cost.Exchanges() == Minimum.Exchanges && Cost.FileBytesWritten() == Minimum.FileBytesWritten &&
                           Cost.FileBytesRead() == Minimum.FileBytesRead &&
                           (Class.Path != perf::Transport::Deferred || Cost.QueueMessages == Minimum.QueueMessages);
    std::printf("| %s | %s | %s | %llu (%llu) | %llu (%llu) | %llu (%llu) | %llu (%llu) | %llu / %llu | %llu | %.1f | %s |\n",
                Class.Name.c_str(), perf::TransportName(Class.Path), Class.Sequence.c_str(),
                static_cast<unsigned long long>(Cost.Exchanges()), static_cast<unsigned long long>(Minimum.Exchanges),
                static_cast<unsigned long long>(Cost.FileBytesWritten()),
                static_cast<unsigned long long>(Minimum.FileBytesWritten),
                static_cast<unsigned long long>(Cost.FileBytesRead()), static_cast<unsigned long long>(Minimum.FileBytesRead),
                static_cast<unsigned long long>(Class.Path == perf::Transport::Deferred ? Cost.QueueMessages : 0),
                static_cast<unsigned long long>(Minimum.QueueMessages),
                static_cast<unsigned long long>(Cost.BytesSent()), static_cast<unsigned long long>(Cost.BytesReceived()),
                static_cast<unsigned long long>(Cost.BusAccesses()), static_cast<double>(Cost.VirtualNs) / 1000.0,
                Measured.Status != Class.Expected ? "unexpected status" : AtMinimum ? "at minimum" : "ABOVE MINIMUM");
  }
}

void PrintFootprint() {
  MeasuredMachine Machine;
  const sim::PoolFootprint Footprint = sim::MeasurePoolFootprint(Machine.Machine().Platform());
  std::printf("\n## SMRAM pool in use after start-up\n\n| allocation | bytes |\n|---|---:|\n");
  for (const sim::PoolFootprint::Allocation& Allocation : Footprint.Allocations) {
    std::printf("| %s | %llu |\n", Allocation.Holds.c_str(), static_cast<unsigned long long>(Allocation.Size));
  }
  std::printf("| **fixed buffers** (queue %llu, staging %llu, store caches %llu) | %llu |\n",
              static_cast<unsigned long long>(Footprint.Queue), static_cast<unsigned long long>(Footprint.Staging),
              static_cast<unsigned long long>(Footprint.StoreCaches),
              static_cast<unsigned long long>(Footprint.Queue + Footprint.Staging + Footprint.StoreCaches));
  std::printf("| **everything else** (goal: at most 16384) | %llu |\n| **total** | %llu |\n",
              static_cast<unsigned long long>(Footprint.Other), static_cast<unsigned long long>(Footprint.Total));
}

}  // namespace

int main(int argc, char** argv) {
  bool TablesOnly = false;
  std::vector<char*> Arguments;
  for (int Index = 0; Index < argc; ++Index) {
    if (std::strcmp(argv[Index], "--tables_only") == 0) {
      TablesOnly = true;
      continue;
    }
    Arguments.push_back(argv[Index]);
  }
  int Count = static_cast<int>(Arguments.size());
  benchmark::Initialize(&Count, Arguments.data());
  if (benchmark::ReportUnrecognizedArguments(Count, Arguments.data())) return 1;
  CollectingReporter Reporter(isatty(fileno(stdout)) != 0 ? benchmark::ConsoleReporter::OO_ColorTabular
                                                           : benchmark::ConsoleReporter::OO_Tabular);
  if (!TablesOnly) {
    benchmark::RunSpecifiedBenchmarks(&Reporter);
    PrintRatios(Reporter);
  }
  PrintExchangeTable();
  PrintFootprint();
  benchmark::Shutdown();
  return 0;
}
