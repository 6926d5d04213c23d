// SPDX-License-Identifier: BSD-2-Clause-Patent
// Values of the well-known variables, built byte by byte for the tests: load options with their
// device paths, and signature lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tooltest {

// 11111111-2222-3333-4444-555555555555 as the 16 bytes of an EFI_GUID.
extern const std::vector<uint8_t> kOwnerGuidBytes;

// A name or path in UCS-2 with its NUL.
std::vector<uint8_t> Ucs2(const std::string& Text);
// HD(1,GPT,11111111-2222-3333-4444-555555555555,0x800,0x100000)/File(<File>), ended.
std::vector<uint8_t> DiskFilePath(const std::string& File);
// The text libefivar writes for DiskFilePath(File).
std::string DiskFilePathText(const std::string& File);
// An EFI_LOAD_OPTION: attributes, the path list's length, the description, the paths, optional data.
std::vector<uint8_t> LoadOption(uint32_t Attributes, const std::string& Description, const std::vector<uint8_t>& Path,
                                const std::vector<uint8_t>& Optional = {});
// One EFI_SIGNATURE_LIST of entries of one size, each owned by kOwnerGuidBytes.
std::vector<uint8_t> SignatureList(const std::vector<uint8_t>& Type, const std::vector<std::vector<uint8_t>>& Entries);

}  // namespace tooltest
