// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "uefi_values.h"

#include "tool_runner.h"

namespace tooltest {

const std::vector<uint8_t> kOwnerGuidBytes = {0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33,
                                              0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};

std::vector<uint8_t> Ucs2(const std::string& Text) {
  std::vector<uint8_t> Bytes;
  for (char Character : Text) Bytes.insert(Bytes.end(), {static_cast<uint8_t>(Character), 0});
  Bytes.insert(Bytes.end(), {0, 0});
  return Bytes;
}

std::vector<uint8_t> DiskFilePath(const std::string& File) {
  std::vector<uint8_t> Path = {0x04, 0x01, 42, 0};  // media, hard drive
  PutLittleEndian(&Path, 1, 4);                     // partition number
  PutLittleEndian(&Path, 0x800, 8);                 // start
  PutLittleEndian(&Path, 0x100000, 8);              // size
  Path.insert(Path.end(), kOwnerGuidBytes.begin(), kOwnerGuidBytes.end());
  Path.insert(Path.end(), {0x02, 0x02});  // GPT, GUID signature
  const std::vector<uint8_t> Name = Ucs2(File);
  Path.insert(Path.end(), {0x04, 0x04, static_cast<uint8_t>(4 + Name.size()), 0});
  Path.insert(Path.end(), Name.begin(), Name.end());
  Path.insert(Path.end(), {0x7F, 0xFF, 0x04, 0x00});
  return Path;
}

std::string DiskFilePathText(const std::string& File) {
  return "HD(1,GPT,11111111-2222-3333-4444-555555555555,0x800,0x100000)/File(" + File + ")";
}

std::vector<uint8_t> LoadOption(uint32_t Attributes, const std::string& Description, const std::vector<uint8_t>& Path,
                                const std::vector<uint8_t>& Optional) {
  std::vector<uint8_t> Option;
  PutLittleEndian(&Option, Attributes, 4);
  PutLittleEndian(&Option, Path.size(), 2);
  const std::vector<uint8_t> Text = Ucs2(Description);
  Option.insert(Option.end(), Text.begin(), Text.end());
  Option.insert(Option.end(), Path.begin(), Path.end());
  Option.insert(Option.end(), Optional.begin(), Optional.end());
  return Option;
}

std::vector<uint8_t> SignatureList(const std::vector<uint8_t>& Type, const std::vector<std::vector<uint8_t>>& Entries) {
  const size_t EntrySize = 16 + (Entries.empty() ? 0 : Entries[0].size());
  std::vector<uint8_t> List = Type;
  PutLittleEndian(&List, 28 + EntrySize * Entries.size(), 4);
  PutLittleEndian(&List, 0, 4);
  PutLittleEndian(&List, EntrySize, 4);
  for (const std::vector<uint8_t>& Data : Entries) {
    List.insert(List.end(), kOwnerGuidBytes.begin(), kOwnerGuidBytes.end());
    List.insert(List.end(), Data.begin(), Data.end());
  }
  return List;
}

}  // namespace tooltest
