// SPDX-License-Identifier: BSD-2-Clause-Patent
// Calls of SmmVariableService that both the commands and the session make, and the JSON forms of
// their results.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "front_end/variable_service.h"
#include "sim/variable_service_client.h"
#include "tools/coprocvar/tool_machine.h"

namespace tool {

// The driver's limit on the bytes of name (with its terminator) and data together of one variable.
using ::kNameAndDataLimit;

struct ListedEntry {
  std::u16string Name;
  EFI_GUID Guid;
  uint32_t Attributes;
  uint64_t Size;      // what a GetVariable size query reports
  std::string Store;  // "critical" or "general", by the driver's store selection
};

struct Listing {
  EFI_STATUS Status = EFI_SUCCESS;  // EFI_SUCCESS when the enumeration ran to its end
  std::vector<ListedEntry> Variables;
};

Listing ListVariables(const sim::VariableServiceClient& Service);
// {status, variables: [{name, guid, attributes, size, store}]}, with the attributes also as names
// when asked.
nlohmann::ordered_json ListingToJson(const Listing& Listed, bool AttributeNames);
// The variable's data size as the driver reports it to a caller whose buffer is empty, with the
// status of the call in *Status when given (EFI_BUFFER_TOO_SMALL for a variable that has data).
uint64_t QueryDataSize(const sim::VariableServiceClient& Service, const std::u16string& Name, const EFI_GUID& Guid,
                       EFI_STATUS* Status = nullptr);
std::string StoreOf(const std::u16string& Name, const EFI_GUID& Guid);

// The name in UTF-8 (JSON key Key, "name"), or, for a name UTF-8 cannot carry, its UCS-2 bytes in
// hex (key Key + "_hex").
void PutName(nlohmann::ordered_json* Json, const std::u16string& Name, const std::string& Key = "name");

}  // namespace tool
