// SPDX-License-Identifier: BSD-2-Clause-Patent
// Every pool allocation an operation makes, failed in turn: the operation ends with a clear status,
// gives back every temporary buffer, frees nothing twice, and the driver still holds the variables it
// held before (or, for start-up, a later start finds them all).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/message_crypto.h"
#include "sim/signed_path.h"
#include "sim/sim_machine.h"
#include "sim/variable_service_client.h"
#include "support/write_engine_fixture.h"

namespace {

using wetest::kMemoryConfig;
using wetest::kNvBsRt;
using wetest::kSetup;
using wetest::Pattern;
using wetest::Variable;

const Variable kGeneral = {u"AllocationProbe", wetest::kVendorGuid};
const Variable kLongName = {u"AVariableWhoseNameIsLongerThanTheFirstNameBufferOfTheStorageQuery", wetest::kVendorGuid};

// A driver on the simulated machine with the signed path's start-up protocols, over files that
// survive the machine.
struct Bench {
  std::shared_ptr<sim::MemoryFileStore> Files = std::make_shared<sim::MemoryFileStore>();
  std::unique_ptr<sim::SimMachine> Machine;
  std::unique_ptr<sim::SignedPath> Path;

  EFI_STATUS Start() {
    Path.reset();
    Machine.reset();
    sim::SimMachineConfig Config;
    Config.Store = Files;
    Machine = std::make_unique<sim::SimMachine>(Config);
    sim::SignedPathSettings Settings;
    Settings.Key = sim::MakeRandomKey();
    Path = std::make_unique<sim::SignedPath>(Settings, Files.get());
    Path->InstallStartUpProtocols();
    const EFI_STATUS Status = Machine->StartDriver();
    Path->InstallClient();
    return Status;
  }
  sim::SimPlatform& Platform() { return Machine->Platform(); }
  sim::VariableServiceClient Client() { return *sim::VariableServiceClient::Locate(); }
};

struct Seed {
  const Variable* Var;
  std::vector<uint8_t> Data;
};

// Variables every case starts with: two critical, two general (one with a long name, so the storage
// query must grow its name buffer).
const std::vector<Seed>& Seeds() {
  static const std::vector<Seed> Values = {{&kSetup, Pattern(300, 1)},
                                           {&kMemoryConfig, Pattern(900, 2)},
                                           {&kGeneral, Pattern(120, 3)},
                                           {&kLongName, Pattern(40, 4)}};
  return Values;
}

void SeedVariables(Bench& B) {
  for (const Seed& S : Seeds()) ASSERT_EQ(B.Client().Set(S.Var->Name, S.Var->Guid, kNvBsRt, S.Data).Status, EFI_SUCCESS);
}

struct Operation {
  const char* Name;
  std::function<EFI_STATUS(Bench&)> Run;
  // The variable the operation changes (its value then may be the old or the new), or none.
  const Variable* Changes;
  std::vector<uint8_t> NewData;
};

const std::vector<Operation>& Operations() {
  static const std::vector<Operation> Table = {
      {"GetVariable", [](Bench& B) { return B.Client().Get(kSetup.Name, kSetup.Guid).Status; }, nullptr, {}},
      {"GetNextVariableName",
       [](Bench& B) {
         std::vector<sim::ListedVariable> All;
         const EFI_STATUS Status = B.Client().List(&All);
         return Status == EFI_NOT_FOUND ? EFI_SUCCESS : Status;
       },
       nullptr,
       {}},
      {"QueryVariableInfo", [](Bench& B) { return B.Client().Query().Status; }, nullptr, {}},
      {"SetVariable general add",
       [](Bench& B) { return B.Client().Set(u"Fresh", wetest::kVendorGuid, kNvBsRt, Pattern(10, 9)).Status; },
       nullptr,
       {}},
      {"SetVariable critical size change (reclaim)",
       [](Bench& B) { return B.Client().Set(kSetup.Name, kSetup.Guid, kNvBsRt, Pattern(500, 7)).Status; },
       &kSetup,
       Pattern(500, 7)},
      {"SetVariable critical delete",
       [](Bench& B) { return B.Client().Delete(kMemoryConfig.Name, kMemoryConfig.Guid).Status; },
       &kMemoryConfig,
       {}},
  };
  return Table;
}

// The variables as the driver reads them back now.
void ExpectSeeds(Bench& B, const Operation* Op, const std::string& Where) {
  for (const Seed& S : Seeds()) {
    const sim::GetResult Read = B.Client().Get(S.Var->Name, S.Var->Guid);
    if (Op != nullptr && Op->Changes == S.Var) {
      const bool New = Op->NewData.empty() ? Read.Status == EFI_NOT_FOUND : Read.Data == Op->NewData;
      EXPECT_TRUE((Read.Status == EFI_SUCCESS && Read.Data == S.Data) || New) << Where << ": the variable changed";
      continue;
    }
    ASSERT_EQ(Read.Status, EFI_SUCCESS) << Where << ": " << std::string(S.Var->Name.begin(), S.Var->Name.end());
    EXPECT_EQ(Read.Data, S.Data) << Where;
  }
}

TEST(AllocationFailure, EveryAllocationOfEveryOperationFailsCleanly) {
  for (const Operation& Op : Operations()) {
    // How many allocations the operation makes when none fails.
    size_t Count = 0;
    {
      Bench B;
      ASSERT_EQ(B.Start(), EFI_SUCCESS);
      ASSERT_NO_FATAL_FAILURE(SeedVariables(B));
      const size_t Before = B.Platform().PoolAllocationCount();
      ASSERT_EQ(Op.Run(B), EFI_SUCCESS) << Op.Name;
      Count = B.Platform().PoolAllocationCount() - Before;
    }
    for (size_t N = 1; N <= Count; ++N) {
      const std::string Where = std::string(Op.Name) + ", allocation " + std::to_string(N) + " of " +
                                std::to_string(Count) + " failed";
      Bench B;
      ASSERT_EQ(B.Start(), EFI_SUCCESS);
      ASSERT_NO_FATAL_FAILURE(SeedVariables(B));
      const size_t LiveBefore = B.Platform().PoolAllocationsInUse();
      const size_t BytesBefore = B.Platform().PoolBytesInUse();
      B.Platform().FailAllocationNumber(N);
      const EFI_STATUS Status = Op.Run(B);
      B.Platform().FailAllocationNumber(0);
      EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << Where;
      EXPECT_EQ(B.Platform().PoolAllocationsInUse(), LiveBefore) << Where << ": a buffer was not given back";
      EXPECT_EQ(B.Platform().PoolBytesInUse(), BytesBefore) << Where;
      EXPECT_EQ(B.Platform().PoolFaults(), 0u) << Where;
      ExpectSeeds(B, &Op, Where);
      // The same operation succeeds once memory is there again.
      EXPECT_EQ(Op.Run(B), EFI_SUCCESS) << Where << ", then retried";
    }
  }
}

// Start-up fails with EFI_OUT_OF_RESOURCES at every allocation it makes, writes nothing that a later
// start would miss, and a later start finds every variable.
TEST(AllocationFailure, StartUpFailsCleanlyAtEveryAllocation) {
  std::shared_ptr<sim::MemoryFileStore> Files;
  {
    Bench Seeded;
    ASSERT_EQ(Seeded.Start(), EFI_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(SeedVariables(Seeded));
    Files = Seeded.Files;
  }
  const std::vector<std::string> Names = Files->List();
  std::vector<std::vector<uint8_t>> Contents;
  for (const std::string& Name : Names) Contents.push_back(*Files->Find(Name));

  size_t Count = 0;
  size_t LiveAfterStart = 0;
  {
    Bench B;
    B.Files = Files;
    ASSERT_EQ(B.Start(), EFI_SUCCESS);
    Count = B.Platform().PoolAllocationCount();
    LiveAfterStart = B.Platform().PoolAllocationsInUse();
  }
  ASSERT_GT(Count, 0u);
  size_t StartsWithoutFlush = 0;
  for (size_t N = 1; N <= Count; ++N) {
    const std::string Where = "start-up, allocation " + std::to_string(N) + " of " + std::to_string(Count) + " failed";
    Bench B;
    B.Files = Files;
    sim::SimMachineConfig Config;
    Config.Store = Files;
    B.Machine = std::make_unique<sim::SimMachine>(Config);
    sim::SignedPathSettings Settings;
    Settings.Key = sim::MakeRandomKey();
    B.Path = std::make_unique<sim::SignedPath>(Settings, Files.get());
    B.Path->InstallStartUpProtocols();
    B.Platform().FailAllocationNumber(N);
    const EFI_STATUS Status = B.Machine->StartDriver();
    B.Platform().FailAllocationNumber(0);
    if (Status == EFI_SUCCESS) {
      // Only the flush interval's scratch table may fail without failing the start: the flush is then
      // unavailable, and nothing of the table is kept.
      EXPECT_EQ(B.Platform().PoolAllocationsInUse(), LiveAfterStart) << Where;
      ExpectSeeds(B, nullptr, Where);
      ++StartsWithoutFlush;
      continue;
    }
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << Where;
    EXPECT_EQ(B.Platform().PoolFaults(), 0u) << Where;
    // A start that fails keeps nothing: no handler, no protocol, no memory.
    EXPECT_EQ(B.Platform().PoolAllocationsInUse(), 0u) << Where << ": memory kept after a failed start";
    EXPECT_FALSE(sim::VariableServiceClient::Locate().has_value()) << Where;
    for (size_t Index = 0; Index < Names.size(); ++Index) {
      EXPECT_EQ(*Files->Find(Names[Index]), Contents[Index]) << Where << ": " << Names[Index] << " changed";
    }
  }
  EXPECT_EQ(StartsWithoutFlush, 1u);
  Bench After;
  After.Files = Files;
  ASSERT_EQ(After.Start(), EFI_SUCCESS);
  ExpectSeeds(After, nullptr, "start after the failed ones");
}

}  // namespace
