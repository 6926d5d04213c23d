// SPDX-License-Identifier: BSD-2-Clause-Patent
// diff: two store folders compared offline, variable by variable, under a shared lock on each;
// exit 0 when they hold the same variables, 1 when they differ, as diff(1) does.
#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "tools/coprocvar/commands.h"
#include "tools/coprocvar/packed_fields.h"
#include "tools/coprocvar/stored_variables.h"
#include "tools/coprocvar/variable_ops.h"

namespace tool {
namespace {

using nlohmann::ordered_json;

constexpr int kExitDifferent = 1;

struct Difference {
  std::string Field;
  ordered_json A, B;     // the two values
  std::string AText, BText;  // and as text shows them
  std::optional<uint64_t> FirstOffset;  // data
};

void Compare(std::vector<Difference>* Out, const std::string& Field, const ordered_json& A, const ordered_json& B,
             const std::string& AText, const std::string& BText) {
  if (A != B) Out->push_back(Difference{Field, A, B, AText, BText, std::nullopt});
}

std::vector<Difference> Differences(const StoredVariable& A, const StoredVariable& B) {
  std::vector<Difference> Found;
  Compare(&Found, "attributes", A.Attributes, B.Attributes, FormatAttributes(A.Attributes), FormatAttributes(B.Attributes));
  Compare(&Found, "size", A.DataSize, B.DataSize, std::to_string(A.DataSize), std::to_string(B.DataSize));
  const size_t Common = std::min(A.Data.size(), B.Data.size());
  const auto Mismatch = std::mismatch(A.Data.begin(), A.Data.begin() + static_cast<std::ptrdiff_t>(Common), B.Data.begin());
  const size_t First = static_cast<size_t>(Mismatch.first - A.Data.begin());
  if (First < Common || A.Data.size() != B.Data.size()) {
    const auto Byte = [&](const std::vector<uint8_t>& Data) {
      return First < Data.size() ? ToHex(&Data[First], 1) : std::string("(ends)");
    };
    Found.push_back(Difference{"data", Byte(A.Data), Byte(B.Data), Byte(A.Data), Byte(B.Data), First});
  }
  const AuthenticatedRecordFields None = {};
  const AuthenticatedRecordFields& AuthA = A.Auth ? *A.Auth : None;
  const AuthenticatedRecordFields& AuthB = B.Auth ? *B.Auth : None;
  Compare(&Found, "monotonic_count", ByValue(AuthA.MonotonicCount), ByValue(AuthB.MonotonicCount),
          std::to_string(ByValue(AuthA.MonotonicCount)), std::to_string(ByValue(AuthB.MonotonicCount)));
  Compare(&Found, "pubkey_index", ByValue(AuthA.PubKeyIndex), ByValue(AuthB.PubKeyIndex),
          std::to_string(ByValue(AuthA.PubKeyIndex)), std::to_string(ByValue(AuthB.PubKeyIndex)));
  EFI_TIME TimeA, TimeB;
  std::memcpy(&TimeA, &AuthA.TimeStamp, sizeof(EFI_TIME));
  std::memcpy(&TimeB, &AuthB.TimeStamp, sizeof(EFI_TIME));
  Compare(&Found, "timestamp", ToHex(&TimeA, sizeof(TimeA)), ToHex(&TimeB, sizeof(TimeB)), FormatTimeStamp(TimeA),
          FormatTimeStamp(TimeB));
  Compare(&Found, "file", A.File, B.File, A.File, B.File);
  return Found;
}

ordered_json VariableJson(const StoredVariable& Variable) {
  ordered_json Json;
  PutName(&Json, Variable.Id.Name);
  Json["guid"] = FormatGuid(Variable.Id.Guid);
  Json["attributes"] = Variable.Attributes;
  Json["size"] = Variable.DataSize;
  Json["file"] = Variable.File;
  if (!Variable.DataFile.empty()) Json["data_file"] = Variable.DataFile;
  return Json;
}

std::string VariableText(const StoredVariable& Variable) {
  std::string Text = FormatVariableId(Variable.Id.Name, Variable.Id.Guid) + " (" + Variable.File;
  if (!Variable.DataFile.empty()) Text += ", " + Variable.DataFile;
  return Text + ", " + FormatAttributes(Variable.Attributes) + ", " + std::to_string(Variable.DataSize) + " bytes)";
}

StoredVariables ReadFolder(ToolContext& Context, const std::string& Folder, const char* Side) {
  StoredVariables Read = ReadStoredVariables(Context.OfflineFilesAt(Folder), Context.Settings());
  for (const DecodedStore& Store : Read.Stores) {
    if (Store.Damaged()) {
      std::cerr << "coprocvar: warning: the " << Store.Which << " store of " << Side << " (" << Folder
                << ") is damaged: compared as the driver's walk reads it; see `coprocvar --store " << Folder
                << " check`\n";
    }
  }
  return Read;
}

}  // namespace

int RunDiff(ToolContext& Context, const DiffArgs& Args) {
  const StoredVariables A = ReadFolder(Context, Args.StoreA, "A");
  const StoredVariables B = ReadFolder(Context, Args.StoreB, "B");
  std::map<VariableKey, const StoredVariable*> InB;
  for (const StoredVariable& Variable : B.Variables) InB.emplace(KeyOf(Variable.Id), &Variable);
  std::set<VariableKey> InA;
  for (const StoredVariable& Variable : A.Variables) InA.insert(KeyOf(Variable.Id));

  ordered_json Result;
  Result["a"] = Args.StoreA;
  Result["b"] = Args.StoreB;
  ordered_json OnlyA = ordered_json::array(), OnlyB = ordered_json::array(), Different = ordered_json::array();
  std::ostringstream Text;
  size_t Same = 0;
  for (const StoredVariable& Variable : A.Variables) {
    const auto Found = InB.find(KeyOf(Variable.Id));
    if (Found == InB.end()) {
      OnlyA.push_back(VariableJson(Variable));
      Text << "only in A: " << VariableText(Variable) << "\n";
      continue;
    }
    const std::vector<Difference> Changes = Differences(Variable, *Found->second);
    if (Changes.empty()) {
      ++Same;
      continue;
    }
    ordered_json Item = VariableJson(Variable);
    Item.erase("size");
    Item["differences"] = ordered_json::array();
    Text << "differs:   " << FormatVariableId(Variable.Id.Name, Variable.Id.Guid) << "\n";
    for (const Difference& Each : Changes) {
      ordered_json Entry{{"field", Each.Field}, {"a", Each.A}, {"b", Each.B}};
      if (Each.FirstOffset) Entry["first_offset"] = *Each.FirstOffset;
      Item["differences"].push_back(Entry);
      Text << "  " << Each.Field;
      if (Each.FirstOffset) Text << " from offset " << *Each.FirstOffset;
      Text << ": " << Each.AText << " | " << Each.BText << "\n";
    }
    Different.push_back(Item);
  }
  for (const StoredVariable& Variable : B.Variables) {
    if (InA.count(KeyOf(Variable.Id)) != 0) continue;
    OnlyB.push_back(VariableJson(Variable));
    Text << "only in B: " << VariableText(Variable) << "\n";
  }
  const bool Equal = OnlyA.empty() && OnlyB.empty() && Different.empty();
  Result["equal"] = Equal;
  Result["same"] = Same;
  Result["only_in_a"] = OnlyA;
  Result["only_in_b"] = OnlyB;
  Result["different"] = Different;
  Context.Emit(Result, [&](std::ostream& Out) {
    Out << Text.str() << Same << " the same, " << OnlyA.size() << " only in A, " << OnlyB.size() << " only in B, "
        << Different.size() << " different\n";
  });
  return Equal ? kExitSuccess : kExitDifferent;
}

}  // namespace tool
