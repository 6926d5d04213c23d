// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/coprocvar/store_decode.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "sim/directory_file_store.h"
#include "store/lookup.h"
#include "store/store_loading.h"
#include "tools/coprocvar/text_codec.h"
#include "tools/coprocvar/tool_error.h"


namespace tool {
namespace {

constexpr uint64_t kAlignment = 4;
constexpr uint32_t kLastFileNumber = 252;
constexpr size_t kDataFileNameField = 25;

uint64_t AlignUp(uint64_t Value) { return (Value + kAlignment - 1) & ~(kAlignment - 1); }

std::string Records(size_t Count) { return std::to_string(Count) + (Count == 1 ? " record" : " records"); }

// Whether the store's file Name exists: a file the folder refuses (a link, a device, a folder) or
// cannot read is a host I/O error, never taken for a missing one.
bool FileExists(const sim::FileStore& Files, const std::string& Name) {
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
  const std::string Reason = Files.LastFailure();
  HostIoError("in the store folder, " + (Reason.empty() ? Name + " cannot be read" : Reason));
}

// Up to Limit bytes of the file Name, with its whole length in *Size; nothing when it does not exist.
std::optional<std::vector<uint8_t>> ReadStoreFile(const sim::FileStore& Files, const std::string& Name, uint64_t Limit,
                                                  uint64_t* Size) {
  if (!FileExists(Files, Name)) return std::nullopt;
  const std::optional<uint64_t> Length = Files.Size(Name);
  std::vector<uint8_t> Bytes;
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

class Decoder {
 public:
  Decoder(const sim::FileStore& Files, const PlatformSettings& Settings, uint32_t StoreIndex, bool AllRecords)
      : Files_(Files), Settings_(Settings), Index_(StoreIndex), AllRecords_(AllRecords) {}

  DecodedStore Run();

 private:
  void Damage(std::optional<uint64_t> Offset, const std::string& Text) {
    Store_.Findings.push_back(Finding{Severity::Damage, Offset, Text});
  }
  void Note(std::optional<uint64_t> Offset, const std::string& Text) {
    Store_.Findings.push_back(Finding{Severity::Note, Offset, Text});
  }
  bool IsCritical() const { return Index_ == kCriticalStore; }
  std::string RecordTitle(size_t Index) const {
    return "record #" + std::to_string(Index) + " " +
           FormatVariableId(Store_.Records[Index].Name, Store_.Records[Index].Fixed.VendorGuid);
  }

  bool CheckHeader();
  void Walk();
  DecodedRecord DecodeRecordAt(const StoreContext& Context, const VariableRecord* Record, bool Reached);
  void FindUnreachedRecords(const StoreContext& Context);
  void CheckCounters();
  void CheckRecords();
  void CheckCriticalData();
  void CheckGeneralData();
  void BuildCriticalMap();

  const sim::FileStore& Files_;
  PlatformSettings Settings_;
  uint32_t Index_;
  bool AllRecords_;
  DecodedStore Store_;
  std::vector<uint8_t> File_;
  // The image as the driver's walk sees it: the file in a zero-filled cache, its record area end
  // bounded by what was read.
  std::vector<uint8_t> WalkImage_;
};

DecodedStore Decoder::Run() {
  Store_.Which = IsCritical() ? "critical" : "general";
  Store_.FileName = IsCritical() ? Settings_.CriticalFileName : kGeneralIndexName;
  Store_.StoreSize = IsCritical() ? Settings_.CriticalStoreSize : kGeneralStoreSize;
  Store_.Capacity = IsCritical() ? Settings_.CriticalStoreSize : kGeneralIndexCapacity;
  if (IsCritical() && Settings_.CriticalFileName.empty()) {
    Store_.Present = false;
    return Store_;
  }
  if (!sim::DirectoryFileStore::IsAcceptableName(Store_.FileName)) {
    Damage(std::nullopt, "the coprocessor's file store refuses the file name " + Quote(Store_.FileName));
    return Store_;
  }
  // No more than the store cache holds is read: the driver loads nothing larger.
  uint64_t FileSize = 0;
  std::optional<std::vector<uint8_t>> File = ReadStoreFile(Files_, Store_.FileName, Store_.Capacity, &FileSize);
  if (!File) {
    Note(std::nullopt, "the file does not exist yet: the driver creates it with an empty store at its next start");
    return Store_;
  }
  File_ = std::move(*File);
  Store_.FileSize = FileSize;
  if (!File_.empty()) std::memcpy(&Store_.Header, File_.data(), std::min<size_t>(File_.size(), sizeof(StoreHeader)));
  if (!CheckHeader()) return Store_;
  Walk();
  CheckCounters();
  CheckRecords();
  if (IsCritical()) {
    CheckCriticalData();
    BuildCriticalMap();
  } else {
    CheckGeneralData();
  }
  return Store_;
}

bool Decoder::CheckHeader() {
  Store_.Format = CheckStoreFormat(&Store_.Header);
  BOOLEAN Authenticated = FALSE;
  (void)IsAuthenticatedStore(&Store_.Header, &Authenticated);
  Store_.Authenticated = Authenticated != FALSE;
  if (Store_.Format != StoreFormatValid) {
    Damage(0, std::string("the header is ") + (Store_.Format == StoreFormatBlank ? "blank" : "corrupt") +
                  ": the driver empties this file and starts the store afresh");
    return false;
  }
  Store_.RecordAreaEnd = AlignUp(static_cast<uint64_t>(kStoreHeaderSize) + Store_.Header.RecordAreaSize);
  const uint64_t FileSize = *Store_.FileSize;
  if (FileSize > Store_.StoreSize) {
    Damage(std::nullopt, "the file holds " + std::to_string(FileSize) + " bytes, more than the store size " +
                             std::to_string(Store_.StoreSize) + ": the driver does not load this store");
  } else if (FileSize > Store_.Capacity) {
    Damage(std::nullopt, "the file holds " + std::to_string(FileSize) + " bytes, more than the " +
                             std::to_string(Store_.Capacity) + " bytes of its store cache: the driver does not load "
                             "this store");
  }
  if (Store_.RecordAreaEnd > Store_.Capacity) {
    Damage(32, "RecordAreaSize " + std::to_string(Store_.Header.RecordAreaSize) + " runs past the " +
                   std::to_string(Store_.Capacity) + " bytes of the store cache: the driver does not load this store");
  }
  return true;
}

DecodedRecord Decoder::DecodeRecordAt(const StoreContext& Context, const VariableRecord* Record, bool Reached) {
  const uint8_t* Base = WalkImage_.data();
  DecodedRecord Decoded;
  Decoded.Offset = static_cast<uint64_t>(reinterpret_cast<const uint8_t*>(Record) - Base);
  Decoded.Reached = Reached;
  std::memcpy(&Decoded.Fixed, Record, sizeof(VariableRecord));
  if (Context.Authenticated) {
    AuthenticatedRecordFields Auth;
    std::memcpy(&Auth, GetAuthFields(Record), sizeof(Auth));
    Decoded.Auth = Auth;
  }
  const uint32_t NameSize = GetNameSize(Record);
  Decoded.Length = RecordLength(Context.Authenticated, NameSize);
  Decoded.DataSize = GetDataSize(Record);
  const uint8_t* Name = reinterpret_cast<const uint8_t*>(GetNamePtr(Record, Context.Authenticated));
  std::u16string Units(NameSize / 2, u'\0');
  if (!Units.empty()) std::memcpy(Units.data(), Name, Units.size() * 2);
  const size_t Nul = Units.find(u'\0');
  Decoded.Name = Units.substr(0, Nul);
  Decoded.NameWellFormed = Record->State == kRecordErased ||
                           (NameSize >= 2 && NameSize % 2 == 0 && Nul == Units.size() - 1);
  if (!IsCritical() && Decoded.Fixed.DataOffset <= kLastFileNumber) {
    CHAR8 FileName[kDataFileNameField] = {};
    (void)FormatDataFileName(Decoded.Fixed.DataOffset, FileName);
    Decoded.DataFile = FileName;
    Decoded.DataFileSize = StoreFileSize(Files_, Decoded.DataFile);
  }
  return Decoded;
}

void Decoder::Walk() {
  // The driver loads the file into a zero-filled cache; the walk never goes past what it holds.
  const uint64_t Claimed = std::min<uint64_t>(Store_.RecordAreaEnd, Store_.Capacity);
  WalkImage_.assign(std::max<uint64_t>({File_.size(), Claimed, kStoreHeaderSize}) + kAlignment, 0);
  std::copy(File_.begin(), File_.end(), WalkImage_.begin());
  auto* Header = reinterpret_cast<StoreHeader*>(WalkImage_.data());
  Header->RecordAreaSize = static_cast<uint32_t>(
      std::min<uint64_t>(Header->RecordAreaSize, WalkImage_.size() - kAlignment - kStoreHeaderSize));
  const StoreContext Context{Header, Store_.Authenticated ? TRUE : FALSE};
  const VariableRecord* End = GetEndOfRecords(Header);
  const VariableRecord* Record = GetFirstRecord(Header);
  for (; IsValidRecord(Context, Record, End); Record = GetNextRecord(Context, Record)) {
    Store_.Records.push_back(DecodeRecordAt(Context, Record, true));
  }
  Store_.WalkEnd = static_cast<uint64_t>(reinterpret_cast<const uint8_t*>(Record) - WalkImage_.data());
  if (AllRecords_) FindUnreachedRecords(Context);
}

void Decoder::FindUnreachedRecords(const StoreContext& Context) {
  // Behind the end of the walk, look at every 4-byte position of the file for a record start that
  // holds a whole record; the search stops at the lowest data block of the critical store.
  uint64_t Limit = File_.size();
  if (IsCritical()) {
    for (const DecodedRecord& Record : Store_.Records) {
      if (Record.DataSize != 0 && Record.Fixed.DataOffset > Store_.WalkEnd) {
        Limit = std::min<uint64_t>(Limit, Record.Fixed.DataOffset);
      }
    }
  }
  const uint32_t HeaderSize = GetRecordHeaderSize(Context.Authenticated);
  uint64_t Position = AlignUp(Store_.WalkEnd);
  while (Position + HeaderSize <= Limit) {
    const auto* Record = reinterpret_cast<const VariableRecord*>(WalkImage_.data() + Position);
    const uint64_t NameSize = GetNameSize(Record);
    if (Record->StartId != kRecordStartId || Position + HeaderSize + NameSize > Limit) {
      Position += kAlignment;
      continue;
    }
    Store_.Records.push_back(DecodeRecordAt(Context, Record, false));
    Position += Store_.Records.back().Length;
  }
}

void Decoder::CheckCounters() {
  const StoreHeader& Header = Store_.Header;
  const uint64_t Expected = static_cast<uint64_t>(kStoreHeaderSize) + Header.RecordAreaSize + Header.DataAreaSize;
  if (Header.Size != Expected) {
    Damage(16, "Size is " + std::to_string(Header.Size) + ", but 40 + RecordAreaSize + DataAreaSize is " +
                   std::to_string(Expected));
  }
  if (Store_.WalkEnd < std::min<uint64_t>(Store_.RecordAreaEnd, Store_.Capacity)) {
    Damage(Store_.WalkEnd, "the record walk stops at " + HexOffset(Store_.WalkEnd) + ", before the end of the record "
                           "area at " + HexOffset(Store_.RecordAreaEnd) + ": no record behind it is seen by the driver");
  }
  const size_t Reached = static_cast<size_t>(
      std::count_if(Store_.Records.begin(), Store_.Records.end(), [](const DecodedRecord& R) { return R.Reached; }));
  if (Header.RecordCount != Reached) {
    Damage(28, "RecordCount is " + std::to_string(Header.RecordCount) + ", but the walk visits " + Records(Reached));
  }
}

void Decoder::CheckRecords() {
  const bool CriticalPresent = !Settings_.CriticalFileName.empty();
  std::map<std::pair<std::u16string, std::string>, size_t> LiveByVariable;
  for (size_t Index = 0; Index < Store_.Records.size(); ++Index) {
    const DecodedRecord& Record = Store_.Records[Index];
    if (!Record.Reached) continue;
    if (!Record.NameWellFormed) {
      Damage(Record.Offset, RecordTitle(Index) + ": the name of NameSize " + std::to_string(Record.Fixed.NameSize) +
                                " is not a NUL-terminated UCS-2 string");
    }
    if (Record.Fixed.State != kRecordErased && (Record.Fixed.Attributes & EFI_VARIABLE_APPEND_WRITE) != 0) {
      Damage(Record.Offset + 4, RecordTitle(Index) + ": APPEND_WRITE (0x40) is stored in its attributes");
    }
    if (!IsLiveState(Record.Fixed.State)) continue;
    const bool BelongsToCritical = CriticalPresent && IsCriticalVariable(Record.Name.c_str(), &Record.Fixed.VendorGuid);
    if (BelongsToCritical != IsCritical()) {
      Note(Record.Offset, RecordTitle(Index) + ": the driver looks this variable up in the " +
                              (BelongsToCritical ? "critical" : "general") + " store, never here");
    }
    if (Record.Fixed.State != kRecordLive) continue;
    const auto Key = std::make_pair(Record.Name, FormatGuid(Record.Fixed.VendorGuid));
    const auto [Found, Inserted] = LiveByVariable.emplace(Key, Index);
    if (!Inserted) {
      Damage(Record.Offset, RecordTitle(Index) + ": a second live (0x3F) record of the variable of record #" +
                                std::to_string(Found->second));
    }
  }
}

void Decoder::CheckCriticalData() {
  const uint64_t S = Store_.StoreSize;
  const uint64_t DataAreaSize = Store_.Header.DataAreaSize;
  if (S == 0) return;
  if (DataAreaSize > S - 1) {
    Damage(24, "DataAreaSize " + std::to_string(DataAreaSize) + " is larger than the store allows (" +
                   std::to_string(S - 1) + ")");
    return;
  }
  const uint64_t Bottom = S - 1 - DataAreaSize;
  if (Bottom < Store_.RecordAreaEnd) {
    Damage(24, "the data area (from " + HexOffset(Bottom) + ") overlaps the record area (up to " +
                   HexOffset(Store_.RecordAreaEnd) + ")");
  }
  std::vector<size_t> WithData;
  for (size_t Index = 0; Index < Store_.Records.size(); ++Index) {
    const DecodedRecord& Record = Store_.Records[Index];
    if (!Record.Reached || Record.DataSize == 0) continue;
    WithData.push_back(Index);
    const uint64_t Start = Record.Fixed.DataOffset;
    const uint64_t End = Start + Record.DataSize;
    if (Start < Store_.RecordAreaEnd) Damage(Record.Offset + 16, RecordTitle(Index) + ": its data overlaps the record area");
    if (End > S - 1) {
      Damage(Record.Offset + 16, RecordTitle(Index) + ": its data runs to " + HexOffset(End) +
                                     ", past the last data byte of the store at " + HexOffset(S - 2));
    }
    if (Start < Bottom) {
      Damage(Record.Offset + 16, RecordTitle(Index) + ": its data at " + HexOffset(Start) +
                                     " lies below the bottom of the data area at " + HexOffset(Bottom));
    }
    if (IsLiveState(Record.Fixed.State) && End > File_.size()) {
      Damage(Record.Offset + 16, RecordTitle(Index) + ": its data ends at " + HexOffset(End) + ", " +
                                     std::to_string(End - std::max<uint64_t>(Start, File_.size())) +
                                     " bytes beyond the end of the file");
    }
  }
  std::sort(WithData.begin(), WithData.end(), [&](size_t Left, size_t Right) {
    return Store_.Records[Left].Fixed.DataOffset < Store_.Records[Right].Fixed.DataOffset;
  });
  for (size_t Index = 1; Index < WithData.size(); ++Index) {
    const DecodedRecord& Lower = Store_.Records[WithData[Index - 1]];
    const DecodedRecord& Upper = Store_.Records[WithData[Index]];
    if (static_cast<uint64_t>(Lower.Fixed.DataOffset) + Lower.DataSize > Upper.Fixed.DataOffset) {
      Damage(Upper.Offset + 16, RecordTitle(WithData[Index]) + ": its data overlaps the data of " +
                                    RecordTitle(WithData[Index - 1]));
    }
  }
  const uint64_t Lowest = WithData.empty() ? S - 1 : Store_.Records[WithData.front()].Fixed.DataOffset;
  if (Lowest > Bottom) {
    Damage(24, "DataAreaSize accounts for " + std::to_string(Lowest - Bottom) +
                   " bytes below the lowest data block that no record uses");
  }
}

void Decoder::CheckGeneralData() {
  const StoreHeader& Header = Store_.Header;
  uint64_t LiveData = 0;
  std::map<uint32_t, size_t> ByFileNumber;
  for (size_t Index = 0; Index < Store_.Records.size(); ++Index) {
    const DecodedRecord& Record = Store_.Records[Index];
    if (!Record.Reached || Record.Fixed.State == kRecordErased) continue;
    const uint32_t Number = Record.Fixed.DataOffset;
    const bool Live = IsLiveState(Record.Fixed.State);
    if (Live) LiveData += Record.DataSize;
    if (Number > kLastFileNumber) {
      Damage(Record.Offset + 16, RecordTitle(Index) + ": file number " + std::to_string(Number) +
                                     " lies outside 000 to 252");
      continue;
    }
    const auto [Found, Inserted] = ByFileNumber.emplace(Number, Index);
    if (!Inserted) {
      Damage(Record.Offset + 16, RecordTitle(Index) + ": shares its data file " + Record.DataFile + " with " +
                                     RecordTitle(Found->second));
    }
    if (Number >= Header.RecordCount) {
      Damage(Record.Offset + 16, RecordTitle(Index) + ": file number " + std::to_string(Number) +
                                     " is the one the next new variable gets (RecordCount " +
                                     std::to_string(Header.RecordCount) + "), whose data would replace it");
    }
    if (Live && !Record.DataFileSize) {
      Damage(Record.Offset + 16, RecordTitle(Index) + ": its data file " + Record.DataFile + " is missing");
    } else if (Live && *Record.DataFileSize != Record.DataSize) {
      Damage(Record.Offset + 12, RecordTitle(Index) + ": its data file " + Record.DataFile + " holds " +
                                     std::to_string(*Record.DataFileSize) + " bytes, but DataSize is " +
                                     std::to_string(Record.DataSize));
    } else if (!Live && Record.DataFileSize.value_or(0) != 0) {
      Note(Record.Offset, RecordTitle(Index) + " is deleted, but its data file " + Record.DataFile + " still holds " +
                              std::to_string(*Record.DataFileSize) + " bytes");
    }
  }
  if (Header.DataAreaSize != LiveData) {
    Damage(24, "DataAreaSize is " + std::to_string(Header.DataAreaSize) +
                   ", but the records that are not deleted hold " + std::to_string(LiveData) + " bytes");
  }
  const uint64_t Budget = static_cast<uint64_t>(kStoreHeaderSize) + Header.RecordAreaSize + Header.DataAreaSize;
  if (Budget > Store_.StoreSize) {
    Damage(16, "index and data take " + std::to_string(Budget) + " bytes, more than the store size " +
                   std::to_string(Store_.StoreSize));
  }
  for (const std::string& Name : Files_.List()) {
    if (Name.rfind(kDataFilePrefix, 0) != 0) continue;
    const std::string Number = Name.substr(std::strlen(kDataFilePrefix));
    const bool Numbered = Number.size() == 3 && std::all_of(Number.begin(), Number.end(), [](char C) { return C >= '0' && C <= '9'; });
    if (Numbered && ByFileNumber.count(static_cast<uint32_t>(std::stoul(Number))) != 0) continue;
    Store_.OrphanFiles.push_back(Name);
  }
  for (const std::string& Orphan : Store_.OrphanFiles) {
    Note(std::nullopt, "no record names the data file " + EscapeText(Orphan));
  }
}

void Decoder::BuildCriticalMap() {
  const uint64_t S = Store_.StoreSize;
  std::vector<MapSpan> Used;
  Used.push_back(MapSpan{0, kStoreHeaderSize, "header", "", std::nullopt});
  size_t Reached = 0;
  for (const DecodedRecord& Record : Store_.Records) Reached += Record.Reached ? 1 : 0;
  if (Store_.WalkEnd > kStoreHeaderSize) {
    Used.push_back(MapSpan{kStoreHeaderSize, Store_.WalkEnd, "records", Records(Reached), std::nullopt});
  }
  const uint64_t AreaEnd = std::min<uint64_t>(Store_.RecordAreaEnd, S);
  if (AreaEnd > Store_.WalkEnd) {
    Used.push_back(
        MapSpan{Store_.WalkEnd, AreaEnd, "unreached", "record area behind the end of the walk", std::nullopt});
  }
  for (size_t Index = 0; Index < Store_.Records.size(); ++Index) {
    const DecodedRecord& Record = Store_.Records[Index];
    if (!Record.Reached || Record.DataSize == 0) continue;
    const uint64_t Start = Record.Fixed.DataOffset;
    Used.push_back(MapSpan{Start, Start + Record.DataSize, "data",
                           "record #" + std::to_string(Index) + " " + DisplayName(Record.Name) + " (" +
                               StateName(Record.Fixed.State) + ")",
                           Index});
  }
  if (S != 0) Used.push_back(MapSpan{S - 1, S, "last-byte", "never holds data", std::nullopt});
  std::sort(Used.begin(), Used.end(), [](const MapSpan& Left, const MapSpan& Right) {
    return Left.Start != Right.Start ? Left.Start < Right.Start : Left.End < Right.End;
  });

  // What no span covers is free space below the bottom of the data area and an alignment gap above it.
  const uint64_t DataAreaSize = Store_.Header.DataAreaSize;
  const uint64_t Bottom = S != 0 && DataAreaSize <= S - 1 ? S - 1 - DataAreaSize : AreaEnd;
  uint64_t Covered = 0;
  auto Uncovered = [&](uint64_t From, uint64_t To) {
    if (From < Bottom) Store_.Map.push_back(MapSpan{From, std::min(To, Bottom), "free", "", std::nullopt});
    if (To > Bottom) Store_.Map.push_back(MapSpan{std::max(From, Bottom), To, "gap", "alignment gap", std::nullopt});
  };
  for (const MapSpan& Span : Used) {
    if (Span.Start > Covered && Span.Start <= S) Uncovered(Covered, Span.Start);
    Store_.Map.push_back(Span);
    Covered = std::max(Covered, Span.End);
  }
  if (Covered < S) Uncovered(Covered, S);
}

}  // namespace

bool DecodedStore::Damaged() const {
  return std::any_of(Findings.begin(), Findings.end(), [](const Finding& F) { return F.Level == Severity::Damage; });
}

DecodedStore DecodeStore(const sim::FileStore& Files, const PlatformSettings& Settings, uint32_t StoreIndex,
                         bool AllRecords) {
  return Decoder(Files, Settings, StoreIndex, AllRecords).Run();
}

std::string StateName(uint8_t State) {
  if (State == kRecordLive) return "live";
  if (State == kRecordYielding) return "yielding";
  if (State == kRecordErased) return "erased";
  if ((State & kRecordDeletedBit) == 0) return "deleted";
  char Text[16];
  std::snprintf(Text, sizeof(Text), "state 0x%02X", State);
  return Text;
}

}  // namespace tool
