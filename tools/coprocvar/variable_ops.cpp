// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/coprocvar/variable_ops.h"

#include "store/lookup.h"
#include "store/store_loading.h"
#include "tools/coprocvar/text_codec.h"

namespace tool {

uint64_t QueryDataSize(const sim::VariableServiceClient& Service, const std::u16string& Name, const EFI_GUID& Guid,
                       EFI_STATUS* Status) {
  // A buffer is passed even with a size of 0: the driver asks for one once the size suffices, which
  // it does for a variable without data.
  uint8_t Unused = 0;
  uint64_t Size = 0;
  uint32_t Attributes = 0;
  uint8_t Deferred = 0;
  SmmVariableService* Protocol = Service.Protocol();
  const EFI_STATUS Called =
      Protocol->GetVariable(Protocol, 0, 0, Name.c_str(), &Guid, &Attributes, &Size, &Unused, &Deferred);
  if (Status != nullptr) *Status = Called;
  return Size;
}

std::string StoreOf(const std::u16string& Name, const EFI_GUID& Guid) {
  return SelectStore(Name.c_str(), &Guid, gStoreTable.Stores) == kCriticalStore ? "critical" : "general";
}

Listing ListVariables(const sim::VariableServiceClient& Service) {
  Listing Result;
  std::vector<sim::ListedVariable> Variables;
  const EFI_STATUS Ended = Service.List(&Variables);
  // EFI_NOT_FOUND is how the enumeration ends. Any other status is kept, beside whatever entries
  // were gathered before it.
  Result.Status = Ended == EFI_NOT_FOUND ? EFI_SUCCESS : Ended;
  for (const sim::ListedVariable& Variable : Variables) {
    Result.Variables.push_back(ListedEntry{Variable.Name, Variable.Guid, Variable.Attributes,
                                           QueryDataSize(Service, Variable.Name, Variable.Guid),
                                           StoreOf(Variable.Name, Variable.Guid)});
  }
  return Result;
}

nlohmann::ordered_json ListingToJson(const Listing& Listed, bool AttributeNames) {
  // ordered_json keeps insertion order, so the assignments below fix the order of the output keys.
  nlohmann::ordered_json Result;
  Result["status"] = StatusText(Listed.Status);
  Result["variables"] = nlohmann::ordered_json::array();
  for (const ListedEntry& Entry : Listed.Variables) {
    nlohmann::ordered_json Item;
    PutName(&Item, Entry.Name);
    Item["guid"] = FormatGuid(Entry.Guid);
    Item["attributes"] = Entry.Attributes;
    if (AttributeNames) Item["attribute_names"] = FormatAttributes(Entry.Attributes);
    Item["size"] = Entry.Size;
    Item["store"] = Entry.Store;
    Result["variables"].push_back(Item);
  }
  return Result;
}

void PutName(nlohmann::ordered_json* Json, const std::u16string& Name, const std::string& Key) {
  const std::optional<std::string> Text = Utf16ToUtf8(Name);
  if (Text) {
    (*Json)[Key] = *Text;
    return;
  }
  (*Json)[Key + "_hex"] = ToHex(Name.data(), Name.size() * sizeof(char16_t));
}

}  // namespace tool
