// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulated ready-to-lock point: from then on SMM code may call neither boot services nor through
// a protocol that lives outside SMRAM, since whoever owns that memory after the lock owns the call.
// The guard poisons both. After Lock(), every boot-services operation and configuration-database read
// that the platform records is a violation, and so is every call through a poisoned protocol table:
// tables installed in the boot-services database with PoisonBsProtocol, and tables the test marks as
// outside SMRAM with MarkOutside, whose entries Lock() replaces with poisoned functions.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/uefi_types.h"
#include "sim/sim_platform.h"

namespace sim {

class CallOutGuard {
 public:
  static constexpr size_t kPoisonedEntries = 16;  // entries of each poisoned table

  explicit CallOutGuard(SimPlatform& Platform);
  ~CallOutGuard();
  CallOutGuard(const CallOutGuard&) = delete;
  CallOutGuard& operator=(const CallOutGuard&) = delete;

  // Installs a table of kPoisonedEntries poisoned functions in the boot-services database under Guid.
  void PoisonBsProtocol(const EFI_GUID& Guid);
  // A table of Entries function pointers that lives outside SMRAM; Lock() poisons it, and the guard's
  // end puts its entries back.
  void MarkOutside(void* Table, size_t Entries, const std::string& Name);
  void Lock();
  bool Locked() const { return Locked_; }
  // Every call-out since Lock(), one line each.
  std::vector<std::string> Violations() const;

  // Called by the poisoned functions.
  void Hit(size_t Entry);

 private:
  struct Marked {
    void** Table;
    std::vector<void*> Saved;
    std::string Name;
  };
  SimPlatform& Platform_;
  bool Locked_ = false;
  size_t CallsAtLock_ = 0;
  uint64_t LastCountAtLock_ = 0;  // a call like the last before the lock adds to that entry's count
  std::vector<std::unique_ptr<void*[]>> BsTables_;
  std::vector<Marked> Marked_;
  std::vector<std::string> Hits_;
};

}  // namespace sim
