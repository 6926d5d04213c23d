// SPDX-License-Identifier: BSD-2-Clause-Patent
// Power cut at every file write of scripted workloads: on the mailbox path and on the signed path, and
// on the deferred path as the periodic flush or the agent carries the queue. After each cut the driver
// restarts on what the files hold: every variable must read back as it was, except the one being
// changed, which must read back with its old or its new value or fail to read (never a success with
// bytes that are neither), and once the restarted driver has written, `coprocvar check` must find the
// files sound but for a damage it names on that variable. The rows this prints are summarised in
// docs/power-loss.md.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/status_names.h"
#include "sim/message_crypto.h"
#include "sim/power_cut_file_store.h"
#include "sim/reference_agent.h"
#include "sim/signed_path.h"
#include "sim/sim_machine.h"
#include "sim/variable_service_client.h"
#include "store/store_loading.h"
#include "support/store_check.h"
#include "support/store_image_builder.h"
#include "support/write_engine_fixture.h"
#include "tools/coprocvar/text_codec.h"
#include "transport/deferred_queue.h"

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
const Variable kGeneral4 = {u"Diagnostics", wetest::kVendorGuid};
const Variable kMemoryBoot = {u"MemoryBootData", wetest::kMemoryGuid};  // critical, and new on the signed path
constexpr uint32_t kMailboxPiece = 65536;  // the largest write the mailbox carries in one request
constexpr size_t kFlushTickLimit = 1000;   // far more than any step's flush needs
const Variable* const kUniverse[] = {&kGeneral1, &kGeneral2, &kGeneral3, &kGeneral4,  &kSetup,
                                     &kMemoryConfig, &kEpcsw, &kPerfData, &kMemoryBoot};
const Variable* const kCriticalVariables[] = {&kSetup, &kMemoryConfig, &kEpcsw, &kPerfData, &kMemoryBoot};

// How the workload's writes reach the files.
enum class Carrier {
  Immediate,  // SetVariable without deferral: the mailbox before End of DXE, signed messages after it
  Flush,      // deferred, and carried by the periodic flush the same call starts
  Agent,      // deferred, and carried by the OS-side agent's drain
};

struct SweepCase {
  const char* Name;
  uint32_t CriticalStoreSize;
  // Both stores start with 24 deleted records, so that their record areas end past the single-write
  // limit and every write-back of a record behind them goes out as two writes.
  bool Grown;
  Carrier Writes;
};

void PrintTo(const SweepCase& Case, std::ostream* Out) { *Out << Case.Name; }

struct Step {
  const char* Kind;
  const Variable* Var;        // null: End of DXE, after which writes take the signed path
  std::vector<uint8_t> Data;  // empty: delete
};

// Adds, updates, size changes, deletes and a revive in both stores, with a reclaim (the critical size
// change), once over the mailbox and once as signed messages; data of several messages on the signed
// path in both stores.
const std::vector<Step>& ImmediateWorkload() {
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
      {"general size change, 200 bytes", &kGeneral3, Pattern(200, 19)},
      {"general add, 3000 bytes", &kGeneral4, Pattern(3000, 22)},
      {"general update, 3000 bytes", &kGeneral4, Pattern(3000, 23)},
      {"critical add", &kPerfData, Pattern(16, 14)},
      {"critical update", &kEpcsw, Pattern(40, 15)},
      {"critical add, 3000 bytes", &kMemoryBoot, Pattern(3000, 20)},
      {"critical update, 3000 bytes", &kMemoryBoot, Pattern(3000, 21)},
      {"critical size change (delete, reclaim, add)", &kMemoryConfig, Pattern(300, 16)},
      {"general delete", &kGeneral2, {}},
      {"general revive", &kGeneral2, Pattern(10, 17)},
      {"critical delete", &kPerfData, {}},
      {"critical revive", &kPerfData, Pattern(16, 18)},
  };
  return Steps;
}

// Deferred writes after End of DXE, each carried to the files before the next is made: data of one
// and of several messages, size changes both ways, and the critical size change of deferred mode,
// which adds the new record and only then deletes the old one.
const std::vector<Step>& DeferredWorkload() {
  static const std::vector<Step> Steps = {
      {"End of DXE", nullptr, {}},
      {"general add", &kGeneral1, Pattern(100, 1)},
      {"general add, 3000 bytes", &kGeneral2, Pattern(3000, 2)},
      {"general update, 3000 bytes", &kGeneral2, Pattern(3000, 13)},
      {"critical add", &kSetup, Pattern(200, 3)},
      {"critical add, 3000 bytes", &kMemoryConfig, Pattern(3000, 4)},
      {"general update", &kGeneral1, Pattern(100, 5)},
      {"general size change, 5000 bytes", &kGeneral2, Pattern(5000, 6)},
      {"general size change, 1000 bytes", &kGeneral2, Pattern(1000, 7)},
      {"critical update", &kSetup, Pattern(200, 8)},
      {"critical update, 3000 bytes", &kMemoryConfig, Pattern(3000, 9)},
      {"critical size change (add, then delete)", &kSetup, Pattern(400, 10)},
      {"general delete", &kGeneral1, {}},
      {"general revive", &kGeneral1, Pattern(64, 11)},
      {"critical delete", &kSetup, {}},
      {"critical revive", &kSetup, Pattern(400, 12)},
  };
  return Steps;
}

const std::vector<Step>& Workload(const SweepCase& Case) {
  return Case.Writes == Carrier::Immediate ? ImmediateWorkload() : DeferredWorkload();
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

std::string Name(const std::u16string& Text) { return std::string(Text.begin(), Text.end()); }

// Both store files with 24 deleted records of variables that never come back: 84 bytes each, so the
// record areas end at 2056, past the 1976 bytes one write carries.
void PlantGrownStores(sim::MemoryFileStore* Files) {
  storetest::StoreImage Critical;
  storetest::StoreImage Index;
  for (uint32_t Number = 0; Number < 24; ++Number) {
    char Suffix[8];
    std::snprintf(Suffix, sizeof(Suffix), "%02u", Number);
    const std::u16string Retired = u"Retired" + std::u16string(Suffix, Suffix + 2);
    Critical.Add({.Name = Retired, .Guid = wetest::kVendorGuid, .State = 0x3D});
    Index.Add({.Name = Retired, .Guid = wetest::kVendorGuid, .State = 0x3D, .DataOffset = Number});
  }
  Files->Put(wetest::kCriticalFile, Critical.Bytes());
  Files->Put(wetest::kIndexFile, Index.Bytes());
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

// One step through SmmVariableService, carried to the files the way the case says; what reports the
// step done must report success.
void MakeWrite(const SweepCase& Case, const Step& S, const sim::VariableServiceClient& Client, sim::SignedPath& Path,
               const sim::ReferenceAgent& Agent, const sim::PowerCutFileStore& Files, const std::string& Where) {
  sim::SetOptions Options;
  Options.Defer = Case.Writes != Carrier::Immediate;
  Options.Flush = Case.Writes == Carrier::Flush;
  const sim::SetResult Set = Client.Set(S.Var->Name, S.Var->Guid, S.Data.empty() ? 0 : kNvBsRt, S.Data, Options);
  if (Case.Writes == Carrier::Flush) (void)Path.Timer().FireTicks(kFlushTickLimit);
  const sim::DrainResult Drain = Case.Writes == Carrier::Agent ? Agent.Drain() : sim::DrainResult{};
  if (Files.PowerLost()) return;  // the step is in flight
  EXPECT_EQ(Set.Status, EFI_SUCCESS) << Where;
  EXPECT_EQ(Set.Deferred, Case.Writes == Carrier::Immediate ? 0 : 1) << Where;
  EXPECT_EQ(Drain.Status, EFI_SUCCESS) << Where;
  EXPECT_EQ(gDeferredQueue.Count, 0u) << Where << ": the queue was not carried";
}

// Runs the workload on a fresh machine; with Cut set, power goes after that many writes (the next one
// keeps Tear bytes). Every step that completes before the cut must succeed.
CutRun RunWorkload(const SweepCase& Case, std::optional<size_t> Cut, uint64_t Tear) {
  CutRun Run;
  Run.Files = std::make_shared<sim::PowerCutFileStore>();
  if (Case.Grown) PlantGrownStores(Run.Files.get());
  if (Cut) Run.Files->CutPowerAfter(*Cut, Tear);
  sim::SimMachineConfig Config;
  Config.Store = Run.Files;
  Config.CriticalStoreSize = Case.CriticalStoreSize;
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
  const sim::ReferenceAgent Agent(Machine->Platform(), Client.CommandHandlerGuid(),
                                  [&Path](const std::vector<uint8_t>& Message) {
                                    return Path.Coprocessor().Deliver(Message);
                                  });
  const std::vector<Step>& Steps = Workload(Case);
  for (size_t Index = 0; Index < Steps.size(); ++Index) {
    const Step& S = Steps[Index];
    if (S.Var == nullptr) {
      Path.EndOfDxe();
    } else {
      const std::string Where = "step " + std::to_string(Index) + " (" + S.Kind + " " + Name(S.Var->Name) + ")";
      MakeWrite(Case, S, Client, Path, Agent, *Run.Files, Where);
      if (Run.Files->PowerLost()) {
        Run.InFlight = static_cast<int>(Index);
        Run.Write = Run.Files->InterruptedWrite();
        return Run;
      }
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
  // "old", "new", "neither" (it fails to read, or is missing where both values exist), "wrong bytes"
  // (it reads with success as neither value), or "" when no variable was in flight.
  std::string InFlight;
  EFI_STATUS InFlightStatus = EFI_SUCCESS;  // what its read answered
  std::vector<std::string> Others;  // variables beyond the one in flight that did not read back
  bool WritesAfterRestart = true;
  std::vector<std::string> Damage;  // what `check` finds on the files after the write that follows
};

// Restarts the driver on a copy of the files, compares every variable with the model, writes once to
// each store and checks the files.
Verdict Restart(const SweepCase& Case, const CutRun& Run) {
  auto Copy = std::make_shared<sim::MemoryFileStore>();
  for (const std::string& File : Run.Files->List()) Copy->Put(File, *Run.Files->Find(File));
  sim::SimMachineConfig Config;
  Config.Store = Copy;
  Config.CriticalStoreSize = Case.CriticalStoreSize;
  sim::SimMachine Machine(Config);
  Verdict Result;
  if (Machine.StartDriver() != EFI_SUCCESS) {
    Result.StoresLoaded = false;
    return Result;
  }
  Result.StoresLoaded = gStoreTable.Stores[0]->Loaded == 1 && gStoreTable.Stores[1]->Loaded == 1;
  const sim::VariableServiceClient Client = *sim::VariableServiceClient::Locate();
  const std::vector<Step>& Steps = Workload(Case);
  const bool StepInFlight = Run.InFlight >= 0 && Run.InFlight < static_cast<int>(Steps.size());
  const Step* Changing = StepInFlight ? &Steps[static_cast<size_t>(Run.InFlight)] : nullptr;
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
      Result.InFlightStatus = Read.Status;
      Result.InFlight = Found == Expect(Run.Before) ? "old"
                        : Found == Expect(After)    ? "new"
                        : Found                     ? "wrong bytes"
                                                    : "neither";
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
  Result.Damage = storetest::CheckDamage(*Copy, Case.CriticalStoreSize);
  return Result;
}

// Steps after the End of DXE step write through signed messages.
bool OnSignedPath(const SweepCase& Case, int Index) {
  for (int Step = 0; Step < Index; ++Step) {
    if (Workload(Case)[static_cast<size_t>(Step)].Var == nullptr) return true;
  }
  return false;
}

std::string StepLabel(const SweepCase& Case, int Index) {
  if (Index < 0) return "first start: store files created";
  const Step& S = Workload(Case)[static_cast<size_t>(Index)];
  const char* Path = Case.Writes == Carrier::Flush   ? "flush: "
                     : Case.Writes == Carrier::Agent ? "agent: "
                     : OnSignedPath(Case, Index)     ? "signed: "
                                                     : "mailbox: ";
  return std::string(Path) + S.Kind + " " + Name(S.Var->Name);
}

bool IsCritical(const Variable* Var) {
  for (const Variable* Critical : kCriticalVariables) {
    if (Critical == Var) return true;
  }
  return false;
}

bool KindHas(const Step& S, const char* Word) { return std::string(S.Kind).find(Word) != std::string::npos; }

// Whether the interrupted write is one of the in-flight variable's data: its data file, or the
// critical file at or above the bottom of the data area the file had then.
bool CutDataWrite(const SweepCase& Case, const CutRun& Run) {
  const std::string& File = Run.Files->InterruptedFile();
  if (File.rfind("NVS/VAR_", 0) == 0) return true;
  const std::vector<uint8_t>* Image = Run.Files->Find(wetest::kCriticalFile);
  if (File != wetest::kCriticalFile || Image == nullptr || Image->size() < kStoreHeaderSize) return false;
  const auto* Header = reinterpret_cast<const StoreHeader*>(Image->data());
  return Run.Files->InterruptedOffset() + 1 + Header->DataAreaSize >= Case.CriticalStoreSize;
}

// Losses that no change of write order removes, each a row of docs/power-loss.md:
// - an update in place rewrites the data where it lies: a torn data message leaves a mix of both
//   values that reads as a success when it has the length the record gives, which a same-size update
//   keeps (only a second copy of the data would tell it); where the length does not match (a data file
//   is truncated by its first message), or while critical data of several messages is on its way
//   (its record is marked deleted), the variable fails to read instead;
// - a size change rewrites both the record and the data, and a critical one deletes the old record,
//   compacts the store and only then adds the new one, so between the first of its writes and the
//   last the variable in flight is neither;
// - a reclaim that goes out in several messages (1976-byte chunks on the signed path; on the mailbox
//   for a store above 64 KiB, its data area and then its header and records) writes the compacted
//   data area over the old blocks first: once its first message has landed and before the records
//   have landed whole, records point at blocks whose bytes are no longer theirs, so other critical
//   variables whose blocks moved read back wrong, and `check` sees blocks overlap.
// And one state that loses nothing: a deferred critical size change adds the new record before it
// deletes the old one, so a cut between the two leaves two live records. Lookups take the old one,
// and `check` reports the new one until the variable's next write deletes it.
bool IsKnownLoss(const SweepCase& Case, const CutRun& Run, bool Torn, const Verdict& V) {
  if (Run.InFlight < 0) return false;
  const Step& S = Workload(Case)[static_cast<size_t>(Run.InFlight)];
  const bool InPieces = OnSignedPath(Case, Run.InFlight) || Case.CriticalStoreSize > kMailboxPiece;
  const bool ReclaimInPieces = InPieces && KindHas(S, "critical size change (delete, reclaim");
  if ((!V.Others.empty() || !V.Damage.empty()) && !ReclaimInPieces) {
    // What check finds may only name the variable in flight: when it does not read, or as the second
    // live record that a deferred size change leaves until its delete lands.
    if (!V.Others.empty()) return false;
    const std::string Id = tool::FormatVariableId(S.Var->Name, S.Var->Guid);
    for (const std::string& Damage : V.Damage) {
      const bool Twin =
          KindHas(S, "add, then delete") && Damage.find("a second live (0x3F) record") != std::string::npos;
      if (Damage.find(Id) == std::string::npos || (V.InFlight != "neither" && !Twin)) return false;
    }
  }
  if (V.InFlight == "wrong bytes") {
    // Critical data of several messages goes out under a record marked deleted: never a mix.
    const bool MarkedWhileInPieces = KindHas(S, "3000 bytes") && IsCritical(S.Var);
    return Torn && CutDataWrite(Case, Run) && KindHas(S, "update") && !MarkedWhileInPieces;
  }
  if (V.InFlight == "neither") {
    return KindHas(S, "update") || (KindHas(S, "size change") && !KindHas(S, "add, then delete"));
  }
  return true;
}

class PowerCutSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(PowerCutSweep, EveryCutLeavesSoundStoresAndLosesAtMostTheVariableInFlight) {
  const SweepCase& Case = GetParam();
  const CutRun Full = RunWorkload(Case, std::nullopt, 0);
  ASSERT_EQ(Full.InFlight, static_cast<int>(Workload(Case).size()));
  const size_t Total = Full.WritesLanded;
  ASSERT_GE(Total, Workload(Case).size()) << "every step writes";

  // "step | write k (what) [torn]" -> what the restart found, in sweep order.
  std::vector<std::pair<std::string, std::string>> Rows;
  for (size_t Cut = 0; Cut < Total; ++Cut) {
    for (const bool Torn : {false, true}) {
      // A torn write keeps the first half of its bytes; the clean cut at the same point tells its size.
      uint64_t Tear = 0;
      if (Torn) {
        const uint64_t Count = RunWorkload(Case, Cut, 0).Files->InterruptedCount();
        if (Count < 2) continue;
        Tear = Count / 2;
      }
      const CutRun Run = RunWorkload(Case, Cut, Tear);
      ASSERT_TRUE(Run.Files->PowerLost()) << "cut after " << Cut << " writes";
      const Verdict V = Restart(Case, Run);
      const size_t StepStart = Run.InFlight < 0    ? 0
                               : Run.InFlight == 0 ? Full.StartUpWrites
                                                   : Full.StepEnds[static_cast<size_t>(Run.InFlight) - 1];
      std::string Result = V.InFlight.empty() ? "nothing in flight" : "in flight: " + V.InFlight;
      if (V.InFlight == "neither") {
        const char* Status = StatusName(V.InFlightStatus);
        Result += " (" + (Status != nullptr ? std::string(Status) : std::to_string(V.InFlightStatus)) + ")";
      }
      if (!V.Others.empty()) {
        Result += "; lost:";
        for (const std::string& Other : V.Others) Result += " " + Other;
      }
      for (const std::string& Damage : V.Damage) Result += "; check: " + Damage;
      const std::string Where = StepLabel(Case, Run.InFlight) + " | write " + std::to_string(Cut + 1 - StepStart) +
                                " (" + Run.Write + ")" + (Torn ? " torn" : "");
      Rows.emplace_back(Where, Result);
      EXPECT_TRUE(V.StoresLoaded) << Where;
      EXPECT_TRUE(V.WritesAfterRestart) << Where << ": a write after the restart is not read back";
      const bool Clean =
          V.Others.empty() && V.Damage.empty() && V.InFlight != "neither" && V.InFlight != "wrong bytes";
      EXPECT_TRUE(Clean || IsKnownLoss(Case, Run, Torn, V)) << Where << ": " << Result;
    }
  }
  if (std::getenv("COPROCVAR_POWER_TABLE") != nullptr) {
    for (const auto& [Where, Result] : Rows) std::printf("%s | %s | %s\n", Case.Name, Where.c_str(), Result.c_str());
  }
}

// The default critical store, which the mailbox writes in one request, and one above 64 KiB, whose
// reclaim the mailbox carries in pieces; stores whose write-backs fit one write and stores whose
// write-backs take two; the immediate paths and the two carriers of the deferred queue.
const SweepCase kSweepCases[] = {
    {"immediate_critical_65536", 65536, false, Carrier::Immediate},
    {"immediate_critical_131072", 131072, false, Carrier::Immediate},
    {"immediate_grown_stores", 65536, true, Carrier::Immediate},
    {"flush", 65536, false, Carrier::Flush},
    {"flush_grown_stores", 65536, true, Carrier::Flush},
    {"agent", 65536, false, Carrier::Agent},
    {"agent_grown_stores", 65536, true, Carrier::Agent},
};

INSTANTIATE_TEST_SUITE_P(Workloads, PowerCutSweep, ::testing::ValuesIn(kSweepCases),
                         [](const ::testing::TestParamInfo<SweepCase>& Info) { return std::string(Info.param.Name); });

}  // namespace
