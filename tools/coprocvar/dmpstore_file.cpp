// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/coprocvar/dmpstore_file.h"

#include <array>
#include <cstring>

#include "tools/coprocvar/text_codec.h"
#include "tools/coprocvar/tool_error.h"

namespace tool {
namespace {

constexpr uint32_t kCrcPolynomial = 0xEDB88320;  // 0x04C11DB7, bits reversed
constexpr size_t kCrcSize = sizeof(UINT32);

// Each entry is the effect of eight one-bit steps on one byte value, so Crc32 can take a whole
// byte per lookup. For index 0x80, seven shifts leave 1, and the eighth shifts it out and gives
// the polynomial itself, 0xEDB88320.
std::array<uint32_t, 256> CrcTable() {
  std::array<uint32_t, 256> Table{};
  for (uint32_t Index = 0; Index < Table.size(); ++Index) {
    uint32_t Value = Index;
    for (int Bit = 0; Bit < 8; ++Bit) Value = (Value & 1) != 0 ? (Value >> 1) ^ kCrcPolynomial : Value >> 1;
    Table[Index] = Value;
  }
  return Table;
}

// Appends the object's bytes as they lie in memory, so host byte order and any padding would reach
// the file. That is why the record structs passed here are packed.
template <typename T>
void Append(std::vector<uint8_t>* Out, const T& Value) {
  const auto* Bytes = reinterpret_cast<const uint8_t*>(&Value);
  Out->insert(Out->end(), Bytes, Bytes + sizeof(T));
}

// The name of a record: whole UCS-2 characters, NUL at the end and nowhere before.
std::u16string RecordName(const uint8_t* Bytes, uint32_t NameSize, const std::string& Where) {
  // The smallest accepted size is 4 bytes, one character and the terminator; a lone terminator is
  // refused. An odd size must be stopped here, since the copy below writes NameSize bytes into a
  // buffer of NameSize / 2 characters.
  if (NameSize < 2 * sizeof(char16_t) || NameSize % 2 != 0) {
    UsageError(Where + ": a name size of " + std::to_string(NameSize) + " bytes is not a name: whole UCS-2 "
               "characters, at least one, and the terminator");
  }
  std::u16string Name(NameSize / 2, u'\0');
  std::memcpy(Name.data(), Bytes, NameSize);
  // The first NUL has to be the last character, which catches an early NUL and a missing one in a
  // single test. "AB" with its terminator has size 3 and Nul 2; a second NUL after "A" gives Nul 1
  // and fails.
  const size_t Nul = Name.find(u'\0');
  if (Nul != Name.size() - 1) UsageError(Where + ": the name is not terminated by its only NUL character");
  Name.pop_back();
  return Name;
}

}  // namespace

// The table is built once, on the first call. With Count 0 the two inversions cancel and the
// result is 0.
uint32_t Crc32(const uint8_t* Bytes, size_t Count) {
  static const std::array<uint32_t, 256> kTable = CrcTable();
  uint32_t Crc = 0xFFFFFFFF;
  for (size_t Index = 0; Index < Count; ++Index) Crc = kTable[(Crc ^ Bytes[Index]) & 0xFF] ^ (Crc >> 8);
  return Crc ^ 0xFFFFFFFF;
}

std::vector<uint8_t> EncodeDmpstore(const std::vector<PortableVariable>& Variables) {
  std::vector<uint8_t> File;
  for (const PortableVariable& Variable : Variables) {
    // Remembers where this record begins, because the checksum covers this record alone and not
    // the ones written before it.
    const size_t Start = File.size();
    const std::u16string& Name = Variable.Id.Name;
    Append(&File, DmpstoreSizes{static_cast<UINT32>((Name.size() + 1) * sizeof(char16_t)),
                                static_cast<UINT32>(Variable.Data.size())});
    for (char16_t Unit : Name) Append(&File, static_cast<UINT16>(Unit));
    Append(&File, static_cast<UINT16>(0));
    Append(&File, DmpstoreIdentity{Variable.Id.Guid, Variable.Attributes});
    File.insert(File.end(), Variable.Data.begin(), Variable.Data.end());
    Append(&File, static_cast<UINT32>(Crc32(File.data() + Start, File.size() - Start)));
  }
  return File;
}

// An empty file holds no records and yields an empty list.
std::vector<PortableVariable> ParseDmpstore(const std::vector<uint8_t>& Bytes, const std::string& What) {
  std::vector<PortableVariable> Variables;
  size_t Offset = 0;
  while (Offset < Bytes.size()) {
    const std::string Where = What + ": variable " + std::to_string(Variables.size()) + " at offset " + HexOffset(Offset);
    const uint64_t Left = Bytes.size() - Offset;
    if (Left < sizeof(DmpstoreSizes)) UsageError(Where + ": the file ends inside its sizes");
    DmpstoreSizes Sizes;
    std::memcpy(&Sizes, Bytes.data() + Offset, sizeof(Sizes));
    // Summed in 64 bits, since two 32-bit sizes together can exceed 32 bits. A 6-byte name with 1
    // byte of data gives 8 + 6 + 20 + 1 + 4 = 39. Every later read of the record relies on this
    // length fitting in what is left.
    const uint64_t Length = sizeof(DmpstoreSizes) + static_cast<uint64_t>(Sizes.NameSize) + sizeof(DmpstoreIdentity) +
                            Sizes.DataSize + kCrcSize;
    if (Length > Left) {
      UsageError(Where + ": a name of " + std::to_string(Sizes.NameSize) + " bytes and data of " +
                 std::to_string(Sizes.DataSize) + " bytes need " + std::to_string(Length) + " bytes, and the file " +
                 "holds " + std::to_string(Left) + " more");
    }
    const uint8_t* Record = Bytes.data() + Offset;
    // The checksum sits in the last 4 bytes and does not cover itself: in a record of 39 bytes it
    // covers 35 and is read from offset 35.
    const size_t Covered = static_cast<size_t>(Length) - kCrcSize;
    uint32_t Stored = 0;
    std::memcpy(&Stored, Record + Covered, sizeof(Stored));
    const uint32_t Computed = Crc32(Record, Covered);
    if (Stored != Computed) {
      UsageError(Where + ": its CRC32 is " + HexOffset(Stored) + ", but its bytes give " + HexOffset(Computed));
    }
    PortableVariable Variable;
    Variable.Id.Name = RecordName(Record + sizeof(DmpstoreSizes), Sizes.NameSize, Where);
    DmpstoreIdentity Identity;
    std::memcpy(&Identity, Record + sizeof(DmpstoreSizes) + Sizes.NameSize, sizeof(Identity));
    Variable.Id.Guid = Identity.VendorGuid;
    Variable.Attributes = Identity.Attributes;
    const uint8_t* Data = Record + sizeof(DmpstoreSizes) + Sizes.NameSize + sizeof(DmpstoreIdentity);
    Variable.Data.assign(Data, Data + Sizes.DataSize);
    Variables.push_back(std::move(Variable));
    // Length is at least 32, the fixed parts alone, so each round moves forward and the loop ends.
    Offset += static_cast<size_t>(Length);
  }
  return Variables;
}

}  // namespace tool
