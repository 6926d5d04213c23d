// SPDX-License-Identifier: BSD-2-Clause-Patent
// A simulated machine booted over and over in one process, as a fuzz target boots it for every
// execution: the machine, its signed path and its sleep-state dispatcher on one in-memory file store,
// built once and put back between executions by snapshots. A snapshot holds the devices and services,
// the file store, the pages of simulated memory that are not zero and the driver's module state, so a
// restore costs a comparison of the memory's pages and a copy of the few that changed, where a boot
// costs a fresh machine, every page of its memory faulted in, and the driver's start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "sim/memory_file_store.h"
#include "sim/signed_path.h"
#include "sim/sim_machine.h"
#include "sim/sx_dispatch.h"

namespace sim {

class KeptMachine {
 public:
  // Machine.Store is replaced by the kept machine's own in-memory file store.
  KeptMachine(SimMachineConfig Machine, const SignedPathSettings& Signed);
  KeptMachine(const KeptMachine&) = delete;
  KeptMachine& operator=(const KeptMachine&) = delete;

  SimMachine& Machine() { return *Machine_; }
  SignedPath& Path() { return *Path_; }
  SmmSxDispatch& Sleep() { return Sleep_; }
  MemoryFileStore& Files() { return *Files_; }

  struct Snapshot;
  // Everything as it is now. Needs the driver's module state (sim/module_state.h) and a signed path
  // whose message authentication and messaging endpoint are still unused (sim/signed_path.h).
  std::shared_ptr<const Snapshot> TakeSnapshot() const;
  // Puts everything back; with KeepFiles the file store keeps what it holds now, as across a power
  // cycle; without Memory the simulated memory stays behind until the next restore with memory
  // (SimPlatform::RestoreSnapshot).
  void RestoreSnapshot(const Snapshot& Saved, bool KeepFiles = false, bool Memory = true);

 private:
  std::shared_ptr<MemoryFileStore> Files_;
  std::unique_ptr<SimMachine> Machine_;
  std::unique_ptr<SignedPath> Path_;
  SmmSxDispatch Sleep_;
};

// The booted machines of a program whose boots depend on a few set-up choices only (a key): the
// first boot with a key takes a snapshot after it, a later one with that key restores the snapshot
// instead of booting. With FreshEachTime, every boot builds a new machine instead, as a program would
// without this class.
class KeptBoots {
 public:
  // Sets the machine up and boots it; false when it did not come up (no snapshot is kept then).
  using BootFn = std::function<bool(KeptMachine&)>;

  KeptBoots(SimMachineConfig Machine, SignedPathSettings Signed, bool FreshEachTime);

  // The machine after the boot of Key: restored when that key was booted before, else put back to
  // its state before any set-up (empty files) and booted by Boot. Null when the boot failed.
  KeptMachine* Boot(uint64_t Key, const BootFn& Boot);
  // A power cycle: the machine put back to its state before any set-up, with the files it holds now
  // (or, without KeepFiles, an empty file store for Boot to fill), and booted by Boot. Null when the
  // boot failed.
  KeptMachine* Restart(const BootFn& Boot, bool KeepFiles = true);
  // The end of a use of the machine: put back as it was built (kept), or dropped (fresh), so that what
  // the use allocated on the host is released within it. The simulated memory is put back by the
  // next Boot or Restart instead, each of which restores it anyway: one pass over it a use, not two.
  void Settle();
  // Drops the machine and every snapshot: the next boot builds a new machine.
  void Forget();
  // The machine as the last Boot or Restart left it (null before the first).
  KeptMachine* Current() { return Current_; }

  struct Counts {
    uint64_t Boots = 0;     // boots that ran the driver's start-up
    uint64_t Restored = 0;  // boots answered by a snapshot
  };
  const Counts& Made() const { return Counts_; }

 private:
  KeptMachine& Prepared(bool KeepFiles);

  SimMachineConfig MachineConfig_;
  SignedPathSettings SignedSettings_;
  bool Fresh_;
  std::unique_ptr<KeptMachine> Machine_;
  std::shared_ptr<const KeptMachine::Snapshot> Unset_;  // as built, before any set-up
  std::map<uint64_t, std::shared_ptr<const KeptMachine::Snapshot>> Booted_;
  KeptMachine* Current_ = nullptr;
  bool Settled_ = false;  // the machine is as Unset_ has it, but for its memory (see Settle)
  bool MemoryBehind_ = false;  // its memory is not yet put back
  Counts Counts_;
};

}  // namespace sim
