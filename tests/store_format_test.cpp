// SPDX-License-Identifier: BSD-2-Clause-Patent
// The store image format: the created header, the format check and the record walk.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "store/store_format.h"

namespace {

// A 4-aligned image buffer, as store caches are.
struct Image {
  // Rounds up to whole words, so 41 bytes would take 11 words, or 44 bytes. The words start at
  // zero, and the tests rely on that for each field they do not set.
  explicit Image(size_t Size) : Words((Size + 3) / 4, 0) {}
  uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(Words.data()); }
  StoreHeader* Header() { return reinterpret_cast<StoreHeader*>(Bytes()); }
  std::vector<uint32_t> Words;
};

TEST(StoreFormat, CreatedHeaderIsTheFortyBytesOfAnEmptyAuthenticatedStore) {
  Image Store(64);
  // A non-zero fill makes a byte that InitStoreHeader fails to write show up as 0xC5, and a write
  // past the 40-byte header show up in the last loop.
  std::memset(Store.Bytes(), 0xC5, 64);
  Store.Bytes()[21] = 0;  // Reserved2 is not written: the image is zero-filled when it is created
  ASSERT_EQ(InitStoreHeader(Store.Header()), EFI_SUCCESS);
  const uint8_t Expected[40] = {0x78, 0x2C, 0xF3, 0xAA, 0x7B, 0x94, 0x9A, 0x43, 0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3,
                                0x77, 0x92, 0x28, 0x00, 0x00, 0x00, 0x01, 0x00, 0x5A, 0xFE, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00};
  for (size_t Offset = 0; Offset < sizeof(Expected); ++Offset) {
    ASSERT_EQ(Store.Bytes()[Offset], Expected[Offset]) << "first difference at offset " << Offset;
  }
  for (size_t Offset = 40; Offset < 64; ++Offset) EXPECT_EQ(Store.Bytes()[Offset], 0xC5) << "offset " << Offset;
  EXPECT_EQ(InitStoreHeader(nullptr), EFI_INVALID_PARAMETER);
}

TEST(StoreFormat, CreatedHeaderIsValidAuthenticatedAndWalksNothing) {
  Image Store(40);
  ASSERT_EQ(InitStoreHeader(Store.Header()), EFI_SUCCESS);
  EXPECT_EQ(CheckStoreFormat(Store.Header()), StoreFormatValid);
  BOOLEAN Authenticated = FALSE;
  ASSERT_EQ(IsAuthenticatedStore(Store.Header(), &Authenticated), EFI_SUCCESS);
  EXPECT_TRUE(Authenticated);
  // With an empty record area the first record's address is also the end, which IsValidRecord must
  // refuse; a walk over a new store thus ends before it reads a record.
  EXPECT_EQ(GetFirstRecord(Store.Header()), GetEndOfRecords(Store.Header()));
  const StoreContext Context{Store.Header(), Authenticated};
  EXPECT_FALSE(IsValidRecord(Context, GetFirstRecord(Store.Header()), GetEndOfRecords(Store.Header())));
  EXPECT_EQ(IsAuthenticatedStore(nullptr, &Authenticated), EFI_INVALID_PARAMETER);
  EXPECT_EQ(IsAuthenticatedStore(Store.Header(), nullptr), EFI_INVALID_PARAMETER);
}

// Prepare receives a header of 40 zero bytes and changes only what its case is about. It is a
// plain function pointer, so the lambdas in the table cannot capture anything.
struct FormatCase {
  const char* What;
  void (*Prepare)(uint8_t* Header);
  StoreFormatResult Expected;
};

void SetGuid(uint8_t* Header, const EFI_GUID& Guid) { std::memcpy(Header, &Guid, sizeof(Guid)); }

// The blank cases show which bytes do not count: 20, 21 and 24 to 39 may hold anything. A stray
// byte at 19 or 22 is enough to make the header corrupt. A valid header needs one of the two known
// GUIDs, 0x5A at offset 22 and 0xFE at 23, and the later corrupt cases each get one of these three
// wrong.
const FormatCase kFormatCases[] = {
    {"40 zero bytes", [](uint8_t*) {}, StoreFormatBlank},
    {"zero but 0x01 at offset 20", [](uint8_t* H) { H[20] = 1; }, StoreFormatBlank},
    {"zero but offsets 24 to 39", [](uint8_t* H) { std::memset(H + 24, 0x77, 16); }, StoreFormatBlank},
    {"zero but offset 21", [](uint8_t* H) { H[21] = 9; }, StoreFormatBlank},
    {"a byte of the size word", [](uint8_t* H) { H[19] = 1; }, StoreFormatCorrupt},
    {"format byte alone", [](uint8_t* H) { H[22] = 0x5A; }, StoreFormatCorrupt},
    {"authenticated GUID, format 0x00",
     [](uint8_t* H) {
       SetGuid(H, kAuthenticatedStoreGuid);
       H[23] = 0xFE;
     },
     StoreFormatCorrupt},
    {"plain GUID, state 0xFF",
     [](uint8_t* H) {
       SetGuid(H, kPlainStoreGuid);
       H[22] = 0x5A;
       H[23] = 0xFF;
     },
     StoreFormatCorrupt},
    {"plain GUID, 0x5A, 0xFE",
     [](uint8_t* H) {
       SetGuid(H, kPlainStoreGuid);
       H[22] = 0x5A;
       H[23] = 0xFE;
     },
     StoreFormatValid},
    {"authenticated GUID, 0x5A, 0xFE",
     [](uint8_t* H) {
       SetGuid(H, kAuthenticatedStoreGuid);
       H[22] = 0x5A;
       H[23] = 0xFE;
     },
     StoreFormatValid},
    {"unknown GUID, 0x5A, 0xFE",
     [](uint8_t* H) {
       H[0] = 1;
       H[22] = 0x5A;
       H[23] = 0xFE;
     },
     StoreFormatCorrupt},
};

TEST(StoreFormat, CheckStoreFormatJudgesBlankCorruptAndValidHeaders) {
  for (const FormatCase& Case : kFormatCases) {
    Image Store(40);
    Case.Prepare(Store.Bytes());
    EXPECT_EQ(CheckStoreFormat(Store.Header()), Case.Expected) << Case.What;
  }
}

// Appends a record the way the write engine lays one out.
size_t AppendRecord(Image& Store, bool Authenticated, uint8_t State, const std::u16string& Name,
                    uint32_t NameSizeOverride = 0) {
  StoreHeader* Header = Store.Header();
  // Records are packed behind the 40-byte header, so the current area size gives the place of the
  // next one: 40 in an empty store. Nothing checks the room left; the caller must make the Image
  // large enough.
  const size_t Offset = 40 + Header->RecordAreaSize;
  // Bytes, not characters, with the terminating null included: "Setup" gives (5 + 1) * 2 = 12.
  const uint32_t NameSize = static_cast<uint32_t>((Name.size() + 1) * 2);
  auto* Record = reinterpret_cast<VariableRecord*>(Store.Bytes() + Offset);
  Record->StartId = kRecordStartId;
  Record->State = State;
  Record->Attributes = 7;
  // The override changes only what the record claims. The name copied and the growth of the area
  // below use the true size, so the store header stays right while the record lies.
  Record->NameSize = NameSizeOverride != 0 ? NameSizeOverride : NameSize;
  // The data size adds nothing to the record's length: RecordLength takes the name size alone, and
  // no data byte is written to the image.
  Record->DataSize = 1;
  std::memcpy(GetNamePtr(Record, Authenticated), Name.c_str(), NameSize);
  Header->RecordAreaSize += RecordLength(Authenticated, NameSize);
  Header->RecordCount += 1;
  return Offset;
}

// A record is its fixed header plus its name, rounded up to 4 bytes: 64 + 12 = 76 and 64 + 4 = 68
// need no padding, while 64 + 6 = 70 becomes 72. Without authentication fields the header is 36
// bytes, so "Setup" takes 48.
TEST(StoreFormat, RecordLengthsFollowTheHeaderLayoutAndPadding) {
  EXPECT_EQ(RecordLength(TRUE, 12), 76u);  // "Setup"
  EXPECT_EQ(RecordLength(TRUE, 4), 68u);
  EXPECT_EQ(RecordLength(TRUE, 6), 72u);
  EXPECT_EQ(RecordLength(FALSE, 12), 48u);
  EXPECT_EQ(GetRecordHeaderSize(TRUE), 64u);
  EXPECT_EQ(GetRecordHeaderSize(FALSE), 36u);
}

TEST(StoreFormat, PlainStoreNamesStartBehindA36ByteHeader) {
  Image Store(256);
  ASSERT_EQ(InitStoreHeader(Store.Header()), EFI_SUCCESS);
  // InitStoreHeader creates authenticated stores only, so the signature is replaced to get a plain
  // one.
  Store.Header()->Signature = kPlainStoreGuid;
  const size_t Offset = AppendRecord(Store, false, kRecordLive, u"A");
  auto* Record = reinterpret_cast<VariableRecord*>(Store.Bytes() + Offset);
  // The record starts at 40, so the name is at 40 + 36 = 76. The GUID at 60 fills the last 16
  // bytes of that shorter header.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(GetNamePtr(Record, FALSE)) - Store.Bytes(), 76);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(GetGuidPtr(Record)) - Store.Bytes(), 60);
}

TEST(StoreFormat, WalkVisitsEveryStateAndEndsAtTheEndOfTheRecordArea) {
  Image Store(1024);
  ASSERT_EQ(InitStoreHeader(Store.Header()), EFI_SUCCESS);
  std::vector<size_t> Offsets = {AppendRecord(Store, true, kRecordLive, u"Setup"),
                                 AppendRecord(Store, true, 0x3D, u"AB"),
                                 AppendRecord(Store, true, kRecordYielding, u"C")};
  // The context carries the authenticated flag because the step needs it to choose between the
  // 64-byte and the 36-byte record header.
  const StoreContext Context{Store.Header(), TRUE};
  std::vector<size_t> Visited;
  const VariableRecord* End = GetEndOfRecords(Store.Header());
  // The walk does not filter by state, so a caller that wants live records has to look at State
  // itself. IsValidRecord runs before each use of a record and stops the loop at End.
  for (VariableRecord* Record = GetFirstRecord(Store.Header()); IsValidRecord(Context, Record, End);
       Record = GetNextRecord(Context, Record)) {
    Visited.push_back(reinterpret_cast<uint8_t*>(Record) - Store.Bytes());
  }
  EXPECT_EQ(Visited, Offsets);
  // The lengths are 76, 72 and 68: the first record starts at 40, the next at 40 + 76 = 116, the
  // third at 116 + 72 = 188, and the area ends at 256.
  EXPECT_EQ(Offsets, (std::vector<size_t>{40, 116, 188}));
  auto* Last = reinterpret_cast<VariableRecord*>(Store.Bytes() + Offsets.back());
  EXPECT_EQ(GetNextRecord(Context, Last), End);
}

// In the erased state the size fields are not believed and both read as 0. This record really
// takes 64 + 30 bytes, padded to 96, and ends at 136, yet the step lands at 104, on its own name.
TEST(StoreFormat, ErasedStateStepsOverTheFixedHeaderAlone) {
  Image Store(1024);
  ASSERT_EQ(InitStoreHeader(Store.Header()), EFI_SUCCESS);
  const size_t Offset = AppendRecord(Store, true, kRecordErased, u"Long name here");
  auto* Record = reinterpret_cast<VariableRecord*>(Store.Bytes() + Offset);
  const StoreContext Context{Store.Header(), TRUE};
  EXPECT_EQ(GetNameSize(Record), 0u);
  EXPECT_EQ(GetDataSize(Record), 0u);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(GetNextRecord(Context, Record)) - Store.Bytes(), 40 + 64);
}

TEST(StoreFormat, AllOnesFieldsTripTheGuard) {
  Image Store(256);
  ASSERT_EQ(InitStoreHeader(Store.Header()), EFI_SUCCESS);
  auto* Record = reinterpret_cast<VariableRecord*>(Store.Bytes() + AppendRecord(Store, true, kRecordLive, u"A"));
  // All ones in either field makes the name size read as 0, although NameSize itself is intact.
  // The fields are set one at a time, and Attributes is restored before DataSize is tried, so each
  // is seen to trip the guard alone.
  Record->Attributes = kAllOnes32;
  EXPECT_EQ(GetNameSize(Record), 0u);
  Record->Attributes = 7;
  Record->DataSize = kAllOnes32;
  EXPECT_EQ(GetNameSize(Record), 0u);
  Record->DataSize = 5;
  // With both fields normal again the stored sizes return: "A" and its terminator are 4 bytes.
  EXPECT_EQ(GetNameSize(Record), 4u);
  EXPECT_EQ(GetDataSize(Record), 5u);
}

TEST(StoreFormat, DamagedStartIdEndsTheWalk) {
  Image Store(1024);
  ASSERT_EQ(InitStoreHeader(Store.Header()), EFI_SUCCESS);
  AppendRecord(Store, true, kRecordLive, u"A");
  const size_t Damaged = AppendRecord(Store, true, kRecordLive, u"B");
  AppendRecord(Store, true, kRecordLive, u"C");
  // Any value but kRecordStartId will do. The third record is intact but can no longer be reached,
  // as its place is known only through the damaged one, so the count stays at 1.
  reinterpret_cast<VariableRecord*>(Store.Bytes() + Damaged)->StartId = 0x55AB;
  const StoreContext Context{Store.Header(), TRUE};
  size_t Count = 0;
  const VariableRecord* End = GetEndOfRecords(Store.Header());
  for (VariableRecord* Record = GetFirstRecord(Store.Header()); IsValidRecord(Context, Record, End);
       Record = GetNextRecord(Context, Record)) {
    ++Count;
  }
  EXPECT_EQ(Count, 1u);
  // The step from a damaged record gives null and not an address, so a loop must check
  // IsValidRecord before it steps on.
  EXPECT_EQ(GetNextRecord(Context, reinterpret_cast<VariableRecord*>(Store.Bytes() + Damaged)), nullptr);
}

TEST(StoreFormat, RecordRunningPastTheEndOfTheRecordAreaIsNotValid) {
  Image Store(1024);
  ASSERT_EQ(InitStoreHeader(Store.Header()), EFI_SUCCESS);
  // Chosen to wrap in 32 bits: 64 + 0xFFFFFFF0 would come out as 48, which looks as if it fitted
  // the 68-byte record area. The bounds check must not be fooled by that sum.
  const size_t Offset = AppendRecord(Store, true, kRecordLive, u"A", /*NameSizeOverride=*/0xFFFFFFF0);
  const StoreContext Context{Store.Header(), TRUE};
  auto* Record = reinterpret_cast<VariableRecord*>(Store.Bytes() + Offset);
  EXPECT_FALSE(IsValidRecord(Context, Record, GetEndOfRecords(Store.Header())));
  // The step itself never wraps back onto the record.
  EXPECT_GT(GetNextRecord(Context, Record), Record);
}

}  // namespace
