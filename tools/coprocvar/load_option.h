// SPDX-License-Identifier: BSD-2-Clause-Patent
// A boot, driver or system-preparation option (Boot####, Driver####, SysPrep####) as UEFI lays it
// out in an EFI_LOAD_OPTION: Attributes (4 bytes), FilePathListLength (2), the NUL-terminated UCS-2
// Description, the device paths, and optional data to the end. libefivar checks the option and
// writes its device path as text; the layout is checked here first, node by node, so that nothing
// malformed ever reaches the library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tool {

struct LoadOption {
  uint32_t Attributes = 0;
  std::u16string Description;
  std::string DevicePath;  // as libefivar writes it: HD(1,GPT,...)/File(\EFI\...)
  std::vector<uint8_t> OptionalData;
};

// The option in Data; nothing, with the reason in *Reason, when it is malformed.
std::optional<LoadOption> ParseLoadOption(const std::vector<uint8_t>& Data, std::string* Reason);
// "ACTIVE,HIDDEN,CATEGORY_APP", unknown bits in hex, "0" for none.
std::string LoadOptionAttributeNames(uint32_t Attributes);

}  // namespace tool
