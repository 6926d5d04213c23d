// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/sim_machine.h"

#include "front_end/driver_startup.h"
#include "sim/driver_host.h"
#include "sim/rebuild_in_place.h"
#include "store/store_loading.h"
#include "transport/file_ops.h"
#include "transport/smi_budget.h"

namespace sim {

// Assembles the platform, the PCI bus, the coprocessor and the timers from one configuration, and
// saves and restores them together. Construction adds the devices in the order in which they are
// asked to answer an access, then stores the configuration values the driver looks up. A snapshot
// holds copies of the devices, and a restore writes them into the objects that already exist, so
// pointers and references to them stay good. Tracing gathers lines in a vector that the machine
// and the platform's sink share.
ChipsetSettings ChipsetSettings::Q35() {
  ChipsetSettings Q35;
  Q35.PciExpressBase = 0xB0000000;
  Q35.PmTimerPort = 0x608;
  Q35.HpetHz = 100000000;
  Q35.QuietAperture = std::make_pair(uint64_t{0xC0000000}, uint64_t{0xFBFFFFFF});
  return Q35;
}

SimMachine::SimMachine(const SimMachineConfig& Config)
    : Platform_(Config.Platform),
      Store_(Config.Store ? Config.Store : std::make_shared<MemoryFileStore>()),
      Pci_(std::make_shared<SimPciBus>(Config.Chipset.PciExpressBase)),
      Coprocessor_(std::make_shared<SimCoprocessor>(Platform_, *Pci_, Store_, Config.Coprocessor)),
      Hpet_(std::make_shared<SimHpet>(Platform_, Config.Chipset.HpetHz)),
      PmTimer_(std::make_shared<SimPmTimer>(Platform_, Config.Chipset.PmTimerPort.value_or(SimPmTimer::kPort),
                                            Config.Chipset.PmTimerHz)) {
  Platform_.AddDevice(Pci_);
  Platform_.AddDevice(Coprocessor_);
  Platform_.AddDevice(Hpet_);
  // Without a timer at any port the object still exists (snapshots keep it) but never answers.
  if (Config.Chipset.PmTimerPort) Platform_.AddDevice(PmTimer_);
  // Last: it answers only what no device decodes.
  if (Config.Chipset.QuietAperture) {
    Platform_.AddDevice(std::make_shared<PciQuietAperture>(Config.Chipset.QuietAperture->first,
                                                           Config.Chipset.QuietAperture->second));
  }
  Platform_.SetBusyWaitAcceleration(Config.BusyWaitAcceleration);
  Platform_.FailPageAllocations(!Config.TransferBufferAllocates);
  // The low-memory buffer wins over an explicit token. With neither, nothing is set and PcdGet32
  // gives 0 for the token.
  if (Config.ConfiguredTransferBufferInLowMemory) {
    const uint64_t Address = reinterpret_cast<uint64_t>(Platform_.LowMemory().Base);
    // The cast loses nothing, because the low-memory region is mapped below 4 GiB.
    Platform_.SetPcd32(kTransferBufferTokenSpaceGuid, kTransferBufferToken, static_cast<uint32_t>(Address));
  } else if (Config.TransferBufferToken) {
    Platform_.SetPcd32(kTransferBufferTokenSpaceGuid, kTransferBufferToken, *Config.TransferBufferToken);
  }
  if (Config.ModeOverrideHob) Platform_.AddGuidHob(kModeOverrideHobGuid, {});
  Platform_.SetPcdBool(kStoreTokenSpaceGuid, kServicesEnabledToken, Config.ServicesEnabled);
  Platform_.SetPcd32(kStoreTokenSpaceGuid, kCriticalStoreSizeToken, Config.CriticalStoreSize);
  if (Config.SmiBudgetToken) Platform_.SetPcd32(kStoreTokenSpaceGuid, kSmiBudgetToken, *Config.SmiBudgetToken);
}

EFI_STATUS SimMachine::StartDriver() { return sim::StartDriver(); }

struct SimMachine::Snapshot {
  const SimMachine* Of;
  std::shared_ptr<const SimPlatform::Snapshot> Platform;
  SimPciBus::Snapshot Pci;
  SimCoprocessor Coprocessor;
  SimHpet Hpet;
  SimPmTimer PmTimer;
  MemoryFileStore Files;
};

std::shared_ptr<const SimMachine::Snapshot> SimMachine::TakeSnapshot() const {
  // The snapshot copies the store by value, so its concrete type must be known.
  const auto* Files = dynamic_cast<const MemoryFileStore*>(Store_.get());
  if (Files == nullptr) throw std::logic_error("only a machine on an in-memory file store has snapshots");
  return std::make_shared<const Snapshot>(
      Snapshot{this, Platform_.TakeSnapshot(), Pci_->TakeSnapshot(), *Coprocessor_, *Hpet_, *PmTimer_, *Files});
}

void SimMachine::RestoreSnapshot(const Snapshot& Saved, bool KeepFiles, bool Memory) {
  if (Saved.Of != this) throw std::logic_error("a snapshot of another machine");
  // This brings back the platform's list of devices but not what the devices hold; the lines below
  // do that one by one.
  Platform_.RestoreSnapshot(*Saved.Platform, Memory);
  Pci_->RestoreSnapshot(Saved.Pci);
  RebuildInPlace(*Coprocessor_, Saved.Coprocessor);
  RebuildInPlace(*Hpet_, Saved.Hpet);
  RebuildInPlace(*PmTimer_, Saved.PmTimer);
  // The store is known to be in memory here, since TakeSnapshot refuses a machine on any other.
  if (!KeepFiles) *MemoryStore() = Saved.Files;
}

void SimMachine::StartTrace() {
  TraceLines_ = std::make_shared<std::vector<std::string>>();
  // The sink captures its own shared pointer, so the vector lives as long as the sink does.
  std::shared_ptr<std::vector<std::string>> Lines = TraceLines_;
  Platform_.SetTraceSink([Lines](const std::string& Line) { Lines->push_back(Line); });
}

std::vector<std::string> SimMachine::StopTrace() {
  // The sink goes first, so that no line is added to a vector already moved from. Without a
  // StartTrace before it, the result is empty.
  Platform_.SetTraceSink(nullptr);
  std::vector<std::string> Lines = TraceLines_ ? std::move(*TraceLines_) : std::vector<std::string>();
  TraceLines_.reset();
  return Lines;
}

}  // namespace sim
