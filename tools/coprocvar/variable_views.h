// SPDX-License-Identifier: BSD-2-Clause-Patent
// The well-known variables as people read them (get --decode, list --decode): Boot####, Driver####
// and SysPrep#### as load options, BootOrder, DriverOrder and SysPrepOrder as lists of options,
// BootCurrent and BootNext, Timeout, PlatformLang and Lang, the Secure Boot flags (SecureBoot,
// SetupMode, AuditMode, DeployedMode), and the key and signature databases (PK, KEK; db, dbx, dbt,
// dbr) as signature lists with each certificate and hash. A value that is not what its variable
// holds is shown raw, with the reason; no value is ever taken for more than it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/uefi_types.h"

namespace tool {

struct VariableView {
  // The JSON member "decoded": {"kind": ..., ...}, with "error" instead of the fields when malformed.
  nlohmann::ordered_json Json;
  std::string Summary;             // one line, for list
  std::vector<std::string> Lines;  // the whole view, for get: a title, then its fields indented
  bool Malformed = false;          // the raw bytes are to be shown after the reason
};

// Whether the variable is one of the well-known ones that have a view.
bool HasView(const std::u16string& Name, const EFI_GUID& Guid);
// The view of a well-known variable; nothing for any other.
std::optional<VariableView> ViewVariable(const std::u16string& Name, const EFI_GUID& Guid,
                                         const std::vector<uint8_t>& Data);

}  // namespace tool
