// SPDX-License-Identifier: BSD-2-Clause-Patent
// Random sets and deletes against a model of the expected variables: after every step the driver
// reads what the model says, the stores keep their invariants, and a restart on the same coprocessor
// files loads the same variables with the same data.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "store/store_loading.h"
#include "support/byte_compare.h"
#include "support/write_engine_fixture.h"

namespace wetest {
namespace {

constexpr uint32_t kCriticalSize = 1536;  // small, so that size changes and adds keep compacting it
constexpr EFI_GUID kOtherGuid = {0x0B5E3C1A, 0x7D24, 0x4E6F, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8}};

const std::vector<Variable>& Universe() {
  static const std::vector<Variable> kVariables = {
      kSetup,           kMemoryConfig,       kEpcsw,          kPerfData,  {u"Boot0000", kVendorGuid},
      {u"A", kVendorGuid}, {u"Lang", kVendorGuid}, {u"ConIn", kVendorGuid}, {u"Setup", kVendorGuid},
      {u"A", kOtherGuid},
  };
  return kVariables;
}

bool IsCritical(size_t Index) { return Index < 4; }

class WritePropertyTest : public WriteEngineTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  WritePropertyTest() { Config.CriticalStoreSize = kCriticalSize; }

  void ExpectModel(const char* When) {
    for (size_t Index = 0; Index < Universe().size(); ++Index) {
      const auto It = Model.find(Index);
      const std::optional<std::vector<uint8_t>> Read = Get(Universe()[Index]);
      if (It == Model.end()) {
        EXPECT_FALSE(Read.has_value()) << When << ": variable " << Index << " should not exist";
        continue;
      }
      ASSERT_TRUE(Read.has_value()) << When << ": variable " << Index << " is missing";
      EXPECT_TRUE(SameBytes(It->second, *Read)) << When << ": variable " << Index;
    }
  }

  // The caches agree with the record files, and the data of the critical store stays in its area.
  void ExpectStoreInvariants(const char* When) {
    for (const uint32_t Store : {kCriticalStore, kGeneralStore}) {
      const StoreHeader& H = Header(Store);
      EXPECT_EQ(H.Size, kStoreHeaderSize + H.RecordAreaSize + H.DataAreaSize) << When;
      const std::vector<uint8_t> RecordFile = File(Store == kCriticalStore ? kCriticalFile : kIndexFile);
      const size_t Used = kStoreHeaderSize + H.RecordAreaSize;
      ASSERT_GE(RecordFile.size(), Used) << When;
      EXPECT_TRUE(SameBytes(std::vector<uint8_t>(Cache(Store), Cache(Store) + Used), RecordFile.data(), Used))
          << When << ": store " << Store;
    }
    EXPECT_LE(File(kCriticalFile).size(), kCriticalSize - 1) << When << ": the byte at S - 1 is never written";

    const StoreContext Critical = {&Header(kCriticalStore), TRUE};
    const VariableRecord* End = GetEndOfRecords(Critical.Header);
    std::vector<std::pair<uint32_t, uint32_t>> Blocks;
    uint64_t GeneralData = 0;
    for (const VariableRecord* R = GetFirstRecord(Critical.Header); IsValidRecord(Critical, R, End);
         R = GetNextRecord(Critical, R)) {
      if (!IsLiveState(R->State)) continue;
      EXPECT_EQ(R->DataOffset % 2, 0u) << When;
      EXPECT_GE(R->DataOffset, kStoreHeaderSize + Critical.Header->RecordAreaSize) << When;
      EXPECT_LE(R->DataOffset + R->DataSize, kCriticalSize - 1) << When;
      for (const auto& [Offset, Size] : Blocks) {
        EXPECT_TRUE(R->DataOffset + R->DataSize <= Offset || Offset + Size <= R->DataOffset) << When << ": overlap";
      }
      Blocks.emplace_back(R->DataOffset, R->DataSize);
    }
    const StoreContext General = {&Header(kGeneralStore), TRUE};
    for (const VariableRecord* R = GetFirstRecord(General.Header);
         IsValidRecord(General, R, GetEndOfRecords(General.Header)); R = GetNextRecord(General, R)) {
      if (IsLiveState(R->State)) GeneralData += R->DataSize;
    }
    EXPECT_EQ(Header(kGeneralStore).DataAreaSize, GeneralData) << When;
  }

  // One random set or delete, immediate or deferred, and the model updated to match. Only the small
  // critical store runs out of room (deferred mode may not compact it, so it says EFI_UNSUPPORTED
  // there); a refused write leaves the variable as it was.
  void RandomStep(std::mt19937& Random, bool Deferred, const std::string& When) {
    const size_t Index = Random() % Universe().size();
    const Variable& Var = Universe()[Index];
    if (Random() % 4 == 0) {
      EXPECT_EQ(Delete(Var, Deferred), Model.count(Index) != 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER) << When;
      Model.erase(Index);
      return;
    }
    const size_t Size = 1 + Random() % (IsCritical(Index) ? 600 : 2500);
    const std::vector<uint8_t> Data = Pattern(Size, static_cast<uint8_t>(Random()));
    const uint32_t Attributes = Random() % 3 == 0 ? 0x47 : kNvBsRt;
    const EFI_STATUS Status = Set(Var, Data, Attributes, Deferred);
    if (IsCritical(Index) && Status == (Deferred ? EFI_UNSUPPORTED : EFI_OUT_OF_RESOURCES)) {
      ++Refused;
      return;
    }
    ASSERT_EQ(Status, EFI_SUCCESS) << When;
    Model[Index] = Data;
  }

  std::string Where(int Step) const { return "seed " + std::to_string(GetParam()) + " step " + std::to_string(Step); }

  std::map<size_t, std::vector<uint8_t>> Model;
  size_t Refused = 0;
};

TEST_P(WritePropertyTest, RandomSequencesSurviveRestarts) {
  std::mt19937 Random(GetParam());
  Boot();
  for (int Step = 1; Step <= 240; ++Step) {
    const std::string When = Where(Step);
    RandomStep(Random, false, When);
    ExpectStoreInvariants(When.c_str());
    ExpectModel(When.c_str());
    if (Step % 40 == 0) {
      Boot();
      ExpectModel((When + ", after a restart").c_str());
    }
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(Refused, 0u) << "the sequence should have met a full critical store";
}

// Runs of deferred writes, each delivered as the agent would before immediate writes go on: the
// files end up as if every write had been immediate.
TEST_P(WritePropertyTest, DeferredRunsSurviveDeliveryAndRestarts) {
  SignedPath = true;
  std::mt19937 Random(GetParam() + 100);
  Boot();
  int Step = 0;
  for (int Run = 1; Run <= 40; ++Run) {
    const bool Deferred = Run % 2 == 1;
    const int Length = 1 + static_cast<int>(Random() % 8);
    for (int Index = 0; Index < Length; ++Index) RandomStep(Random, Deferred, Where(++Step));
    if (Deferred) DeliverQueue();
    const std::string When = Where(Step) + (Deferred ? ", after delivering a deferred run" : "");
    ExpectStoreInvariants(When.c_str());
    ExpectModel(When.c_str());
    if (Run % 6 == 0) {
      Boot();
      ExpectModel((When + ", after a restart").c_str());
    }
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(WriteEngine, WritePropertyTest, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
}  // namespace wetest
