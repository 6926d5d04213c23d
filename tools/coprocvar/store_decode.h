// SPDX-License-Identifier: BSD-2-Clause-Patent
// Offline decoding of the store files in a store folder, without booting the driver: the header,
// every record the driver's walk visits (and, on request, the records it cannot reach), the data
// files of the general store, the map of the critical store image, and the consistency findings
// that `check` and `dump` report.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/file_store.h"
#include "store/store_format.h"
#include "tools/coprocvar/platform_settings.h"

namespace tool {

// The general store's files: its index, and one data file a record, "NVS/VAR_" and its number.
inline constexpr char kGeneralIndexName[] = "NVS/INDEX";
inline constexpr char kDataFilePrefix[] = "NVS/VAR_";
inline constexpr uint32_t kLastDataFileNumber = 252;  // "NVS/VAR_252"

enum class Severity { Damage, Note };

struct Finding {
  Severity Level;
  std::optional<uint64_t> Offset;  // where in the store file, when the finding has a place
  std::string Text;
};

struct DecodedRecord {
  uint64_t Offset = 0;
  uint32_t Length = 0;        // header, name and padding, as the walk steps over it
  bool Reached = true;        // false: found behind the point where the driver's walk stops
  VariableRecord Fixed = {};  // the fields as stored
  std::optional<AuthenticatedRecordFields> Auth;  // authenticated layout only
  std::u16string Name;        // up to its first NUL
  bool NameWellFormed = true; // even size, NUL at the end and nowhere before
  uint32_t DataSize = 0;      // through the all-ones guard, as the driver reads it
  // General store: the data file and its length (nothing when it does not exist).
  std::string DataFile;
  std::optional<uint64_t> DataFileSize;
};

struct MapSpan {
  uint64_t Start;  // [Start, End)
  uint64_t End;
  std::string Kind;  // header, records, unreached, free, data, gap, last-byte
  std::string Detail;
  std::optional<size_t> Record;  // data: the index of its record in the store's records
};

// A store decoded for the reports. A 16 MiB critical store holds hundreds of thousands of records,
// so the store keeps its image and where each record starts, and hands out records, map spans and
// findings one at a time: what a report holds stays a small multiple of the store file, whatever
// the file holds.
struct DecodedStore {
  std::string Which;  // "critical" or "general"
  bool Present = true;  // the critical store is not present when its file name is empty
  std::string FileName;
  std::optional<uint64_t> FileSize;  // nothing: the file does not exist
  uint64_t StoreSize = 0;            // S of the descriptor
  uint64_t Capacity = 0;             // the store cache the file is loaded into
  StoreHeader Header = {};           // the first 40 bytes, zero where the file is shorter
  StoreFormatResult Format = StoreFormatBlank;
  bool Authenticated = false;
  uint64_t RecordAreaEnd = 0;  // what the header claims, 4-aligned
  uint64_t WalkEnd = 0;        // where the driver's walk stops
  std::vector<std::string> OrphanFiles;  // general store: data files no record names

  // The records in walk order, then those found behind the walk.
  size_t RecordCount() const { return Places.size(); }
  DecodedRecord Record(size_t Index) const;
  // The fixed fields of record Index as stored, without decoding its name.
  const VariableRecord& Fixed(size_t Index) const;
  bool Reached(size_t Index) const { return Places[Index].Reached; }
  size_t ReachedCount() const;

  // Every finding, in the order the checks make them.
  void ForEachFinding(const std::function<void(const Finding&)>& Visit) const;
  // The first Limit findings.
  std::vector<Finding> FirstFindings(size_t Limit) const;
  size_t FindingCount() const { return FindingCount_; }
  bool Damaged() const { return DamageCount_ != 0; }

  // The critical store's map of its image, in offset order: every byte of the store in one span at
  // least. Nothing for the general store, or when the header is not valid.
  bool HasMap() const { return Which == "critical" && Format == StoreFormatValid; }
  void ForEachMapSpan(const std::function<void(const MapSpan&)>& Visit) const;

  // What the decoder fills in for the accessors above.
  struct RecordPlace {
    uint32_t Offset;
    bool Reached;  // false: found behind the point where the driver's walk stops
  };
  std::vector<RecordPlace> Places;
  // The image as the driver's walk sees it: the file in a zero-filled cache, its record area end
  // bounded by what was read.
  std::vector<uint8_t> Image;
  uint64_t FileBytes = 0;     // how much of the file was read into Image
  bool CriticalNamed = true;  // the platform names a critical store file
  bool Checked = false;       // the header is valid: the checks of the records ran
  std::vector<Finding> FileFindings;  // about the file and its header, before the checks of the records
  // General store: the length of each numbered data file a record names; nothing when it is missing.
  std::map<uint32_t, std::optional<uint64_t>> DataFileSizes;
  size_t FindingCount_ = 0;
  size_t DamageCount_ = 0;
};

// Decodes one store from the coprocessor's files (the store folder, or files in memory), reading no
// more of a file than the store cache holds. AllRecords also looks for records behind the end of
// the walk. A file the folder refuses or cannot read is a host I/O error.
DecodedStore DecodeStore(const sim::FileStore& Files, const PlatformSettings& Settings, uint32_t StoreIndex,
                         bool AllRecords);

// Orders record LeftIndex of Left and record RightIndex of Right by the variable they hold: the name up to
// its first NUL, then the GUID. 0 for the same variable. Decodes nothing, so that sorting the records
// of a crowded store costs only their indices.
int CompareVariableIds(const DecodedStore& Left, size_t LeftIndex, const DecodedStore& Right, size_t RightIndex);

// "live", "yielding", "deleted", "erased", or "state 0xNN" for other values that count as not live.
std::string StateName(uint8_t State);

}  // namespace tool
