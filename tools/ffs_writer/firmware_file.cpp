// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "ffs_writer/firmware_file.h"

#include <cstring>
#include <stdexcept>

namespace firmware_file {
namespace {

constexpr uint8_t kDepexPush = 0x02;
constexpr uint8_t kDepexAnd = 0x03;
constexpr uint8_t kDepexEnd = 0x08;
constexpr uint8_t FFS_ATTRIB_LARGE_FILE = 0x01;
constexpr uint8_t FFS_FIXED_CHECKSUM = 0xAA;
// EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID: a complete file, as
// written for an erase polarity of 0; a volume of polarity 1 stores the complement.
constexpr uint8_t kStateComplete = 0x07;
constexpr size_t kSizeFieldLimit = 0xFFFFFF;
constexpr size_t kSectionAlignment = 4;

// Stores the low 24 bits, lowest byte first: 0x012345 becomes 45 23 01. Higher bits are dropped,
// so callers choose the header form first.
void PutSize24(uint8_t* Field, size_t Size) {
  Field[0] = static_cast<uint8_t>(Size);
  Field[1] = static_cast<uint8_t>(Size >> 8);
  Field[2] = static_cast<uint8_t>(Size >> 16);
}

// Sized first and copied in: GCC 12 at -O3 takes an insert of a header's bytes for an overflow.
template <typename T>
void Append(std::vector<uint8_t>* Bytes, const T& Value) {
  const size_t At = Bytes->size();
  Bytes->resize(At + sizeof(T));
  std::memcpy(Bytes->data() + At, &Value, sizeof(T));
}

// The sum wraps modulo 256, which is what the header checksum relies on.
uint8_t Sum8(const uint8_t* Bytes, size_t Length) {
  uint8_t Sum = 0;
  for (size_t Index = 0; Index < Length; ++Index) Sum = static_cast<uint8_t>(Sum + Bytes[Index]);
  return Sum;
}

}  // namespace

std::vector<uint8_t> Section(uint8_t Type, const std::vector<uint8_t>& Body) {
  std::vector<uint8_t> Bytes;
  // Strictly less, because 0xFFFFFF in the size field marks the extended form. The largest body
  // with a short header is therefore 0xFFFFFA bytes.
  if (sizeof(EFI_COMMON_SECTION_HEADER) + Body.size() < kSizeFieldLimit) {
    EFI_COMMON_SECTION_HEADER Header = {};
    PutSize24(Header.Size, sizeof(Header) + Body.size());
    Header.Type = Type;
    Append(&Bytes, Header);
  } else {
    const size_t Total = sizeof(EFI_COMMON_SECTION_HEADER2) + Body.size();
    // Must come before the cast below, which would silently cut a larger total to 32 bits.
    if (Total > UINT32_MAX) throw std::length_error("section larger than 4 GiB");
    EFI_COMMON_SECTION_HEADER2 Header = {};
    PutSize24(Header.Size, kSizeFieldLimit);
    Header.Type = Type;
    Header.ExtendedSize = static_cast<uint32_t>(Total);
    Append(&Bytes, Header);
  }
  Bytes.insert(Bytes.end(), Body.begin(), Body.end());
  return Bytes;
}

// The expression is postfix: two protocols give PUSH A, PUSH B, AND, END, or 17 + 17 + 1 + 1 = 36
// bytes. An empty list gives END alone.
std::vector<uint8_t> DependencyOnAll(const std::vector<EFI_GUID>& Protocols) {
  std::vector<uint8_t> Expression;
  for (size_t Index = 0; Index < Protocols.size(); ++Index) {
    Expression.push_back(kDepexPush);
    Append(&Expression, Protocols[Index]);
    if (Index != 0) Expression.push_back(kDepexAnd);
  }
  Expression.push_back(kDepexEnd);
  return Expression;
}

std::vector<uint8_t> UserInterfaceName(const std::string& Name) {
  std::vector<uint8_t> Body;
  for (const char Character : Name) {
    // The cast matters where char is signed: bytes above 0x7F would be negative and pass the test.
    if (static_cast<unsigned char>(Character) > 0x7F) throw std::invalid_argument("the file name must be ASCII");
    Body.push_back(static_cast<uint8_t>(Character));
    Body.push_back(0);
  }
  Body.insert(Body.end(), {0, 0});
  return Body;
}

std::vector<uint8_t> FirmwareFile(const EFI_GUID& Name, uint8_t Type,
                                  const std::vector<std::vector<uint8_t>>& Sections) {
  std::vector<uint8_t> Data;
  for (const std::vector<uint8_t>& Section : Sections) {
    // Pads before each section, never after the last: 5 bytes grow to (5 + 3) / 4 * 4 = 8. Both
    // file headers are multiples of 4 long, so alignment within Data holds in the file too.
    Data.resize((Data.size() + kSectionAlignment - 1) / kSectionAlignment * kSectionAlignment, 0);
    Data.insert(Data.end(), Section.begin(), Section.end());
  }
  // Unlike a section, a file of exactly 0xFFFFFF bytes still uses the short header.
  const bool Large = sizeof(EFI_FFS_FILE_HEADER) + Data.size() > kSizeFieldLimit;
  const size_t HeaderSize = Large ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
  const size_t Total = HeaderSize + Data.size();

  EFI_FFS_FILE_HEADER2 Header = {};
  Header.Header.Name = Name;
  Header.Header.Type = Type;
  Header.Header.Attributes = Large ? FFS_ATTRIB_LARGE_FILE : 0;
  PutSize24(Header.Header.Size, Large ? 0 : Total);
  // Set in either case, but for a small file it lies beyond HeaderSize and so enters neither the
  // checksum nor the output.
  Header.ExtendedSize = Total;
  // The header sums to zero with both checksums and the state taken as zero.
  const auto* Raw = reinterpret_cast<const uint8_t*>(&Header);
  // Every other header field must be final by now, and FileChecksum and State still zero. A sum of
  // 0x3C gives 0xC4, and a sum of 0 wraps to 0.
  Header.Header.HeaderChecksum = static_cast<uint8_t>(0x100 - Sum8(Raw, HeaderSize));
  Header.Header.FileChecksum = FFS_FIXED_CHECKSUM;
  Header.Header.State = kStateComplete;

  std::vector<uint8_t> File(Raw, Raw + HeaderSize);
  File.insert(File.end(), Data.begin(), Data.end());
  return File;
}

}  // namespace firmware_file
