// SPDX-License-Identifier: BSD-2-Clause-Patent
// The PI firmware-file format, as much of it as an SMM driver file needs: the common section
// headers, the dependency-expression opcodes and the FFS file header with its checksums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/uefi_types.h"

namespace firmware_file {

constexpr uint8_t EFI_SECTION_PE32 = 0x10;
constexpr uint8_t EFI_SECTION_USER_INTERFACE = 0x15;
constexpr uint8_t EFI_SECTION_SMM_DEPEX = 0x1C;
constexpr uint8_t EFI_FV_FILETYPE_SMM = 0x0A;

#pragma pack(push, 1)
struct EFI_COMMON_SECTION_HEADER {
  uint8_t Size[3];
  uint8_t Type;
};

// A section of 16 MiB or more: Size holds 0xFFFFFF and the real size follows.
struct EFI_COMMON_SECTION_HEADER2 {
  uint8_t Size[3];
  uint8_t Type;
  uint32_t ExtendedSize;
};

struct EFI_FFS_FILE_HEADER {
  EFI_GUID Name;
  uint8_t HeaderChecksum;
  uint8_t FileChecksum;
  uint8_t Type;
  uint8_t Attributes;
  uint8_t Size[3];
  uint8_t State;
};

// A file of 16 MiB or more, marked FFS_ATTRIB_LARGE_FILE.
struct EFI_FFS_FILE_HEADER2 {
  EFI_FFS_FILE_HEADER Header;
  uint64_t ExtendedSize;
};
#pragma pack(pop)
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4);
static_assert(sizeof(EFI_COMMON_SECTION_HEADER2) == 8);
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24);
static_assert(offsetof(EFI_FFS_FILE_HEADER, HeaderChecksum) == 16);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Type) == 18);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Size) == 20);
static_assert(offsetof(EFI_FFS_FILE_HEADER, State) == 23);
static_assert(sizeof(EFI_FFS_FILE_HEADER2) == 32);

// A section: its header, then the body.
std::vector<uint8_t> Section(uint8_t Type, const std::vector<uint8_t>& Body);
// A dependency expression that holds when every one of these protocols is installed.
std::vector<uint8_t> DependencyOnAll(const std::vector<EFI_GUID>& Protocols);
// The body of a user-interface section: the name in UCS-2 with its terminator.
std::vector<uint8_t> UserInterfaceName(const std::string& Name);
// A firmware file of the sections in order, each at a 4-byte boundary, with a valid header
// checksum and the fixed data checksum of a file that asks for none.
std::vector<uint8_t> FirmwareFile(const EFI_GUID& Name, uint8_t Type,
                                  const std::vector<std::vector<uint8_t>>& Sections);

}  // namespace firmware_file
