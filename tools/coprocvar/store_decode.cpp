// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/coprocvar/store_decode.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "sim/directory_file_store.h"
#include "store/lookup.h"
#include "store/store_loading.h"
#include "tools/coprocvar/store_checks.h"
#include "tools/coprocvar/text_codec.h"
#include "tools/coprocvar/tool_error.h"

namespace tool {
namespace {

// Reads a store file into memory, validates its header, and walks its records the way the driver
// would, keeping the image and the place of each record instead of decoded copies. Decoder fills
// one DecodedStore step by step: the file, the header, the walk, the files without a record, and
// last the count of the findings, which relies on all the steps before it. The accessors then
// decode records from the image on demand, and ForEachFinding replays the file's findings and runs
// the record checks anew.
constexpr uint64_t kAlignment = 4;
constexpr size_t kDataFileNameField = 25;

// Rounds up to the next multiple of 4: 41 gives 44, and 44 stays 44. The mask works only while
// kAlignment is a power of two.
uint64_t AlignUp(uint64_t Value) { return (Value + kAlignment - 1) & ~(kAlignment - 1); }

// Whether the store's file Name exists: a file the folder refuses (a link, a device, a folder) or
// cannot read is a host I/O error, never taken for a missing one.
bool FileExists(const sim::FileStore& Files, const std::string& Name) {
  // A read of zero bytes is enough to learn from the result code whether the file is there.
  std::vector<uint8_t> Probe;
  switch (Files.Read(Name, 0, 0, &Probe)) {
    case sim::FileResult::Ok:
      return true;
    case sim::FileResult::NotFound:
      return false;
    case sim::FileResult::InvalidName:
    case sim::FileResult::IoError:
      break;
  }
  // HostIoError must not return, since no result follows it.
  const std::string Reason = Files.LastFailure();
  HostIoError("in the store folder, " + (Reason.empty() ? Name + " cannot be read" : Reason));
}

// Up to Limit bytes of the file Name, with its whole length in *Size; nothing when it does not exist.
// The bytes come with room for the walk's image, so that it never copies a 16 MiB file to grow.
std::optional<std::vector<uint8_t>> ReadStoreFile(const sim::FileStore& Files, const std::string& Name, uint64_t Limit,
                                                  uint64_t* Size) {
  if (!FileExists(Files, Name)) return std::nullopt;
  const std::optional<uint64_t> Length = Files.Size(Name);
  std::vector<uint8_t> Bytes;
  // Has to cover the largest resize in Walk, which is the greater of Limit and the header size,
  // plus the alignment. If that formula grows, this one must grow with it.
  Bytes.reserve(std::max<uint64_t>(Limit, kStoreHeaderSize) + kAlignment);
  // A file longer than Limit is cut off here, but *Size still reports its full length, which is
  // how CheckHeader notices that it is too large.
  if (!Length || Files.Read(Name, 0, std::min(*Length, Limit), &Bytes) != sim::FileResult::Ok) {
    HostIoError("in the store folder, " + Files.LastFailure());
  }
  *Size = *Length;
  return Bytes;
}

std::optional<uint64_t> StoreFileSize(const sim::FileStore& Files, const std::string& Name) {
  if (!FileExists(Files, Name)) return std::nullopt;
  return Files.Size(Name);
}

// Builds up one DecodedStore in Store_ and gives it away at the end, so an instance serves a
// single Run. The files are held by reference and must outlive it; the settings are copied.
class Decoder {
 public:
  Decoder(const sim::FileStore& Files, const PlatformSettings& Settings, uint32_t StoreIndex, bool AllRecords)
      : Files_(Files), Settings_(Settings), Index_(StoreIndex), AllRecords_(AllRecords) {}

  // Hands the decoded store over; the decoder is spent.
  DecodedStore Run();

 private:
  void FileFinding(Severity Level, std::optional<uint64_t> Offset, const std::string& Text) {
    Store_.FileFindings.push_back(Finding{Level, Offset, Text});
  }
  bool IsCritical() const { return Index_ == kCriticalStore; }

  bool CheckHeader();
  void Walk();
  void AddRecord(const VariableRecord* Record, bool Reached);
  void FindUnreachedRecords();
  void FindOrphanFiles();
  void CountFindings();

  const sim::FileStore& Files_;
  PlatformSettings Settings_;
  uint32_t Index_;
  bool AllRecords_;
  DecodedStore Store_;
};

DecodedStore Decoder::Run() {
  Store_.Which = IsCritical() ? "critical" : "general";
  Store_.FileName = IsCritical() ? Settings_.CriticalFileName : kGeneralIndexName;
  Store_.StoreSize = IsCritical() ? Settings_.CriticalStoreSize : kGeneralStoreSize;
  Store_.Capacity = IsCritical() ? Settings_.CriticalStoreSize : kGeneralIndexCapacity;
  // Set for the general store too: its checks need to know whether critical variables belong in
  // another file.
  Store_.CriticalNamed = !Settings_.CriticalFileName.empty();
  // Without a name there is no critical store at all, which is no finding, so the counts stay
  // zero.
  if (IsCritical() && !Store_.CriticalNamed) {
    Store_.Present = false;
    return std::move(Store_);
  }
  if (!sim::DirectoryFileStore::IsAcceptableName(Store_.FileName)) {
    FileFinding(Severity::Damage, std::nullopt,
                "the coprocessor's file store refuses the file name " + Quote(Store_.FileName));
    CountFindings();
    return std::move(Store_);
  }
  // No more than the store cache holds is read: the driver loads nothing larger.
  uint64_t FileSize = 0;
  std::optional<std::vector<uint8_t>> File = ReadStoreFile(Files_, Store_.FileName, Store_.Capacity, &FileSize);
  if (!File) {
    FileFinding(Severity::Note, std::nullopt,
                "the file does not exist yet: the driver creates it with an empty store at its next start");
    CountFindings();
    return std::move(Store_);
  }
  Store_.Image = std::move(*File);
  // Taken before Walk pads the image with zeros; afterwards the image no longer tells how much
  // came from the file.
  Store_.FileBytes = Store_.Image.size();
  Store_.FileSize = FileSize;
  if (!Store_.Image.empty()) {
    // A file shorter than the header fills only the first fields, and the rest stay zero.
    std::memcpy(&Store_.Header, Store_.Image.data(), std::min<size_t>(Store_.Image.size(), sizeof(StoreHeader)));
  }
  if (CheckHeader()) {
    Walk();
    if (!IsCritical()) FindOrphanFiles();
    // Must be set before CountFindings, because ForEachFinding runs the record checks only when it
    // is true. The orphan files have to be known by then as well.
    Store_.Checked = true;
  }
  CountFindings();
  // A member is not moved on return by itself, and a copy would duplicate the whole image. The
  // records survive the move because Places holds offsets, not pointers.
  return std::move(Store_);
}

// Returns false only for a blank or corrupt header. Sizes that are too large are reported as
// damage, yet the records are still walked and checked.
bool Decoder::CheckHeader() {
  Store_.Format = CheckStoreFormat(&Store_.Header);
  BOOLEAN Authenticated = FALSE;
  (void)IsAuthenticatedStore(&Store_.Header, &Authenticated);
  Store_.Authenticated = Authenticated != FALSE;
  if (Store_.Format != StoreFormatValid) {
    FileFinding(Severity::Damage, 0,
                std::string("the header is ") + (Store_.Format == StoreFormatBlank ? "blank" : "corrupt") +
                    ": the driver empties this file and starts the store afresh");
    return false;
  }
  Store_.RecordAreaEnd = AlignUp(static_cast<uint64_t>(kStoreHeaderSize) + Store_.Header.RecordAreaSize);
  const uint64_t FileSize = *Store_.FileSize;
  // For the critical store StoreSize equals Capacity, so the second branch can only apply to the
  // general store, whose cache limit is separate.
  if (FileSize > Store_.StoreSize) {
    FileFinding(Severity::Damage, std::nullopt,
                "the file holds " + std::to_string(FileSize) + " bytes, more than the store size " +
                    std::to_string(Store_.StoreSize) + ": the driver does not load this store");
  } else if (FileSize > Store_.Capacity) {
    FileFinding(Severity::Damage, std::nullopt,
                "the file holds " + std::to_string(FileSize) + " bytes, more than the " +
                    std::to_string(Store_.Capacity) + " bytes of its store cache: the driver does not load "
                    "this store");
  }
  if (Store_.RecordAreaEnd > Store_.Capacity) {
    FileFinding(Severity::Damage, 32,
                "RecordAreaSize " + std::to_string(Store_.Header.RecordAreaSize) + " runs past the " +
                    std::to_string(Store_.Capacity) + " bytes of the store cache: the driver does not load this store");
  }
  return true;
}

void Decoder::AddRecord(const VariableRecord* Record, bool Reached) {
  // An offset stays valid when the image is moved, where a pointer would depend on its buffer.
  const auto Offset = static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(Record) - Store_.Image.data());
  Store_.Places.push_back(DecodedStore::RecordPlace{Offset, Reached});
  const uint32_t Number = Record->DataOffset;
  // Each data file is looked up once, however many records name it. A missing file gets an entry
  // without a length, so it differs from a number that was never looked up.
  if (IsCritical() || Number > kLastDataFileNumber || Store_.DataFileSizes.count(Number) != 0) return;
  CHAR8 FileName[kDataFileNameField] = {};
  (void)FormatDataFileName(Number, FileName);
  Store_.DataFileSizes.emplace(Number, StoreFileSize(Files_, FileName));
}

void Decoder::Walk() {
  // The driver loads the file into a zero-filled cache; the walk never goes past what it holds.
  const uint64_t Claimed = std::min<uint64_t>(Store_.RecordAreaEnd, Store_.Capacity);
  // The image grows to the claimed record area, at most Capacity, but never shrinks below the
  // file. A file of 100 bytes whose record area ends at 200 gives 204 bytes, the last 104 of them
  // zero.
  Store_.Image.resize(std::max<uint64_t>({Store_.FileBytes, Claimed, kStoreHeaderSize}) + kAlignment, 0);
  auto* Header = reinterpret_cast<StoreHeader*>(Store_.Image.data());
  // Bounds the walk by changing the image alone; Store_.Header keeps the stored value for the
  // checks and reports. With 65536 bytes of cache and a claim of 100000, the image has 65540 bytes
  // and the walk sees an area of 65496.
  Header->RecordAreaSize = static_cast<uint32_t>(
      std::min<uint64_t>(Header->RecordAreaSize, Store_.Image.size() - kAlignment - kStoreHeaderSize));
  const StoreContext Context{Header, Store_.Authenticated ? TRUE : FALSE};
  const VariableRecord* End = GetEndOfRecords(Header);
  const VariableRecord* Record = GetFirstRecord(Header);
  // Header, End and Record all point into the image, so AddRecord must not resize it. When the
  // loop ends, Record is the place that failed the test, and that becomes WalkEnd.
  for (; IsValidRecord(Context, Record, End); Record = GetNextRecord(Context, Record)) AddRecord(Record, true);
  Store_.WalkEnd = static_cast<uint64_t>(reinterpret_cast<const uint8_t*>(Record) - Store_.Image.data());
  if (AllRecords_) FindUnreachedRecords();
}

void Decoder::FindUnreachedRecords() {
  // Behind the end of the walk, look at every 4-byte position of the file for a record start that
  // holds a whole record; the search stops at the lowest data block of the critical store.
  uint64_t Limit = Store_.FileBytes;
  if (IsCritical()) {
    for (size_t Index = 0; Index < Store_.RecordCount(); ++Index) {
      const VariableRecord& Fixed = Store_.Fixed(Index);
      // Places holds only walked records at this point. Data that claims to start at or before the
      // end of the walk is ignored, or one bad offset would end the search before it began.
      if (GetDataSize(&Fixed) != 0 && Fixed.DataOffset > Store_.WalkEnd) {
        Limit = std::min<uint64_t>(Limit, Fixed.DataOffset);
      }
    }
  }
  const uint32_t HeaderSize = GetRecordHeaderSize(Store_.Authenticated ? TRUE : FALSE);
  uint64_t Position = AlignUp(Store_.WalkEnd);
  while (Position + HeaderSize <= Limit) {
    const auto* Record = reinterpret_cast<const VariableRecord*>(Store_.Image.data() + Position);
    const uint64_t NameSize = GetNameSize(Record);
    // The loop condition keeps the fixed header inside Limit, so its fields can be read before the
    // start mark is known to match. The name has to fit as well.
    if (Record->StartId != kRecordStartId || Position + HeaderSize + NameSize > Limit) {
      Position += kAlignment;
      continue;
    }
    AddRecord(Record, false);
    // Steps over the whole record, so that bytes inside its name are not taken for another start.
    Position += RecordLength(Store_.Authenticated ? TRUE : FALSE, static_cast<UINT32>(NameSize));
  }
}

// The data files no record names; their notes come last among the findings.
void Decoder::FindOrphanFiles() {
  // DataFileSizes cannot serve here, because it also covers erased records and those behind the
  // walk, and their files count as orphans.
  std::set<uint32_t> Named;
  for (size_t Index = 0; Index < Store_.RecordCount(); ++Index) {
    const VariableRecord& Fixed = Store_.Fixed(Index);
    const uint32_t Number = Fixed.DataOffset;
    if (Store_.Reached(Index) && Fixed.State != kRecordErased && Number <= kLastDataFileNumber) Named.insert(Number);
  }
  for (const std::string& Name : Files_.List()) {
    if (Name.rfind(kDataFilePrefix, 0) != 0) continue;
    const std::string Number = Name.substr(std::strlen(kDataFilePrefix));
    // Only the three-digit form can belong to a record: NVS/VAR_007 is file 7, while NVS/VAR_7 is
    // an orphan whatever the records say. The digit test also keeps stoul from throwing on other
    // names.
    const bool Numbered = Number.size() == 3 && std::all_of(Number.begin(), Number.end(), [](char C) { return C >= '0' && C <= '9'; });
    if (Numbered && Named.count(static_cast<uint32_t>(std::stoul(Number))) != 0) continue;
    Store_.OrphanFiles.push_back(Name);
  }
}

// Adds to the counters without resetting them, so it must run once for a store, after everything
// the checks read is in place.
void Decoder::CountFindings() {
  Store_.ForEachFinding([&](const Finding& Item) {
    ++Store_.FindingCount_;
    if (Item.Level == Severity::Damage) ++Store_.DamageCount_;
  });
}

}  // namespace

// The reference points into Image and lasts only as long as that buffer does.
const VariableRecord& DecodedStore::Fixed(size_t Index) const {
  return *reinterpret_cast<const VariableRecord*>(Image.data() + Places[Index].Offset);
}

DecodedRecord DecodedStore::Record(size_t Index) const {
  const VariableRecord* Stored = &Fixed(Index);
  const BOOLEAN Auth = Authenticated ? TRUE : FALSE;
  DecodedRecord Decoded;
  Decoded.Offset = Places[Index].Offset;
  Decoded.Reached = Places[Index].Reached;
  std::memcpy(&Decoded.Fixed, Stored, sizeof(VariableRecord));
  if (Authenticated) {
    AuthenticatedRecordFields Fields;
    std::memcpy(&Fields, GetAuthFields(Stored), sizeof(Fields));
    Decoded.Auth = Fields;
  }
  const uint32_t NameSize = GetNameSize(Stored);
  Decoded.Length = RecordLength(Auth, NameSize);
  Decoded.DataSize = GetDataSize(Stored);
  const uint8_t* Name = reinterpret_cast<const uint8_t*>(GetNamePtr(Stored, Auth));
  // An odd NameSize loses its last byte here, and the test for a well-formed name below rejects
  // it.
  std::u16string Units(NameSize / 2, u'\0');
  if (!Units.empty()) std::memcpy(Units.data(), Name, Units.size() * 2);
  const size_t Nul = Units.find(u'\0');
  // Without a NUL, Nul is npos and substr keeps all the units.
  Decoded.Name = Units.substr(0, Nul);
  // The first NUL must be the last unit: AB and a NUL have size 6, three units and Nul 2, which
  // passes. The test for at least 2 bytes matters for an empty name, where Nul and Units.size() -
  // 1 are both npos and would compare equal. Names of erased records are not judged.
  Decoded.NameWellFormed = Stored->State == kRecordErased ||
                           (NameSize >= 2 && NameSize % 2 == 0 && Nul == Units.size() - 1);
  const uint32_t Number = Decoded.Fixed.DataOffset;
  const auto File = DataFileSizes.find(Number);
  // An entry without a length still gives the file its name, so that a report can say which file
  // is missing.
  if (Which == "general" && File != DataFileSizes.end()) {
    CHAR8 FileName[kDataFileNameField] = {};
    (void)FormatDataFileName(Number, FileName);
    Decoded.DataFile = FileName;
    Decoded.DataFileSize = File->second;
  }
  return Decoded;
}

size_t DecodedStore::ReachedCount() const {
  return static_cast<size_t>(
      std::count_if(Places.begin(), Places.end(), [](const RecordPlace& Place) { return Place.Reached; }));
}

void DecodedStore::ForEachFinding(const std::function<void(const Finding&)>& Visit) const {
  for (const Finding& Item : FileFindings) Visit(Item);
  if (Checked) RunStoreChecks(*this, Visit);
}

std::vector<Finding> DecodedStore::FirstFindings(size_t Limit) const {
  std::vector<Finding> First;
  // The walk has no way to stop early, so the checks run to their end even once Limit findings are
  // kept.
  ForEachFinding([&](const Finding& Item) {
    if (First.size() < Limit) First.push_back(Item);
  });
  return First;
}

DecodedStore DecodeStore(const sim::FileStore& Files, const PlatformSettings& Settings, uint32_t StoreIndex,
                         bool AllRecords) {
  return Decoder(Files, Settings, StoreIndex, AllRecords).Run();
}

namespace {

// The name up to its first NUL, as the record stores it.
std::pair<const uint8_t*, size_t> StoredName(const DecodedStore& Store, size_t Index) {
  const VariableRecord* Record = &Store.Fixed(Index);
  const auto* Name = reinterpret_cast<const uint8_t*>(GetNamePtr(Record, Store.Authenticated ? TRUE : FALSE));
  const size_t Units = GetNameSize(Record) / 2;
  size_t Length = 0;
  while (Length < Units && (Name[2 * Length] != 0 || Name[2 * Length + 1] != 0)) ++Length;
  return {Name, Length * 2};
}

}  // namespace

int CompareVariableIds(const DecodedStore& Left, size_t LeftIndex, const DecodedStore& Right, size_t RightIndex) {
  const auto [LeftName, LeftSize] = StoredName(Left, LeftIndex);
  const auto [RightName, RightSize] = StoredName(Right, RightIndex);
  // A shorter name sorts first whatever its letters. The order is not alphabetical, but it is
  // consistent and puts equal variables next to each other, which is what LiveTwins needs.
  if (LeftSize != RightSize) return LeftSize < RightSize ? -1 : 1;
  if (const int Names = std::memcmp(LeftName, RightName, LeftSize); Names != 0) return Names;
  return std::memcmp(&Left.Fixed(LeftIndex).VendorGuid, &Right.Fixed(RightIndex).VendorGuid, sizeof(EFI_GUID));
}

std::string StateName(uint8_t State) {
  // The exact values are matched first; only other values are judged by the deleted bit, where a
  // clear bit means deleted.
  if (State == kRecordLive) return "live";
  if (State == kRecordYielding) return "yielding";
  if (State == kRecordErased) return "erased";
  if ((State & kRecordDeletedBit) == 0) return "deleted";
  char Text[16];
  std::snprintf(Text, sizeof(Text), "state 0x%02X", State);
  return Text;
}

}  // namespace tool
