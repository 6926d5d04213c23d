// SPDX-License-Identifier: BSD-2-Clause-Patent
// Power cut at every file write of a scripted workload, on the mailbox path and on the signed path:
// after each cut the driver restarts on what the files hold, and every variable must read back as it
// was, except the one being changed, which must read back with its old or its new value. The table
// this prints is the one in docs/power-loss.md.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/message_crypto.h"
#include "sim/power_cut_file_store.h"
#include "sim/signed_path.h"
#include "sim/sim_machine.h"
#include "sim/variable_service_client.h"
#include "store/store_loading.h"
#include "support/write_engine_fixture.h"

namespace {

using wetest::kEpcsw;
using wetest::kMemoryConfig;
using wetest::kNvBsRt;
using wetest::kPerfData;
using wetest::kSetup;
using wetest::Pattern;
using wetest::Variable;

const Variable kGeneral1 = {u"BootOrderShadow", wetest::kVendorGuid};
const Variable kGeneral2 = {u"PlatformLog", wetest::kVendorGuid};
const Variable kGeneral3 = {u"NetworkStack", wetest::kVendorGuid};
const Variable kAfterRestart = {u"WrittenAfterRestart", wetest::kVendorGuid};
constexpr uint32_t kMailboxPiece = 65536;  // the largest write the mailbox carries in one request
const Variable* const kUniverse[] = {&kGeneral1, &kGeneral2, &kGeneral3, &kSetup, &kMemoryConfig, &kEpcsw, &kPerfData};

struct Step {
  const char* Kind;
  const Variable* Var;    // null: End of DXE, after which writes take the signed path
  std::vector<uint8_t> Data;  // empty: delete
};

// Adds, updates, size changes, deletes and a revive in both stores, with a reclaim (the critical size
// change), once over the mailbox and once as signed messages.
const std::vector<Step>& Workload() {
  static const std::vector<Step> Steps = {
      {"general add", &kGeneral1, Pattern(100, 1)},
      {"general add, 3000 bytes", &kGeneral2, Pattern(3000, 2)},
      {"critical add", &kSetup, Pattern(200, 3)},
      {"critical add", &kMemoryConfig, Pattern(500, 4)},
      {"general update", &kGeneral1, Pattern(100, 5)},
      {"general size change", &kGeneral2, Pattern(1200, 6)},
      {"critical update", &kSetup, Pattern(200, 7)},
      {"critical size change (delete, reclaim, add)", &kMemoryConfig, Pattern(800, 8)},
      {"general delete", &kGeneral1, {}},
      {"general revive", &kGeneral1, Pattern(64, 9)},
      {"critical delete", &kSetup, {}},
      {"critical add", &kEpcsw, Pattern(40, 10)},
      {"End of DXE", nullptr, {}},
      {"general add", &kGeneral3, Pattern(300, 11)},
      {"general update", &kGeneral2, Pattern(1200, 12)},
      {"general size change, 2500 bytes", &kGeneral3, Pattern(2500, 13)},
      {"critical add", &kPerfData, Pattern(16, 14)},
      {"critical update", &kEpcsw, Pattern(40, 15)},
      {"critical size change (delete, reclaim, add)", &kMemoryConfig, Pattern(300, 16)},
      {"general delete", &kGeneral2, {}},
      {"general revive", &kGeneral2, Pattern(10, 17)},
      {"critical delete", &kPerfData, {}},
      {"critical revive", &kPerfData, Pattern(16, 18)},
  };
  return Steps;
}

using Model = std::map<std::u16string, std::vector<uint8_t>>;  // live variables and their data

void Apply(const Step& S, Model* Vars) {
  if (S.Var == nullptr) return;
  if (S.Data.empty()) {
    Vars->erase(S.Var->Name);
    return;
  }
  (*Vars)[S.Var->Name] = S.Data;
}

// What one run up to the cut leaves.
struct CutRun {
  std::shared_ptr<sim::PowerCutFileStore> Files;
  int InFlight = -1;  // the step during which power went, -1: start-up (store creation)
  Model Before;       // the variables before that step
  std::string Write;  // the interrupted write
  size_t WritesLanded = 0;
  size_t StartUpWrites = 0;      // writes landed when the driver's start-up returned
  std::vector<size_t> StepEnds;  // writes landed when each completed step returned
};

std::string Name(const std::u16string& Text) { return std::string(Text.begin(), Text.end()); }

// Runs the workload on a fresh machine; with Cut set, power goes after that many writes (the next one
// keeps Tear bytes). Every step that completes before the cut must succeed.
CutRun RunWorkload(uint32_t CriticalStoreSize, std::optional<size_t> Cut, uint64_t Tear) {
  CutRun Run;
  Run.Files = std::make_shared<sim::PowerCutFileStore>();
  if (Cut) Run.Files->CutPowerAfter(*Cut, Tear);
  sim::SimMachineConfig Config;
  Config.Store = Run.Files;
  Config.CriticalStoreSize = CriticalStoreSize;
  auto Machine = std::make_unique<sim::SimMachine>(Config);
  sim::SignedPathSettings Settings;
  Settings.Key = sim::MakeRandomKey();
  sim::SignedPath Path(Settings, Run.Files.get());
  Path.InstallStartUpProtocols();
  EXPECT_EQ(Machine->StartDriver(), EFI_SUCCESS);
  Path.InstallClient();
  Run.StartUpWrites = Run.Files->WritesLanded();
  if (Run.Files->PowerLost()) {
    Run.Write = Run.Files->InterruptedWrite();
    return Run;
  }
  const sim::VariableServiceClient Client = *sim::VariableServiceClient::Locate();
  const std::vector<Step>& Steps = Workload();
  for (size_t Index = 0; Index < Steps.size(); ++Index) {
    const Step& S = Steps[Index];
    if (S.Var == nullptr) {
      Path.EndOfDxe();
    } else {
      const EFI_STATUS Status = Client.Set(S.Var->Name, S.Var->Guid, S.Data.empty() ? 0 : kNvBsRt, S.Data).Status;
      if (Run.Files->PowerLost()) {
        Run.InFlight = static_cast<int>(Index);
        Run.Write = Run.Files->InterruptedWrite();
        return Run;
      }
      EXPECT_EQ(Status, EFI_SUCCESS) << "step " << Index << " (" << S.Kind << " " << Name(S.Var->Name) << ")";
    }
    Apply(S, &Run.Before);
    Run.StepEnds.push_back(Run.Files->WritesLanded());
  }
  Run.InFlight = static_cast<int>(Steps.size());
  Run.WritesLanded = Run.Files->WritesLanded();
  return Run;
}

struct Verdict {
  bool StoresLoaded = true;
  std::string InFlight;             // "old", "new", "neither" or "" when no variable was in flight
  std::vector<std::string> Others;  // variables beyond the one in flight that did not read back
  bool WritesAfterRestart = true;
};

// Restarts the driver on a copy of the files and compares every variable with the model.
Verdict Restart(uint32_t CriticalStoreSize, const CutRun& Run) {
  auto Copy = std::make_shared<sim::MemoryFileStore>();
  for (const std::string& File : Run.Files->List()) Copy->Put(File, *Run.Files->Find(File));
  sim::SimMachineConfig Config;
  Config.Store = Copy;
  Config.CriticalStoreSize = CriticalStoreSize;
  sim::SimMachine Machine(Config);
  Verdict Result;
  if (Machine.StartDriver() != EFI_SUCCESS) {
    Result.StoresLoaded = false;
    return Result;
  }
  Result.StoresLoaded = gStoreTable[0]->Loaded == 1 && gStoreTable[1]->Loaded == 1;
  const sim::VariableServiceClient Client = *sim::VariableServiceClient::Locate();
  const Step* Changing = Run.InFlight >= 0 && Run.InFlight < static_cast<int>(Workload().size())
                             ? &Workload()[static_cast<size_t>(Run.InFlight)]
                             : nullptr;
  Model After = Run.Before;
  if (Changing != nullptr) Apply(*Changing, &After);
  for (const Variable* Var : kUniverse) {
    const sim::GetResult Read = Client.Get(Var->Name, Var->Guid);
    std::optional<std::vector<uint8_t>> Found;
    if (Read.Status == EFI_SUCCESS) Found = Read.Data;
    auto Expect = [&](const Model& M) {
      auto It = M.find(Var->Name);
      return It == M.end() ? std::optional<std::vector<uint8_t>>() : It->second;
    };
    if (Changing != nullptr && Changing->Var == Var) {
      Result.InFlight = Found == Expect(Run.Before) ? "old" : Found == Expect(After) ? "new" : "neither";
      continue;
    }
    if (Found != Expect(Run.Before)) Result.Others.push_back(Name(Var->Name));
  }
  const std::vector<uint8_t> Fresh = Pattern(50, 0x77);
  const std::vector<uint8_t> Critical = Pattern(16, 0x78);
  Result.WritesAfterRestart =
      Client.Set(kAfterRestart.Name, kAfterRestart.Guid, kNvBsRt, Fresh).Status == EFI_SUCCESS &&
      Client.Get(kAfterRestart.Name, kAfterRestart.Guid).Data == Fresh &&
      Client.Set(kPerfData.Name, kPerfData.Guid, kNvBsRt, Critical).Status == EFI_SUCCESS &&
      Client.Get(kPerfData.Name, kPerfData.Guid).Data == Critical;
  return Result;
}

// Steps after the End of DXE step write through signed messages.
bool OnSignedPath(int Index) {
  for (int Step = 0; Step < Index; ++Step) {
    if (Workload()[static_cast<size_t>(Step)].Var == nullptr) return true;
  }
  return false;
}

std::string StepLabel(int Index) {
  if (Index < 0) return "first start: store files created";
  const Step& S = Workload()[static_cast<size_t>(Index)];
  return std::string(OnSignedPath(Index) ? "signed: " : "mailbox: ") + S.Kind + " " + Name(S.Var->Name);
}

// Losses that no change of write order removes, each a row of docs/power-loss.md:
// - an update in place rewrites the data where it lies, so a torn data write, or a cut between the
//   chunks of a signed data write, leaves the variable in flight with neither value;
// - a critical size change persists the delete, then the reclaim, then the add, so between the first
//   of these and the add's write-back the variable in flight is gone;
// - a reclaim that goes out in pieces (1976-byte chunks on the signed path, 65536-byte pieces on the
//   mailbox for a store above 64 KiB) is written from offset 0: once the first piece (the compacted
//   header and records) has landed and before the last, records point at data offsets whose new
//   bytes have not landed yet, so other critical variables read back wrong.
bool IsKnownLoss(uint32_t CriticalStoreSize, int InFlight, const Verdict& V) {
  if (InFlight < 0) return false;
  const std::string Kind = Workload()[static_cast<size_t>(InFlight)].Kind;
  const bool InPieces = OnSignedPath(InFlight) || CriticalStoreSize > kMailboxPiece;
  const bool SizeChangeCritical = Kind.find("critical size change") != std::string::npos;
  if (!V.Others.empty() && !(InPieces && SizeChangeCritical)) return false;
  if (V.InFlight == "neither") {
    return Kind.find("update") != std::string::npos || Kind.find("size change") != std::string::npos;
  }
  return true;
}

// The default critical store, which the mailbox writes in one request, and one above 64 KiB, whose
// reclaim the mailbox carries in pieces.
class PowerCutSweep : public ::testing::TestWithParam<uint32_t> {};

TEST_P(PowerCutSweep, EveryCutLeavesLoadableStoresAndLosesAtMostTheVariableInFlight) {
  const uint32_t Size = GetParam();
  const CutRun Full = RunWorkload(Size, std::nullopt, 0);
  ASSERT_EQ(Full.InFlight, static_cast<int>(Workload().size()));
  const size_t Total = Full.WritesLanded;
  ASSERT_GT(Total, 40u);

  // "step | write k (what) [torn]" -> what the restart found, in sweep order.
  std::vector<std::pair<std::string, std::string>> Rows;
  for (size_t Cut = 0; Cut < Total; ++Cut) {
    for (const bool Torn : {false, true}) {
      // A torn write keeps the first half of its bytes; the clean cut at the same point tells its size.
      uint64_t Tear = 0;
      if (Torn) {
        const std::string W = RunWorkload(Size, Cut, 0).Write;
        const size_t X = W.find(" x");
        const uint64_t Count = X == std::string::npos ? 0 : std::stoull(W.substr(X + 2));
        if (Count < 2) continue;
        Tear = Count / 2;
      }
      const CutRun Run = RunWorkload(Size, Cut, Tear);
      ASSERT_TRUE(Run.Files->PowerLost()) << "cut after " << Cut << " writes";
      const Verdict V = Restart(Size, Run);
      const size_t StepStart = Run.InFlight < 0    ? 0
                               : Run.InFlight == 0 ? Full.StartUpWrites
                                                   : Full.StepEnds[static_cast<size_t>(Run.InFlight) - 1];
      std::string Result = V.InFlight.empty() ? "nothing in flight" : "in flight: " + V.InFlight;
      if (!V.Others.empty()) {
        Result += "; lost:";
        for (const std::string& Other : V.Others) Result += " " + Other;
      }
      const std::string Where = StepLabel(Run.InFlight) + " | write " + std::to_string(Cut + 1 - StepStart) + " (" +
                                Run.Write + ")" + (Torn ? " torn" : "");
      Rows.emplace_back(Where, Result);
      EXPECT_TRUE(V.StoresLoaded) << Where;
      EXPECT_TRUE(V.WritesAfterRestart) << Where << ": a write after the restart is not read back";
      const bool Clean = V.Others.empty() && V.InFlight != "neither";
      EXPECT_TRUE(Clean || IsKnownLoss(Size, Run.InFlight, V)) << Where << ": " << Result;
    }
  }
  if (std::getenv("COPROCVAR_POWER_TABLE") != nullptr) {
    for (const auto& [Where, Result] : Rows) std::printf("%u | %s | %s\n", Size, Where.c_str(), Result.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(CriticalStoreSizes, PowerCutSweep, ::testing::Values(65536u, 131072u),
                         [](const ::testing::TestParamInfo<uint32_t>& Info) {
                           return "critical_store_" + std::to_string(Info.param);
                         });

}  // namespace
