// SPDX-License-Identifier: BSD-2-Clause-Patent
// The UEFI Shell's variable file, as `dmpstore -s` writes it and `dmpstore -l` reads it: for each
// variable, back to back, its name size and data size, the NUL-terminated UCS-2 name, the vendor
// GUID, the attributes, the data, and a CRC32 over all of these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/uefi_types.h"
#include "tools/coprocvar/export_document.h"

namespace tool {

#pragma pack(push, 1)
struct DmpstoreSizes {
  UINT32 NameSize;  // bytes of the name with its terminator
  UINT32 DataSize;
};
struct DmpstoreIdentity {  // follows the name
  EFI_GUID VendorGuid;
  UINT32 Attributes;
};
#pragma pack(pop)
static_assert(sizeof(DmpstoreSizes) == 8);
static_assert(offsetof(DmpstoreSizes, DataSize) == 4);
static_assert(sizeof(DmpstoreIdentity) == 20);
static_assert(offsetof(DmpstoreIdentity, Attributes) == 16);

// The CRC32 of the UEFI boot services (CalculateCrc32): reflected, polynomial 0x04C11DB7, all ones in
// and out.
uint32_t Crc32(const uint8_t* Bytes, size_t Count);

// The file for Variables, in their order. Their authentication fields have no place in it.
std::vector<uint8_t> EncodeDmpstore(const std::vector<PortableVariable>& Variables);
// The variables of a file, in its order; a usage error "<What>: variable N at offset X: ..." for the
// first malformed one (a short record, a bad name, a CRC that does not match).
std::vector<PortableVariable> ParseDmpstore(const std::vector<uint8_t>& Bytes, const std::string& What);

}  // namespace tool
