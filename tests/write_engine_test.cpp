// SPDX-License-Identifier: BSD-2-Clause-Patent
// The write engine through WriteVariable on the simulated machine: the writes that reach the
// coprocessor's files, the store caches, and what a restart loads back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "front_end/driver_startup.h"
#include "sim/reference_agent.h"
#include "store/lookup.h"
#include "store/pending_writes.h"
#include "store/store_loading.h"
#include "store_write/reclaim.h"
#include "store_write/record_placement.h"
#include "store_write/write_engine.h"
#include "support/byte_compare.h"
#include "support/store_image_builder.h"
#include "support/write_engine_fixture.h"
#include "transport/deferred_queue.h"

namespace wetest {
namespace {

// Lives in the general store, where the record goes to the index file and the data to a numbered
// file of its own. Three characters and the terminator make the 8 name bytes, which follow a
// 64-byte fixed header.
const Variable kGeneralVar = {u"Var", kVendorGuid};  // NameSize 8: a 72-byte record

// Copies the bytes, so an expected write keeps its contents when the cache changes later. Nothing
// is bounds-checked: Offset + Length must stay within the buffer behind Bytes.
std::vector<uint8_t> Slice(const uint8_t* Bytes, size_t Offset, size_t Length) {
  return std::vector<uint8_t>(Bytes + Offset, Bytes + Offset + Length);
}

// ---------------------------------------------------------------------------------------------
// The write table of WriteBackRecord, on both sides of the single-write limit.

enum class Operation { Add, Update, Revive, Delete };

struct WriteTableCase {
  const char* What;
  uint32_t Store;
  Operation Op;
  uint32_t Span;  // where the written record (or, for a delete, its fixed header) ends
};

// Each operation runs on both stores at the last span that goes out as one write and at the next
// one a record can end at. Records end on multiples of 4, so the span after 1976 is 1980; the test
// below this table covers 1977.
const WriteTableCase kWriteTable[] = {
    {"general add, span 1976", kGeneralStore, Operation::Add, 1976},
    {"general add, span 1980", kGeneralStore, Operation::Add, 1980},
    {"general update, span 1976", kGeneralStore, Operation::Update, 1976},
    {"general update, span 1980", kGeneralStore, Operation::Update, 1980},
    {"general bring back, span 1976", kGeneralStore, Operation::Revive, 1976},
    {"general bring back, span 1980", kGeneralStore, Operation::Revive, 1980},
    {"general delete, span 1976", kGeneralStore, Operation::Delete, 1976},
    {"general delete, span 1980", kGeneralStore, Operation::Delete, 1980},
    {"critical add, span 1976", kCriticalStore, Operation::Add, 1976},
    {"critical add, span 1980", kCriticalStore, Operation::Add, 1980},
    {"critical update, span 1976", kCriticalStore, Operation::Update, 1976},
    {"critical update, span 1980", kCriticalStore, Operation::Update, 1980},
    {"critical bring back, span 1976", kCriticalStore, Operation::Revive, 1976},
    {"critical bring back, span 1980", kCriticalStore, Operation::Revive, 1980},
    {"critical delete, span 1976", kCriticalStore, Operation::Delete, 1976},
    {"critical delete, span 1980", kCriticalStore, Operation::Delete, 1980},
};

class WriteTable : public WriteEngineTest, public ::testing::WithParamInterface<WriteTableCase> {};

TEST_P(WriteTable, SendsTheFixedSequenceOfWrites) {
  const WriteTableCase& Case = GetParam();
  const bool Critical = Case.Store == kCriticalStore;
  const Variable& Var = Critical ? kSetup : kGeneralVar;
  const uint32_t Length = storetest::RecordLength(storetest::Layout::Authenticated,
                                                  static_cast<uint32_t>((Var.Name.size() + 1) * 2));
  const uint32_t RecordOffset = Case.Span - (Case.Op == Operation::Delete ? 64 : Length);
  // A filler record in front moves the tested record to the offset the case needs.
  const uint32_t FillerNameSize = RecordOffset - kStoreHeaderSize - 64;
  storetest::StoreImage Image;
  Image.Add({.Name = std::u16string(FillerNameSize / 2 - 1, u'F'), .Guid = kVendorGuid});
  const std::string RecordFile = Critical ? kCriticalFile : kIndexFile;
  storetest::PutFile(*Files, RecordFile, Image.Bytes());
  Boot();

  const std::vector<uint8_t> Old = Pattern(24, 1);
  const std::vector<uint8_t> New = Pattern(Critical ? 24 : 40, 2);  // a critical record keeps its size
  if (Case.Op != Operation::Add) {
    ASSERT_EQ(Set(Var, Old), EFI_SUCCESS);
  }
  if (Case.Op == Operation::Revive) {
    ASSERT_EQ(Delete(Var), EFI_SUCCESS);
  }
  TakeWrites();

  ASSERT_EQ(Case.Op == Operation::Delete ? Delete(Var) : Set(Var, New), EFI_SUCCESS) << Case.What;

  const uint8_t* Cache = this->Cache(Case.Store);
  const auto* Record = reinterpret_cast<const VariableRecord*>(Cache + RecordOffset);
  ASSERT_EQ(Record->StartId, kRecordStartId) << Case.What;
  ASSERT_EQ(Record->State, Case.Op == Operation::Delete ? 0x3D : 0x3F) << Case.What;
  const std::string DataFile = Critical ? std::string(kCriticalFile) : DataFileName(1);
  const uint32_t DataOffset = Critical ? Record->DataOffset : 0;
  std::vector<FileWrite> Expected;
  if (Case.Op == Operation::Delete && Critical) {
    Expected = {{kCriticalFile, RecordOffset, Slice(Cache, RecordOffset, 64), false}};
  } else if (Case.Op == Operation::Delete) {
    Expected = ExpectedWriteBack(Cache, RecordFile, RecordOffset, 64);
    Expected.push_back({DataFile, 0, {}, true});
  } else {
    Expected = ExpectedWriteBack(Cache, RecordFile, RecordOffset, Length);
    // A general update that changes the size lands its record first, every other write its data.
    const auto DataAt = Case.Op == Operation::Update && !Critical ? Expected.end() : Expected.begin();
    Expected.insert(DataAt, {DataFile, DataOffset, New, !Critical});
  }
  EXPECT_TRUE(SameWrites(Expected, TakeWrites())) << Case.What;
  // The record file now holds the cache's header and record area.
  EXPECT_TRUE(SameBytes(Slice(Cache, 0, Case.Span), File(RecordFile).data(), Case.Span)) << Case.What;
}

INSTANTIATE_TEST_SUITE_P(WriteEngine, WriteTable, ::testing::ValuesIn(kWriteTable));

// The limit itself, at a span that no record of the store can have: 1976 is one write, 1977 two.
TEST_F(WriteEngineTest, WriteBackSplitsJustAboveTheSingleWriteLimit) {
  Boot();
  ASSERT_EQ(Set(kGeneralVar, Pattern(4, 3)), EFI_SUCCESS);
  const auto* Record = reinterpret_cast<const VariableRecord*>(Cache(kGeneralStore) + kStoreHeaderSize);
  TakeWrites();
  const uint8_t* Image = Cache(kGeneralStore);
  for (const uint32_t Offset : {1912u, 1913u}) {
    ASSERT_EQ(WriteBackRecord(Offset, 64, kGeneralStore, Record, FALSE), EFI_SUCCESS);
    std::vector<FileWrite> Expected = {{kIndexFile, Offset, Slice(reinterpret_cast<const uint8_t*>(Record), 0, 64),
                                        false},
                                       {kIndexFile, 0, Slice(Image, 0, 40), false}};
    if (kCombinedWrite && Offset + 64 <= 1976) Expected = {{kIndexFile, 0, Slice(Image, 0, Offset + 64), false}};
    EXPECT_TRUE(SameWrites(Expected, TakeWrites())) << "span " << Offset + 64;
  }
}

// ---------------------------------------------------------------------------------------------
// Critical data placement, on a plain critical store of 256 bytes (36-byte record headers, so that
// three records fit).

class CriticalPlacementTest : public WriteEngineTest {
 protected:
  // The empty plain store has to be on file before the start, because the driver keeps the layout
  // it loads. A store it creates itself has 64-byte record headers, and the three records below
  // would then need 40 + 76 + 76 + 92 = 284 bytes, more than the store has.
  void BootPlain256() {
    Config.CriticalStoreSize = 256;
    storetest::PutFile(*Files, kCriticalFile, storetest::StoreImage(storetest::Layout::Plain).Bytes());
    Boot();
  }
};

// Each block is placed downward from the offset of the block before it, the first from 255. 255 -
// 8 = 247 becomes 244, 244 - 3 = 241 becomes 240, and 240 - 2 = 238 stays.
TEST_F(CriticalPlacementTest, StacksBlocksDownwardFromOneByteBelowTheEnd) {
  BootPlain256();
  struct Step {
    const Variable* Var;
    size_t Size;
    uint32_t Offset;
    uint32_t DataAreaSize;
  };
  const Step kSteps[] = {{&kSetup, 8, 244, 11}, {&kEpcsw, 3, 240, 15}, {&kMemoryConfig, 2, 238, 17}};
  uint8_t Seed = 10;
  for (const Step& S : kSteps) {
    const std::vector<uint8_t> Data = Pattern(S.Size, Seed++);
    ASSERT_EQ(Set(*S.Var, Data), EFI_SUCCESS);
    const VariableRecord* Record = Find(*S.Var);
    ASSERT_NE(Record, nullptr);
    EXPECT_EQ(Record->DataOffset, S.Offset);
    // The data area is measured from 255 down to the lowest block, so it includes the alignment
    // gaps but not the last byte of the store: 255 - 244 = 11, then 15, then 17.
    EXPECT_EQ(Header(kCriticalStore).DataAreaSize, S.DataAreaSize);
    EXPECT_EQ(Header(kCriticalStore).Size, 40 + Header(kCriticalStore).RecordAreaSize + S.DataAreaSize);
    const std::vector<uint8_t> Image = File(kCriticalFile);
    ASSERT_GE(Image.size(), S.Offset + S.Size);
    EXPECT_TRUE(SameBytes(Data, Image.data() + S.Offset, S.Size));
    EXPECT_LE(Image.size(), 255u) << "nothing is written at S - 1";
  }
  // 200 bytes of records and the data bottom at 238: a fourth record of 68 bytes does not fit even
  // after a reclaim, which rewrites the image as it was.
  const std::vector<uint8_t> Before = File(kCriticalFile);
  TakeWrites();
  // The three records take 48 + 48 + 64 bytes behind the 40-byte header. One more of 68 would end
  // at 268, above the lowest data at 238 and outside the store itself.
  EXPECT_EQ(Set(kPerfData, Pattern(1, 0)), EFI_OUT_OF_RESOURCES);
  const std::vector<FileWrite> Reclaim = {{kCriticalFile, 0, Before, true}};
  EXPECT_TRUE(SameWrites(Reclaim, TakeWrites()));
  EXPECT_EQ(Find(kPerfData), nullptr);
}

// Sixteen sizes cover each remainder modulo 4 several times, each on a store that holds nothing
// else, so the start of the block depends on its size alone.
TEST_F(CriticalPlacementTest, EveryDataOffsetIsEvenAndTheLastByteStaysFree) {
  for (uint32_t Size = 1; Size <= 16; ++Size) {
    BootPlain256();
    ASSERT_EQ(Set(kSetup, Pattern(Size, 0)), EFI_SUCCESS) << Size;
    const uint32_t Offset = Find(kSetup)->DataOffset;
    const uint32_t X = 255 - Size;
    EXPECT_EQ(Offset % 2, 0u) << Size;
    // X is where the block would start without alignment. An odd X goes down to a multiple of 4,
    // an even X to a number that leaves 2: size 8 gives 247 and then 244, size 7 gives 248 and
    // then 246. The gap above the block is therefore 3 bytes at most.
    EXPECT_EQ(Offset % 4, X % 2 == 0 ? 2u : 0u) << Size;
    EXPECT_LE(Offset + Size, 255u) << "the block ends below S - 1, " << Size;
    EXPECT_LE(255 - Offset - Size, 3u) << "the gap above the block, " << Size;
    EXPECT_EQ(Header(kCriticalStore).DataAreaSize, 255 - Offset) << Size;
    Files->Remove(kCriticalFile);
  }
}

// One plain record ends at 88. 166 bytes land exactly there; 167 bytes would put the data at 86,
// under the record, although 40 + 48 + 167 bytes still fit in the 256.
TEST_F(CriticalPlacementTest, AnAddWhoseRecordPassesTheDataOffsetIsOutOfRoom) {
  struct Case {
    uint32_t Size;
    bool Deferred;
    EFI_STATUS Status;
  };
  // 255 - 166 = 89 is odd and goes down to 88, exactly where the record ends. 255 - 167 = 88 is a
  // multiple of 4 and goes down to 86, two bytes into the record.
  const Case kCases[] = {{166, false, EFI_SUCCESS},
                         {167, false, EFI_OUT_OF_RESOURCES},
                         {167, true, EFI_UNSUPPORTED}};
  for (const Case& C : kCases) {
    Files->Remove(kCriticalFile);
    BootPlain256();
    const std::vector<uint8_t> Before(Cache(kCriticalStore), Cache(kCriticalStore) + 256);
    EXPECT_EQ(Set(kSetup, Pattern(C.Size, 0), kNvBsRt, C.Deferred), C.Status) << C.Size;
    const std::vector<FileWrite> Writes = TakeWrites();
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(Find(kSetup)->DataOffset, 88u);
      continue;
    }
    EXPECT_TRUE(SameBytes(Before, Cache(kCriticalStore), 256)) << C.Size;
    // A refused deferred add must not leave part of itself queued, or a later delivery would write
    // data or a record that the cache does not have.
    EXPECT_EQ(gDeferredQueue.Count, 0u);
    // Out of room outside deferred mode compacts first (one write of the unchanged image); deferred
    // mode writes nothing at all.
    EXPECT_EQ(Writes.size(), C.Deferred ? 0u : 1u) << C.Size;
  }
}

// ---------------------------------------------------------------------------------------------
// General store: file numbers, the 253-file limit and the accounting of deletes.

Variable Numbered(int Index) {
  // The array is zero-filled behind the four characters, so the name stays terminated while the
  // digits are replaced. Index 252 gives V252; names are distinct for 0 to 999.
  char16_t Name[8] = u"V000";
  Name[1] = static_cast<char16_t>(u'0' + Index / 100);
  Name[2] = static_cast<char16_t>(u'0' + Index / 10 % 10);
  Name[3] = static_cast<char16_t>(u'0' + Index % 10);
  return {Name, kVendorGuid};
}

// In the general store DataOffset holds the number of the data file, not a position. Numbers 0 to
// 252 are handed out in the order of the adds, and a record keeps its number when it is deleted.
TEST_F(WriteEngineTest, GeneralStoreNumbersDataFilesUpTo252) {
  Boot();
  for (int Index = 0; Index < 253; ++Index) {
    const std::vector<uint8_t> Data = Pattern(3, static_cast<uint8_t>(Index));
    ASSERT_EQ(Set(Numbered(Index), Data), EFI_SUCCESS) << Index;
    // Every add must succeed, but the number and the file contents are checked just at the two
    // ends of the range.
    if (Index != 0 && Index != 252) continue;
    EXPECT_EQ(Find(Numbered(Index))->DataOffset, static_cast<uint32_t>(Index));
    EXPECT_EQ(File(DataFileName(Index)), Data);
  }
  EXPECT_EQ(Header(kGeneralStore).RecordCount, 253u);
  TakeWrites();
  EXPECT_EQ(Set({u"Another", kVendorGuid}, Pattern(3, 0)), EFI_OUT_OF_RESOURCES);
  // Unlike a full critical store, a full general store is refused without a compaction, so no
  // write goes out.
  EXPECT_TRUE(TakeWrites().empty());

  // Deleted records keep their numbers: no add gets one, but the deleted variable comes back in place.
  VariableRecord* Seventh = Find(Numbered(7));
  ASSERT_EQ(Delete(Numbered(7)), EFI_SUCCESS);
  EXPECT_EQ(Set({u"Another", kVendorGuid}, Pattern(3, 0)), EFI_OUT_OF_RESOURCES);
  const std::vector<uint8_t> Back = Pattern(5, 77);
  ASSERT_EQ(Set(Numbered(7), Back), EFI_SUCCESS);
  // The same record pointer and the same number 7 show that the set reused the deleted record. It
  // needs no new number, which is why it succeeds where the add of a new name was refused.
  EXPECT_EQ(Find(Numbered(7)), Seventh);
  EXPECT_EQ(Seventh->DataOffset, 7u);
  EXPECT_EQ(File(DataFileName(7)), Back);
  EXPECT_EQ(Header(kGeneralStore).RecordCount, 253u);
}

// DataAreaSize of the general store sums the data of live variables although that data lies in
// other files. It goes from 10 + 20 = 30 to 20 on the delete and to 20 + 30 = 50 when the variable
// returns with 30 bytes. The record area and the record count stay the same throughout.
TEST_F(WriteEngineTest, GeneralDeleteKeepsTheSlotAndEmptiesTheDataFile) {
  Boot();
  const Variable A = {u"Alpha", kVendorGuid};
  const Variable B = {u"Beta", kVendorGuid};
  ASSERT_EQ(Set(A, Pattern(10, 1)), EFI_SUCCESS);
  ASSERT_EQ(Set(B, Pattern(20, 2)), EFI_SUCCESS);
  VariableRecord* Record = Find(A);
  const StoreHeader Before = Header(kGeneralStore);
  ASSERT_EQ(Before.DataAreaSize, 30u);

  ASSERT_EQ(Delete(A), EFI_SUCCESS);
  EXPECT_EQ(Header(kGeneralStore).RecordCount, Before.RecordCount);
  EXPECT_EQ(Header(kGeneralStore).RecordAreaSize, Before.RecordAreaSize);
  EXPECT_EQ(Header(kGeneralStore).DataAreaSize, 20u);
  EXPECT_EQ(Header(kGeneralStore).Size, Before.Size - 10);
  // The file remains, with length zero, because the deleted record still owns its number.
  EXPECT_TRUE(HasFile(DataFileName(0)));
  EXPECT_TRUE(File(DataFileName(0)).empty());
  EXPECT_FALSE(Get(A).has_value());

  const std::vector<uint8_t> Again = Pattern(30, 3);
  ASSERT_EQ(Set(A, Again), EFI_SUCCESS);
  EXPECT_EQ(Find(A), Record);
  EXPECT_EQ(Record->DataOffset, 0u);
  EXPECT_EQ(Header(kGeneralStore).RecordCount, Before.RecordCount);
  EXPECT_EQ(Header(kGeneralStore).RecordAreaSize, Before.RecordAreaSize);
  EXPECT_EQ(Header(kGeneralStore).DataAreaSize, 50u);
  EXPECT_EQ(File(DataFileName(0)), Again);
}

// ---------------------------------------------------------------------------------------------
// Deletes of variables that are not live.

TEST_F(WriteEngineTest, DeletingAVariableThatIsNotLiveChangesNothing) {
  struct Case {
    const char* What;
    const Variable* Var;
    bool DeletedRecord;
  };
  const Case kCases[] = {{"general, never set", &kGeneralVar, false},
                         {"general, deleted record present", &kGeneralVar, true},
                         {"critical, never set", &kSetup, false},
                         {"critical, deleted record present", &kSetup, true}};
  for (const Case& C : kCases) {
    Boot();
    if (C.DeletedRecord) {
      ASSERT_EQ(Set(*C.Var, Pattern(6, 1)), EFI_SUCCESS);
      ASSERT_EQ(Delete(*C.Var), EFI_SUCCESS);
    }
    // Both caches are copied in full, whichever store the variable belongs to, so a stray change
    // in the other store would show as well.
    const std::vector<uint8_t> Critical(Cache(kCriticalStore), Cache(kCriticalStore) + 65536);
    const std::vector<uint8_t> General(Cache(kGeneralStore), Cache(kGeneralStore) + 65536);
    TakeWrites();
    EXPECT_EQ(Delete(*C.Var), EFI_INVALID_PARAMETER) << C.What;
    EXPECT_TRUE(TakeWrites().empty()) << C.What;
    EXPECT_TRUE(SameBytes(Critical, Cache(kCriticalStore), 65536)) << C.What;
    EXPECT_TRUE(SameBytes(General, Cache(kGeneralStore), 65536)) << C.What;
    // Removing both record files gives the next case empty stores at its start.
    Files->Remove(kCriticalFile);
    Files->Remove(kIndexFile);
  }
}

// ---------------------------------------------------------------------------------------------
// A critical variable that changes its data size.

TEST_F(WriteEngineTest, CriticalSizeChangeDeletesCompactsAndAppendsAfterTheSurvivors) {
  Boot();
  const std::vector<uint8_t> Memory = Pattern(4, 1);
  const std::vector<uint8_t> Epcsw = Pattern(6, 2);
  ASSERT_EQ(Set(kSetup, Pattern(8, 0)), EFI_SUCCESS);
  ASSERT_EQ(Set(kMemoryConfig, Memory), EFI_SUCCESS);
  ASSERT_EQ(Set(kEpcsw, Epcsw), EFI_SUCCESS);
  // The offset is kept as a number because the compaction moves records, after which the old
  // pointer no longer leads to this one.
  const uint32_t OldSetup = OffsetInCache(kCriticalStore, Find(kSetup));
  // The compacted image is written at the length the file had before, even though a record has
  // gone from it.
  const uint64_t FileBefore = File(kCriticalFile).size();
  TakeWrites();

  const std::vector<uint8_t> Setup = Pattern(16, 3);
  ASSERT_EQ(Set(kSetup, Setup), EFI_SUCCESS);

  // Survivors first, in their order, their data restacked from the top; the new record last.
  const uint32_t S = 65536;
  // Setup was first in the store and is now last. The 92-byte MemoryConfig record moves up to 40
  // and the 76-byte Epcsw record to 132, which leaves 208 for the new one.
  const VariableRecord* Memo = Find(kMemoryConfig);
  const VariableRecord* Epc = Find(kEpcsw);
  const VariableRecord* New = Find(kSetup);
  ASSERT_NE(New, nullptr);
  EXPECT_EQ(OffsetInCache(kCriticalStore, Memo), 40u);
  EXPECT_EQ(OffsetInCache(kCriticalStore, Epc), 40u + 92);
  EXPECT_EQ(OffsetInCache(kCriticalStore, New), 40u + 92 + 76);
  EXPECT_EQ(Header(kCriticalStore).RecordCount, 3u);
  // The expected offsets are chained as the store stacks them. 65535 - 4 = 65531 goes down to
  // 65528, then 65528 - 6 = 65522 and 65522 - 16 = 65506 stay as they are, so the data area
  // measures 65535 - 65506 = 29 bytes.
  CriticalPlacement P1, P2, P3;
  ASSERT_TRUE(PlaceCriticalData(S - 1, 4, 0, &P1));
  ASSERT_TRUE(PlaceCriticalData(P1.Offset, 6, 0, &P2));
  ASSERT_TRUE(PlaceCriticalData(P2.Offset, 16, 0, &P3));
  EXPECT_EQ(Memo->DataOffset, P1.Offset);
  EXPECT_EQ(Epc->DataOffset, P2.Offset);
  EXPECT_EQ(New->DataOffset, P3.Offset);
  EXPECT_EQ(Header(kCriticalStore).DataAreaSize, S - 1 - P3.Offset);

  const std::vector<FileWrite> Writes = TakeWrites();
  ASSERT_GE(Writes.size(), 3u);
  // Describe leaves the contents out of the comparison, so the zero-filled vectors here and below
  // just supply the expected length. The state byte, at offset 3 of the record, is checked
  // separately.
  EXPECT_EQ(Describe(Writes[0]), Describe({kCriticalFile, OldSetup, std::vector<uint8_t>(64), false}))
      << "the delete writes the fixed header of the old record";
  EXPECT_EQ(Writes[0].Data[3], 0x3D);
  EXPECT_EQ(Describe(Writes[1]), Describe({kCriticalFile, 0, std::vector<uint8_t>(FileBefore), true}))
      << "the reclaim writes the whole image";
  std::vector<FileWrite> Add = {{kCriticalFile, P3.Offset, Setup, false}};
  for (const FileWrite& Write : ExpectedWriteBack(Cache(kCriticalStore), kCriticalFile, 40 + 92 + 76, 76)) {
    Add.push_back(Write);
  }
  EXPECT_TRUE(SameWrites(Add, std::vector<FileWrite>(Writes.begin() + 2, Writes.end())));

  // The restart reads the files anew, so what follows tests the files and not the caches the
  // driver had built up.
  Boot();
  EXPECT_EQ(Get(kSetup), Setup);
  EXPECT_EQ(Get(kMemoryConfig), Memory);
  EXPECT_EQ(Get(kEpcsw), Epcsw);
}

// A size change that cannot complete keeps the old variable: one that would not fit even in the
// compacted store is refused before anything is deleted; one whose reclaim cannot start (no work
// buffers) gives the deleted record its state back.
TEST_F(WriteEngineTest, CriticalSizeChangeThatCannotCompleteKeepsTheOldVariable) {
  struct Case {
    const char* What;
    uint32_t StoreSize;
    size_t NewSize;
    bool FailWorkBuffers;
  };
  const Case kCases[] = {{"no room even after compacting", 1024, 700, false},
                         {"no work buffers for the reclaim", 4096, 200, true}};
  for (const Case& C : kCases) {
    Files->Remove(kCriticalFile);
    Config.CriticalStoreSize = C.StoreSize;
    Boot();
    const std::vector<uint8_t> Old = Pattern(100, 4);
    ASSERT_EQ(Set(kSetup, Old), EFI_SUCCESS);
    ASSERT_EQ(Set(kEpcsw, Pattern(300, 5)), EFI_SUCCESS);
    TakeWrites();
    if (C.FailWorkBuffers) Platform().FailAllocationNumber(1);  // the size change allocates nothing else
    EXPECT_EQ(Set(kSetup, Pattern(C.NewSize, 6)), EFI_OUT_OF_RESOURCES) << C.What;
    Platform().FailAllocationNumber(0);
    if (!C.FailWorkBuffers) {
      EXPECT_TRUE(TakeWrites().empty()) << C.What;
    }
    EXPECT_EQ(Get(kSetup), Old) << C.What;
    Boot();
    EXPECT_EQ(Get(kSetup), Old) << C.What;
  }
}

// A damaged record whose data block reaches S - 1 or beyond is not written in place: the write would
// grow the file past the store and keep the store from loading at the next start.
TEST_F(WriteEngineTest, CriticalUpdateOfADataBlockOutsideTheDataAreaIsRefused) {
  Config.CriticalStoreSize = 1024;
  storetest::StoreImage Image;
  // The block would run from 1020 to 1028, while data in this store must end at or below 1023. The
  // store still loads with such a record in it.
  Image.Add({.Name = u"Setup", .Guid = kSetupGuid, .DataSize = 8, .DataOffset = 1020});
  storetest::PutFile(*Files, kCriticalFile, Image.DataAreaSize(8).Bytes());
  Boot();
  EXPECT_EQ(Set(kSetup, Pattern(8, 1)), EFI_VOLUME_CORRUPTED);
  EXPECT_TRUE(TakeWrites().empty());
  // A delete rewrites the record's fixed header and does not touch the data, so the bad offset
  // does not stand in its way.
  EXPECT_EQ(Delete(kSetup), EFI_SUCCESS) << "it can still be deleted, and then set again";
  ASSERT_EQ(Set(kSetup, Pattern(8, 2)), EFI_SUCCESS);
  Boot();
  EXPECT_EQ(Get(kSetup), Pattern(8, 2));
}

TEST_F(WriteEngineTest, DeferredCriticalSizeChangeWithoutRoomWritesNothing) {
  Config.CriticalStoreSize = 1024;
  Boot();
  const std::vector<uint8_t> Old = Pattern(100, 4);
  ASSERT_EQ(Set(kSetup, Old), EFI_SUCCESS);
  ASSERT_EQ(Set(kEpcsw, Pattern(300, 5)), EFI_SUCCESS);
  const std::vector<uint8_t> Before(Cache(kCriticalStore), Cache(kCriticalStore) + 1024);
  TakeWrites();
  // Deferred mode keeps the old record until the new one is placed, so this needs a third record,
  // ending at 40 + 3 * 76 = 268. The data would start at 618 - 600 = 18, and compacting is not
  // open to a deferred write.
  EXPECT_EQ(Set(kSetup, Pattern(600, 6), kNvBsRt, true), EFI_UNSUPPORTED);
  EXPECT_TRUE(TakeWrites().empty());
  EXPECT_EQ(gDeferredQueue.Count, 0u);
  EXPECT_TRUE(SameBytes(Before, Cache(kCriticalStore), 1024));
  EXPECT_EQ(Get(kSetup), Old);
}

// ---------------------------------------------------------------------------------------------
// Attributes, authentication fields and the flush request.

TEST_F(WriteEngineTest, StoredAttributesNeverHoldAppendWrite) {
  Boot();
  for (const Variable* Var : {&kSetup, &kGeneralVar}) {
    // 0x47 is APPEND_WRITE, 0x40, on top of the three attributes in 0x07. The first set creates
    // the record and the second updates it, so both paths have to drop the bit.
    ASSERT_EQ(Set(*Var, Pattern(8, 1), 0x47), EFI_SUCCESS);
    EXPECT_EQ(Find(*Var)->Attributes, 0x07u);
    const std::vector<uint8_t> Replacement = Pattern(8, 9);
    ASSERT_EQ(Set(*Var, Replacement, 0x47), EFI_SUCCESS);
    EXPECT_EQ(Find(*Var)->Attributes, 0x07u);
    EXPECT_EQ(Get(*Var), Replacement) << "APPEND_WRITE replaces the data";
  }
}

// Compares all bytes, padding included, so both times need their padding fields set alike; the
// times used below set them to 0.
bool SameTime(const EFI_TIME& Left, const EFI_TIME& Right) { return std::memcmp(&Left, &Right, sizeof(EFI_TIME)) == 0; }

TEST_F(WriteEngineTest, AuthenticationFieldsAreKeptWithoutATimeStamp) {
  Boot();
  const EFI_TIME First = {2024, 5, 6, 7, 8, 9, 0, 123, -60, 1, 0};
  const EFI_TIME Second = {2025, 1, 2, 3, 4, 5, 0, 456, 60, 0, 0};
  for (const Variable* Var : {&kSetup, &kGeneralVar}) {
    const uint32_t Store = Var == &kSetup ? kCriticalStore : kGeneralStore;
    const std::string RecordFile = Store == kCriticalStore ? kCriticalFile : kIndexFile;
    struct Auth {
      uint64_t MonotonicCount;
      uint32_t PubKeyIndex;
      EFI_TIME TimeStamp;
    };
    // Looks the record up anew on each call, so it reads the record as the latest set left it. The
    // time is copied bytewise, which makes no demand on its alignment within the record.
    auto Fields = [&]() {
      const AuthenticatedRecordFields* Stored = GetAuthFields(Find(*Var));
      Auth Copy = {Stored->MonotonicCount, Stored->PubKeyIndex, {}};
      std::memcpy(&Copy.TimeStamp, &Stored->TimeStamp, sizeof(EFI_TIME));
      return Copy;
    };
    TimeStamp = &First, MonotonicCount = 5, PubKeyIndex = 3;
    ASSERT_EQ(Set(*Var, Pattern(8, 1)), EFI_SUCCESS);
    EXPECT_EQ(Fields().MonotonicCount, 5u);
    EXPECT_EQ(Fields().PubKeyIndex, 3u);
    EXPECT_TRUE(SameTime(Fields().TimeStamp, First));

    // The three fields are taken together or not at all. Without a time stamp the new count 9 and
    // key index 4 are ignored as well, while the data is still replaced.
    TimeStamp = nullptr, MonotonicCount = 9, PubKeyIndex = 4;
    ASSERT_EQ(Set(*Var, Pattern(8, 2)), EFI_SUCCESS);
    EXPECT_EQ(Fields().MonotonicCount, 5u);
    EXPECT_EQ(Fields().PubKeyIndex, 3u);
    EXPECT_TRUE(SameTime(Fields().TimeStamp, First));
    EXPECT_EQ(Get(*Var), Pattern(8, 2)) << "the write goes on";

    // Count and key index still hold 9 and 4 from the step before. Adding a time stamp is what
    // makes the same values reach the record now.
    TimeStamp = &Second;
    ASSERT_EQ(Set(*Var, Pattern(8, 3)), EFI_SUCCESS);
    EXPECT_EQ(Fields().MonotonicCount, 9u);
    EXPECT_EQ(Fields().PubKeyIndex, 4u);
    EXPECT_TRUE(SameTime(Fields().TimeStamp, Second));
    const uint32_t Offset = OffsetInCache(Store, Find(*Var));
    EXPECT_TRUE(SameBytes(Slice(Cache(Store), Offset, 64), File(RecordFile).data() + Offset, 64));
  }
}

// A flush request on a write that queued nothing (immediate, before End of DXE) has nothing to send:
// the write is done and says so, also where no flush could start.
TEST_F(WriteEngineTest, FlushRequestNeverFailsAWriteThatIsDone) {
  Boot();
  gFrontEnd.FlushRequested = 1;
  // Establishes that a flush really fails on this machine. Without that, the successful sets below
  // could merely mean that the flush had worked.
  ASSERT_NE(StartFlush(gDeferredQueue.Buffer, gDeferredQueue.Capacity, gFrontEnd.StagingBuffer, kStagingBufferSize,
                       gDeferredQueue.Count),
            EFI_SUCCESS)
      << "this machine has no periodic timer, so a flush cannot start";
  EXPECT_EQ(Set(kGeneralVar, Pattern(4, 1)), EFI_SUCCESS);
  EXPECT_EQ(Get(kGeneralVar), Pattern(4, 1));
  EXPECT_EQ(Delete({u"Missing", kVendorGuid}), EFI_INVALID_PARAMETER) << "a failed write keeps its own status";
  gFrontEnd.FlushRequested = 0;
  EXPECT_EQ(Set(kGeneralVar, Pattern(4, 2)), EFI_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// Deferred mode: writes go to the queue; delivered, they leave the same files.

class DeferredWriteTest : public WriteEngineTest {
 protected:
  // Set in the constructor, so it is in force before the first Boot of each test.
  DeferredWriteTest() { SignedPath = true; }
};

// The order is the reverse of an immediate size change: the new record is added first, and the old
// one is deleted only when that has succeeded. Nothing is compacted, so the old record stays in
// its place and its pointer can still be read afterwards.
TEST_F(DeferredWriteTest, SizeChangeAddsTheNewRecordAndThenDeletesTheOldOne) {
  Boot();
  ASSERT_EQ(Set(kSetup, Pattern(8, 1)), EFI_SUCCESS);
  const VariableRecord* Old = Find(kSetup);
  TakeWrites();
  const std::vector<uint8_t> Setup = Pattern(16, 2);
  ASSERT_EQ(Set(kSetup, Setup, kNvBsRt, true), EFI_SUCCESS);
  EXPECT_TRUE(TakeWrites().empty()) << "deferred writes only queue";
  EXPECT_EQ(Old->State, 0x3D);
  const VariableRecord* New = Find(kSetup);
  ASSERT_NE(New, nullptr);
  EXPECT_GT(New, Old);
  EXPECT_EQ(New->DataSize, 16u);
  // data, header and record (one or two messages), then the old record's header
  EXPECT_EQ(gDeferredQueue.Count, kCombinedWrite ? 3u : 4u);

  DeliverQueue();
  Boot();
  EXPECT_EQ(Get(kSetup), Setup);
  // The old record is still counted although it is deleted, because no reclaim has run.
  EXPECT_EQ(Header(kCriticalStore).RecordCount, 2u);
}

// Critical data rewritten in place in more than one message goes out behind its record's fixed header
// marked deleted, and the write-back brings the record back; data of one message goes out alone, as
// before. The cache's record stays live throughout.
TEST_F(DeferredWriteTest, CriticalUpdateOfSeveralMessagesMarksItsRecordDeletedOnTheFileFirst) {
  for (const size_t Size : {size_t{1976}, size_t{1977}}) {
    SCOPED_TRACE(Size);
    Files = std::make_shared<RecordingFiles>();
    Config.Store = Files;
    Boot();
    ASSERT_EQ(Set(kSetup, Pattern(Size, 1)), EFI_SUCCESS);
    const VariableRecord* Record = Find(kSetup);
    ASSERT_NE(Record, nullptr);
    const uint32_t RecordOffset = OffsetInCache(kCriticalStore, Record);
    const std::vector<uint8_t> New = Pattern(Size, 2);
    ASSERT_EQ(Set(kSetup, New, kNvBsRt, true), EFI_SUCCESS);
    EXPECT_EQ(Record->State, 0x3F);
    TakeWrites();
    DeliverQueue();

    std::vector<FileWrite> Expected;
    if (Size > 1976) {
      std::vector<uint8_t> Marked(Cache(kCriticalStore) + RecordOffset, Cache(kCriticalStore) + RecordOffset + 64);
      Marked[3] = 0x3D;
      Expected.push_back({kCriticalFile, RecordOffset, Marked, false});
    }
    for (size_t Done = 0; Done < Size; Done += 1976) {
      const size_t Chunk = std::min<size_t>(1976, Size - Done);
      Expected.push_back({kCriticalFile, Record->DataOffset + Done, Slice(New.data(), Done, Chunk), false});
    }
    for (const FileWrite& Write : ExpectedWriteBack(Cache(kCriticalStore), kCriticalFile, RecordOffset, 76)) {
      Expected.push_back(Write);
    }
    EXPECT_TRUE(SameWrites(Expected, TakeWrites()));
    Boot();
    EXPECT_EQ(Get(kSetup), New);
  }
}

TEST_F(DeferredWriteTest, SizeChangeWithoutRoomLeavesTheOldVariableReadable) {
  Config.CriticalStoreSize = 512;
  Boot();
  const std::vector<uint8_t> Old = Pattern(200, 1);
  ASSERT_EQ(Set(kSetup, Old), EFI_SUCCESS);
  // Both versions would have to fit at once. The old block starts at 308, so 250 more bytes would
  // start at 58, below the end of two records at 40 + 2 * 76 = 192. The old record is marked
  // deleted only after the new one is placed, so the refusal leaves its state at 0x3F.
  EXPECT_EQ(Set(kSetup, Pattern(250, 2), kNvBsRt, true), EFI_UNSUPPORTED);
  EXPECT_EQ(gDeferredQueue.Count, 0u);
  EXPECT_EQ(Find(kSetup)->State, 0x3F);
  EXPECT_EQ(Get(kSetup), Old);
}

// A reclaim rebuilds the store from its file, which lacks the queued writes: while any wait, the
// store is not compacted. An immediate size change that needs the reclaim carries them to the file
// first (here, before End of DXE, as the mailbox writes they stand for), then compacts.
TEST_F(DeferredWriteTest, ReclaimWaitsForQueuedCriticalWrites) {
  Boot();
  const std::vector<uint8_t> Old = Pattern(8, 1);
  ASSERT_EQ(Set(kSetup, Old), EFI_SUCCESS);
  ASSERT_EQ(Set(kGeneralVar, Pattern(4, 2), kNvBsRt, true), EFI_SUCCESS);
  EXPECT_FALSE(StoreMessagesQueued(kCriticalStore)) << "general-store messages do not hold a reclaim back";
  ASSERT_EQ(Set(kEpcsw, Pattern(4, 3), kNvBsRt, true), EFI_SUCCESS);
  EXPECT_TRUE(StoreMessagesQueued(kCriticalStore));
  const std::vector<uint8_t> Before(Cache(kCriticalStore), Cache(kCriticalStore) + 65536);
  const uint64_t Queued = gDeferredQueue.Count;
  TakeWrites();

  EXPECT_EQ(ReclaimCriticalStore(), EFI_NOT_READY);
  EXPECT_TRUE(TakeWrites().empty());
  EXPECT_EQ(gDeferredQueue.Count, Queued);
  EXPECT_TRUE(SameBytes(Before, Cache(kCriticalStore), 65536));
  EXPECT_EQ(Get(kSetup), Old);

  const std::vector<std::vector<uint8_t>> Messages =
      sim::ReferenceAgent::SplitQueue(gDeferredQueue.Buffer, gDeferredQueue.Head, gDeferredQueue.Count);
  const std::vector<uint8_t> Setup = Pattern(12, 4);
  ASSERT_EQ(Set(kSetup, Setup), EFI_SUCCESS);
  EXPECT_EQ(gDeferredQueue.Count, 0u);
  const std::vector<FileWrite> Writes = TakeWrites();
  ASSERT_GT(Writes.size(), Messages.size());
  for (size_t Index = 0; Index < Messages.size(); ++Index) {
    SCOPED_TRACE(Describe(Writes[Index]));
    FileMessage Message;  // a copy: the packed fields are read by value
    std::memcpy(&Message, Messages[Index].data(), sizeof(Message));
    const uint64_t FileOffset = Message.FileOffset;
    EXPECT_EQ(Writes[Index].Name, std::string(Message.FileName, strnlen(Message.FileName, sizeof(Message.FileName))));
    EXPECT_EQ(Writes[Index].Offset, FileOffset);
    EXPECT_EQ(Writes[Index].Truncate, Message.Truncate != 0);
    EXPECT_EQ(Writes[Index].Data, std::vector<uint8_t>(Messages[Index].begin() + kWriteHeaderSize, Messages[Index].end()));
  }
  Boot();
  EXPECT_EQ(Get(kSetup), Setup);
  EXPECT_EQ(Get(kEpcsw), Pattern(4, 3));
  EXPECT_EQ(Get(kGeneralVar), Pattern(4, 2));
}

}  // namespace
}  // namespace wetest
