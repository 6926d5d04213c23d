// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/coprocvar/store_checks.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "store/lookup.h"
#include "store/store_loading.h"
#include "tools/coprocvar/text_codec.h"

namespace tool {
namespace {

// Compares what a decoded store's header claims with what its records and data show, and hands
// each mismatch to a callback as it is found. Run checks the header counters first, then the
// records in walk order, then the data, which lies in the image for the critical store and in
// numbered files for the general one. The checks only read the store and keep no findings, so they
// can be repeated with the same result. The class holds references to the store and the callback,
// so both must outlive it.
class StoreChecks {
 public:
  StoreChecks(const DecodedStore& Store, const std::function<void(const Finding&)>& Visit)
      : Store_(Store), Visit_(Visit) {}

  void Run() {
    CheckCounters();
    CheckRecords();
    if (IsCritical()) {
      CheckCriticalData();
    } else {
      CheckGeneralData();
    }
  }

 private:
  // A Damage finding is counted towards DecodedStore::Damaged() and so changes the exit code of
  // the commands; a Note is reported but leaves the store consistent.
  void Damage(std::optional<uint64_t> Offset, const std::string& Text) { Visit_(Finding{Severity::Damage, Offset, Text}); }
  void Note(std::optional<uint64_t> Offset, const std::string& Text) { Visit_(Finding{Severity::Note, Offset, Text}); }
  bool IsCritical() const { return Store_.Which == "critical"; }
  // Decodes the record just for its title. Loops that already hold the decoded record use the
  // overload below, which spares them a second decoding.
  std::string RecordTitle(size_t Index) const {
    const DecodedRecord Record = Store_.Record(Index);
    return RecordTitle(Index, Record);
  }
  static std::string RecordTitle(size_t Index, const DecodedRecord& Record) {
    return "record #" + std::to_string(Index) + " " + FormatVariableId(Record.Name, Record.Fixed.VendorGuid);
  }

  void CheckCounters();
  void CheckRecords();
  std::vector<std::pair<size_t, size_t>> LiveTwins() const;
  void CheckCriticalData();
  void CheckGeneralData();

  const DecodedStore& Store_;
  const std::function<void(const Finding&)>& Visit_;
};

void StoreChecks::CheckCounters() {
  const StoreHeader& Header = Store_.Header;
  // The cast makes the whole sum 64 bits wide, so that large sizes in a damaged header cannot wrap
  // round to a plausible total. With RecordAreaSize 100 and DataAreaSize 20 the header has to say
  // 160.
  const uint64_t Expected = static_cast<uint64_t>(kStoreHeaderSize) + Header.RecordAreaSize + Header.DataAreaSize;
  if (Header.Size != Expected) {
    Damage(16, "Size is " + std::to_string(Header.Size) + ", but 40 + RecordAreaSize + DataAreaSize is " +
                   std::to_string(Expected));
  }
  // The walk cannot go past the store cache, so the claimed end is capped at Capacity. Without the
  // cap, a record area that is too large, which CheckHeader already reports, would be reported
  // here a second time as a walk that stopped early.
  if (Store_.WalkEnd < std::min<uint64_t>(Store_.RecordAreaEnd, Store_.Capacity)) {
    Damage(Store_.WalkEnd, "the record walk stops at " + HexOffset(Store_.WalkEnd) + ", before the end of the record "
                           "area at " + HexOffset(Store_.RecordAreaEnd) + ": no record behind it is seen by the driver");
  }
  // Counts the walked records alone, so the result is the same whether or not the decoder also
  // looked for records behind the walk.
  const size_t Reached = Store_.ReachedCount();
  if (Header.RecordCount != Reached) {
    Damage(28, "RecordCount is " + std::to_string(Header.RecordCount) + ", but the walk visits " + CountOfRecords(Reached));
  }
}

// For each live (0x3F) record whose variable has a live record before it: its index and the index of
// the first. Sorted by the first index, found by sorting the live records by variable, which costs
// a few bytes a record where a map of the variables would cost a hundred.
std::vector<std::pair<size_t, size_t>> StoreChecks::LiveTwins() const {
  std::vector<uint32_t> Live;
  for (size_t Index = 0; Index < Store_.RecordCount(); ++Index) {
    // Only the exact live state counts here, not the wider IsLiveState, so a yielding record
    // beside a live one of the same variable makes no pair.
    if (Store_.Reached(Index) && Store_.Fixed(Index).State == kRecordLive) Live.push_back(static_cast<uint32_t>(Index));
  }
  const auto SameOrder = [&](uint32_t Left, uint32_t Right) { return CompareVariableIds(Store_, Left, Store_, Right); };
  std::sort(Live.begin(), Live.end(), [&](uint32_t Left, uint32_t Right) {
    const int Order = SameOrder(Left, Right);
    // Ties go by index, so each run of equal variables starts with the record the walk meets
    // first.
    return Order != 0 ? Order < 0 : Left < Right;
  });
  std::vector<std::pair<size_t, size_t>> Twins;
  // First stays at the start of a run while Next moves through it, so every later record is paired
  // with the first and not with its neighbour. If records 2, 5 and 9 hold one variable, the pairs
  // are (5, 2) and (9, 2).
  for (size_t First = 0, Next = 1; Next < Live.size(); ++Next) {
    if (SameOrder(Live[First], Live[Next]) != 0) {
      First = Next;
      continue;
    }
    Twins.emplace_back(Live[Next], Live[First]);
  }
  // The pairs come out in the order of the variables; CheckRecords needs them by record index to
  // consume them in one forward pass.
  std::sort(Twins.begin(), Twins.end());
  return Twins;
}

// Goes through the records once and moves NextTwin along the sorted pairs beside them, so no
// lookup per record is needed. The title is built only when there is something to report.
void StoreChecks::CheckRecords() {
  const std::vector<std::pair<size_t, size_t>> Twins = LiveTwins();
  auto NextTwin = Twins.begin();
  for (size_t Index = 0; Index < Store_.RecordCount(); ++Index) {
    if (!Store_.Reached(Index)) continue;
    const DecodedRecord Record = Store_.Record(Index);
    if (!Record.NameWellFormed) {
      Damage(Record.Offset, RecordTitle(Index, Record) + ": the name of NameSize " +
                                std::to_string(Record.Fixed.NameSize) + " is not a NUL-terminated UCS-2 string");
    }
    if (Record.Fixed.State != kRecordErased && (Record.Fixed.Attributes & EFI_VARIABLE_APPEND_WRITE) != 0) {
      Damage(Record.Offset + 4, RecordTitle(Index, Record) + ": APPEND_WRITE (0x40) is stored in its attributes");
    }
    // What follows concerns live records only. Every record listed in Twins has to get past this
    // line: if one were skipped, NextTwin would wait for its index and the later pairs would never
    // be reported.
    if (!IsLiveState(Record.Fixed.State)) continue;
    // When the platform names no critical file, this is false for every variable, and the general
    // store is the right place for all of them.
    const bool BelongsToCritical =
        Store_.CriticalNamed && IsCriticalVariable(Record.Name.c_str(), &Record.Fixed.VendorGuid);
    if (BelongsToCritical != IsCritical()) {
      Note(Record.Offset, RecordTitle(Index, Record) + ": the driver looks this variable up in the " +
                              (BelongsToCritical ? "critical" : "general") + " store, never here");
    }
    if (NextTwin == Twins.end() || NextTwin->first != Index) continue;
    Damage(Record.Offset, RecordTitle(Index, Record) + ": a second live (0x3F) record of the variable of record #" +
                              std::to_string(NextTwin->second));
    ++NextTwin;
  }
}

// Checks the layout of the data inside the critical image. The last byte of the store is kept out
// of the data area, which ends just before it and reaches DataAreaSize bytes down. With a store of
// 65536 bytes and DataAreaSize 100, data may lie from 65435 up to and including 65534.
void StoreChecks::CheckCriticalData() {
  const uint64_t S = Store_.StoreSize;
  const uint64_t DataAreaSize = Store_.Header.DataAreaSize;
  // An empty store would make S - 1 wrap round to a huge number.
  if (S == 0) return;
  // Has to come before Bottom is computed, which would wrap below zero. Without a usable Bottom
  // the later checks mean nothing, hence the return.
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
  std::vector<uint32_t> WithData;
  for (size_t Index = 0; Index < Store_.RecordCount(); ++Index) {
    const VariableRecord& Fixed = Store_.Fixed(Index);
    const uint64_t DataSize = GetDataSize(&Fixed);
    // Deleted records with data stay in the list, since their blocks still take up room in the
    // data area; only the check against the file length below asks for a live state.
    if (!Store_.Reached(Index) || DataSize == 0) continue;
    WithData.push_back(static_cast<uint32_t>(Index));
    const uint64_t Start = Fixed.DataOffset;
    const uint64_t End = Start + DataSize;
    const uint64_t At = Store_.Record(Index).Offset + 16;
    if (Start < Store_.RecordAreaEnd) Damage(At, RecordTitle(Index) + ": its data overlaps the record area");
    if (End > S - 1) {
      Damage(At, RecordTitle(Index) + ": its data runs to " + HexOffset(End) + ", past the last data byte of the store at " +
                     HexOffset(S - 2));
    }
    if (Start < Bottom) {
      Damage(At, RecordTitle(Index) + ": its data at " + HexOffset(Start) + " lies below the bottom of the data area at " +
                     HexOffset(Bottom));
    }
    // Counts only the bytes that are really absent. With 1000 bytes read, data from 990 to 1020
    // lacks 20 bytes, while data from 1005 to 1020 lacks 15, because it starts behind the end
    // already.
    if (IsLiveState(Fixed.State) && End > Store_.FileBytes) {
      Damage(At, RecordTitle(Index) + ": its data ends at " + HexOffset(End) + ", " +
                     std::to_string(End - std::max<uint64_t>(Start, Store_.FileBytes)) + " bytes beyond the end of the file");
    }
  }
  // Records whose data starts at the same offset keep their walk order.
  std::stable_sort(WithData.begin(), WithData.end(), [&](uint32_t Left, uint32_t Right) {
    return Store_.Fixed(Left).DataOffset < Store_.Fixed(Right).DataOffset;
  });
  // After the sort, each block is compared with the one before it. A block of 20 bytes at 100 ends
  // at 120: a next block at 110 overlaps it, one at 120 merely touches it.
  for (size_t Index = 1; Index < WithData.size(); ++Index) {
    const VariableRecord& Lower = Store_.Fixed(WithData[Index - 1]);
    const VariableRecord& Upper = Store_.Fixed(WithData[Index]);
    if (static_cast<uint64_t>(Lower.DataOffset) + GetDataSize(&Lower) > Upper.DataOffset) {
      Damage(Store_.Record(WithData[Index]).Offset + 16, RecordTitle(WithData[Index]) + ": its data overlaps the data of " +
                                                             RecordTitle(WithData[Index - 1]));
    }
  }
  // With no data at all the lowest block counts as S - 1, the bottom of an empty data area, so the
  // whole DataAreaSize is then reported as unused. If Bottom is 65435 and the lowest block starts
  // at 65455, 20 bytes are unaccounted for.
  const uint64_t Lowest = WithData.empty() ? S - 1 : Store_.Fixed(WithData.front()).DataOffset;
  if (Lowest > Bottom) {
    Damage(24, "DataAreaSize accounts for " + std::to_string(Lowest - Bottom) +
                   " bytes below the lowest data block that no record uses");
  }
}

// In the general store the DataOffset field holds the number of a data file, not a position. The
// file lengths were looked up while decoding, so nothing is read from the folder here.
void StoreChecks::CheckGeneralData() {
  const StoreHeader& Header = Store_.Header;
  uint64_t LiveData = 0;
  std::map<uint32_t, size_t> ByFileNumber;
  for (size_t Index = 0; Index < Store_.RecordCount(); ++Index) {
    if (!Store_.Reached(Index) || Store_.Fixed(Index).State == kRecordErased) continue;
    const DecodedRecord Record = Store_.Record(Index);
    const uint32_t Number = Record.Fixed.DataOffset;
    const bool Live = IsLiveState(Record.Fixed.State);
    // Added before the range check below, so a live record with an impossible file number still
    // counts in the total compared with DataAreaSize.
    if (Live) LiveData += Record.DataSize;
    if (Number > kLastDataFileNumber) {
      Damage(Record.Offset + 16, RecordTitle(Index, Record) + ": file number " + std::to_string(Number) +
                                     " lies outside 000 to 252");
      // The decoder looks up no file for such a number, so the checks of the file would find
      // nothing to compare.
      continue;
    }
    // emplace keeps the first record of a number, so each later one that shares the file is
    // reported against that first one.
    const auto [Found, Inserted] = ByFileNumber.emplace(Number, Index);
    if (!Inserted) {
      Damage(Record.Offset + 16, RecordTitle(Index, Record) + ": shares its data file " + Record.DataFile + " with " +
                                     RecordTitle(Found->second));
    }
    // With RecordCount 3, the file numbers 0 to 2 pass.
    if (Number >= Header.RecordCount) {
      Damage(Record.Offset + 16, RecordTitle(Index, Record) + ": file number " + std::to_string(Number) +
                                     " is the one the next new variable gets (RecordCount " +
                                     std::to_string(Header.RecordCount) + "), whose data would replace it");
    }
    // A live record needs its file, and at the right length. The missing case comes first because
    // the next branch dereferences the size. For a deleted record a missing or empty file is in
    // order, and only leftover bytes earn a note.
    if (Live && !Record.DataFileSize) {
      Damage(Record.Offset + 16, RecordTitle(Index, Record) + ": its data file " + Record.DataFile + " is missing");
    } else if (Live && *Record.DataFileSize != Record.DataSize) {
      Damage(Record.Offset + 12, RecordTitle(Index, Record) + ": its data file " + Record.DataFile + " holds " +
                                     std::to_string(*Record.DataFileSize) + " bytes, but DataSize is " +
                                     std::to_string(Record.DataSize));
    } else if (!Live && Record.DataFileSize.value_or(0) != 0) {
      Note(Record.Offset, RecordTitle(Index, Record) + " is deleted, but its data file " + Record.DataFile +
                              " still holds " + std::to_string(*Record.DataFileSize) + " bytes");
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
  for (const std::string& Orphan : Store_.OrphanFiles) {
    Note(std::nullopt, "no record names the data file " + EscapeText(Orphan));
  }
}

}  // namespace

// The checker is a temporary that lives for this call only, and Visit is called before it returns.
// ForEachFinding calls this only for stores whose header was valid and whose records were walked.
void RunStoreChecks(const DecodedStore& Store, const std::function<void(const Finding&)>& Visit) {
  StoreChecks(Store, Visit).Run();
}

std::string CountOfRecords(size_t Count) { return std::to_string(Count) + (Count == 1 ? " record" : " records"); }

}  // namespace tool
