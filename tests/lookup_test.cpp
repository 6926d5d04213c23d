// SPDX-License-Identifier: BSD-2-Clause-Patent
// Lookup, data reads, store selection and enumeration, on stores the driver loaded at start-up from
// images that the tests put on the simulated coprocessor's file store.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/variable_service_client.h"
#include "store/lookup.h"
#include "store/store_format.h"
#include "store/store_loading.h"
#include "support/store_image_builder.h"
#include "support/store_test_machine.h"
#include "transport/deferred_queue.h"

namespace storetest {
namespace {

// A second GUID to pair with names already in use: a name under this GUID is another variable than
// the same name under kVendorGuid, so a lookup that compared names alone would fail the tests
// below.
constexpr EFI_GUID kOtherGuid = {0x99999999, 0x8888, 0x7777, {0x66, 0x66, 0x55, 0x55, 0x44, 0x44, 0x33, 0x33}};
// The three record states differ by cleared bits: 0x3F with bit 0 cleared is 0x3E, with bit 1
// cleared 0x3D. A lookup prefers 0x3F, falls back on 0x3E and passes over 0x3D.
constexpr uint8_t kLive = 0x3F;
constexpr uint8_t kYielding = 0x3E;
constexpr uint8_t kDeleted = 0x3D;
// The command value that the request log must show for a data read.
constexpr uint8_t kRead = 0x0C;
constexpr size_t kEnumerationLimit = 64;  // far above any store here: a walk that goes round ends the test

// One enumerated variable. Name and GUID together are its identity, so equality needs both;
// EFI_GUID is a plain struct of 16 bytes without padding, which lets memcmp compare it.
struct Listed {
  std::u16string Name;
  EFI_GUID Guid;
  bool operator==(const Listed& Other) const {
    return Name == Other.Name && std::memcmp(&Guid, &Other.Guid, sizeof(EFI_GUID)) == 0;
  }
};

// Used by gtest when an expectation fails. Each character is narrowed to one byte, so only ASCII
// names print readably, and of the GUID only Data1 is shown: two entries that differ in a later
// GUID field look alike in the message. The stream is set back to decimal for whatever is printed
// next.
std::ostream& operator<<(std::ostream& Out, const Listed& Variable) {
  Out << '"';
  for (char16_t Character : Variable.Name) Out << static_cast<char>(Character);
  return Out << "\" " << std::hex << Variable.Guid.Data1 << std::dec;
}

// The whole enumeration through slot 3 of the installed protocol, as another SMM driver walks it.
std::vector<Listed> ListAll(EFI_STATUS* Ended) {
  const std::optional<sim::VariableServiceClient> Client = sim::VariableServiceClient::Locate();
  // Throws because gtest's fatal assertions work only in functions that return void.
  if (!Client) throw std::runtime_error("the variable service is not installed");
  std::vector<Listed> Variables;
  std::u16string Name;
  EFI_GUID Guid = {};
  // Each answer becomes the next question: the empty name and zero GUID start the walk, then the
  // name and GUID just listed are handed back to get their successor. A service that returned an
  // earlier record would loop, so the walk is cut off after kEnumerationLimit steps.
  for (size_t Step = 0; Step < kEnumerationLimit; ++Step) {
    sim::NextResult Next = Client->Next(Name, Guid);
    // The first try leaves the buffer size to the client. When the name doesn't fit, the call is
    // repeated once with the size that the service reported.
    if (Next.Status == EFI_BUFFER_TOO_SMALL) Next = Client->Next(Name, Guid, Next.NameSize);
    // This also catches a retry that failed. The caller tells a complete walk, EFI_NOT_FOUND, from
    // a broken one by the status, and the names gathered so far are returned in both cases.
    if (Next.Status != EFI_SUCCESS) {
      *Ended = Next.Status;
      return Variables;
    }
    Variables.push_back({Next.Name, Next.Guid});
    Name = Next.Name;
    Guid = Next.Guid;
  }
  *Ended = EFI_ABORTED;  // the enumeration did not end
  return Variables;
}

// Turns an offset within a store's file, as StoreImage::Add returns it, into the address of the
// same record in the loaded cache, so tests can compare record pointers. Usable only after Boot
// has filled gStoreTable.
VariableRecord* RecordAt(UINT32 Store, size_t Offset) {
  return reinterpret_cast<VariableRecord*>(gStoreTable.Stores[Store]->Cache + Offset);
}

// The position starts out holding a stale record, as a caller's reused one may.
VariableRecord* const kStale = reinterpret_cast<VariableRecord*>(uintptr_t{0x10});

VariablePosition Lookup(const char16_t* Name, const EFI_GUID& Guid, EFI_STATUS* Status) {
  // Every field starts as kStale, a pointer that is no record, so a null or a real address seen
  // afterwards must have been written by FindVariable itself.
  VariablePosition Position = {kStale, kStale, kStale, kStale};
  *Status = FindVariable(Name, &Guid, &gStoreTable, &Position);
  return Position;
}

// The near misses each break one part of the match: letter case, a name one character short or
// long, and a GUID that belongs to another critical variable, as with "MemoryConfig" under the
// GUID of "Setup". Each of them must land in the general store.
TEST(StoreSelection, CriticalListNeedsTheExactNameAndItsGuid) {
  const struct {
    const char16_t* Name;
    EFI_GUID Guid;
    UINT32 Store;
  } kCases[] = {
      {u"Setup", kSetupGuid, kCriticalStore},
      {u"Setup", kOtherGuid, kGeneralStore},
      {u"setup", kSetupGuid, kGeneralStore},
      {u"SETUP", kSetupGuid, kGeneralStore},
      {u"Setu", kSetupGuid, kGeneralStore},
      {u"SetupX", kSetupGuid, kGeneralStore},
      {u"MemoryConfig", kMemoryConfigGuid, kCriticalStore},
      {u"MemoryBootData", kMemoryConfigGuid, kCriticalStore},
      {u"MemoryConfig", kSetupGuid, kGeneralStore},
      {u"MemoryTypeInformation",
       {0x4C19049F, 0x4137, 0x4DD3, {0x9C, 0x10, 0x8B, 0x97, 0xA8, 0x3F, 0xFD, 0xFA}},
       kCriticalStore},
      {u"EPCSW", {0xD69A279B, 0x58EB, 0x45D1, {0xA1, 0x48, 0x77, 0x1B, 0xB9, 0xEB, 0x52, 0x51}}, kCriticalStore},
      {u"PerfDataMemAddr",
       {0x59D1C24F, 0x50F1, 0x401A, {0xB1, 0x01, 0xF3, 0x3E, 0x0D, 0xAE, 0xD4, 0x43}},
       kCriticalStore},
      {u"SecureFlashInfo",
       {0x382AF2BB, 0xFFFF, 0xABCD, {0xAA, 0xEE, 0xCC, 0xE0, 0x99, 0x33, 0x88, 0x77}},
       kCriticalStore},
      {u"Lang", kVendorGuid, kGeneralStore},
      {u"", kVendorGuid, kCriticalStore},  // an enumeration starts at the first present store
  };
  for (const bool CriticalPresent : {true, false}) {
    StoreBench Bench;
    // Must come before Boot, which loads the stores. In this round every name is expected in the
    // general store, the critical ones included.
    if (!CriticalPresent) gCriticalStoreFileName = u"";
    ASSERT_EQ(Bench.Boot(), EFI_SUCCESS);
    for (const auto& Case : kCases) {
      const UINT32 Expected = CriticalPresent ? Case.Store : kGeneralStore;
      EXPECT_EQ(SelectStore(Case.Name, &Case.Guid, gStoreTable.Stores), Expected)
          << (CriticalPresent ? "" : "no critical store: ") << std::u16string(Case.Name).size() << " characters";
      // IsCriticalVariable judges by name and GUID alone: "Setup" stays critical when there is no
      // critical store, though SelectStore then answers with the general one. The empty name is
      // the opposite case, since SelectStore may send it to the critical store but it is never a
      // critical variable.
      EXPECT_EQ(IsCriticalVariable(Case.Name, &Case.Guid), Case.Store == kCriticalStore && Case.Name[0] != 0);
    }
  }
  EXPECT_FALSE(IsCriticalVariable(nullptr, &kSetupGuid));
  EXPECT_FALSE(IsCriticalVariable(u"Setup", nullptr));
  EXPECT_EQ(SelectStore(u"", nullptr, nullptr), kCriticalStore);  // neither store present
}

// "A" in 0x3E followed by "A" in 0x3F: the 0x3F record is the variable, and the position remembers
// the 0x3E one.
TEST(Lookup, LiveRecordWinsOverItsYieldingTwinWhichThePositionRemembers) {
  StoreBench Bench;
  StoreImage Index;
  // The twins differ in DataSize and DataOffset so that the result shows which one was used: the
  // yielding record has 1 byte at offset 0, the live one 2 bytes at offset 1. In the general store
  // the offset picks the data file, so offset 1 means NVS/VAR_001, the only data file put here.
  const size_t Yielding = Index.Add({.Name = u"A", .Guid = kVendorGuid, .State = kYielding, .DataSize = 1, .DataOffset = 0});
  const size_t Live = Index.Add({.Name = u"A", .Guid = kVendorGuid, .State = kLive, .DataSize = 2, .DataOffset = 1});
  Index.Add({.Name = u"B", .Guid = kVendorGuid, .State = kLive, .DataSize = 1, .DataOffset = 2});
  Bench.Put(kIndexFile, Index.Bytes());
  Bench.Put("NVS/VAR_001", {0xA1, 0xA2});
  ASSERT_EQ(Bench.Boot(), EFI_SUCCESS);

  EFI_STATUS Status = EFI_SUCCESS;
  const VariablePosition Position = Lookup(u"A", kVendorGuid, &Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Position.Current, RecordAt(kGeneralStore, Live));
  EXPECT_EQ(Position.InDeletedTransition, RecordAt(kGeneralStore, Yielding));
  EXPECT_EQ(Position.First, RecordAt(kGeneralStore, 40));
  // The records start behind the 40-byte store header. Each takes 68 bytes, a 64-byte record
  // header and 4 bytes for a one-letter name with its NUL, so the three end at 40 + 3 * 68 = 244.
  EXPECT_EQ(Position.End, RecordAt(kGeneralStore, 40 + 3 * 68));

  std::vector<uint8_t> Data(8, 0xC5);
  // Size goes in as the buffer's capacity, 8, and comes back as the length of the data, 2.
  UINT64 Size = Data.size();
  ASSERT_EQ(GetVariableData(&gStoreTable, u"A", &kVendorGuid, FALSE, nullptr, &Size, Data.data(), nullptr, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(Size, 2u);
  EXPECT_EQ(Data[0], 0xA1);
  EXPECT_EQ(Data[1], 0xA2);

  EFI_STATUS Ended = EFI_SUCCESS;
  // "A" is listed once although two of its records are in the index: the yielding twin is not an
  // entry of its own while a live record exists.
  EXPECT_EQ(ListAll(&Ended), (std::vector<Listed>{{u"A", kVendorGuid}, {u"B", kVendorGuid}}));
  EXPECT_EQ(Ended, EFI_NOT_FOUND);
}

TEST(Lookup, LoneYieldingRecordIsTheVariable) {
  StoreBench Bench;
  StoreImage Index;
  const size_t Yielding = Index.Add({.Name = u"A", .Guid = kVendorGuid, .State = kYielding, .DataSize = 1});
  Bench.Put(kIndexFile, Index.Bytes());
  ASSERT_EQ(Bench.Boot(), EFI_SUCCESS);

  EFI_STATUS Status = EFI_SUCCESS;
  const VariablePosition Position = Lookup(u"A", kVendorGuid, &Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Position.Current, RecordAt(kGeneralStore, Yielding));
  // With no live twin the yielding record is Current itself, so there is no second record to
  // remember. The field began as kStale, hence the null was written by the lookup.
  EXPECT_EQ(Position.InDeletedTransition, nullptr);
  EFI_STATUS Ended = EFI_SUCCESS;
  EXPECT_EQ(ListAll(&Ended), (std::vector<Listed>{{u"A", kVendorGuid}}));
  EXPECT_EQ(Ended, EFI_NOT_FOUND);
}

TEST(Lookup, DeletedRecordIsOnlyFoundAsDeleted) {
  StoreBench Bench;
  StoreImage Index;
  // The deleted "Gone" sits between a live record of another name and a live "Gone" under another
  // GUID. The lookup must neither accept the deleted record nor go on to the one whose GUID
  // differs.
  Index.Add({.Name = u"Keep", .Guid = kVendorGuid, .State = kLive});
  const size_t Deleted = Index.Add({.Name = u"Gone", .Guid = kVendorGuid, .State = kDeleted});
  Index.Add({.Name = u"Gone", .Guid = kOtherGuid, .State = kLive});
  Bench.Put(kIndexFile, Index.Bytes());
  ASSERT_EQ(Bench.Boot(), EFI_SUCCESS);

  EFI_STATUS Status = EFI_SUCCESS;
  const VariablePosition NotThere = Lookup(u"Gone", kVendorGuid, &Status);
  EXPECT_EQ(Status, EFI_NOT_FOUND);
  EXPECT_EQ(NotThere.Current, nullptr);
  EFI_STATUS Ended = EFI_SUCCESS;
  EXPECT_EQ(ListAll(&Ended), (std::vector<Listed>{{u"Keep", kVendorGuid}, {u"Gone", kOtherGuid}}));
  EXPECT_EQ(Ended, EFI_NOT_FOUND);

  StoreHeader* Header = reinterpret_cast<StoreHeader*>(gStoreTable.Stores[kGeneralStore]->Cache);
  // FindVariable fills in First and End itself, as the twin test shows. For FindDeletedVariable
  // the caller sets these bounds from the store header before the call.
  VariablePosition Position = {nullptr, GetFirstRecord(Header), GetEndOfRecords(Header), nullptr};
  ASSERT_EQ(FindDeletedVariable(u"Gone", &kVendorGuid, Header, &Position), EFI_SUCCESS);
  EXPECT_EQ(Position.Current, RecordAt(kGeneralStore, Deleted));
  // Position still holds the record found by the call before, so the null checked next shows that
  // a miss clears Current. The live "Keep" is a miss here because only deleted records count.
  EXPECT_EQ(FindDeletedVariable(u"Keep", &kVendorGuid, Header, &Position), EFI_NOT_FOUND);
  EXPECT_EQ(Position.Current, nullptr);
  EXPECT_EQ(FindDeletedVariable(u"Gone", &kOtherGuid, Header, &Position), EFI_NOT_FOUND);
}

TEST(Lookup, PlainLayoutRecordsAreFoundByTheirThirtySixByteHeaders) {
  StoreBench Bench;
  StoreImage Index(Layout::Plain);
  Index.Add({.Name = u"First", .Guid = kVendorGuid});
  const size_t Second = Index.Add({.Name = u"Second", .Guid = kVendorGuid, .DataOffset = 3});
  Bench.Put(kIndexFile, Index.Bytes());
  ASSERT_EQ(Bench.Boot(), EFI_SUCCESS);
  // The 40-byte store header, then the first record: a 36-byte header and 12 bytes for "First"
  // with its NUL, which puts the second record at 88. Stepping with the 64-byte headers of the
  // other layout would miss it.
  EXPECT_EQ(Second, 40u + 36 + 12);
  EFI_STATUS Status = EFI_SUCCESS;
  EXPECT_EQ(Lookup(u"Second", kVendorGuid, &Status).Current, RecordAt(kGeneralStore, Second));
  EXPECT_EQ(Status, EFI_SUCCESS);
  VariableRecord* Record = nullptr;
  // Starts as TRUE so that the FALSE expected below must come from the call, which reports the
  // layout of the store along with the record.
  BOOLEAN Authenticated = TRUE;
  ASSERT_EQ(GetNextVariable(u"First", &kVendorGuid, &gStoreTable, &Record, &Authenticated), EFI_SUCCESS);
  EXPECT_EQ(Record, RecordAt(kGeneralStore, Second));
  EXPECT_FALSE(Authenticated);
}

TEST(Lookup, NamesMatchExactlyAndNeverBeyondEitherTerminator) {
  StoreBench Bench;
  StoreImage Index;
  // The one well-formed name. The queries around it, "A", "ABC" and "ab", try a prefix, an
  // extension and another letter case.
  Index.Add({.Name = u"AB", .Guid = kVendorGuid});
  // NameSize says 4 bytes but the name holds no NUL there: no caller's string can equal it.
  Index.Add({.Name = u"CD", .Guid = kVendorGuid, .NameSize = 4, .NameBytes = 4});
  // An odd NameSize cannot hold UCS-2 characters and a NUL.
  Index.Add({.Name = u"E", .Guid = kVendorGuid, .NameSize = 3});
  // A NUL inside the name: the string it holds ends early, so no caller's string equals its bytes.
  Index.Add({.Name = std::u16string(u"F\0G", 3), .Guid = kVendorGuid});
  Bench.Put(kIndexFile, Index.Bytes());
  ASSERT_EQ(Bench.Boot(), EFI_SUCCESS);

  // Longer than any record of the store could hold.
  const std::u16string Long(40000, u'L');
  // "CD" with its NUL is 6 bytes against a NameSize of 4, and "F" ends at the NUL inside a record
  // name that goes on with "G". The long name takes 80002 bytes with its NUL, more than a whole
  // index may hold, so a comparison that trusted the caller's length would run past the cache.
  const struct {
    const char16_t* Name;
    EFI_STATUS Status;
  } kCases[] = {{u"AB", EFI_SUCCESS},   {u"A", EFI_NOT_FOUND}, {u"ABC", EFI_NOT_FOUND}, {u"ab", EFI_NOT_FOUND},
                {u"CD", EFI_NOT_FOUND}, {u"C", EFI_NOT_FOUND}, {u"E", EFI_NOT_FOUND},   {u"F", EFI_NOT_FOUND},
                {u"FG", EFI_NOT_FOUND}, {Long.c_str(), EFI_NOT_FOUND}};
  for (const auto& Case : kCases) {
    EFI_STATUS Status = EFI_SUCCESS;
    (void)Lookup(Case.Name, kVendorGuid, &Status);
    EXPECT_EQ(Status, Case.Status) << std::u16string(Case.Name).size() << " characters";
  }
  EFI_STATUS Status = EFI_SUCCESS;
  (void)Lookup(u"AB", kOtherGuid, &Status);
  EXPECT_EQ(Status, EFI_NOT_FOUND);
  VariablePosition Position = {};
  // A null argument gives EFI_INVALID_PARAMETER, which a caller can tell apart from EFI_NOT_FOUND
  // for a variable that does not exist.
  EXPECT_EQ(FindVariable(u"AB", nullptr, &gStoreTable, &Position), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FindVariable(nullptr, &kVendorGuid, &gStoreTable, &Position), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FindVariable(u"AB", &kVendorGuid, &gStoreTable, nullptr), EFI_INVALID_PARAMETER);
}

TEST(Lookup, EmptyOrUnloadedStoreFindsNothing) {
  StoreImage Uncounted;
  Uncounted.Add({.Name = u"A", .Guid = kVendorGuid});
  // One byte above the 65536 that an index may hold. A valid header is copied to its front so that
  // the size, and not a malformed header, is what keeps the store from loading.
  std::vector<uint8_t> Oversized(65537, 0);
  const std::vector<uint8_t> Header = StoreImage().Bytes();
  std::copy(Header.begin(), Header.end(), Oversized.begin());
  struct IndexFile {
    std::vector<uint8_t> Bytes;
    bool Uncounted;  // the loaded header's RecordCount is 0 whatever its records
  };
  const struct {
    const char* What;
    IndexFile Index;
  } kCases[] = {
      {"fresh store", {FreshHeader(), false}},
      {"a record but RecordCount 0", {Uncounted.Bytes(), true}},
      {"not loaded: index above its capacity", {Oversized, false}},
  };
  for (const auto& Case : kCases) {
    SCOPED_TRACE(Case.What);
    StoreBench Bench;
    Bench.Put(kIndexFile, Case.Index.Bytes);
    // Boot succeeds even where the index is not loaded: the service then runs with a general store
    // in which nothing is found.
    ASSERT_EQ(Bench.Boot(), EFI_SUCCESS);
    // Loading counts the records a file's header leaves uncounted: such a header is made in the cache.
    if (Case.Index.Uncounted) reinterpret_cast<StoreHeader*>(gStoreTable.Stores[kGeneralStore]->Cache)->RecordCount = 0;
    EFI_STATUS Status = EFI_SUCCESS;
    // The lookup starts from stale pointers, so the two null checks below show that it clears the
    // position even when there are no records to walk.
    const VariablePosition Position = Lookup(u"A", kVendorGuid, &Status);
    EXPECT_EQ(Status, EFI_NOT_FOUND);
    EXPECT_EQ(Position.Current, nullptr);
    EXPECT_EQ(Position.InDeletedTransition, nullptr);
    // A capacity of 0 would give EFI_BUFFER_TOO_SMALL for a variable that was found, so
    // EFI_NOT_FOUND shows that the search ended before the size was looked at.
    UINT64 Size = 0;
    EXPECT_EQ(GetVariableData(&gStoreTable, u"A", &kVendorGuid, FALSE, nullptr, &Size, nullptr, nullptr, nullptr),
              EFI_NOT_FOUND);
  }
}

// One variable per way of storing data. The critical store is a single file with the data inside
// it, and DataOffset is a position in that file. The general store's index holds records only, and
// DataOffset names a separate file: 5 means NVS/VAR_005. "Missing" points at 9, for which no file
// is put.
class VariableData : public ::testing::Test {
 protected:
  // The files must be in place before Boot, since the driver reads both stores into its caches
  // then. The offsets returned by Add are kept for comparing record pointers later.
  void SetUp() override {
    StoreImage Critical;
    CriticalSetup = Critical.Add(
        {.Name = u"Setup", .Guid = kSetupGuid, .Attributes = 0x7, .DataSize = 4, .DataOffset = 1024});
    // Has to be the same offset and length as in the record above: the record only says where the
    // data lies, this puts it there.
    Critical.Place(1024, {0x5E, 0x70, 0x00, 0x01});
    StoreImage Index;
    GeneralLang = Index.Add({.Name = u"Lang", .Guid = kVendorGuid, .Attributes = 0x3, .DataSize = 4, .DataOffset = 5});
    Index.Add({.Name = u"Missing", .Guid = kVendorGuid, .DataSize = 2, .DataOffset = 9});
    Bench.Put(kCriticalFile, Critical.Bytes());
    Bench.Put(kIndexFile, Index.Bytes());
    Bench.Put("NVS/VAR_005", {0x65, 0x6E, 0x67, 0x00});
    ASSERT_EQ(Bench.Boot(), EFI_SUCCESS);
  }

  StoreBench Bench;
  size_t CriticalSetup = 0;
  size_t GeneralLang = 0;
};

TEST_F(VariableData, IsReadFromTheRecordsFileAtItsOffset) {
  const struct {
    const char16_t* Name;
    EFI_GUID Guid;
    UINT32 Store;
    size_t RecordOffset;
    const char* File;
    uint32_t FileOffset;
    std::vector<uint8_t> Data;
    uint32_t Attributes;
  } kCases[] = {
      {u"Setup", kSetupGuid, kCriticalStore, CriticalSetup, kCriticalFile, 1024, {0x5E, 0x70, 0x00, 0x01}, 0x7},
      {u"Lang", kVendorGuid, kGeneralStore, GeneralLang, "NVS/VAR_005", 0, {0x65, 0x6E, 0x67, 0x00}, 0x3},
  };
  for (const auto& Case : kCases) {
    SCOPED_TRACE(Case.File);
    // Loading the stores has already made requests, so the test counts from here.
    const size_t Before = Bench.Requests().size();
    std::vector<uint8_t> Data(16, 0xC5);
    UINT64 Size = Data.size();
    UINT32 Attributes = 0xC5C5C5C5;
    VariableRecord* Record = nullptr;
    ASSERT_EQ(GetVariableData(&gStoreTable, Case.Name, &Case.Guid, FALSE, &Attributes, &Size, Data.data(), nullptr,
                              &Record),
              EFI_SUCCESS);
    EXPECT_EQ(Size, 4u);
    EXPECT_EQ(FirstDifference(std::vector<uint8_t>(Data.begin(), Data.begin() + 4), Case.Data), "");
    // The first byte after the data keeps its marker: although a fifth byte is asked for in the
    // general store, no more than DataSize bytes reach the caller's buffer.
    EXPECT_EQ(Data[4], 0xC5);
    EXPECT_EQ(Attributes, Case.Attributes);
    EXPECT_EQ(Record, RecordAt(Case.Store, Case.RecordOffset));
    const std::vector<FileRequest> Requests = Bench.Requests();
    // Exactly one request: the record comes from the cache, and only the data is fetched from the
    // coprocessor.
    ASSERT_EQ(Requests.size(), Before + 1);
    EXPECT_EQ(Requests.back().Command, kRead);
    EXPECT_EQ(Requests.back().Name, Case.File);
    EXPECT_EQ(Requests.back().Offset, Case.FileOffset);
    // A data file is asked for one byte more than its record's DataSize, which tells a longer file.
    EXPECT_EQ(Requests.back().Count, Case.Store == kGeneralStore ? 5u : 4u);

    // The installed protocol's read takes the same road.
    const sim::GetResult Got = sim::VariableServiceClient::Locate()->Get(Case.Name, Case.Guid, 16);
    EXPECT_EQ(Got.Status, EFI_SUCCESS);
    EXPECT_EQ(FirstDifference(Got.Data, Case.Data), "");
    EXPECT_EQ(Bench.Requests().back().Name, Case.File);
    EXPECT_EQ(Bench.Requests().back().Offset, Case.FileOffset);
  }
}

TEST_F(VariableData, SizeQueriesAndMissingBuffersTouchNothingAndReadNothing) {
  const size_t Before = Bench.Requests().size();
  UINT32 Attributes = 0xC5C5C5C5;
  // A pointer that is no record, like the 0xC5 fill of the other outputs: if it is still there at
  // the end, the failed calls wrote nothing to it.
  VariableRecord* Record = reinterpret_cast<VariableRecord*>(0x1);
  UINT64 Size = 0;
  std::vector<uint8_t> Data(8, 0xC5);
  EXPECT_EQ(GetVariableData(&gStoreTable, u"Lang", &kVendorGuid, FALSE, &Attributes, &Size, Data.data(), nullptr,
                            &Record),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 4u);
  // One byte short of the 4 that "Setup" holds. The answer puts 4 back into Size, which then makes
  // the next call's capacity sufficient, so that call can fail only for its null buffer.
  Size = 3;
  EXPECT_EQ(GetVariableData(&gStoreTable, u"Setup", &kSetupGuid, FALSE, &Attributes, &Size, Data.data(), nullptr,
                            &Record),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 4u);
  EXPECT_EQ(GetVariableData(&gStoreTable, u"Lang", &kVendorGuid, FALSE, &Attributes, &Size, nullptr, nullptr, &Record),
            EFI_INVALID_PARAMETER);
  // A read that is too small leaves the attributes alone and reports just the size.
  // GetNextVariableName differs here: it delivers the attributes even with EFI_BUFFER_TOO_SMALL.
  EXPECT_EQ(Attributes, 0xC5C5C5C5u);
  EXPECT_EQ(Record, reinterpret_cast<VariableRecord*>(0x1));
  EXPECT_EQ(Data, std::vector<uint8_t>(8, 0xC5));
  EXPECT_EQ(Bench.Requests().size(), Before);

  EXPECT_EQ(GetVariableData(&gStoreTable, nullptr, &kVendorGuid, FALSE, nullptr, &Size, Data.data(), nullptr, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariableData(&gStoreTable, u"Lang", nullptr, FALSE, nullptr, &Size, Data.data(), nullptr, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(
      GetVariableData(&gStoreTable, u"Lang", &kVendorGuid, FALSE, nullptr, nullptr, Data.data(), nullptr, nullptr),
      EFI_INVALID_PARAMETER);
  EXPECT_EQ(
      GetVariableData(&gStoreTable, u"Nothing", &kVendorGuid, FALSE, nullptr, &Size, Data.data(), nullptr, nullptr),
      EFI_NOT_FOUND);
  // No variable has an empty name, whatever the store's first record is.
  EXPECT_EQ(GetVariableData(&gStoreTable, u"", &kVendorGuid, FALSE, nullptr, &Size, Data.data(), nullptr, nullptr),
            EFI_NOT_FOUND);
  // Each refusal above was decided from the arguments and the cached records, without a message to
  // the coprocessor.
  EXPECT_EQ(Bench.Requests().size(), Before);
}

TEST_F(VariableData, FailedReadReportsTheFileLayersStatusAfterTheSizeIsWritten) {
  std::vector<uint8_t> Data(8, 0xC5);
  UINT64 Size = Data.size();
  UINT32 Attributes = 0;
  // NVS/VAR_009 does not exist; the coprocessor answers the read with "not found".
  EXPECT_EQ(GetVariableData(&gStoreTable, u"Missing", &kVendorGuid, FALSE, &Attributes, &Size, Data.data(), nullptr,
                            nullptr),
            EFI_DEVICE_ERROR);
  // The attributes come from the cached record before the file is read, so they are delivered
  // although the call fails. A caller must go by the status and not by whether its outputs have
  // changed.
  EXPECT_EQ(Attributes, 0x7u);
  // The failed read was sent once and not repeated.
  EXPECT_EQ(Bench.RequestsFor("NVS/VAR_009").size(), 1u);
}

// With the deferred flag the read becomes queued requests (signed, so none without MessageAuthProtocol
// here): nothing reaches the coprocessor and nothing arrives in the buffer.
TEST_F(VariableData, DeferredReadSendsNothingAndDeliversNothing) {
  std::vector<uint8_t> Ring(4096, 0);
  // The queue works on the caller's ring, so Ring has to outlive it.
  DeferredQueue Queue = {0, 0, Ring.size(), 0, Ring.data()};
  std::vector<uint8_t> Data(8, 0xC5);
  UINT64 Size = Data.size();
  const size_t Before = Bench.Requests().size();
  (void)GetVariableData(&gStoreTable, u"Lang", &kVendorGuid, TRUE, nullptr, &Size, Data.data(), &Queue, nullptr);
  // The size is taken from the cached record and is therefore known at once, even though no data
  // arrives with the call.
  EXPECT_EQ(Size, 4u);
  EXPECT_EQ(Data, std::vector<uint8_t>(8, 0xC5));
  // A fresh capacity, because the call before reduced Size to 4. Without a queue a deferred read
  // has nowhere to put its requests and reports EFI_OUT_OF_RESOURCES; it does not fall back on a
  // direct read.
  UINT64 Again = Data.size();
  EXPECT_EQ(GetVariableData(&gStoreTable, u"Lang", &kVendorGuid, TRUE, nullptr, &Again, Data.data(), nullptr, nullptr),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Bench.Requests().size(), Before);
}

TEST_F(VariableData, NextNameOneByteShortReportsTheExactSizeAndLeavesTheBuffersAlone) {
  // The enumeration starts with "Setup" (the critical store's only variable), 12 bytes with its NUL;
  // after it comes "Lang", 10 bytes.
  const std::optional<sim::VariableServiceClient> Client = sim::VariableServiceClient::Locate();
  ASSERT_TRUE(Client.has_value());
  // The raw protocol is called because the test needs to choose the exact size and see which bytes
  // of its buffers change.
  SmmVariableService* Protocol = Client->Protocol();
  CHAR16 Name[16];
  std::memset(Name, 0xC5, sizeof(Name));
  // Only the first character is made NUL, which is the name that starts an enumeration. The marker
  // bytes behind it show whether a part of "Setup" was copied.
  Name[0] = 0;
  EFI_GUID Guid = {};
  UINT64 NameSize = 11;
  UINT32 Attributes = 0;
  EXPECT_EQ(Protocol->GetNextVariableName(Protocol, &NameSize, Name, &Guid, &Attributes), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(NameSize, 12u);
  EXPECT_EQ(Name[0], 0);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(Name)[2], 0xC5);
  const EFI_GUID NoGuid = {};
  EXPECT_EQ(std::memcmp(&Guid, &NoGuid, sizeof(Guid)), 0);
  EXPECT_EQ(Attributes, 0x7u);

  // NameSize now holds the 12 reported by the failed call, exactly enough. As name and GUID were
  // left as they were, the same call can simply be repeated.
  ASSERT_EQ(Protocol->GetNextVariableName(Protocol, &NameSize, Name, &Guid, &Attributes), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Name, u"Setup", 12), 0);
  EXPECT_EQ(std::memcmp(&Guid, &kSetupGuid, sizeof(Guid)), 0);
  // Name, GUID and size go straight back in: "Setup" is the question and "Lang" the answer,
  // written over it in the same buffer.
  ASSERT_EQ(Protocol->GetNextVariableName(Protocol, &NameSize, Name, &Guid, &Attributes), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Name, u"Lang", 10), 0);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(Name)[10], 0x00);  // the rest of "Setup" is not cleared
  EXPECT_EQ(std::memcmp(&Guid, &kVendorGuid, sizeof(Guid)), 0);

  EXPECT_EQ(Protocol->GetNextVariableName(Protocol, nullptr, Name, &Guid, &Attributes), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Protocol->GetNextVariableName(Protocol, &NameSize, nullptr, &Guid, &Attributes), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Protocol->GetNextVariableName(Protocol, &NameSize, Name, nullptr, &Attributes), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Protocol->GetNextVariableName(Protocol, &NameSize, Name, &Guid, nullptr), EFI_INVALID_PARAMETER);
  // A name and GUID that are no variable.
  std::memcpy(Name, u"Nope", 10);
  // "Nope" with its NUL is 10 bytes, which is what NameSize holds after "Lang", so the size check
  // passes and the refusal comes from the lookup. The status differs from EFI_NOT_FOUND, which
  // means that the enumeration is complete.
  EXPECT_EQ(Protocol->GetNextVariableName(Protocol, &NameSize, Name, &Guid, &Attributes), EFI_INVALID_PARAMETER);
}

// The name size says how far the caller's name may be read: a name whose terminator does not lie
// wholly within it is refused before anything is looked up, read beyond it or written.
TEST_F(VariableData, NextNameIsReadOnlyWithinTheGivenSize) {
  const std::optional<sim::VariableServiceClient> Client = sim::VariableServiceClient::Locate();
  ASSERT_TRUE(Client.has_value());
  SmmVariableService* Protocol = Client->Protocol();
  struct Case {
    const char16_t* Name;
    UINT64 NameSize;
    EFI_STATUS Status;
    UINT64 NameSizeAfter;
  };
  // On success NameSize becomes the length of the name returned: 12 goes in with "Setup" and 10
  // comes out for "Lang". A size that is too small for the answer is raised to the one needed, and
  // a refused size stays as given.
  const Case kCases[] = {
      {u"Setup", 12, EFI_SUCCESS, 10},          // "Lang" follows
      {u"Setup", 11, EFI_INVALID_PARAMETER, 11},  // half the terminator within
      {u"Setup", 10, EFI_INVALID_PARAMETER, 10},
      {u"Setup", 4, EFI_INVALID_PARAMETER, 4},
      {u"", 2, EFI_BUFFER_TOO_SMALL, 12},  // the start, "Setup" first
      {u"", 1, EFI_INVALID_PARAMETER, 1},
      {u"", 0, EFI_INVALID_PARAMETER, 0},
  };
  for (const Case& C : kCases) {
    SCOPED_TRACE(testing::Message() << "name size " << C.NameSize);
    CHAR16 Name[16];
    std::memset(Name, 0xC5, sizeof(Name));
    // The whole name with its terminator is copied whatever NameSize says. In the short cases a
    // valid string thus lies just beyond the limit, and an implementation that read past it would
    // find "Setup" and succeed instead of refusing.
    std::memcpy(Name, C.Name, (std::char_traits<char16_t>::length(C.Name) + 1) * sizeof(CHAR16));
    CHAR16 Before[16];
    std::memcpy(Before, Name, sizeof(Name));
    // The GUID matches the name, so a refusal can't be put down to an unknown variable.
    EFI_GUID Guid = C.Name[0] == 0 ? EFI_GUID{} : kSetupGuid;
    const EFI_GUID GuidBefore = Guid;
    UINT64 NameSize = C.NameSize;
    UINT32 Attributes = 0xC5C5C5C5;
    EXPECT_EQ(Protocol->GetNextVariableName(Protocol, &NameSize, Name, &Guid, &Attributes), C.Status);
    EXPECT_EQ(NameSize, C.NameSizeAfter);
    // Only a refusal must leave the buffers untouched. The too-small case still writes the
    // attributes.
    if (C.Status == EFI_INVALID_PARAMETER) {
      EXPECT_EQ(std::memcmp(Name, Before, sizeof(Name)), 0);
      EXPECT_EQ(std::memcmp(&Guid, &GuidBefore, sizeof(Guid)), 0);
      EXPECT_EQ(Attributes, 0xC5C5C5C5u);
    }
  }
}

TEST(Enumeration, ListsTheCriticalStoreFirstThenTheGeneralStoreThenEnds) {
  StoreBench Bench;
  StoreImage Critical;
  Critical.Add({.Name = u"MemoryConfig", .Guid = kMemoryConfigGuid});
  // The deleted "Setup" lies before the live one. The listing follows the order of the records, so
  // "Setup" is expected at the place of its live record, after "MemoryBootData".
  Critical.Add({.Name = u"Setup", .Guid = kSetupGuid, .State = kDeleted});
  Critical.Add({.Name = u"MemoryBootData", .Guid = kMemoryConfigGuid});
  Critical.Add({.Name = u"Setup", .Guid = kSetupGuid});
  StoreImage Index;
  Index.Add({.Name = u"Boot0000", .Guid = kVendorGuid});
  Index.Add({.Name = u"Old", .Guid = kVendorGuid, .State = kDeleted});
  Index.Add({.Name = u"Lang", .Guid = kVendorGuid});
  Bench.Put(kCriticalFile, Critical.Bytes());
  Bench.Put(kIndexFile, Index.Bytes());
  ASSERT_EQ(Bench.Boot(), EFI_SUCCESS);

  EFI_STATUS Ended = EFI_SUCCESS;
  EXPECT_EQ(ListAll(&Ended), (std::vector<Listed>{{u"MemoryConfig", kMemoryConfigGuid},
                                                   {u"MemoryBootData", kMemoryConfigGuid},
                                                   {u"Setup", kSetupGuid},
                                                   {u"Boot0000", kVendorGuid},
                                                   {u"Lang", kVendorGuid}}));
  EXPECT_EQ(Ended, EFI_NOT_FOUND);
}

// The start of an enumeration passes over a first store that is empty or not loaded, so every
// variable of the general store is still listed.
TEST(Enumeration, StartMovesOnPastAnEmptyOrUnloadedCriticalStore) {
  // The general store holds the same two variables in each case. A start that took the end of the
  // critical store for the end of the enumeration would list nothing.
  const struct {
    const char* What;
    bool CriticalPresent;
    std::vector<uint8_t> CriticalFile;
  } kCases[] = {
      {"critical store empty", true, {}},
      {"critical store holds only a deleted record", true, [] {
         StoreImage Image;
         Image.Add({.Name = u"Setup", .Guid = kSetupGuid, .State = kDeleted});
         return Image.Bytes();
       }()},
      {"critical store not loaded", true, std::vector<uint8_t>(65537, 0)},
      {"critical store not present", false, {}},
  };
  for (const auto& Case : kCases) {
    SCOPED_TRACE(Case.What);
    StoreBench Bench;
    if (!Case.CriticalPresent) gCriticalStoreFileName = u"";
    // In the first and last cases no critical file is put at all, and the driver starts without
    // one.
    if (!Case.CriticalFile.empty()) Bench.Put(kCriticalFile, Case.CriticalFile);
    StoreImage Index;
    Index.Add({.Name = u"Lang", .Guid = kVendorGuid});
    Index.Add({.Name = u"Boot0000", .Guid = kVendorGuid});
    Bench.Put(kIndexFile, Index.Bytes());
    ASSERT_EQ(Bench.Boot(), EFI_SUCCESS);
    EFI_STATUS Ended = EFI_SUCCESS;
    EXPECT_EQ(ListAll(&Ended), (std::vector<Listed>{{u"Lang", kVendorGuid}, {u"Boot0000", kVendorGuid}}));
    EXPECT_EQ(Ended, EFI_NOT_FOUND);
  }
}

// Only records that a lookup of their own name returns are listed: each listed name leads the next
// call back to the same record, so the walk neither stops early nor goes round.
TEST(Enumeration, ListsEachVariableOnceAsItsLookupSeesIt) {
  // The expected order shows which copy a lookup picks. With two yielding copies around "B" it is
  // the last one, so "B" comes before "A"; with two live copies it is the first, so "A" comes
  // before "B". Between stores SelectStore decides: a "Setup" in the general store or a "Lang" in
  // the critical one is never reached by a lookup of its name, and is therefore left out.
  const struct {
    const char* What;
    std::vector<RecordSpec> Critical;
    std::vector<RecordSpec> General;
    std::vector<Listed> Expected;
  } kCases[] = {
      {"a yielding record before another variable's live one",
       {},
       {{.Name = u"A", .Guid = kVendorGuid, .State = kYielding}, {.Name = u"B", .Guid = kVendorGuid}},
       {{u"A", kVendorGuid}, {u"B", kVendorGuid}}},
      {"two yielding copies around another variable",
       {},
       {{.Name = u"A", .Guid = kVendorGuid, .State = kYielding},
        {.Name = u"B", .Guid = kVendorGuid},
        {.Name = u"A", .Guid = kVendorGuid, .State = kYielding}},
       {{u"B", kVendorGuid}, {u"A", kVendorGuid}}},
      {"two live copies around another variable",
       {},
       {{.Name = u"A", .Guid = kVendorGuid}, {.Name = u"B", .Guid = kVendorGuid}, {.Name = u"A", .Guid = kVendorGuid}},
       {{u"A", kVendorGuid}, {u"B", kVendorGuid}}},
      {"a critical variable left in the general store",
       {{.Name = u"Setup", .Guid = kSetupGuid}},
       {{.Name = u"Setup", .Guid = kSetupGuid}, {.Name = u"Lang", .Guid = kVendorGuid}},
       {{u"Setup", kSetupGuid}, {u"Lang", kVendorGuid}}},
      {"an ordinary variable in the critical store",
       {{.Name = u"Lang", .Guid = kVendorGuid}, {.Name = u"Setup", .Guid = kSetupGuid}},
       {{.Name = u"Lang", .Guid = kVendorGuid}},
       {{u"Setup", kSetupGuid}, {u"Lang", kVendorGuid}}},
      {"empty, cut and odd names",
       {},
       {{.Name = u"", .Guid = kVendorGuid},
        {.Name = u"CD", .Guid = kVendorGuid, .NameSize = 4, .NameBytes = 4},
        {.Name = u"E", .Guid = kVendorGuid, .NameSize = 3},
        {.Name = std::u16string(u"F\0G", 3), .Guid = kVendorGuid},
        {.Name = u"H", .Guid = kVendorGuid}},
       {{u"H", kVendorGuid}}},
  };
  for (const auto& Case : kCases) {
    SCOPED_TRACE(Case.What);
    StoreBench Bench;
    // Both files are written in every case, so a case without critical records still has a
    // critical store, one with a header and no records.
    StoreImage Critical;
    for (const RecordSpec& Record : Case.Critical) Critical.Add(Record);
    StoreImage General;
    for (const RecordSpec& Record : Case.General) General.Add(Record);
    Bench.Put(kCriticalFile, Critical.Bytes());
    Bench.Put(kIndexFile, General.Bytes());
    ASSERT_EQ(Bench.Boot(), EFI_SUCCESS);
    EFI_STATUS Ended = EFI_SUCCESS;
    EXPECT_EQ(ListAll(&Ended), Case.Expected);
    EXPECT_EQ(Ended, EFI_NOT_FOUND);
  }
}

// A damaged index never makes lookup or enumeration read outside the store cache or walk forever,
// and every name an enumeration lists can be looked up.
TEST(Enumeration, SurvivesEveryCorruptedByteOfAnIndex) {
  StoreImage Index;
  Index.Add({.Name = u"Alpha", .Guid = kVendorGuid, .DataSize = 4, .DataOffset = 0});
  Index.Add({.Name = u"Beta", .Guid = kVendorGuid, .State = kYielding, .DataSize = 2, .DataOffset = 1});
  // The undamaged image. Every byte is damaged in turn, in the store header as well as in the
  // records and their names, and each damaged copy starts from this one.
  const std::vector<uint8_t> Sound = Index.Bytes();
  for (size_t Offset = 0; Offset < Sound.size(); ++Offset) {
    // Two damaged values for each byte: the extreme 0xFF, or 0x00 where the byte is 0xFF already,
    // and the byte with its top bit flipped. A state of 0x3F becomes 0xFF and then 0xBF; both
    // always differ from the original.
    for (const uint8_t Value : {static_cast<uint8_t>(Sound[Offset] == 0xFF ? 0x00 : 0xFF),
                                static_cast<uint8_t>(Sound[Offset] ^ 0x80)}) {
      SCOPED_TRACE("offset " + std::to_string(Offset) + " set to " + std::to_string(Value));
      StoreBench Bench;
      // Without the critical store the whole listing has to come from the damaged index.
      gCriticalStoreFileName = u"";
      std::vector<uint8_t> Damaged = Sound;
      Damaged[Offset] = Value;
      Bench.Put(kIndexFile, Damaged);
      ASSERT_EQ(Bench.Boot(), EFI_SUCCESS);
      const StoreDescriptor& General = *gStoreTable.Stores[kGeneralStore];
      // The driver may refuse a damaged index, and the listing is then simply empty. If it does
      // load one, the header in the cache must pass the format check, since the walks rely on it.
      if (General.Loaded) {
        EXPECT_EQ(CheckStoreFormat(reinterpret_cast<const StoreHeader*>(General.Cache)), StoreFormatValid);
      }
      EFI_STATUS Ended = EFI_SUCCESS;
      const std::vector<Listed> Variables = ListAll(&Ended);
      // EFI_ABORTED from ListAll would mean a walk that goes round, and EFI_INVALID_PARAMETER a
      // listed name that the next call could not find again.
      ASSERT_EQ(Ended, EFI_NOT_FOUND);
      for (const Listed& Variable : Variables) {
        EFI_STATUS Status = EFI_SUCCESS;
        (void)Lookup(Variable.Name.c_str(), Variable.Guid, &Status);
        // Looks up each listed name as the damage left it, so a changed letter or GUID is fine as
        // long as listing and lookup agree on the record.
        EXPECT_EQ(Status, EFI_SUCCESS) << Variable;
      }
    }
  }
}

}  // namespace
}  // namespace storetest
