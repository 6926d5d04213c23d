// SPDX-License-Identifier: BSD-2-Clause-Patent
// The export file: every live variable of a store with its name, GUID, attributes,
// authentication fields and data, as `export` writes it and `import` reads it back; and the
// variable as every file format the tool speaks carries it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/coprocvar/text_codec.h"

namespace tool {

inline constexpr char kExportFormat[] = "coprocvar-export";
inline constexpr int kExportVersion = 1;

// A variable on its way between a store and a file. A format that cannot carry a field leaves it
// at its default.
struct PortableVariable {
  VariableId Id;
  uint32_t Attributes = 0;
  std::vector<uint8_t> Data;
  uint32_t PubKeyIndex = 0;
  uint64_t MonotonicCount = 0;
  std::optional<EFI_TIME> TimeStamp;
  std::string Store;  // "critical" or "general" when read from a store, for the export file
};

// The export document of Variables, as JSON text.
std::string EncodeExportDocument(const std::vector<PortableVariable>& Variables);
// The variables of an export document, in its order; a usage error that names the first entry
// that is malformed. What names the file in the messages.
std::vector<PortableVariable> ParseExportDocument(const std::string& Text, const std::string& What);

}  // namespace tool
