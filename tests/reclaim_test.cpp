// SPDX-License-Identifier: BSD-2-Clause-Patent
// The critical store reclaim on the simulated machine: the compacted image it writes, how it treats
// damaged files, and that it gives its work buffers back on every path.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/coprocessor.h"
#include "store/store_loading.h"
#include "store_write/reclaim.h"
#include "store_write/record_placement.h"
#include "store_write/write_engine.h"
#include "support/byte_compare.h"
#include "support/store_check.h"
#include "support/store_image_builder.h"
#include "support/write_engine_fixture.h"

namespace wetest {
namespace {

using storetest::RecordSpec;
using storetest::StoreImage;

constexpr uint32_t kSize = 1024;

class ReclaimTest : public WriteEngineTest {
 protected:
  ReclaimTest() { Config.CriticalStoreSize = kSize; }

  void BootWith(const std::vector<uint8_t>& Image) {
    storetest::PutFile(*Files, kCriticalFile, Image);
    Boot();
  }
  std::vector<uint8_t> CriticalCache() { return {Cache(kCriticalStore), Cache(kCriticalStore) + kSize}; }
};

// The image the reclaim should produce from kept records, stacked by the placement rule.
struct Kept {
  RecordSpec Record;
  std::vector<uint8_t> Data;
};
std::vector<uint8_t> Compacted(const std::vector<Kept>& Records) {
  StoreImage Image;
  int64_t Bottom = kSize - 1;
  uint32_t Area = 0;
  for (const Kept& K : Records) {
    CriticalPlacement Placement;
    EXPECT_TRUE(PlaceCriticalData(Bottom, K.Data.size(), 0, &Placement));
    RecordSpec Record = K.Record;
    Record.DataOffset = Placement.Offset;
    Record.DataSize = static_cast<uint32_t>(K.Data.size());
    Image.Add(Record);
    Image.Place(Placement.Offset, K.Data);
    Area += Record.DataSize + Placement.Gap;
    Bottom = Placement.Offset;
  }
  return Image.DataAreaSize(Area).Bytes();
}

TEST_F(ReclaimTest, EmptyStoreKeepsItsHeaderWithZeroCounters) {
  Boot();
  ASSERT_EQ(ReclaimCriticalStore(), EFI_SUCCESS);
  EXPECT_EQ(Header(kCriticalStore).RecordCount, 0u);
  EXPECT_EQ(Header(kCriticalStore).RecordAreaSize, 0u);
  EXPECT_EQ(Header(kCriticalStore).DataAreaSize, 0u);
  EXPECT_EQ(Header(kCriticalStore).Size, 40u);
  const std::vector<FileWrite> Expected = {{kCriticalFile, 0, storetest::FreshHeader(), true}};
  EXPECT_TRUE(SameWrites(Expected, TakeWrites()));
}

TEST_F(ReclaimTest, StoreLaidOutByTheRuleIsRewrittenIdentically) {
  Boot();
  ASSERT_EQ(Set(kSetup, Pattern(8, 1)), EFI_SUCCESS);
  ASSERT_EQ(Set(kMemoryConfig, Pattern(5, 2)), EFI_SUCCESS);
  ASSERT_EQ(Set(kEpcsw, Pattern(30, 3)), EFI_SUCCESS);
  const std::vector<uint8_t> Before = File(kCriticalFile);
  TakeWrites();
  ASSERT_EQ(ReclaimCriticalStore(), EFI_SUCCESS);
  const std::vector<FileWrite> Expected = {{kCriticalFile, 0, Before, true}};
  EXPECT_TRUE(SameWrites(Expected, TakeWrites()));
  // The cache now holds the data area too.
  std::vector<uint8_t> Image = Before;
  Image.resize(kSize, 0);
  EXPECT_TRUE(SameBytes(Image, CriticalCache()));
}

TEST_F(ReclaimTest, KeepsLiveAndYieldingRecordsInOrderAndDropsDeletedOnes) {
  const std::vector<uint8_t> Live = Pattern(9, 1), Deleted = Pattern(12, 0x80), Yielding = Pattern(4, 3),
                             Other = Pattern(21, 4);
  const RecordSpec SetupRecord = {.Name = u"Setup", .Guid = kSetupGuid, .MonotonicCount = 7, .PubKeyIndex = 2};
  const RecordSpec EpcswRecord = {.Name = u"EPCSW", .Guid = kEpcswGuid, .State = 0x3D};
  const RecordSpec MemoryRecord = {.Name = u"MemoryConfig", .Guid = kMemoryGuid, .State = 0x3E};
  const RecordSpec OtherRecord = {.Name = u"Stray", .Guid = kVendorGuid};
  // Data deliberately not where the rule would put it, and the deleted record's data in between.
  StoreImage Old;
  const std::pair<const RecordSpec*, std::pair<uint32_t, const std::vector<uint8_t>*>> Layout[] = {
      {&SetupRecord, {600, &Live}},
      {&EpcswRecord, {700, &Deleted}},
      {&MemoryRecord, {900, &Yielding}},
      {&OtherRecord, {800, &Other}}};
  for (const auto& [Spec, Data] : Layout) {
    RecordSpec Record = *Spec;
    Record.DataOffset = Data.first;
    Record.DataSize = static_cast<uint32_t>(Data.second->size());
    Old.Add(Record);
    Old.Place(Data.first, *Data.second);
  }
  BootWith(Old.DataAreaSize(500).Bytes());
  const uint64_t OldLength = File(kCriticalFile).size();
  ASSERT_EQ(ReclaimCriticalStore(), EFI_SUCCESS);

  std::vector<uint8_t> Expected =
      Compacted({{SetupRecord, Live}, {MemoryRecord, Yielding}, {OtherRecord, Other}});
  // Packing moved blocks up past the old end of the file; the write covers them.
  ASSERT_GT(Expected.size(), OldLength);
  EXPECT_TRUE(SameBytes(Expected, File(kCriticalFile)));
  EXPECT_EQ(std::search(Expected.begin(), Expected.end(), Deleted.begin(), Deleted.end()), Expected.end());
  Expected.resize(kSize, 0);
  EXPECT_TRUE(SameBytes(Expected, CriticalCache()));
  EXPECT_EQ(Find({u"MemoryConfig", kMemoryGuid})->State, 0x3E);

  Boot();
  EXPECT_EQ(Get(kSetup), Live);
  EXPECT_EQ(Get(kMemoryConfig), Yielding);
  EXPECT_FALSE(Get(kEpcsw).has_value());
}

TEST_F(ReclaimTest, LastByteOfTheNewImageIsZero) {
  StoreImage Old;
  Old.Add({.Name = u"Setup", .Guid = kSetupGuid, .DataSize = 4, .DataOffset = 1016});
  Old.Place(1016, Pattern(4, 1)).Place(kSize - 1, {0xC5});
  BootWith(Old.DataAreaSize(8).Bytes());
  ASSERT_EQ(ReclaimCriticalStore(), EFI_SUCCESS);
  const std::vector<uint8_t> Image = File(kCriticalFile);
  ASSERT_EQ(Image.size(), kSize) << "the write keeps the file's length";
  EXPECT_EQ(Image[kSize - 1], 0);
  EXPECT_EQ(Cache(kCriticalStore)[kSize - 1], 0);
}

// Packing moves a block up, beyond the end of the old file: the write covers it.
TEST_F(ReclaimTest, WriteCoversABlockMovedBeyondTheOldFileLength) {
  StoreImage Old;
  Old.Add({.Name = u"Setup", .Guid = kSetupGuid, .DataSize = 4, .DataOffset = 200});
  Old.Place(200, Pattern(4, 9));
  BootWith(Old.DataAreaSize(4).Bytes());
  ASSERT_EQ(File(kCriticalFile).size(), 204u);
  ASSERT_EQ(ReclaimCriticalStore(), EFI_SUCCESS);
  const VariableRecord* Record = Find(kSetup);
  ASSERT_NE(Record, nullptr);
  EXPECT_EQ(File(kCriticalFile).size(), Record->DataOffset + 4u);
  Boot();
  EXPECT_EQ(Get(kSetup), Pattern(4, 9));
}

// A store whose image one message cannot carry: the reclaim writes the compacted data area and then the
// header and records, with zeros behind them up to where the old records ended, so that no old record
// lies behind the new ones. The free space keeps the bytes it had, which nothing reads, and is not
// sent; the cache holds it zero. A file longer than the store is cut behind the data area.
TEST_F(ReclaimTest, ALargeStoreGetsOnlyItsDataAreaAndRecordsWritten) {
  constexpr uint32_t kLarge = 131072;
  for (const bool Longer : {false, true}) {
    SCOPED_TRACE(Longer ? "file longer than the store" : "file within the store");
    Files->Remove(kCriticalFile);
    Config.CriticalStoreSize = kLarge;
    Boot();
    ASSERT_EQ(Set(kSetup, Pattern(8, 1)), EFI_SUCCESS);
    ASSERT_EQ(Set(kEpcsw, Pattern(6, 2)), EFI_SUCCESS);
    ASSERT_EQ(Delete(kSetup), EFI_SUCCESS);
    const size_t OldRecordEnd = kStoreHeaderSize + Header(kCriticalStore).RecordAreaSize;
    std::vector<uint8_t> Before = File(kCriticalFile);
    std::fill(Before.begin() + OldRecordEnd, Before.begin() + OldRecordEnd + 1000, 0xEE);
    if (Longer) Before.resize(kLarge + 100, 0xEE);
    storetest::PutFile(*Files, kCriticalFile, Before);
    (void)TakeWrites();

    ASSERT_EQ(ReclaimCriticalStore(), EFI_SUCCESS);
    const uint8_t* Image = Cache(kCriticalStore);
    const uint32_t Bottom = kLarge - 1 - Header(kCriticalStore).DataAreaSize;
    const uint32_t DataEnd = Find(kEpcsw)->DataOffset + 6;
    const std::vector<uint8_t> DataArea(Image + Bottom, Image + DataEnd);
    const std::vector<uint8_t> Records(Image, Image + OldRecordEnd);
    EXPECT_TRUE(
        SameWrites({{kCriticalFile, Bottom, DataArea, Longer}, {kCriticalFile, 0, Records, false}}, TakeWrites()));
    // The moved block may end past the old end of the file; the file ends with it when it was too long.
    std::vector<uint8_t> Expected = Before;
    Expected.resize(Longer ? DataEnd : std::max<size_t>(Before.size(), DataEnd));
    std::copy(Records.begin(), Records.end(), Expected.begin());
    std::copy(DataArea.begin(), DataArea.end(), Expected.begin() + Bottom);
    EXPECT_TRUE(SameBytes(Expected, File(kCriticalFile)));
    EXPECT_TRUE(std::all_of(Image + kStoreHeaderSize + Header(kCriticalStore).RecordAreaSize, Image + Bottom,
                            [](uint8_t Byte) { return Byte == 0; }));
    EXPECT_EQ(storetest::CheckDamage(*Files, kLarge), std::vector<std::string>{});
    Boot();
    EXPECT_EQ(Get(kEpcsw), Pattern(6, 2));
  }
}

// A file that grew past the store: its first S bytes are the store, and the write cuts the rest.
TEST_F(ReclaimTest, FileLongerThanTheStoreIsCutToIt) {
  Boot();
  ASSERT_EQ(Set(kSetup, Pattern(8, 1)), EFI_SUCCESS);
  std::vector<uint8_t> Grown = File(kCriticalFile);
  Grown.resize(kSize + 100, 0xEE);
  storetest::PutFile(*Files, kCriticalFile, Grown);
  ASSERT_EQ(ReclaimCriticalStore(), EFI_SUCCESS);
  EXPECT_EQ(File(kCriticalFile).size(), kSize);
  EXPECT_EQ(File(kCriticalFile)[kSize - 1], 0);
  Boot();
  EXPECT_EQ(Get(kSetup), Pattern(8, 1));
}

// Damaged kept records are dropped, never read or written outside the work buffers, and the sound
// record behind them survives.
TEST_F(ReclaimTest, DamagedRecordsAreDroppedAndTheRestSurvives) {
  struct Case {
    const char* What;
    RecordSpec Damaged;
    uint32_t RecordAreaSize;  // 0: as laid out
  };
  const Case kCases[] = {
      {"data beyond the file", {.Name = u"EPCSW", .Guid = kEpcswGuid, .DataSize = 64, .DataOffset = 1000}, 0},
      {"data offset far outside", {.Name = u"EPCSW", .Guid = kEpcswGuid, .DataSize = 8, .DataOffset = 0xFFFFFFF0},
       0},
      {"data too large to fit above the records",
       {.Name = u"EPCSW", .Guid = kEpcswGuid, .DataSize = kSize - 100, .DataOffset = 60},
       0},
      {"all-ones attributes", {.Name = u"EPCSW", .Guid = kEpcswGuid, .Attributes = 0xFFFFFFFF, .DataSize = 2,
                               .DataOffset = 1010}, 0},
      {"record area claimed far past the image", {.Name = u"EPCSW", .Guid = kEpcswGuid, .DataSize = 2,
                                                  .DataOffset = 1010}, 0xFFFFFF00},
  };
  for (const Case& C : kCases) {
    StoreImage Old;
    Old.Add({.Name = u"Setup", .Guid = kSetupGuid, .DataSize = 6, .DataOffset = 1016});
    Old.Add(C.Damaged);
    Old.Place(1016, Pattern(6, 5));
    if (C.RecordAreaSize != 0) Old.RecordAreaSize(C.RecordAreaSize);
    // The reclaim reads the file, which may have changed since loading (and loading would refuse
    // a header that claims more records than the image holds).
    Files->Remove(kCriticalFile);
    Boot();
    storetest::PutFile(*Files, kCriticalFile, Old.DataAreaSize(8).PadTo(kSize - 1).Bytes());
    const size_t Pool = Platform().PoolBytesInUse();
    ASSERT_EQ(ReclaimCriticalStore(), EFI_SUCCESS) << C.What;
    EXPECT_EQ(Platform().PoolBytesInUse(), Pool) << C.What;
    EXPECT_EQ(Get(kSetup), Pattern(6, 5)) << C.What;
    const bool Kept = C.RecordAreaSize != 0;  // a header that lies about its size damages no record
    EXPECT_EQ(Header(kCriticalStore).RecordCount, Kept ? 2u : 1u) << C.What;
    EXPECT_EQ(Find(kEpcsw) != nullptr, Kept) << C.What;
  }
}

// A header that claims a record area beyond the image, and a record start in the image's last bytes:
// the walk ends at the image, without reading the record header that would lie past it.
TEST_F(ReclaimTest, WalkNeverPassesTheEndOfTheImage) {
  Boot();
  StoreImage Old;
  Old.Add({.Name = std::u16string(457, u'F'), .Guid = kVendorGuid});  // 40 to 1020
  Old.Place(1020, {0xAA, 0x55, 0x3F, 0x00}).RecordAreaSize(0xFFFFFF00);
  storetest::PutFile(*Files, kCriticalFile, Old.Bytes());
  ASSERT_EQ(File(kCriticalFile).size(), kSize);
  ASSERT_EQ(ReclaimCriticalStore(), EFI_SUCCESS);
  EXPECT_EQ(Header(kCriticalStore).RecordCount, 1u);
  EXPECT_EQ(Header(kCriticalStore).RecordAreaSize, 980u);
}

// Every way the reclaim can fail gives its work buffers back (the records as read, their live data,
// the compacted image) and changes nothing: the cache takes the compacted image only after the final
// write succeeded, so a failed one leaves cache and file alike.
TEST_F(ReclaimTest, FailuresReleaseEveryWorkBuffer) {
  enum class Fault { FirstBuffer, SecondBuffer, ThirdBuffer, SizeQuery, Read, ShortRead, FinalWrite, BadHeader };
  struct Case {
    const char* What;
    Fault Injected;
    EFI_STATUS Status;
  };
  const Case kCases[] = {
      {"first work buffer", Fault::FirstBuffer, EFI_OUT_OF_RESOURCES},
      {"second work buffer", Fault::SecondBuffer, EFI_OUT_OF_RESOURCES},
      {"third work buffer", Fault::ThirdBuffer, EFI_OUT_OF_RESOURCES},
      {"file size query", Fault::SizeQuery, EFI_DEVICE_ERROR},
      {"file read", Fault::Read, EFI_DEVICE_ERROR},
      {"short read", Fault::ShortRead, EFI_DEVICE_ERROR},
      {"final write", Fault::FinalWrite, EFI_DEVICE_ERROR},
      {"file header no longer valid", Fault::BadHeader, EFI_VOLUME_CORRUPTED},
  };
  for (const Case& C : kCases) {
    Files->Remove(kCriticalFile);
    Boot();
    ASSERT_EQ(Set(kSetup, Pattern(8, 1)), EFI_SUCCESS);
    ASSERT_EQ(Set(kEpcsw, Pattern(8, 2)), EFI_SUCCESS);
    ASSERT_EQ(Delete(kSetup), EFI_SUCCESS);
    if (C.Injected == Fault::BadHeader) {
      std::vector<uint8_t> Damaged = File(kCriticalFile);
      Damaged[22] = 0;  // Format
      storetest::PutFile(*Files, kCriticalFile, Damaged);
    }
    const std::vector<uint8_t> CacheBefore = CriticalCache();
    const std::vector<uint8_t> FileBefore = File(kCriticalFile);
    const size_t PoolBytes = Platform().PoolBytesInUse();
    const size_t PoolBlocks = Platform().PoolAllocationsInUse();
    switch (C.Injected) {
      case Fault::FirstBuffer: Platform().FailAllocationNumber(1); break;
      case Fault::SecondBuffer: Platform().FailAllocationNumber(2); break;
      case Fault::ThirdBuffer: Platform().FailAllocationNumber(3); break;
      case Fault::SizeQuery:
        Coprocessor().FaultOnlyRequest(1);
        Coprocessor().ForceStatus(sim::file_service::kStatusDeviceError);
        break;
      case Fault::Read:
        Coprocessor().FaultOnlyRequest(2);
        Coprocessor().ForceStatus(sim::file_service::kStatusDeviceError);
        break;
      case Fault::ShortRead:
        Coprocessor().FaultOnlyRequest(2);
        Coprocessor().ForceReportedCount(40);
        break;
      case Fault::FinalWrite: Files->FailWriteNumber(1); break;
      case Fault::BadHeader: break;
    }
    EXPECT_EQ(ReclaimCriticalStore(), C.Status) << C.What;
    Platform().FailAllocationNumber(0);
    Coprocessor().ForceStatus(std::nullopt);
    Coprocessor().ForceReportedCount(std::nullopt);
    EXPECT_EQ(Platform().PoolBytesInUse(), PoolBytes) << C.What;
    EXPECT_EQ(Platform().PoolAllocationsInUse(), PoolBlocks) << C.What;
    EXPECT_EQ(Platform().PoolFaults(), 0u) << C.What;
    EXPECT_TRUE(SameBytes(FileBefore, File(kCriticalFile))) << C.What;
    EXPECT_TRUE(SameBytes(CacheBefore, CriticalCache())) << C.What;
  }
}

TEST_F(ReclaimTest, StoreThatIsNotLoadedIsNotReclaimed) {
  storetest::PutFile(*Files, kCriticalFile, StoreImage().PadTo(kSize + 1).Bytes());
  Boot();
  ASSERT_EQ(gStoreTable.Stores[kCriticalStore]->Loaded, 0);
  const size_t Pool = Platform().PoolBytesInUse();
  EXPECT_EQ(ReclaimCriticalStore(), EFI_NOT_READY);
  EXPECT_EQ(Platform().PoolBytesInUse(), Pool);
  EXPECT_EQ(Set(kSetup, Pattern(4, 1)), EFI_INVALID_PARAMETER) << "writes to a store that is not loaded are refused";
  EXPECT_TRUE(TakeWrites().empty());
}

}  // namespace
}  // namespace wetest
