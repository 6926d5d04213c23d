// SPDX-License-Identifier: BSD-2-Clause-Patent
// Calls the installed SmmVariableService the way another SMM driver does: found by GUID in the SMM
// protocol database, called through the table's function pointers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "front_end/variable_service.h"

namespace sim {

struct GetResult {
  EFI_STATUS Status = EFI_SUCCESS;
  uint32_t Attributes = 0;
  uint64_t DataSize = 0;  // what the driver wrote back
  std::vector<uint8_t> Data;
  uint8_t Deferred = 0xC5;
  uint32_t PubKeyIndex = 0;
  uint64_t MonotonicCount = 0;
  EFI_TIME TimeStamp = {};
};

struct SetOptions {
  bool Defer = false;
  bool Flush = false;
  uint32_t PubKeyIndex = 0;
  uint64_t MonotonicCount = 0;
  std::optional<EFI_TIME> TimeStamp;  // none: no time stamp is passed
  std::optional<uint64_t> DataSize;   // none: the data's own length
};

struct SetResult {
  EFI_STATUS Status = EFI_SUCCESS;
  uint8_t Deferred = 0xC5;
};

struct NextResult {
  EFI_STATUS Status = EFI_SUCCESS;
  uint64_t NameSize = 0;
  std::u16string Name;
  EFI_GUID Guid = {};
  uint32_t Attributes = 0;
};

struct ListedVariable {
  std::u16string Name;
  EFI_GUID Guid;
  uint32_t Attributes;
};

struct StorageUsage {
  EFI_STATUS Status = EFI_SUCCESS;
  uint32_t Maximum = 0;
  uint32_t Used = 0;
  uint32_t HardwareError = 0;
};

class VariableServiceClient {
 public:
  // The installed protocol, or nothing when the driver did not install it.
  static std::optional<VariableServiceClient> Locate();
  explicit VariableServiceClient(SmmVariableService* Protocol) : Protocol_(Protocol) {}
  SmmVariableService* Protocol() const { return Protocol_; }

  GetResult Get(const std::u16string& Name, const EFI_GUID& Guid, uint64_t BufferSize = 65536,
                bool Authenticated = false) const;
  SetResult Set(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes,
                const std::vector<uint8_t>& Data, const SetOptions& Options = {}) const;
  SetResult Delete(const std::u16string& Name, const EFI_GUID& Guid) const { return Set(Name, Guid, 0, {}); }
  NextResult Next(const std::u16string& Name, const EFI_GUID& Guid, uint64_t BufferSize = 1024) const;
  // The whole enumeration; the status that ended it (EFI_NOT_FOUND when it ran to the end).
  EFI_STATUS List(std::vector<ListedVariable>* Variables) const;
  StorageUsage Query() const;
  bool DeferralActive() const;
  EFI_GUID CommandHandlerGuid() const;

 private:
  SmmVariableService* Protocol_;
};

}  // namespace sim
