// SPDX-License-Identifier: BSD-2-Clause-Patent
// The map of the critical store's image: header, records, the unreached rest of the record area,
// each record's data and the last byte, with the free space and alignment gaps between them. It is
// made span by span as a report asks, from the records sorted by where their data lies.
#include <algorithm>
#include <vector>

#include "store/store_loading.h"
#include "tools/coprocvar/store_checks.h"
#include "tools/coprocvar/text_codec.h"

namespace tool {
namespace {

// A span before it is told apart from its neighbours; spans with the same place keep this order.
struct PlacedSpan {
  uint64_t Start;
  uint64_t End;
  int Rank;      // header, records, unreached, data, last-byte
  size_t Index;  // data: its record
};

constexpr int kDataRank = 3;

bool Before(const PlacedSpan& Left, const PlacedSpan& Right) {
  if (Left.Start != Right.Start) return Left.Start < Right.Start;
  if (Left.End != Right.End) return Left.End < Right.End;
  if (Left.Rank != Right.Rank) return Left.Rank < Right.Rank;
  return Left.Index < Right.Index;
}

}  // namespace

void DecodedStore::ForEachMapSpan(const std::function<void(const MapSpan&)>& Visit) const {
  if (!HasMap()) return;
  const uint64_t S = StoreSize;
  const uint64_t AreaEnd = std::min<uint64_t>(RecordAreaEnd, S);
  std::vector<PlacedSpan> Fixed;
  Fixed.push_back(PlacedSpan{0, kStoreHeaderSize, 0, 0});
  if (WalkEnd > kStoreHeaderSize) Fixed.push_back(PlacedSpan{kStoreHeaderSize, WalkEnd, 1, 0});
  if (AreaEnd > WalkEnd) Fixed.push_back(PlacedSpan{WalkEnd, AreaEnd, 2, 0});
  if (S != 0) Fixed.push_back(PlacedSpan{S - 1, S, 4, 0});
  std::sort(Fixed.begin(), Fixed.end(), Before);
  std::vector<uint32_t> Data;
  for (size_t Index = 0; Index < RecordCount(); ++Index) {
    if (Reached(Index) && GetDataSize(&this->Fixed(Index)) != 0) Data.push_back(static_cast<uint32_t>(Index));
  }
  const auto DataSpan = [&](uint32_t Index) {
    const VariableRecord& Stored = this->Fixed(Index);
    return PlacedSpan{Stored.DataOffset, static_cast<uint64_t>(Stored.DataOffset) + GetDataSize(&Stored), kDataRank,
                      Index};
  };
  std::sort(Data.begin(), Data.end(), [&](uint32_t Left, uint32_t Right) { return Before(DataSpan(Left), DataSpan(Right)); });

  const auto Described = [&](const PlacedSpan& Span) {
    switch (Span.Rank) {
      case 0:
        return MapSpan{Span.Start, Span.End, "header", "", std::nullopt};
      case 1:
        return MapSpan{Span.Start, Span.End, "records", CountOfRecords(ReachedCount()), std::nullopt};
      case 2:
        return MapSpan{Span.Start, Span.End, "unreached", "record area behind the end of the walk", std::nullopt};
      case kDataRank: {
        const DecodedRecord Owner = Record(Span.Index);
        return MapSpan{Span.Start, Span.End, "data",
                       "record #" + std::to_string(Span.Index) + " " + DisplayName(Owner.Name) + " (" +
                           StateName(Owner.Fixed.State) + ")",
                       Span.Index};
      }
      default:
        return MapSpan{Span.Start, Span.End, "last-byte", "never holds data", std::nullopt};
    }
  };
  // What no span covers is free space below the bottom of the data area and an alignment gap above it.
  const uint64_t DataAreaSize = Header.DataAreaSize;
  const uint64_t Bottom = S != 0 && DataAreaSize <= S - 1 ? S - 1 - DataAreaSize : AreaEnd;
  uint64_t Covered = 0;
  const auto Uncovered = [&](uint64_t From, uint64_t To) {
    if (From < Bottom) Visit(MapSpan{From, std::min(To, Bottom), "free", "", std::nullopt});
    if (To > Bottom) Visit(MapSpan{std::max(From, Bottom), To, "gap", "alignment gap", std::nullopt});
  };
  const auto Place = [&](const PlacedSpan& Span) {
    if (Span.Start > Covered && Span.Start <= S) Uncovered(Covered, Span.Start);
    Visit(Described(Span));
    Covered = std::max(Covered, Span.End);
  };
  size_t NextFixed = 0;
  for (const uint32_t Index : Data) {
    const PlacedSpan Span = DataSpan(Index);
    for (; NextFixed < Fixed.size() && Before(Fixed[NextFixed], Span); ++NextFixed) Place(Fixed[NextFixed]);
    Place(Span);
  }
  for (; NextFixed < Fixed.size(); ++NextFixed) Place(Fixed[NextFixed]);
  if (Covered < S) Uncovered(Covered, S);
}

}  // namespace tool
