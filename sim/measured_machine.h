// SPDX-License-Identifier: BSD-2-Clause-Patent
// A simulated machine set up for measuring the driver: the coprocessor with its mailbox and its
// signed-message endpoint on one in-memory file store, the start-up protocols, the driver started and
// the variable client installed; a coprocessor latency that the measurement sets; the histories of the
// simulated devices off, so that long runs stay small; a fixed key, so that runs repeat exactly.
// Calls go straight through the installed SmmVariableService table with caller-owned buffers, so a
// measurement of a call times the driver and the devices, not a test helper.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "front_end/variable_service.h"
#include "sim/cost_meter.h"
#include "sim/memory_file_store.h"
#include "sim/signed_path.h"
#include "sim/sim_machine.h"

namespace sim {

struct MeasuredMachineSettings {
  uint64_t CoprocessorLatencyNs = 0;  // mailbox answers and signed replies alike
  // How long the messaging protocol's blocking receive waits for a reply that does not come.
  uint64_t BlockingReceiveWaitNs = CoprocMessagingSettings().BlockingReceiveTimeoutNs;
  uint32_t CriticalStoreSize = 65536;
  bool KeepHistory = false;  // the devices' request and delivery records, and the platform's call record
};

// One SMI as the driver sees it: a SmmVariableService call (made from some caller's SMI), a periodic
// tick or an agent command.
struct SmiCost {
  uint64_t VirtualNs = 0;  // virtual time from its start to its end
  uint64_t CpuNs = 0;      // host CPU time of the thread that ran it
};

// The SMIs seen while the watch was on, and the one that held the processor longest in virtual time
// (host CPU time breaks a tie).
struct SmiWatch {
  uint64_t Smis = 0;
  SmiCost Worst;
};

// The variables the workloads use: general-store variables "Var000" to "Var252" of one vendor GUID,
// and the seven variables of the critical list.
inline constexpr EFI_GUID kMeasuredVendorGuid = {
    0x3E1D7C55, 0x0B6A, 0x4F21, {0x9A, 0x44, 0x61, 0x2C, 0xD0, 0x8E, 0x17, 0xB3}};
inline constexpr uint32_t kMeasuredAttributes = 0x7;  // non-volatile, boot-service and runtime access
std::u16string GeneralVariableName(size_t Index);

struct NamedVariable {
  std::u16string Name;
  EFI_GUID Guid;
};
const std::vector<NamedVariable>& CriticalListVariables();

class MeasuredMachine {
 public:
  explicit MeasuredMachine(const MeasuredMachineSettings& Settings = MeasuredMachineSettings());
  const MeasuredMachineSettings& Settings() const { return Settings_; }
  ~MeasuredMachine();
  MeasuredMachine(const MeasuredMachine&) = delete;
  MeasuredMachine& operator=(const MeasuredMachine&) = delete;

  // The driver's start-up status (the machine is usable only when it is EFI_SUCCESS).
  EFI_STATUS StartStatus() const { return StartStatus_; }
  // End of DXE: from now on immediate file operations travel as signed messages.
  void EndOfDxe();
  void SetLatencyNs(uint64_t Nanoseconds);

  SimMachine& Machine() { return *Machine_; }
  SignedPath& Path() { return *Path_; }
  MemoryFileStore& Files() { return *Files_; }
  SmmVariableService* Service() const { return Service_; }
  CostMeter& Meter() { return *Meter_; }

  // SmmVariableService calls with the workloads' attributes.
  EFI_STATUS Set(const std::u16string& Name, const EFI_GUID& Guid, const void* Data, uint64_t DataSize,
                 bool Defer = false, bool Flush = false);
  EFI_STATUS Delete(const std::u16string& Name, const EFI_GUID& Guid, bool Defer = false) {
    return Set(Name, Guid, nullptr, 0, Defer);
  }
  EFI_STATUS Get(const std::u16string& Name, const EFI_GUID& Guid, uint64_t* DataSize, void* Data);

  // Walks every variable name with GetNextVariableName; EFI_SUCCESS when the walk reached its end.
  EFI_STATUS EnumerateAll();
  EFI_STATUS QueryStorageUsage();

  // Adds general-store variables Var<First> .. Var<First + Count - 1> with DataSize bytes each.
  EFI_STATUS AddGeneralVariables(size_t First, size_t Count, size_t DataSize);
  // Puts a yielding copy (state 0x3E) of general variable Var<Index> in front of its live record, as
  // a size change cut by a power loss leaves the index, and restarts the machine on the files: the
  // store then holds a twin that check calls consistent.
  EFI_STATUS AddYieldingTwin(size_t Index);
  // Writes each of the seven critical-list variables with DataSize bytes.
  EFI_STATUS AddCriticalVariables(size_t DataSize);
  // Has the notice of deferred writes prepared, as the first deferred write of a boot does, without
  // changing any variable: a deferred write too large for the size rule prepares it before it fails.
  EFI_STATUS PrepareNotice();
  // Fires periodic ticks until the flush has unregistered (at most MaxTicks); the ticks fired.
  size_t RunFlush(size_t MaxTicks = 100000);
  // Empties the deferred queue as the agent does, with SMI command RESET_QUEUE.
  EFI_STATUS ResetQueue();

  // The store cache of the critical (0) or general (1) store, or null.
  const uint8_t* StoreCache(uint32_t StoreIndex) const;

  // Starts (and clears) or stops watching each SMI that the calls above raise. Off by default: the
  // watch reads the thread's CPU clock twice an SMI, which the timed benchmarks must not pay.
  void WatchSmis(bool On);
  const SmiWatch& Smis() const { return Watch_; }

 private:
  template <typename CallFn>
  EFI_STATUS AsSmi(CallFn&& Call);
  // Builds the machine and its signed path on Files_ and starts the driver.
  void Start();
  MeasuredMachineSettings Settings_;
  std::shared_ptr<MemoryFileStore> Files_;
  std::unique_ptr<SimMachine> Machine_;
  std::unique_ptr<SignedPath> Path_;
  SmmVariableService* Service_ = nullptr;
  std::unique_ptr<CostMeter> Meter_;
  EFI_STATUS StartStatus_ = EFI_NOT_STARTED;
  std::vector<char16_t> NameBuffer_ = std::vector<char16_t>(512);
  bool Watching_ = false;
  SmiWatch Watch_;
};

}  // namespace sim
