// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulated machine assembled for tests and tools: a SimPlatform with the PCI bus, the
// coprocessor and its file store, the event timer and the power-management timer, and the
// configuration the driver reads at start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/coprocessor.h"
#include "sim/file_store.h"
#include "sim/memory_file_store.h"
#include "sim/pci_bus.h"
#include "sim/sim_platform.h"
#include "sim/timers.h"

namespace sim {

// Where the chipset puts what the driver reaches by fixed address, and how fast its timers run. The
// default is the platform the driver's default image is built for.
struct ChipsetSettings {
  uint64_t PciExpressBase = kPciExpressBase;
  std::optional<uint16_t> PmTimerPort = SimPmTimer::kPort;  // none: nothing answers (all ones)
  uint64_t PmTimerHz = SimPmTimer::kHz;
  uint64_t HpetHz = SimHpet::kHz;
  // Memory of the PCI aperture where nothing decodes and reads return 0 (first and last byte).
  std::optional<std::pair<uint64_t, uint64_t>> QuietAperture;

  // QEMU's q35 with OVMF, as measured there: configuration space at 0xB0000000, with 0xE0000000
  // inside the aperture 0xC0000000..0xFBFFFFFF that reads 0; the ICH9 power-management timer at
  // 0x608 and nothing at 0x408; the event timer at 100 MHz (stopped until enabled, as every
  // event timer here is).
  static ChipsetSettings Q35();
};

struct SimMachineConfig {
  SimConfig Platform;
  ChipsetSettings Chipset;
  CoprocessorSettings Coprocessor;
  bool TransferBufferAllocates = true;  // the 16 boot-services pages of the direct path
  // Token 0x80000039, the configured transfer buffer: unset, an explicit value, or (when
  // ConfiguredTransferBufferInLowMemory) 64 KiB of the machine's memory below 4 GiB.
  std::optional<uint32_t> TransferBufferToken;
  bool ConfiguredTransferBufferInLowMemory = false;
  bool ModeOverrideHob = false;  // the hand-off block that forces operating mode 4
  bool ServicesEnabled = true;   // token 0x10000227
  uint32_t CriticalStoreSize = 65536;  // token 0x10000226
  // Token 0x10000228, the SMI budget in microseconds: unset (the driver's default), or a value.
  std::optional<uint32_t> SmiBudgetToken;
  std::shared_ptr<FileStore> Store;    // null: a fresh MemoryFileStore
  bool BusyWaitAcceleration = true;
};

class SimMachine {
 public:
  explicit SimMachine(const SimMachineConfig& Config = SimMachineConfig());
  SimMachine(const SimMachine&) = delete;
  SimMachine& operator=(const SimMachine&) = delete;

  SimPlatform& Platform() { return Platform_; }
  SimPciBus& Pci() { return *Pci_; }
  SimCoprocessor& Coprocessor() { return *Coprocessor_; }
  SimHpet& Hpet() { return *Hpet_; }
  SimPmTimer& PmTimer() { return *PmTimer_; }
  FileStore& Store() { return *Store_; }
  std::shared_ptr<FileStore> SharedStore() { return Store_; }
  // The in-memory store, or null when the machine runs on another store.
  MemoryFileStore* MemoryStore() { return dynamic_cast<MemoryFileStore*>(Store_.get()); }
  // Where token 0x80000039 points when ConfiguredTransferBufferInLowMemory is set.
  uint8_t* LowMemoryTransferBuffer() { return Platform_.LowMemory().Base; }

  // Loads the driver as the SMM core does (sim::StartDriver).
  EFI_STATUS StartDriver();

  // --- Snapshots, for runs that boot the same machine over and over (fuzzing) ------------------------
  // The platform (its memory and its books), the devices and the file store, which must be the
  // in-memory one, as they are now.
  struct Snapshot;
  std::shared_ptr<const Snapshot> TakeSnapshot() const;
  // Puts them back; with KeepFiles the file store keeps what it holds now, as across a power cycle;
  // without Memory the platform's memory stays behind (SimPlatform::RestoreSnapshot).
  void RestoreSnapshot(const Snapshot& Saved, bool KeepFiles = false, bool Memory = true);

  // Records every bus access (see sim/README.md) until StopTrace, which returns the lines.
  void StartTrace();
  std::vector<std::string> StopTrace();

 private:
  SimPlatform Platform_;
  std::shared_ptr<FileStore> Store_;
  std::shared_ptr<SimPciBus> Pci_;
  std::shared_ptr<SimCoprocessor> Coprocessor_;
  std::shared_ptr<SimHpet> Hpet_;
  std::shared_ptr<SimPmTimer> PmTimer_;
  std::shared_ptr<std::vector<std::string>> TraceLines_;
};

}  // namespace sim
