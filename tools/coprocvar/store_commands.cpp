// SPDX-License-Identifier: BSD-2-Clause-Patent
// dump and check: the store files decoded offline, without booting the driver.
#include <iostream>

#include "store/store_loading.h"
#include "tools/coprocvar/commands.h"
#include "tools/coprocvar/input_files.h"
#include "tools/coprocvar/store_report.h"
#include "tools/coprocvar/store_svg.h"
#include "tools/coprocvar/text_codec.h"

namespace tool {
namespace {

using nlohmann::ordered_json;

// Runs the two offline commands: one prints or draws the decoded stores with their records, the
// other gives only the verdict on them. Both decode the stores they need up front, write their
// output as JSON or text from that one result, and take the exit code from the damage found.
// Output comes before the exit code, so a damaged store is still shown in full. An empty Which
// selects both stores, in index order.
std::vector<DecodedStore> DecodeStores(ToolContext& Context, const std::string& Which, bool AllRecords) {
  const sim::FileStore& Files = Context.OfflineFiles();
  std::vector<DecodedStore> Stores;
  for (uint32_t Index = 0; Index < kStoreCount; ++Index) {
    const char* Name = Index == kCriticalStore ? "critical" : "general";
    if (!Which.empty() && Which != Name) continue;
    Stores.push_back(DecodeStore(Files, Context.Settings(), Index, AllRecords));
  }
  return Stores;
}

// The member "stores": each store as its own object, written as it is made.
void WriteStores(JsonStream& Out, const std::vector<DecodedStore>& Stores, bool WithRecords) {
  Out.Key("stores");
  Out.BeginArray();
  for (const DecodedStore& Store : Stores) WriteStoreJson(Out, Store, WithRecords);
  Out.EndArray();
}

int DamageExit(const std::vector<DecodedStore>& Stores) {
  for (const DecodedStore& Store : Stores) {
    if (Store.Damaged()) {
      // Returning at the first damaged store keeps this message to one line, however many stores
      // are damaged.
      std::cerr << "coprocvar: the store files are damaged\n";
      return kExitDamagedStore;
    }
  }
  return kExitSuccess;
}

// The picture, written even of damaged stores, whose findings it marks; the exit code tells of the damage.
int DrawStores(ToolContext& Context, const std::vector<DecodedStore>& Stores, const std::string& SvgFile) {
  WriteOutputStream(SvgFile, "--svg", [&](std::ostream& Out) { WriteStoreSvg(Out, Stores); });
  if (SvgFile == "-") return DamageExit(Stores);  // standard output holds the picture alone
  ordered_json Result;
  Result["svg"] = SvgFile;
  Result["stores"] = ordered_json::array();
  for (const DecodedStore& Store : Stores) Result["stores"].push_back(Store.Which);
  Context.Emit(Result, [&](std::ostream& Out) {
    // Stores[0] is read only when the list holds exactly one store.
    Out << "drew the " << (Stores.size() == 1 ? Stores[0].Which + " store" : std::string("stores")) << " to scale in "
        << SvgFile << "\n";
  });
  return DamageExit(Stores);
}

}  // namespace

int RunDump(ToolContext& Context, const DumpArgs& Args) {
  // Another name would match nothing in DecodeStores, and the empty list would then end in
  // DamageExit as a success.
  if (!Args.Which.empty() && Args.Which != "critical" && Args.Which != "general") {
    UsageError("dump: the store is critical or general, not " + Quote(Args.Which));
  }
  const std::vector<DecodedStore> Stores = DecodeStores(Context, Args.Which, Args.AllRecords);
  // A picture replaces the normal dump; DrawStores produces its own output and exit code.
  if (!Args.SvgFile.empty()) return DrawStores(Context, Stores, Args.SvgFile);
  const auto WriteJson = [&](JsonStream& Out) {
    Out.BeginObject();
    WriteStores(Out, Stores, true);
    Out.EndObject();
  };
  Context.EmitStream(WriteJson, [&](std::ostream& Out) {
    for (size_t Index = 0; Index < Stores.size(); ++Index) {
      if (Index != 0) Out << "\n";
      PrintStoreDump(Out, Stores[Index]);
    }
  });
  return DamageExit(Stores);
}

int RunCheck(ToolContext& Context) {
  // Records behind the walk are not searched for, because the checks skip them and they cannot
  // change the verdict.
  const std::vector<DecodedStore> Stores = DecodeStores(Context, "", false);
  bool Damaged = false;
  // Worked out before writing, since both the JSON and the text form state it. Damaged() reads a
  // count made while decoding, so this does not run the checks again.
  for (const DecodedStore& Store : Stores) Damaged = Damaged || Store.Damaged();
  const auto WriteJson = [&](JsonStream& Out) {
    Out.BeginObject();
    WriteStores(Out, Stores, false);
    Out.Member("damaged", Damaged);
    Out.EndObject();
  };
  Context.EmitStream(WriteJson, [&](std::ostream& Out) {
    for (const DecodedStore& Store : Stores) PrintStoreCheck(Out, Store);
    Out << (Damaged ? "damaged\n" : "consistent\n");
  });
  return DamageExit(Stores);
}

}  // namespace tool
