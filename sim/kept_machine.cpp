// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/kept_machine.h"

#include <utility>

#include "sim/module_state.h"

namespace sim {

// Reuses one simulated machine across boots by restoring snapshots. KeptMachine gives the machine
// and the signed path the same file store, which is why Files_ is created first. KeptBoots gets a
// machine without set-up from Prepared, runs the caller's boot function on it and, unless Fresh_
// is set, keeps a snapshot for each key. Settle puts back everything but the memory and sets
// MemoryBehind_, which the next Boot or Restart clears by a full restore.
KeptMachine::KeptMachine(SimMachineConfig Machine, const SignedPathSettings& Signed)
    : Files_(std::make_shared<MemoryFileStore>()) {
  Machine.Store = Files_;
  Machine_ = std::make_unique<SimMachine>(Machine);
  Path_ = std::make_unique<SignedPath>(Signed, Files_.get());
}

struct KeptMachine::Snapshot {
  // Compared by address in RestoreSnapshot, so a snapshot is of use only while its machine lives.
  const KeptMachine* Of;
  std::shared_ptr<const SignedPath::Snapshot> Path;
  std::shared_ptr<const SimMachine::Snapshot> Machine;
  SmmSxDispatch Sleep;
  std::vector<uint8_t> Module;
};

std::shared_ptr<const KeptMachine::Snapshot> KeptMachine::TakeSnapshot() const {
  return std::make_shared<const Snapshot>(
      Snapshot{this, Path_->TakeSnapshot(), Machine_->TakeSnapshot(), Sleep_, SaveModuleState()});
}

void KeptMachine::RestoreSnapshot(const Snapshot& Saved, bool KeepFiles, bool Memory) {
  if (Saved.Of != this) throw std::logic_error("a snapshot of another kept machine");
  // The services first: installing them again touches the platform's books, which come back after.
  Path_->RestoreSnapshot(*Saved.Path);
  Machine_->RestoreSnapshot(*Saved.Machine, KeepFiles, Memory);
  Sleep_ = Saved.Sleep;
  RestoreModuleState(Saved.Module);
}

KeptBoots::KeptBoots(SimMachineConfig Machine, SignedPathSettings Signed, bool FreshEachTime)
    : MachineConfig_(std::move(Machine)), SignedSettings_(std::move(Signed)), Fresh_(FreshEachTime) {}

KeptMachine& KeptBoots::Prepared(bool KeepFiles) {
  if (Fresh_ || Machine_ == nullptr) {
    // Copied out by value, because the old machine's store goes away with it below.
    MemoryFileStore Files;
    if (KeepFiles && Machine_ != nullptr) Files = Machine_->Files();
    Current_ = nullptr;
    Machine_.reset();  // one simulated platform at a time
    Machine_ = std::make_unique<KeptMachine>(MachineConfig_, SignedSettings_);
    Machine_->Files() = Files;
    // Without Fresh_ this is reached only when there was no machine, so Unset_ records an empty
    // file store.
    if (!Fresh_) Unset_ = Machine_->TakeSnapshot();
    Settled_ = false;
    return *Machine_;
  }
  if (!Settled_ || KeepFiles || MemoryBehind_) Machine_->RestoreSnapshot(*Unset_, KeepFiles);
  Settled_ = false;
  MemoryBehind_ = false;
  return *Machine_;
}

KeptMachine* KeptBoots::Boot(uint64_t Key, const BootFn& Boot) {
  const auto Found = Booted_.find(Key);
  if (!Fresh_ && Found != Booted_.end()) {
    Machine_->RestoreSnapshot(*Found->second);
    Settled_ = false;
    MemoryBehind_ = false;
    ++Counts_.Restored;
    return Current_ = Machine_.get();
  }
  KeptMachine& Machine = Prepared(false);
  // Set before the callback runs, so Current still gives the machine when the boot fails and this
  // returns null.
  Current_ = &Machine;
  ++Counts_.Boots;
  if (!Boot(Machine)) return nullptr;
  // A key whose boot failed has no entry here and boots again next time.
  if (!Fresh_) Booted_[Key] = Machine.TakeSnapshot();
  return &Machine;
}

KeptMachine* KeptBoots::Restart(const BootFn& Boot, bool KeepFiles) {
  KeptMachine& Machine = Prepared(KeepFiles);
  Current_ = &Machine;
  ++Counts_.Boots;
  return Boot(Machine) ? &Machine : nullptr;
}

void KeptBoots::Settle() {
  Current_ = nullptr;
  if (Fresh_) return Forget();
  if (Machine_ == nullptr || Settled_) return;
  // The files are emptied too, so a later Restart with KeepFiles finds none from before.
  Machine_->RestoreSnapshot(*Unset_, false, false);
  Settled_ = true;
  MemoryBehind_ = true;
}

void KeptBoots::Forget() {
  Settled_ = false;
  MemoryBehind_ = false;
  Current_ = nullptr;
  // Snapshots go with their machine, as a new one would not accept them.
  Booted_.clear();
  Unset_.reset();
  Machine_.reset();
}

}  // namespace sim
