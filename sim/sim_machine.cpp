// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/sim_machine.h"

#include "front_end/driver_startup.h"
#include "sim/driver_host.h"
#include "sim/rebuild_in_place.h"
#include "store/store_loading.h"
#include "transport/file_ops.h"

namespace sim {

SimMachine::SimMachine(const SimMachineConfig& Config)
    : Platform_(Config.Platform),
      Store_(Config.Store ? Config.Store : std::make_shared<MemoryFileStore>()),
      Pci_(std::make_shared<SimPciBus>()),
      Coprocessor_(std::make_shared<SimCoprocessor>(Platform_, *Pci_, Store_, Config.Coprocessor)),
      Hpet_(std::make_shared<SimHpet>(Platform_)),
      PmTimer_(std::make_shared<SimPmTimer>(Platform_)) {
  Platform_.AddDevice(Pci_);
  Platform_.AddDevice(Coprocessor_);
  Platform_.AddDevice(Hpet_);
  Platform_.AddDevice(PmTimer_);
  Platform_.SetBusyWaitAcceleration(Config.BusyWaitAcceleration);
  Platform_.FailPageAllocations(!Config.TransferBufferAllocates);
  if (Config.ConfiguredTransferBufferInLowMemory) {
    const uint64_t Address = reinterpret_cast<uint64_t>(Platform_.LowMemory().Base);
    Platform_.SetPcd32(kTransferBufferTokenSpaceGuid, kTransferBufferToken, static_cast<uint32_t>(Address));
  } else if (Config.TransferBufferToken) {
    Platform_.SetPcd32(kTransferBufferTokenSpaceGuid, kTransferBufferToken, *Config.TransferBufferToken);
  }
  if (Config.ModeOverrideHob) Platform_.AddGuidHob(kModeOverrideHobGuid, {});
  Platform_.SetPcdBool(kStoreTokenSpaceGuid, kServicesEnabledToken, Config.ServicesEnabled);
  Platform_.SetPcd32(kStoreTokenSpaceGuid, kCriticalStoreSizeToken, Config.CriticalStoreSize);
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
  const auto* Files = dynamic_cast<const MemoryFileStore*>(Store_.get());
  if (Files == nullptr) throw std::logic_error("only a machine on an in-memory file store has snapshots");
  return std::make_shared<const Snapshot>(
      Snapshot{this, Platform_.TakeSnapshot(), Pci_->TakeSnapshot(), *Coprocessor_, *Hpet_, *PmTimer_, *Files});
}

void SimMachine::RestoreSnapshot(const Snapshot& Saved, bool KeepFiles) {
  if (Saved.Of != this) throw std::logic_error("a snapshot of another machine");
  Platform_.RestoreSnapshot(*Saved.Platform);
  Pci_->RestoreSnapshot(Saved.Pci);
  RebuildInPlace(*Coprocessor_, Saved.Coprocessor);
  RebuildInPlace(*Hpet_, Saved.Hpet);
  RebuildInPlace(*PmTimer_, Saved.PmTimer);
  if (!KeepFiles) *MemoryStore() = Saved.Files;
}

void SimMachine::StartTrace() {
  TraceLines_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::vector<std::string>> Lines = TraceLines_;
  Platform_.SetTraceSink([Lines](const std::string& Line) { Lines->push_back(Line); });
}

std::vector<std::string> SimMachine::StopTrace() {
  Platform_.SetTraceSink(nullptr);
  std::vector<std::string> Lines = TraceLines_ ? std::move(*TraceLines_) : std::vector<std::string>();
  TraceLines_.reset();
  return Lines;
}

}  // namespace sim
