// SPDX-License-Identifier: BSD-2-Clause-Patent
// diff: two store folders compared offline, variable by variable, under a shared lock on each;
// exit 0 when they hold the same variables, 1 when they differ, as diff(1) does.
#include <algorithm>
#include <cstring>
#include <iostream>

#include "tools/coprocvar/commands.h"
#include "tools/coprocvar/json_stream.h"
#include "tools/coprocvar/packed_fields.h"
#include "tools/coprocvar/stored_variables.h"
#include "tools/coprocvar/variable_ops.h"

namespace tool {
namespace {

using nlohmann::ordered_json;

constexpr int kExitDifferent = 1;

// One field in which two variables with the same key disagree. The JSON values and the texts are
// kept side by side so that both output forms come from one comparison; FirstOffset is set for the
// "data" field alone.
struct Difference {
  std::string Field;
  ordered_json A, B;     // the two values
  std::string AText, BText;  // and as text shows them
  std::optional<uint64_t> FirstOffset;  // data
};

// The JSON values decide whether there is a difference; the texts are only carried along for
// display.
void Compare(std::vector<Difference>* Out, const std::string& Field, const ordered_json& A, const ordered_json& B,
             const std::string& AText, const std::string& BText) {
  if (A != B) Out->push_back(Difference{Field, A, B, AText, BText, std::nullopt});
}

// Collects the differences in a fixed order, which is also the order they are printed in. DataFile
// is not compared, so two variables that differ only in it count as the same.
std::vector<Difference> Differences(const StoredVariable& A, const StoredVariable& B) {
  std::vector<Difference> Found;
  Compare(&Found, "attributes", A.Attributes, B.Attributes, FormatAttributes(A.Attributes), FormatAttributes(B.Attributes));
  Compare(&Found, "size", A.DataSize, B.DataSize, std::to_string(A.DataSize), std::to_string(B.DataSize));
  // std::mismatch is given an end for A's range only, so that range is cut to the shorter length
  // to keep it from reading past the end of B's data.
  const size_t Common = std::min(A.Data.size(), B.Data.size());
  const auto Mismatch = std::mismatch(A.Data.begin(), A.Data.begin() + static_cast<std::ptrdiff_t>(Common), B.Data.begin());
  const size_t First = static_cast<size_t>(Mismatch.first - A.Data.begin());
  // Equal common parts still differ when one side is longer. For A = 01 02 03 and B = 01 02,
  // Common and First are both 2, and the entry shows A's byte 03 against "(ends)" from offset 2.
  if (First < Common || A.Data.size() != B.Data.size()) {
    const auto Byte = [&](const std::vector<uint8_t>& Data) {
      return First < Data.size() ? ToHex(&Data[First], 1) : std::string("(ends)");
    };
    Found.push_back(Difference{"data", Byte(A.Data), Byte(B.Data), Byte(A.Data), Byte(B.Data), First});
  }
  // A record without authentication fields is compared as if they were all zero, so it equals an
  // authenticated record whose count, key index and time stamp are zero.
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
  // The hex of the whole EFI_TIME is what gets compared, so a change in its padding bytes counts
  // as well, even if the formatted times were to look alike.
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

// A folder's live variables as places, their records sorted by variable to be matched with the other
// folder's: the comparison holds a few bytes a variable beside the two store images, whatever the
// stores hold.
struct Side {
  const sim::FileStore& Files;
  LiveVariables Found;
  std::vector<uint32_t> ByVariable;  // indices into Found.Variables, by variable, each variable in store order

  StoredVariable Read(uint32_t Index) const { return ReadVariable(Files, Found, Found.Variables[Index]); }
};

Side ReadFolder(ToolContext& Context, const std::string& Folder, const char* Which) {
  const sim::FileStore& Files = Context.OfflineFilesAt(Folder);
  LiveVariables Found = FindLiveVariables(Files, Context.Settings());
  for (const DecodedStore& Store : Found.Stores) {
    if (Store.Damaged()) {
      std::cerr << "coprocvar: warning: the " << Store.Which << " store of " << Which << " (" << Folder
                << ") is damaged: compared as the driver's walk reads it; see `coprocvar --store " << Folder
                << " check`\n";
    }
  }
  std::vector<uint32_t> ByVariable(Found.Variables.size());
  for (uint32_t Index = 0; Index < ByVariable.size(); ++Index) ByVariable[Index] = Index;
  // Sorted in place (no buffer of the size of the list), a variable's places kept in store order.
  std::sort(ByVariable.begin(), ByVariable.end(), [&](uint32_t Left, uint32_t Right) {
    const int Order = CompareIdentity(Found, Found.Variables[Left], Found, Found.Variables[Right]);
    return Order != 0 ? Order < 0 : Left < Right;
  });
  return {Files, std::move(Found), std::move(ByVariable)};
}

constexpr uint32_t kNoMatch = UINT32_MAX;

enum class Outcome : uint8_t { OnlyInA, Same, Different };

// The variables of A and B matched by a walk of both sorted lists: each variable of A is compared
// with the first of B's variables of its name and GUID, and a variable of B that A lacks is only in B.
class Comparison {
 public:
  Comparison(const Side& A, const Side& B) : A_(A), B_(B), MatchInB_(A.ByVariable.size(), kNoMatch),
                                             InA_(B.ByVariable.size(), false) {
    Match();
    Outcomes_.reserve(MatchInB_.size());
    for (uint32_t Index = 0; Index < MatchInB_.size(); ++Index) {
      Outcome Result = Outcome::OnlyInA;
      if (MatchInB_[Index] != kNoMatch) Result = Changes(Index).empty() ? Outcome::Same : Outcome::Different;
      Outcomes_.push_back(Result);
      ++Counts_[static_cast<size_t>(Result)];
    }
    OnlyInB_ = static_cast<size_t>(std::count(InA_.begin(), InA_.end(), false));
  }

  size_t Count(Outcome Result) const { return Counts_[static_cast<size_t>(Result)]; }
  size_t OnlyInB() const { return OnlyInB_; }
  bool Equal() const { return Count(Outcome::OnlyInA) == 0 && Count(Outcome::Different) == 0 && OnlyInB_ == 0; }

  // A's variables of each outcome but Same, in A's order.
  template <typename Visit>
  void ForEachOfA(Visit&& Each) const {
    for (uint32_t Index = 0; Index < Outcomes_.size(); ++Index) {
      if (Outcomes_[Index] == Outcome::Same) continue;
      const StoredVariable Variable = A_.Read(Index);
      const bool Different = Outcomes_[Index] == Outcome::Different;
      Each(Outcomes_[Index], Variable, Different ? Differences(Variable, B_.Read(MatchInB_[Index])) : std::vector<Difference>());
    }
  }
  // B's variables that A lacks, in B's order.
  template <typename Visit>
  void ForEachOnlyInB(Visit&& Each) const {
    for (uint32_t Index = 0; Index < InA_.size(); ++Index) {
      if (!InA_[Index]) Each(B_.Read(Index));
    }
  }

 private:
  void Match() {
    const auto Order = [&](uint32_t InA, uint32_t InB) {
      return CompareIdentity(A_.Found, A_.Found.Variables[InA], B_.Found, B_.Found.Variables[InB]);
    };
    size_t NextA = 0, NextB = 0;
    while (NextA < A_.ByVariable.size() && NextB < B_.ByVariable.size()) {
      const int Relation = Order(A_.ByVariable[NextA], B_.ByVariable[NextB]);
      if (Relation < 0) {
        ++NextA;
      } else if (Relation > 0) {
        ++NextB;
      } else {
        const uint32_t First = B_.ByVariable[NextB];
        for (; NextA < A_.ByVariable.size() && Order(A_.ByVariable[NextA], First) == 0; ++NextA) {
          MatchInB_[A_.ByVariable[NextA]] = First;
        }
        for (; NextB < B_.ByVariable.size() && Order(A_.ByVariable[NextA - 1], B_.ByVariable[NextB]) == 0; ++NextB) {
          InA_[B_.ByVariable[NextB]] = true;
        }
      }
    }
  }
  std::vector<Difference> Changes(uint32_t InA) const { return Differences(A_.Read(InA), B_.Read(MatchInB_[InA])); }

  const Side& A_;
  const Side& B_;
  std::vector<uint32_t> MatchInB_;  // for each variable of A
  std::vector<bool> InA_;           // for each variable of B
  std::vector<Outcome> Outcomes_;   // for each variable of A
  size_t Counts_[3] = {};
  size_t OnlyInB_ = 0;
};

void PrintDifferences(std::ostream& Out, const StoredVariable& Variable, const std::vector<Difference>& Changes) {
  Out << "differs:   " << FormatVariableId(Variable.Id.Name, Variable.Id.Guid) << "\n";
  for (const Difference& Each : Changes) {
    Out << "  " << Each.Field;
    if (Each.FirstOffset) Out << " from offset " << *Each.FirstOffset;
    Out << ": " << Each.AText << " | " << Each.BText << "\n";
  }
}

ordered_json DifferencesJson(const StoredVariable& Variable, const std::vector<Difference>& Changes) {
  ordered_json Item = VariableJson(Variable);
  Item.erase("size");
  Item["differences"] = ordered_json::array();
  for (const Difference& Each : Changes) {
    ordered_json Entry{{"field", Each.Field}, {"a", Each.A}, {"b", Each.B}};
    if (Each.FirstOffset) Entry["first_offset"] = *Each.FirstOffset;
    Item["differences"].push_back(Entry);
  }
  return Item;
}

}  // namespace

int RunDiff(ToolContext& Context, const DiffArgs& Args) {
  const Side A = ReadFolder(Context, Args.StoreA, "A");
  const Side B = ReadFolder(Context, Args.StoreB, "B");
  const Comparison Compared(A, B);
  const auto WriteJson = [&](JsonStream& Out) {
    Out.BeginObject();
    Out.Member("a", Args.StoreA);
    Out.Member("b", Args.StoreB);
    Out.Member("equal", Compared.Equal());
    Out.Member("same", Compared.Count(Outcome::Same));
    Out.Key("only_in_a");
    Out.BeginArray();
    Compared.ForEachOfA([&](Outcome Result, const StoredVariable& Variable, const std::vector<Difference>&) {
      if (Result == Outcome::OnlyInA) Out.Value(VariableJson(Variable));
    });
    Out.EndArray();
    Out.Key("only_in_b");
    Out.BeginArray();
    Compared.ForEachOnlyInB([&](const StoredVariable& Variable) { Out.Value(VariableJson(Variable)); });
    Out.EndArray();
    Out.Key("different");
    Out.BeginArray();
    Compared.ForEachOfA([&](Outcome Result, const StoredVariable& Variable, const std::vector<Difference>& Changes) {
      if (Result == Outcome::Different) Out.Value(DifferencesJson(Variable, Changes));
    });
    Out.EndArray();
    Out.EndObject();
  };
  Context.EmitStream(WriteJson, [&](std::ostream& Out) {
    Compared.ForEachOfA([&](Outcome Result, const StoredVariable& Variable, const std::vector<Difference>& Changes) {
      if (Result == Outcome::OnlyInA) {
        Out << "only in A: " << VariableText(Variable) << "\n";
      } else {
        PrintDifferences(Out, Variable, Changes);
      }
    });
    Compared.ForEachOnlyInB([&](const StoredVariable& Variable) { Out << "only in B: " << VariableText(Variable) << "\n"; });
    Out << Compared.Count(Outcome::Same) << " the same, " << Compared.Count(Outcome::OnlyInA) << " only in A, "
        << Compared.OnlyInB() << " only in B, " << Compared.Count(Outcome::Different) << " different\n";
  });
  return Compared.Equal() ? kExitSuccess : kExitDifferent;
}

}  // namespace tool
