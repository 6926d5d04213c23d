// SPDX-License-Identifier: BSD-2-Clause-Patent
// Offline decoding of the store files in a store folder, without booting the driver: the header,
// every record the driver's walk visits (and, on request, the records it cannot reach), the data
// files of the general store, the map of the critical store image, and the consistency findings
// that `check` and `dump` report.
#pragma once

#include <cstdint>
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
  std::optional<size_t> Record;  // data: the index of its record in DecodedStore::Records
};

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
  std::vector<DecodedRecord> Records;
  std::vector<MapSpan> Map;  // critical store only
  std::vector<std::string> OrphanFiles;  // general store: data files no record names
  std::vector<Finding> Findings;

  bool Damaged() const;
};

// Decodes one store from the coprocessor's files (the store folder, or files in memory), reading no
// more of a file than the store cache holds. AllRecords also looks for records behind the end of
// the walk. A file the folder refuses or cannot read is a host I/O error.
DecodedStore DecodeStore(const sim::FileStore& Files, const PlatformSettings& Settings, uint32_t StoreIndex,
                         bool AllRecords);

// "live", "yielding", "deleted", "erased", or "state 0xNN" for other values that count as not live.
std::string StateName(uint8_t State);

}  // namespace tool
