// SPDX-License-Identifier: BSD-2-Clause-Patent
// Fuzz target: the mailbox transport against a hostile coprocessor. The coprocessor model runs with
// settings and faults taken from the input (buffer depths, latencies, forced status bytes and
// counts, short responses, fragment sizes, link resets, late readiness, no answer, operating state),
// and on top of it the register reads lie where the input says: a header or data word replaced or
// flipped, ready and reset bits that flap, a control/status register stuck on one value. The driver
// boots, reads, writes, deletes, lists and queries through SmmVariableService; then it restarts on
// what the files hold with a healthy coprocessor.
//
// Checked besides the sanitizers: every call returns (libFuzzer's timeout bounds its real time), its
// virtual time stays bounded, and the pool does not leak.
#include <deque>
#include <optional>

#include "fuzz_support.h"
#include "sim/coprocessor.h"
#include "sim/driver_host.h"
#include "sim/memory_file_store.h"
#include "sim/pci_bus.h"
#include "sim/timers.h"
#include "sim/variable_service_client.h"
#include "store/store_loading.h"

namespace {

// The longest one service call may take in virtual time: a handful of the transport's 50-second
// waits for each of the few file operations a call makes.
constexpr uint64_t kCallBoundNs = 3600ull * 1000000000ull;

struct Lie {
  uint32_t Skip;  // register reads to let pass first
  uint8_t Kind;
  uint32_t Value;
};

// The coprocessor model with lying register reads.
class HostileCoprocessor : public sim::SimCoprocessor {
 public:
  using SimCoprocessor::SimCoprocessor;

  void Arm(fuzz::FuzzInput& In) {
    const unsigned Count = In.Byte() % 8;
    for (unsigned Index = 0; Index < Count; ++Index) {
      const uint32_t Skip = In.Byte();
      const uint8_t Kind = In.Byte();
      Lies_.push_back(Lie{Skip, Kind, In.U32()});
    }
  }
  void Calm() {
    Lies_.clear();
    Stuck_ = 0;
  }

  bool MmioRead(uint64_t Address, unsigned Width, uint64_t* Value) override {
    if (!SimCoprocessor::MmioRead(Address, Width, Value)) return false;
    if (Stuck_ != 0) {
      --Stuck_;
      *Value = StuckValue_;
      return true;
    }
    if (Lies_.empty()) return true;
    Lie& Next = Lies_.front();
    if (Next.Skip != 0) {
      --Next.Skip;
      return true;
    }
    const uint64_t Offset = Address - RegisterBase();
    const uint32_t Word = static_cast<uint32_t>(*Value);
    switch (Next.Kind % 6) {
      case 0: *Value = Word ^ Next.Value; break;
      case 1: *Value = Next.Value; break;
      case 2: *Value = Word ^ sim::mailbox_regs::kReady; break;  // ready flaps
      case 3: *Value = Word | sim::mailbox_regs::kReset; break;  // a reset request appears
      case 4:
        // A read of the response window gets a header word of the input's making.
        *Value = Offset == sim::mailbox_regs::kCoprocWindow ? Next.Value : Word;
        break;
      default:
        Stuck_ = Next.Value % 4096;
        StuckValue_ = Word;
        break;
    }
    Lies_.pop_front();
    return true;
  }

 private:
  std::deque<Lie> Lies_;
  uint32_t Stuck_ = 0;
  uint64_t StuckValue_ = 0;
};

// The machine of sim::SimMachine, with the hostile coprocessor in the model's place.
struct Machine {
  Machine(std::shared_ptr<sim::MemoryFileStore> Files, const sim::CoprocessorSettings& Settings)
      : Platform(fuzz::SmallMachine(Files).Platform),
        Store(std::move(Files)),
        Pci(std::make_shared<sim::SimPciBus>()),
        Coprocessor(std::make_shared<HostileCoprocessor>(Platform, *Pci, Store, Settings)),
        Hpet(std::make_shared<sim::SimHpet>(Platform)),
        PmTimer(std::make_shared<sim::SimPmTimer>(Platform)) {
    Platform.AddDevice(Pci);
    Platform.AddDevice(Coprocessor);
    Platform.AddDevice(Hpet);
    Platform.AddDevice(PmTimer);
    Platform.SetBusyWaitAcceleration(true);
    Platform.SetCallRecording(false);
    Platform.SetPcdBool(kStoreTokenSpaceGuid, kServicesEnabledToken, true);
    Platform.SetPcd32(kStoreTokenSpaceGuid, kCriticalStoreSizeToken, 4096);
    Coprocessor->SetHistoryKept(false);
  }
  sim::SimPlatform Platform;
  std::shared_ptr<sim::MemoryFileStore> Store;
  std::shared_ptr<sim::SimPciBus> Pci;
  std::shared_ptr<HostileCoprocessor> Coprocessor;
  std::shared_ptr<sim::SimHpet> Hpet;
  std::shared_ptr<sim::SimPmTimer> PmTimer;
};

sim::CoprocessorSettings MakeSettings(fuzz::FuzzInput& In) {
  sim::CoprocessorSettings Settings;
  const uint8_t Flags = In.Byte();
  Settings.Bar64 = (Flags & 1) != 0;
  Settings.ReadyAtStart = (Flags & 2) == 0;
  if ((Flags & 4) != 0) {
    Settings.HostDepth = In.Byte();
    Settings.CoprocDepth = In.Byte();
  }
  if ((Flags & 8) != 0) Settings.AnswerLatencyNs = uint64_t{In.U16()} * 1000;
  if ((Flags & 16) != 0) Settings.ResetLatencyNs = uint64_t{In.U16()} * 10000;
  if ((Flags & 32) != 0) Settings.FirmwareStatus = In.U32();
  if ((Flags & 64) != 0) Settings.HostControlByte = In.Byte();
  return Settings;
}

// One fault of the model's own, armed from the input.
void ArmModelFault(HostileCoprocessor& Coprocessor, sim::SimPlatform& Platform, fuzz::FuzzInput& In) {
  const uint8_t Kind = In.Byte();
  if ((Kind & 0x80) != 0) Coprocessor.FaultOnlyRequest(In.Byte() % 6);
  switch (Kind % 10) {
    case 0: Coprocessor.ForceStatus(In.Byte() % 6); break;
    case 1: Coprocessor.ForceReportedCount(In.U32()); break;
    case 2: Coprocessor.TruncateResponses(In.Byte() % 48); break;
    case 3: Coprocessor.SetResponseFragmentWords(1 + In.Byte() % 130); break;
    case 4: Coprocessor.RequestResetAt(Platform.NowNs() + uint64_t{In.U16()} * 1000); break;
    case 5: Coprocessor.BecomeReadyAt(Platform.NowNs() + uint64_t{In.U32()} * 100); break;
    case 6: Coprocessor.SetNoAnswer(In.Bool()); break;
    case 7: Coprocessor.SetOperatingState(In.Byte() % 3, In.Byte() % 16); break;
    case 8: Coprocessor.SetDepths(In.Byte(), In.Byte()); break;
    default:
      Coprocessor.ForceStatus(std::nullopt);
      Coprocessor.ForceReportedCount(std::nullopt);
      Coprocessor.TruncateResponses(std::nullopt);
      Coprocessor.SetNoAnswer(false);
      break;
  }
}

void ServiceCall(sim::VariableServiceClient& Service, fuzz::FuzzInput& In) {
  const fuzz::PaletteVariable& Variable = fuzz::Palette()[In.Byte() % fuzz::Palette().size()];
  switch (In.Byte() % 5) {
    case 0: (void)Service.Get(Variable.Name, Variable.Guid, In.Length(5000)); break;
    case 1:
      (void)Service.Set(Variable.Name, Variable.Guid, fuzz::MakeAttributes(In), fuzz::MakeData(In, In.Length(5000)));
      break;
    case 2: (void)Service.Delete(Variable.Name, Variable.Guid); break;
    case 3: {
      std::vector<sim::ListedVariable> Listed;
      (void)Service.List(&Listed);
      break;
    }
    default: (void)Service.Query(); break;
  }
}

// The boot depends on the hostile coprocessor the input makes, so every execution builds its
// machines; their memory stays mapped between executions (fuzz_support.h).
void RunExecution(const uint8_t* Data, size_t Size) {
  fuzz::FuzzInput In(Data, Size);
  auto Files = std::make_shared<sim::MemoryFileStore>();
  {
    Machine Hostile(Files, MakeSettings(In));
    Hostile.Coprocessor->Arm(In);
    ArmModelFault(*Hostile.Coprocessor, Hostile.Platform, In);
    uint64_t Before = Hostile.Platform.NowNs();
    const EFI_STATUS Boot = sim::StartDriver();
    FUZZ_CHECK(Hostile.Platform.NowNs() - Before < 4 * kCallBoundNs, "the boot does not end in bounded time");
    std::optional<sim::VariableServiceClient> Service = sim::VariableServiceClient::Locate();
    if (Boot == EFI_SUCCESS && Service) {
      const size_t PoolAtStart = Hostile.Platform.PoolBytesInUse();
      for (unsigned Step = 0; Step < 24 && !In.Empty(); ++Step) {
        const uint8_t Kind = In.Byte() % 4;
        if (Kind == 0) Hostile.Coprocessor->Arm(In);
        if (Kind == 1) ArmModelFault(*Hostile.Coprocessor, Hostile.Platform, In);
        Before = Hostile.Platform.NowNs();
        ServiceCall(*Service, In);
        FUZZ_CHECK(Hostile.Platform.NowNs() - Before < kCallBoundNs, "a call does not end in bounded time");
      }
      FUZZ_CHECK(Hostile.Platform.PoolBytesInUse() == PoolAtStart, "pool in use grew");
    }
    FUZZ_CHECK(Hostile.Platform.PoolFaults() == 0, "a double or unknown free");
  }
  // Whatever the hostile coprocessor made of the files, a healthy one boots on them.
  Machine Healthy(Files, sim::CoprocessorSettings());
  FUZZ_CHECK(sim::StartDriver() == EFI_SUCCESS, "no boot on what the files hold");
  std::optional<sim::VariableServiceClient> Service = sim::VariableServiceClient::Locate();
  FUZZ_CHECK(Service.has_value(), "no service after a healthy boot");
  std::vector<sim::ListedVariable> Listed;
  (void)Service->List(&Listed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::Execute(Data, Size, RunExecution);
  return 0;
}
