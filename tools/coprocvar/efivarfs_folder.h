// SPDX-License-Identifier: BSD-2-Clause-Patent
// A folder of variables as Linux's efivarfs shows them (/sys/firmware/efi/efivars, or a copy of
// it): one file a variable, named Name-guid with the GUID in lower case, holding the attributes as
// 4 little-endian bytes and then the data. Such a folder may come from another machine, so it is
// read as the store folder is: through a SandboxedFolder, no link followed, only regular files
// read, none further than a variable can hold.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/coprocvar/export_document.h"

namespace tool {

inline constexpr size_t kEfivarfsAttributesSize = sizeof(uint32_t);
inline constexpr size_t kLongestFileName = 255;  // bytes of one name in a Linux folder
// The most that is read of one folder: far more than both stores can hold.
inline constexpr uint64_t kLargestEfivarfsFolder = 64u << 20;

// "Name-guid"; nothing, with the reason in *Reason, when the name cannot be part of a file name.
std::optional<std::string> EfivarfsFileName(const VariableId& Variable, std::string* Reason);
// The variable that a file name names; nothing, with the reason, when it is not Name-GUID.
std::optional<VariableId> ParseEfivarfsFileName(const std::string& FileName, std::string* Reason);
// The attributes and data of a file; nothing, with the reason, when it is shorter than the attributes.
std::optional<PortableVariable> ParseEfivarfsContent(const VariableId& Variable, const std::vector<uint8_t>& Content,
                                                     std::string* Reason);

struct EfivarfsRead {
  std::vector<PortableVariable> Variables;  // in the order of their file names
  std::vector<std::string> Skipped;         // "<file name>: <reason>", the name escaped for text output
};
// The variable files of the folder Root. Entries that are not regular files, names that are not
// Name-GUID and files shorter than the attributes or longer than a variable can hold are skipped,
// each with its reason. A folder that cannot be opened or read is a host I/O error; one whose files
// hold more than kLargestEfivarfsFolder bytes together is a usage error.
EfivarfsRead ReadEfivarfsFolder(const std::filesystem::path& Root);

// A usage error when Root exists and is not an empty folder: checked before the driver boots, so
// that a refused export changes nothing.
void RequireEmptyFolder(const std::filesystem::path& Root);
// Writes one file per variable into the folder Root, created when missing. Root must be empty, so
// that no file of another's (nor a live efivarfs) is ever replaced: a usage error otherwise.
// Returns "<variable>: <reason>" for each variable whose name cannot be a file name, left out.
std::vector<std::string> WriteEfivarfsFolder(const std::filesystem::path& Root,
                                             const std::vector<PortableVariable>& Variables);

}  // namespace tool
