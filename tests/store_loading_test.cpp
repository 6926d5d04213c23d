// SPDX-License-Identifier: BSD-2-Clause-Patent
// Store descriptors and loading: every case starts from files on the simulated coprocessor's file
// store and goes through the driver entry, the way a platform boots.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/memory_file_store.h"
#include "sim/variable_service_client.h"
#include "store/store_format.h"
#include "store/store_loading.h"
#include "support/store_check.h"
#include "support/store_image_builder.h"
#include "support/store_test_machine.h"
#include "support/write_engine_fixture.h"

namespace storetest {
namespace {

// The two file commands, as they appear in the Command field of a recorded FileRequest; tests
// filter and check requests by these values.
constexpr uint32_t kSmallCriticalSize = 32768;  // keeps the critical cache apart from the 65536-byte index cache
constexpr uint8_t kWrite = 0x0D;
constexpr uint8_t kRead = 0x0C;

// Forwards to the in-memory store; the two coprocessor behaviours below change one answer each.
class ForwardingStore : public sim::FileStore {
 public:
  // The in-memory store is shared, not copied, so a test that keeps its own pointer to it sees
  // each change the driver makes through this wrapper.
  explicit ForwardingStore(std::shared_ptr<sim::MemoryFileStore> Inner) : Inner_(std::move(Inner)) {}
  std::optional<uint64_t> Size(const std::string& Name) const override { return Inner_->Size(Name); }
  sim::FileResult Read(const std::string& Name, uint64_t Offset, uint64_t Count,
                       std::vector<uint8_t>* Out) const override {
    return Inner_->Read(Name, Offset, Count, Out);
  }
  sim::FileResult Write(const std::string& Name, uint64_t Offset, const uint8_t* Data, uint64_t Count,
                        bool Truncate) override {
    return Inner_->Write(Name, Offset, Data, Count, Truncate);
  }
  std::vector<std::string> List() const override { return Inner_->List(); }

 protected:
  // Protected because a subclass may need the in-memory store itself: Remove, for one, is not
  // among the calls forwarded here.
  std::shared_ptr<sim::MemoryFileStore> Inner_;
};

// A coprocessor that drops a file emptied by a truncating write of zero bytes (the in-memory store
// keeps it, at length 0).
class DroppingEmptiedFiles : public ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  sim::FileResult Write(const std::string& Name, uint64_t Offset, const uint8_t* Data, uint64_t Count,
                        bool Truncate) override {
    // All three conditions are needed. The 40-byte header write of the create step arrives with
    // Truncate 0 and a count above zero, so it passes through, and the driver sees Ok in both
    // cases.
    if (Offset == 0 && Count == 0 && Truncate) {
      Inner_->Remove(Name);
      return sim::FileResult::Ok;
    }
    return ForwardingStore::Write(Name, Offset, Data, Count, Truncate);
  }
};

// A file that shows up just after its first size query said it was missing.
class LateAppearingFile : public ForwardingStore {
 public:
  LateAppearingFile(std::shared_ptr<sim::MemoryFileStore> Inner, std::string Name)
      : ForwardingStore(std::move(Inner)), Name_(std::move(Name)) {}
  std::optional<uint64_t> Size(const std::string& Name) const override {
    // Only the first query for this one name is answered with nothing; other names and later
    // queries pass through. Read, Write and List are not held back, so the file exists in the
    // store all along.
    if (Name == Name_ && !Answered_) {
      Answered_ = true;
      return std::nullopt;
    }
    return ForwardingStore::Size(Name);
  }

 private:
  std::string Name_;
  // Mutable because Size is const in the interface, yet the first answer has to be remembered.
  mutable bool Answered_ = false;
};

// A sound index: its counters agree with its records (the live one holds 4 bytes of data).
std::vector<uint8_t> ImageWithRecords(Layout Kind) {
  StoreImage Image(Kind);
  Image.Add({.Name = u"Alpha", .Guid = kVendorGuid, .DataSize = 4, .DataOffset = 0});
  Image.Add({.Name = u"Beta", .Guid = kVendorGuid, .State = 0x3D, .DataSize = 2, .DataOffset = 1});
  return Image.DataAreaSize(4).Bytes();
}

std::vector<uint8_t> Padded(std::vector<uint8_t> Bytes, size_t Length) {
  // The result has exactly Length bytes whichever way that goes: a shorter image grows with zeros,
  // a longer one is cut at the end.
  Bytes.resize(Length, 0);
  return Bytes;
}

// Reads the cache through the descriptor, so Cache must not be null and Capacity must not exceed
// its allocation. When From equals Capacity nothing is read and the answer is true.
bool CacheIsZeroFrom(const StoreDescriptor& Store, size_t From, size_t Capacity) {
  for (size_t Offset = From; Offset < Capacity; ++Offset) {
    if (Store.Cache[Offset] != 0) return false;
  }
  return true;
}

TEST(StoreLoading, FirstStartCreatesEachFileAsAFreshHeaderAndLoadsBothStoresEmpty) {
  StoreBench Bench;
  Bench.Config.CriticalStoreSize = kSmallCriticalSize;
  ASSERT_EQ(Bench.Boot(), EFI_SUCCESS);

  EXPECT_EQ(Bench.Files->List(), (std::vector<std::string>{kIndexFile, kCriticalFile}));
  const struct {
    UINT32 Store;
    const char* FileName;
    uint32_t StoreSize;
    size_t Capacity;
    const EFI_GUID* HobGuid;
  } kStores[] = {
      {kCriticalStore, kCriticalFile, kSmallCriticalSize, kSmallCriticalSize, &kCriticalStoreHobGuid},
      {kGeneralStore, kIndexFile, 491520, 65536, &kGeneralStoreHobGuid},
  };
  for (const auto& Expected : kStores) {
    SCOPED_TRACE(Expected.FileName);
    const std::optional<std::vector<uint8_t>> Bytes = Bench.File(Expected.FileName);
    ASSERT_TRUE(Bytes.has_value());
    EXPECT_EQ(FirstDifference(*Bytes, FreshHeader()), "");
    const StoreDescriptor& Store = *gStoreTable.Stores[Expected.Store];
    EXPECT_EQ(Store.Present, 1);
    EXPECT_EQ(Store.Loaded, 1);
    EXPECT_EQ(uint32_t{Store.StoreSize}, Expected.StoreSize);  // copies: the descriptor is packed
    EXPECT_STREQ(Store.FileName, Expected.FileName);
    EXPECT_EQ(static_cast<const EFI_GUID*>(Store.HobGuid), Expected.HobGuid);
    EXPECT_EQ(FirstDifference(Bench.Cache(Expected.Store, 40), FreshHeader()), "");
    EXPECT_TRUE(CacheIsZeroFrom(Store, 40, Expected.Capacity));
    // The create step writes the 40 bytes without truncating.
    const std::vector<FileRequest> Created = Bench.RequestsFor(Expected.FileName);
    ASSERT_FALSE(Created.empty());
    EXPECT_EQ(Created.back().Command, kWrite);
    EXPECT_EQ(Created.back().Count, 40u);
    EXPECT_EQ(Created.back().Truncate, 0u);
  }
  EXPECT_EQ(Bench.LiveAllocationsOfSize(kSmallCriticalSize), 1u);
  EXPECT_EQ(Bench.LiveAllocationsOfSize(65536), 1u);
  VariableRecord* Record = nullptr;
  BOOLEAN Authenticated = FALSE;
  EXPECT_EQ(GetNextVariable(u"", nullptr, &gStoreTable, &Record, &Authenticated), EFI_NOT_FOUND);
}

TEST(StoreLoading, EmptyCriticalFileNameLeavesTheCriticalStoreAbsentAndItsFileAlone) {
  StoreBench Bench;
  const std::vector<uint8_t> CriticalImage = ImageWithRecords(Layout::Authenticated);
  Bench.Put(kCriticalFile, CriticalImage);
  gCriticalStoreFileName = u"";
  ASSERT_EQ(Bench.Boot(), EFI_SUCCESS);

  const StoreDescriptor& Critical = *gStoreTable.Stores[kCriticalStore];
  EXPECT_EQ(Critical.Present, 0);
  EXPECT_EQ(Critical.Loaded, 0);
  EXPECT_EQ(static_cast<const CHAR8*>(Critical.FileName), nullptr);
  EXPECT_EQ(static_cast<const UINT8*>(Critical.Cache), nullptr);
  EXPECT_EQ(gStoreTable.Stores[kGeneralStore]->Loaded, 1);
  EXPECT_TRUE(Bench.RequestsFor(kCriticalFile).empty());
  EXPECT_EQ(FirstDifference(*Bench.File(kCriticalFile), CriticalImage), "");
  EXPECT_EQ(Bench.File(kIndexFile), FreshHeader());

  const struct {
    const char16_t* Name;
    EFI_GUID Guid;
  } kCritical[] = {{u"Setup", kSetupGuid}, {u"MemoryConfig", kMemoryConfigGuid}, {u"MemoryBootData", kMemoryConfigGuid},
                   {u"", kSetupGuid}};
  for (const auto& Variable : kCritical) {
    EXPECT_EQ(SelectStore(Variable.Name, &Variable.Guid, gStoreTable.Stores), kGeneralStore);
  }
}

TEST(StoreLoading, IndexFileSizeDecidesBetweenLoadingAndRefusing) {
  StoreBench Bench;
  const struct {
    size_t FileSize;
    EFI_STATUS Status;
  } kCases[] = {
      {65536, EFI_SUCCESS},
      {65537, EFI_BUFFER_TOO_SMALL},
      {491520, EFI_BUFFER_TOO_SMALL},
      {491521, EFI_DEVICE_ERROR},
  };
  for (const auto& Case : kCases) {
    SCOPED_TRACE(Case.FileSize);
    StoreBench Test;
    Test.Config.CriticalStoreSize = kSmallCriticalSize;
    const std::vector<uint8_t> Image = Padded(ImageWithRecords(Layout::Authenticated), Case.FileSize);
    Test.Put(kIndexFile, Image);
    ASSERT_EQ(Test.Boot(), EFI_SUCCESS);

    const StoreDescriptor& General = *gStoreTable.Stores[kGeneralStore];
    const bool Loads = Case.Status == EFI_SUCCESS;
    EXPECT_EQ(General.Loaded, Loads ? 1 : 0);
    EXPECT_EQ(gStoreTable.Stores[kCriticalStore]->Loaded, 1);
    EXPECT_EQ(FirstDifference(*Test.File(kIndexFile), Image), "");
    EXPECT_EQ(Test.LiveAllocationsOfSize(65536), Loads ? 1u : 0u);
    if (Loads) {
      EXPECT_EQ(FirstDifference(Test.Cache(kGeneralStore, 65536), Image), "");
    }
    for (const FileRequest& Request : Test.RequestsFor(kIndexFile)) EXPECT_NE(Request.Command, kWrite);

    std::vector<uint8_t> Scratch(65536, 0);
    UINT64 Capacity = Scratch.size();
    EXPECT_EQ(LoadStoreFromFile("NVS/INDEX", 0, 491520, &Capacity, Scratch.data()), Case.Status);
    EXPECT_EQ(Capacity, Case.FileSize);
  }
}

TEST(StoreLoading, CriticalFileLongerThanItsStoreSizeIsNotLoaded) {
  StoreBench Bench;
  Bench.Config.CriticalStoreSize = kSmallCriticalSize;
  const std::vector<uint8_t> Image = Padded(ImageWithRecords(Layout::Authenticated), kSmallCriticalSize + 1);
  Bench.Put(kCriticalFile, Image);
  ASSERT_EQ(Bench.Boot(), EFI_SUCCESS);
  EXPECT_EQ(gStoreTable.Stores[kCriticalStore]->Loaded, 0);
  EXPECT_EQ(static_cast<const UINT8*>(gStoreTable.Stores[kCriticalStore]->Cache), nullptr);
  EXPECT_EQ(gStoreTable.Stores[kGeneralStore]->Loaded, 1);
  EXPECT_EQ(FirstDifference(*Bench.File(kCriticalFile), Image), "");
  EXPECT_EQ(Bench.LiveAllocationsOfSize(kSmallCriticalSize), 0u);
}

TEST(StoreLoading, SoundImagesLoadAsTheyAreInBothLayouts) {
  StoreBench Bench;
  Bench.Config.CriticalStoreSize = kSmallCriticalSize;
  StoreImage Critical(Layout::Authenticated);
  Critical.Add({.Name = u"Setup", .Guid = kSetupGuid, .DataSize = 3, .DataOffset = kSmallCriticalSize - 4});
  Critical.Place(kSmallCriticalSize - 4, {1, 2, 3}).DataAreaSize(3);
  const std::vector<uint8_t> CriticalImage = Critical.Bytes();
  const std::vector<uint8_t> IndexImage = ImageWithRecords(Layout::Plain);
  Bench.Put(kCriticalFile, CriticalImage);
  Bench.Put(kIndexFile, IndexImage);
  ASSERT_EQ(Bench.Boot(), EFI_SUCCESS);

  EXPECT_EQ(FirstDifference(Bench.Cache(kCriticalStore, CriticalImage.size()), CriticalImage), "");
  EXPECT_EQ(FirstDifference(Bench.Cache(kGeneralStore, IndexImage.size()), IndexImage), "");
  EXPECT_TRUE(CacheIsZeroFrom(*gStoreTable.Stores[kGeneralStore], IndexImage.size(), 65536));
  for (const FileRequest& Request : Bench.Requests()) EXPECT_NE(Request.Command, kWrite) << Request.Name;
  // The full read asks for exactly the bytes the size query reported.
  const std::vector<FileRequest> IndexReads = Bench.RequestsFor(kIndexFile);
  ASSERT_EQ(IndexReads.size(), 3u);
  EXPECT_EQ(IndexReads[1].Count, 40u);
  EXPECT_EQ(IndexReads[2].Command, kRead);
  EXPECT_EQ(IndexReads[2].Offset, 0u);
  EXPECT_EQ(IndexReads[2].Count, IndexImage.size());
}

// What names the case in failure messages; Bytes is the complete file content put in place before
// the start.
struct DamagedHeader {
  const char* What;
  std::vector<uint8_t> Bytes;
};

std::vector<DamagedHeader> DamagedHeaders() {
  // Blank apart from byte 20 and the last 16 bytes, so a check that looks at only part of the
  // header could take it for something other than blank.
  std::vector<uint8_t> JunkAfterBlank(40, 0);
  std::memset(&JunkAfterBlank[24], 0x77, 16);
  JunkAfterBlank[20] = 1;
  // A fresh header with one byte changed, the format at offset 22; the signature still matches, so
  // the format has to be checked as well.
  std::vector<uint8_t> FormatZero = FreshHeader();
  FormatZero[22] = 0;
  std::vector<uint8_t> PlainStateFF = StoreImage(Layout::Plain).Bytes();
  // The same idea for the plain layout: the signature is right and only the state byte at offset
  // 23 is wrong.
  PlainStateFF[23] = 0xFF;
  std::vector<uint8_t> Garbage(100);
  // A fixed pattern keeps the case repeatable. The cast keeps the low byte: index 7 gives 270,
  // stored as 14.
  for (size_t Index = 0; Index < Garbage.size(); ++Index) Garbage[Index] = static_cast<uint8_t>(Index * 37 + 11);
  const std::vector<uint8_t> Valid = ImageWithRecords(Layout::Authenticated);
  // The last three entries are shorter than the 40-byte header, down to nothing at all; the others
  // are refused for what their header contains.
  return {
      {"40 zero bytes", std::vector<uint8_t>(40, 0)},
      {"blank with bytes at 20 and 24 to 39", JunkAfterBlank},
      {"records behind a blank header", Padded(std::vector<uint8_t>(40, 0), 300)},
      {"authenticated signature, format 0", FormatZero},
      {"plain signature, state 0xFF", PlainStateFF},
      {"garbage", Garbage},
      {"the first 23 bytes of a valid image, without the state byte",
       std::vector<uint8_t>(Valid.begin(), Valid.begin() + 23)},
      {"the first 20 bytes of a valid image", std::vector<uint8_t>(Valid.begin(), Valid.begin() + 20)},
      {"an empty file", {}},
  };
}

// Whether the coprocessor keeps an emptied file at length 0 or drops it, the store restarts with a
// valid header in its file and its cache.
TEST(StoreLoading, BlankCorruptOrShortHeadersEmptyTheFileAndRestartTheStore) {
  StoreBench Bench;
  for (const bool Drops : {false, true}) {
    for (const DamagedHeader& Case : DamagedHeaders()) {
      for (const auto& [Store, Name] : {std::pair{kCriticalStore, kCriticalFile}, std::pair{kGeneralStore, kIndexFile}}) {
        SCOPED_TRACE(std::string(Case.What) + " in " + Name + (Drops ? ", emptied files dropped" : ""));
        StoreBench Test;
        if (Drops) Test.Front = std::make_shared<DroppingEmptiedFiles>(Test.Files);
        Test.Put(Name, Case.Bytes);
        ASSERT_EQ(Test.Boot(), EFI_SUCCESS);

        EXPECT_EQ(FirstDifference(*Test.File(Name), FreshHeader()), "");
        const StoreDescriptor& Descriptor = *gStoreTable.Stores[Store];
        ASSERT_EQ(Descriptor.Loaded, 1);
        EXPECT_EQ(FirstDifference(Test.Cache(Store, 40), FreshHeader()), "");
        EXPECT_TRUE(CacheIsZeroFrom(Descriptor, 40, 65536));
        std::vector<FileRequest> Writes;
        for (const FileRequest& Request : Test.RequestsFor(Name)) {
          if (Request.Command == kWrite) Writes.push_back(Request);
        }
        ASSERT_EQ(Writes.size(), 2u);
        EXPECT_EQ(Writes[0].Offset, 0u);
        EXPECT_EQ(Writes[0].Count, 0u);
        EXPECT_EQ(Writes[0].Truncate, 1u);
        EXPECT_EQ(Writes[1].Count, 40u);
      }
    }
  }
}

// Every walk trusts RecordAreaSize, so a header claiming more record area than the cache holds is
// refused; the file is kept as it is.
TEST(StoreLoading, RecordAreaClaimedBeyondTheCacheIsRefusedAndTheFileKept) {
  StoreBench Bench;
  const struct {
    UINT32 Store;
    const char* Name;
    uint32_t RecordAreaSize;
    bool Loads;
  } kCases[] = {
      {kGeneralStore, kIndexFile, 65536 - 40, true},
      {kGeneralStore, kIndexFile, 65536 - 40 + 1, false},
      {kGeneralStore, kIndexFile, 0xFFFFFFFF, false},
      {kGeneralStore, kIndexFile, 0xFFFFFFD8, false},  // 40 + RecordAreaSize wraps to 0 in 32 bits
      {kCriticalStore, kCriticalFile, kSmallCriticalSize - 40, true},
      {kCriticalStore, kCriticalFile, kSmallCriticalSize - 40 + 1, false},
  };
  for (const auto& Case : kCases) {
    SCOPED_TRACE(std::string(Case.Name) + " with RecordAreaSize " + std::to_string(Case.RecordAreaSize));
    StoreBench Test;
    Test.Config.CriticalStoreSize = kSmallCriticalSize;
    StoreImage Image;
    Image.Add({.Name = u"Alpha", .Guid = kVendorGuid, .DataSize = 4});
    const std::vector<uint8_t> Bytes = Image.RecordAreaSize(Case.RecordAreaSize).Bytes();
    Test.Put(Case.Name, Bytes);
    ASSERT_EQ(Test.Boot(), EFI_SUCCESS);
    EXPECT_EQ(gStoreTable.Stores[Case.Store]->Loaded, Case.Loads ? 1 : 0);
    EXPECT_EQ(FirstDifference(*Test.File(Case.Name), Bytes), "");
    const size_t Capacity = Case.Store == kCriticalStore ? kSmallCriticalSize : 65536;
    EXPECT_EQ(Test.LiveAllocationsOfSize(Capacity), Case.Loads ? 1u : 0u);
    if (!Case.Loads) {
      std::vector<uint8_t> Scratch(Capacity, 0);
      UINT64 Room = Capacity;
      EXPECT_EQ(LoadStoreFromFile(Case.Name, 0, Case.Store == kCriticalStore ? kSmallCriticalSize : 491520, &Room,
                                  Scratch.data()),
                EFI_VOLUME_CORRUPTED);
    }
  }
}

// The requests of a general store load when the critical store is not present: 1 size, 2 header,
// 3 whole file. Each fault leaves the store not loaded, its file as it was and its cache released.
TEST(StoreLoading, FailedOrOverlongRepliesLeaveTheStoreNotLoaded) {
  StoreBench Bench;
  const struct {
    const char* What;
    size_t Request;
    std::optional<uint8_t> Status;
    std::optional<uint32_t> ReportedCount;
    bool NoAnswer;
  } kCases[] = {
      {"size query device error", 1, 3, std::nullopt, false},
      {"size query invalid parameter", 1, 1, std::nullopt, false},
      {"header read device error", 2, 3, std::nullopt, false},
      {"header read longer than asked", 2, std::nullopt, 41, false},
      {"full read device error", 3, 3, std::nullopt, false},
      {"full read one byte longer than the file", 3, std::nullopt, 101, false},
      {"full read the size of the cache", 3, std::nullopt, 65536, false},
      {"full read beyond the transfer buffer", 3, std::nullopt, 1u << 20, false},
      {"full read not answered", 3, std::nullopt, std::nullopt, true},
  };
  for (const auto& Case : kCases) {
    SCOPED_TRACE(Case.What);
    StoreBench Test;
    gCriticalStoreFileName = u"";
    const std::vector<uint8_t> Image = Padded(ImageWithRecords(Layout::Authenticated), 100);
    Test.Put(kIndexFile, Image);
    sim::SimCoprocessor& Coprocessor = Test.Machine().Coprocessor();
    Coprocessor.FaultOnlyRequest(Case.Request);
    Coprocessor.ForceStatus(Case.Status);
    Coprocessor.ForceReportedCount(Case.ReportedCount);
    Coprocessor.SetNoAnswer(Case.NoAnswer);
    ASSERT_EQ(Test.Boot(), EFI_SUCCESS);

    EXPECT_EQ(gStoreTable.Stores[kGeneralStore]->Loaded, 0);
    EXPECT_EQ(static_cast<const UINT8*>(gStoreTable.Stores[kGeneralStore]->Cache), nullptr);
    EXPECT_EQ(FirstDifference(*Test.File(kIndexFile), Image), "");
    EXPECT_EQ(Test.LiveAllocationsOfSize(65536), 0u);
    EXPECT_EQ(Test.Machine().Platform().PoolFaults(), 0u);
  }
}

TEST(StoreLoading, OperatingModeGateLeavesBothStoresNotLoadedAndCreatesNothing) {
  StoreBench Bench;
  Bench.Config.ModeOverrideHob = true;
  Bench.Config.CriticalStoreSize = kSmallCriticalSize;
  ASSERT_EQ(Bench.Boot(), EFI_SUCCESS);
  EXPECT_EQ(gStoreTable.Stores[kCriticalStore]->Loaded, 0);
  EXPECT_EQ(gStoreTable.Stores[kGeneralStore]->Loaded, 0);
  EXPECT_TRUE(Bench.Files->List().empty());
  EXPECT_TRUE(Bench.Requests().empty());
  EXPECT_EQ(Bench.LiveAllocationsOfSize(kSmallCriticalSize), 0u);
  EXPECT_EQ(Bench.LiveAllocationsOfSize(65536), 0u);
}

// A loaded cache always holds a valid header: a file that appears between the size queries of the
// load and of the create step is left as it is, and the store is not loaded.
TEST(StoreLoading, FileAppearingBetweenTheStepsLeavesTheStoreNotLoaded) {
  StoreBench Bench;
  Bench.Front = std::make_shared<LateAppearingFile>(Bench.Files, kIndexFile);
  const std::vector<uint8_t> Image = ImageWithRecords(Layout::Authenticated);
  Bench.Put(kIndexFile, Image);
  ASSERT_EQ(Bench.Boot(), EFI_SUCCESS);
  EXPECT_EQ(gStoreTable.Stores[kGeneralStore]->Loaded, 0);
  EXPECT_EQ(FirstDifference(*Bench.File(kIndexFile), Image), "");
  EXPECT_EQ(Bench.LiveAllocationsOfSize(65536), 1u);  // the critical store's cache only
}

TEST(StoreLoading, FailedCacheAllocationFailsTheStartAndLeavesTheRestUnhandled) {
  StoreBench Bench;
  Bench.Config.CriticalStoreSize = kSmallCriticalSize;
  Bench.Machine().Platform().FailAllocationsOfSize(kSmallCriticalSize);
  EXPECT_EQ(Bench.Boot(), EFI_OUT_OF_RESOURCES);
  // The failed start gives back the descriptors and every cache with them.
  EXPECT_EQ(gStoreTable.Stores[kCriticalStore], nullptr);
  EXPECT_EQ(gStoreTable.Stores[kGeneralStore], nullptr);
  EXPECT_EQ(Bench.Machine().Platform().PoolAllocationsInUse(), 0u);
  EXPECT_TRUE(Bench.Requests().empty());
}

TEST(StoreLoading, FailedDescriptorAllocationReleasesWhatWasAllocated) {
  StoreBench Bench;
  Bench.Machine();
  // Fails the first, second, third and fourth allocation in turn. Whatever was allocated before
  // the failing one has to be released, and the table must not keep a pointer to it.
  for (size_t Failing = 1; Failing <= 4; ++Failing) {
    SCOPED_TRACE(Failing);
    // Measured anew in each round, so a leak shows up in the round that caused it.
    const size_t Before = Bench.Machine().Platform().PoolAllocationsInUse();
    StoreDescriptor* Table[kStoreCount] = {};
    Bench.Machine().Platform().FailAllocationNumber(Failing);
    EXPECT_EQ(CreateStoreDescriptors(Table), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Table[kCriticalStore], nullptr);
    EXPECT_EQ(Table[kGeneralStore], nullptr);
    EXPECT_EQ(Bench.Machine().Platform().PoolAllocationsInUse(), Before);
  }
  // Allocation numbers start at 1, so 0 matches none, and the status below comes from the null
  // table alone.
  Bench.Machine().Platform().FailAllocationNumber(0);
  EXPECT_EQ(CreateStoreDescriptors(nullptr), EFI_INVALID_PARAMETER);
}

TEST(StoreLoading, LoadingAgainChangesNothing) {
  StoreBench Bench;
  Bench.Put(kCriticalFile, ImageWithRecords(Layout::Authenticated));
  ASSERT_EQ(Bench.Boot(), EFI_SUCCESS);
  const UINT8* Caches[] = {gStoreTable.Stores[kCriticalStore]->Cache, gStoreTable.Stores[kGeneralStore]->Cache};
  const std::vector<uint8_t> Before[] = {Bench.Cache(kCriticalStore, 65536), Bench.Cache(kGeneralStore, 65536)};
  const size_t RequestCount = Bench.Requests().size();
  const size_t Allocations = Bench.Machine().Platform().PoolAllocationCount();

  EXPECT_EQ(LoadStores(gStoreTable.Stores, TRUE), EFI_SUCCESS);
  EXPECT_EQ(LoadStores(gStoreTable.Stores, FALSE), EFI_SUCCESS);
  for (const UINT32 Store : {kCriticalStore, kGeneralStore}) {
    EXPECT_EQ(static_cast<const UINT8*>(gStoreTable.Stores[Store]->Cache), Caches[Store]);
    EXPECT_EQ(gStoreTable.Stores[Store]->Loaded, 1);
    EXPECT_EQ(FirstDifference(Bench.Cache(Store, 65536), Before[Store]), "");
  }
  EXPECT_EQ(Bench.Requests().size(), RequestCount);
  EXPECT_EQ(Bench.Machine().Platform().PoolAllocationCount(), Allocations);
}

TEST(StoreLoading, LoadFlagClearLoadsNothing) {
  StoreBench Bench;
  Bench.Config.ServicesEnabled = false;  // the library stage runs, the entry stops at its gate
  ASSERT_EQ(Bench.Boot(), EFI_SUCCESS);
  ASSERT_EQ(CreateStoreDescriptors(gStoreTable.Stores), EFI_SUCCESS);
  EXPECT_EQ(LoadStores(gStoreTable.Stores, FALSE), EFI_SUCCESS);
  EXPECT_EQ(gStoreTable.Stores[kCriticalStore]->Loaded, 0);
  EXPECT_EQ(gStoreTable.Stores[kGeneralStore]->Loaded, 0);
  EXPECT_TRUE(Bench.Requests().empty());
  EXPECT_EQ(LoadStores(nullptr, TRUE), EFI_INVALID_PARAMETER);
}

TEST(StoreLoading, FileStepsRefuseMissingArgumentsAndUndersizedCachesBeforeAnyRequest) {
  StoreBench Bench;
  ASSERT_EQ(Bench.Boot(), EFI_SUCCESS);
  const size_t RequestCount = Bench.Requests().size();
  std::vector<uint8_t> Scratch(64, 0);
  // Sizes around the limits: 64 equals the store size passed below, 39 is one byte short of the
  // 40-byte header, and 65 is one byte more than the store size.
  UINT64 Capacity = 64;
  UINT64 Small = 39;
  UINT64 Large = 65;
  EXPECT_EQ(LoadStoreFromFile(nullptr, 0, 64, &Capacity, Scratch.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LoadStoreFromFile("NVS/INDEX", 0, 64, nullptr, Scratch.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LoadStoreFromFile("NVS/INDEX", 0, 64, &Capacity, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LoadStoreFromFile("NVS/INDEX", 0, 64, &Small, Scratch.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(CreateStoreFile(nullptr, 0, 64, &Capacity, Scratch.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CreateStoreFile("NVS/INDEX", 0, 64, nullptr, Scratch.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CreateStoreFile("NVS/INDEX", 0, 64, &Capacity, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CreateStoreFile("NVS/INDEX", 0, 0, &Capacity, Scratch.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CreateStoreFile("NVS/INDEX", 0, 64, &Small, Scratch.data()), EFI_BUFFER_TOO_SMALL);
  // A cache larger than its store has a status of its own. Scratch really has 64 bytes, so the
  // call must refuse before it touches the buffer.
  EXPECT_EQ(CreateStoreFile("NVS/INDEX", 0, 64, &Large, Scratch.data()), EFI_BAD_BUFFER_SIZE);
  // All the refusals above are decided from the arguments alone, without asking the coprocessor.
  EXPECT_EQ(Bench.Requests().size(), RequestCount);
  // An existing file is left alone, and its size is reported.
  EXPECT_EQ(CreateStoreFile("NVS/INDEX", 0, 64, &Capacity, Scratch.data()), EFI_SUCCESS);
  // Boot created the index file with 40 bytes. Capacity changes from 64 to that size, but Scratch
  // stays zero, so success from this step does not mean that the buffer holds a header.
  EXPECT_EQ(Capacity, 40u);
  EXPECT_EQ(Scratch, std::vector<uint8_t>(64, 0));
}

TEST(DataFileNames, FormatThreeDigitsWithLeadingZerosInAClearedField) {
  // Three digits are a minimum, not a limit: 7 becomes 007, while 1234567 is written in full.
  const struct {
    UINT32 Number;
    const char* Name;
  } kCases[] = {{0, "NVS/VAR_000"}, {7, "NVS/VAR_007"}, {42, "NVS/VAR_042"}, {252, "NVS/VAR_252"},
                {1234567, "NVS/VAR_1234567"}};
  for (const auto& Case : kCases) {
    CHAR8 Buffer[25];
    // The marker bytes show that the whole 25-byte field is cleared and not just the part up to
    // the terminating zero.
    std::memset(Buffer, 0xC5, sizeof(Buffer));
    ASSERT_EQ(GetDataFileName(kGeneralStore, Buffer, Case.Number), EFI_SUCCESS) << Case.Name;
    std::vector<uint8_t> Expected(25, 0);
    std::memcpy(Expected.data(), Case.Name, std::strlen(Case.Name));
    EXPECT_EQ(FirstDifference(std::vector<uint8_t>(Buffer, Buffer + 25), Expected), "") << Case.Name;
  }
  CHAR8 Buffer[25];
  // Eight digits are one more than the work buffer holds; 1234567, with seven, is the longest
  // number that passes above.
  EXPECT_EQ(FormatDataFileName(12345678, Buffer), EFI_BUFFER_TOO_SMALL);  // the digits' work buffer holds 7
  EXPECT_EQ(FormatDataFileName(1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetDataFileName(2, Buffer, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetDataFileName(kGeneralStore, nullptr, 1), EFI_INVALID_PARAMETER);
}

TEST(StoreLoading, CriticalDataLivesInTheCriticalStoreFileAndBothStoresStartAtOffsetZero) {
  StoreBench Bench;
  ASSERT_EQ(Bench.Boot(), EFI_SUCCESS);
  CHAR8 Buffer[25];
  std::memset(Buffer, 0xC5, sizeof(Buffer));
  // The number 42 leaves no trace in the result: data of the critical store is kept in the store
  // file itself, so its name comes back for any number tried here.
  ASSERT_EQ(GetDataFileName(kCriticalStore, Buffer, 42), EFI_SUCCESS);
  std::vector<uint8_t> Expected(25, 0);
  std::memcpy(Expected.data(), kCriticalFile, std::strlen(kCriticalFile));
  EXPECT_EQ(FirstDifference(std::vector<uint8_t>(Buffer, Buffer + 25), Expected), "");

  // Preset to a value other than zero, so the check proves that the call wrote the offset.
  UINT32 Offset = 0xC5C5C5C5;
  EXPECT_EQ(GetStoreBaseOffset(kCriticalStore, &Offset), EFI_SUCCESS);
  EXPECT_EQ(Offset, 0u);
  Offset = 0xC5C5C5C5;
  EXPECT_EQ(GetStoreBaseOffset(kGeneralStore, &Offset), EFI_SUCCESS);
  EXPECT_EQ(Offset, 0u);
  EXPECT_EQ(GetStoreBaseOffset(2, &Offset), EFI_NOT_FOUND);
  EXPECT_EQ(GetStoreBaseOffset(0, nullptr), EFI_INVALID_PARAMETER);
}

// A critical file name longer than the file layer carries is kept whole, so loading fails instead of
// touching a file of a shorter, different name.
TEST(StoreLoading, OverlongCriticalFileNameIsNeverCutToAnotherName) {
  const struct {
    const char16_t* Wide;
    const char* Narrow;
    bool Loads;
  } kCases[] = {
      {u"critical/mrc_trg_data_01", "critical/mrc_trg_data_01", true},     // 24 characters: carried
      {u"critical/mrc_trg_data_012", "critical/mrc_trg_data_012", false},  // 25: refused by the file layer
  };
  for (const auto& Case : kCases) {
    SCOPED_TRACE(Case.Narrow);
    StoreBench Bench;
    gCriticalStoreFileName = Case.Wide;
    ASSERT_EQ(Bench.Boot(), EFI_SUCCESS);
    EXPECT_STREQ(gStoreTable.Stores[kCriticalStore]->FileName, Case.Narrow);
    EXPECT_EQ(gStoreTable.Stores[kCriticalStore]->Loaded, Case.Loads ? 1 : 0);
    EXPECT_EQ(gStoreTable.Stores[kGeneralStore]->Loaded, 1);
    const std::vector<std::string> Expected =
        Case.Loads ? std::vector<std::string>{kIndexFile, Case.Narrow} : std::vector<std::string>{kIndexFile};
    EXPECT_EQ(Bench.Files->List(), Expected);
    CHAR8 Buffer[25];
    ASSERT_EQ(GetDataFileName(kCriticalStore, Buffer, 0), EFI_SUCCESS);
    // Without a NUL in the field every file operation refuses the name.
    EXPECT_EQ(strnlen(Buffer, sizeof(Buffer)), Case.Loads ? 24u : 25u);
  }
}

// A header that disagrees with the records its walk visits: a write-back cut between its two writes
// by a driver that wrote the header first, a torn write-back, or a file from elsewhere. Loading puts
// the cache's counters right (RecordCount the records visited, and never below the general store's
// highest file number in use; RecordAreaSize their end, a last record cut off inside its name not
// counted; DataAreaSize the data they hold, in the critical store down to its lowest block), the next
// write carries them to the file, and `check` then finds the files sound.
struct CounterCase {
  const char* What;
  uint32_t Store;
  std::function<StoreImage()> Build;
  uint32_t RecordCount;     // the counters expected in the cache after the load
  uint32_t RecordAreaSize;
  uint32_t DataAreaSize;
  uint32_t NextFileNumber;  // general store: the data file of the next new variable
  bool SoundAfterWrite;     // false: a file whose own numbers no counter can agree with
};

constexpr uint32_t kAlphaLength = 68 + 8;   // "Alpha": NameSize 12
constexpr uint32_t kBetaLength = 64 + 12;   // "Beta": NameSize 10, padded to 12
constexpr uint32_t kSetupLength = 64 + 12;  // "Setup": NameSize 12
constexpr uint32_t kMemoryConfigLength = 64 + 28;

StoreImage IndexOfAlphaAndBeta() {
  StoreImage Image;
  Image.Add({.Name = u"Alpha", .Guid = kVendorGuid, .DataSize = 4, .DataOffset = 0});
  Image.Add({.Name = u"Beta", .Guid = kVendorGuid, .State = 0x3D, .DataSize = 2, .DataOffset = 1});
  return Image;
}

StoreImage CriticalOfSetup() {
  StoreImage Image;
  Image.Add({.Name = u"Setup", .Guid = kSetupGuid, .DataSize = 16, .DataOffset = kSmallCriticalSize - 20});
  Image.Place(kSmallCriticalSize - 20, std::vector<uint8_t>(16, 0x11));
  return Image;
}

std::vector<CounterCase> CounterCases() {
  return {
      {"general: RecordCount and RecordAreaSize counting a record that never landed", kGeneralStore,
       [] {
         return IndexOfAlphaAndBeta().RecordCount(3).RecordAreaSize(kAlphaLength + kBetaLength + 84).DataAreaSize(9);
       },
       2, kAlphaLength + kBetaLength, 4, 2, true},
      {"general: DataAreaSize still counting a deleted record's data", kGeneralStore,
       [] { return IndexOfAlphaAndBeta().DataAreaSize(6); }, 2, kAlphaLength + kBetaLength, 4, 2, true},
      {"general: a last record cut off inside its name", kGeneralStore,
       [] {
         StoreImage Image = IndexOfAlphaAndBeta();
         // "Delta" (NameSize 12) with the bytes behind "Del" never landed.
         Image.Add({.Name = u"Del", .Guid = kVendorGuid, .DataSize = 7, .DataOffset = 2, .NameSize = 12});
         return Image.DataAreaSize(11);
       },
       2, kAlphaLength + kBetaLength, 4, 2, true},
      {"general: a record holding a file number past RecordCount", kGeneralStore,
       [] {
         StoreImage Image = IndexOfAlphaAndBeta();
         Image.Add({.Name = u"Gamma", .Guid = kVendorGuid, .DataSize = 3, .DataOffset = 5});
         return Image.RecordCount(2).DataAreaSize(7);
       },
       6, kAlphaLength + kBetaLength + kAlphaLength, 7, 6, false},
      {"critical: RecordCount, RecordAreaSize and DataAreaSize counting an add that never landed its record",
       kCriticalStore,
       [] {
         StoreImage Image = CriticalOfSetup();
         Image.Place(kSmallCriticalSize - 26, std::vector<uint8_t>(6, 0x22));
         return Image.RecordCount(2).RecordAreaSize(kSetupLength + kMemoryConfigLength).DataAreaSize(25);
       },
       1, kSetupLength, 19, 0, true},
      {"critical: DataAreaSize short of a block a record uses", kCriticalStore,
       [] {
         StoreImage Image = CriticalOfSetup();
         Image.Add({.Name = u"MemoryConfig", .Guid = kMemoryConfigGuid, .DataSize = 6,
                    .DataOffset = kSmallCriticalSize - 26});
         Image.Place(kSmallCriticalSize - 26, std::vector<uint8_t>(6, 0x22));
         return Image.DataAreaSize(19);
       },
       2, kSetupLength + kMemoryConfigLength, 25, 0, true},
  };
}

TEST(StoreLoading, CountersThatDisagreeWithTheRecordsArePutRightByTheLoadAndTheNextWrite) {
  const EFI_GUID EpcswGuid = {0xD69A279B, 0x58EB, 0x45D1, {0xA1, 0x48, 0x77, 0x1B, 0xB9, 0xEB, 0x52, 0x51}};
  for (const CounterCase& Case : CounterCases()) {
    SCOPED_TRACE(Case.What);
    StoreBench Bench;
    Bench.Config.CriticalStoreSize = kSmallCriticalSize;
    const bool General = Case.Store == kGeneralStore;
    Bench.Put(General ? kIndexFile : kCriticalFile, Case.Build().Bytes());
    Bench.Put("NVS/VAR_000", {0xA1, 0xA2, 0xA3, 0xA4});
    Bench.Put("NVS/VAR_005", {0xC1, 0xC2, 0xC3});
    ASSERT_EQ(Bench.Boot(), EFI_SUCCESS);
    const StoreHeader& Header = *reinterpret_cast<const StoreHeader*>(gStoreTable.Stores[Case.Store]->Cache);
    EXPECT_EQ(Header.RecordCount, Case.RecordCount);
    EXPECT_EQ(Header.RecordAreaSize, Case.RecordAreaSize);
    EXPECT_EQ(Header.DataAreaSize, Case.DataAreaSize);
    EXPECT_EQ(Header.Size, 40 + Case.RecordAreaSize + Case.DataAreaSize);

    const sim::VariableServiceClient Service = *sim::VariableServiceClient::Locate();
    const std::vector<uint8_t> Fresh(8, 0x6B);
    const std::u16string FreshName = General ? u"Fresh" : u"EPCSW";
    const EFI_GUID& FreshGuid = General ? kVendorGuid : EpcswGuid;
    ASSERT_EQ(Service.Set(FreshName, FreshGuid, 0x07, Fresh).Status, EFI_SUCCESS);
    EXPECT_EQ(Service.Get(FreshName, FreshGuid).Data, Fresh);
    if (General) {
      EXPECT_EQ(Bench.File(wetest::DataFileName(Case.NextFileNumber)), std::optional<std::vector<uint8_t>>(Fresh));
      EXPECT_EQ(Service.Get(u"Alpha", kVendorGuid).Data, std::vector<uint8_t>({0xA1, 0xA2, 0xA3, 0xA4}));
    } else {
      EXPECT_EQ(Service.Get(u"Setup", kSetupGuid).Data, std::vector<uint8_t>(16, 0x11));
    }
    if (Case.SoundAfterWrite) {
      EXPECT_EQ(CheckDamage(*Bench.Files, kSmallCriticalSize), std::vector<std::string>());
    }
  }
}

}  // namespace
}  // namespace storetest
