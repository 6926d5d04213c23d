// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/coprocvar/load_option.h"

#include <cstring>

// Before libefivar's headers, whose EFI_VARIABLE_* macros would stand in for the names ours declare.
#include "tools/coprocvar/text_codec.h"

extern "C" {
#include <efivar/efiboot.h>
#include <efivar/efivar.h>
}

namespace tool {
namespace {

constexpr size_t kFixedFields = sizeof(uint32_t) + sizeof(uint16_t);  // Attributes, FilePathListLength
constexpr size_t kNodeHeader = 4;                                      // Type, SubType, Length (2)
constexpr uint8_t kEndType = 0x7F;
constexpr uint8_t kEndEntire = 0xFF;
// Zero bytes behind the copy handed to libefivar: a node type's fixed fields lie within them even
// when a node is shorter than its type, so that the library never reads past the copy.
constexpr size_t kReadPadding = 1024;

constexpr BitName kOptionAttributes[] = {
    {"ACTIVE", 0x00000001},
    {"FORCE_RECONNECT", 0x00000002},
    {"HIDDEN", 0x00000008},
    {"CATEGORY_APP", 0x00000100},
};

uint16_t Read16(const uint8_t* Bytes) { return static_cast<uint16_t>(Bytes[0] | Bytes[1] << 8); }

// The device paths of the list: nodes that each fit what is left, every path ending with an end
// node, the last of them where the list ends.
std::optional<std::string> DevicePathProblem(const uint8_t* Path, size_t Length, size_t Offset) {
  if (Length == 0) return "the device path list is empty";
  size_t At = 0;
  bool Ended = false;
  while (At < Length) {
    const std::string Where = "the device path node at offset " + std::to_string(Offset + At);
    if (Length - At < kNodeHeader) return Where + " is cut short by the end of the list";
    const uint16_t NodeLength = Read16(Path + At + 2);
    if (NodeLength < kNodeHeader || NodeLength > Length - At) {
      return Where + " (type " + std::to_string(Path[At]) + ", subtype " + std::to_string(Path[At + 1]) +
             ") claims " + std::to_string(NodeLength) + " bytes, " +
             (NodeLength < kNodeHeader ? "fewer than its header" : "more than the list has left");
    }
    Ended = Path[At] == kEndType && Path[At + 1] == kEndEntire;
    At += NodeLength;
  }
  if (!Ended) return "the device path list does not end with an end node";
  return std::nullopt;
}

}  // namespace

std::optional<LoadOption> ParseLoadOption(const std::vector<uint8_t>& Data, std::string* Reason) {
  // libefivar keeps a list of what went wrong in every call, which would only grow in a mount.
  const struct ClearErrors {
    ~ClearErrors() { efi_error_clear(); }
  } Clear;
  if (Data.size() < kFixedFields) {
    *Reason = std::to_string(Data.size()) + " bytes are too few for a load option's attributes and path length";
    return std::nullopt;
  }
  LoadOption Option;
  std::memcpy(&Option.Attributes, Data.data(), sizeof(Option.Attributes));
  const uint16_t PathLength = Read16(Data.data() + sizeof(uint32_t));
  size_t At = kFixedFields;
  for (; At + 1 < Data.size() && Read16(Data.data() + At) != 0; At += 2) {
    Option.Description.push_back(static_cast<char16_t>(Read16(Data.data() + At)));
  }
  if (At + 1 >= Data.size()) {
    *Reason = "the description has no terminating NUL character";
    return std::nullopt;
  }
  const size_t PathStart = At + 2;
  if (PathLength > Data.size() - PathStart) {
    *Reason = "the device path list of " + std::to_string(PathLength) + " bytes runs past the end of the option (" +
              std::to_string(Data.size() - PathStart) + " bytes are left after the description)";
    return std::nullopt;
  }
  if (const std::optional<std::string> Problem = DevicePathProblem(Data.data() + PathStart, PathLength, PathStart)) {
    *Reason = *Problem;
    return std::nullopt;
  }
  std::vector<uint8_t> Copy(Data);
  Copy.resize(Data.size() + kReadPadding, 0);
  auto* Raw = reinterpret_cast<efi_load_option*>(Copy.data());
  const auto Size = static_cast<ssize_t>(Data.size());
  if (efi_loadopt_is_valid(Raw, Data.size()) == 0) {
    *Reason = "libefivar does not take it for a load option";
    return std::nullopt;
  }
  const_efidp Path = efi_loadopt_path(Raw, Size);
  const ssize_t Needed = Path == nullptr ? -1 : efidp_format_device_path(nullptr, 0, Path, PathLength);
  if (Needed <= 0) {
    *Reason = "libefivar cannot write its device path as text";
    return std::nullopt;
  }
  std::string Text(static_cast<size_t>(Needed), '\0');
  if (efidp_format_device_path(Text.data(), Text.size(), Path, PathLength) < 0) {
    *Reason = "libefivar cannot write its device path as text";
    return std::nullopt;
  }
  Text.resize(std::strlen(Text.c_str()));
  Option.DevicePath = Text;
  unsigned char* Optional = nullptr;
  size_t OptionalLength = 0;
  if (efi_loadopt_optional_data(Raw, Data.size(), &Optional, &OptionalLength) == 0 && Optional != nullptr) {
    Option.OptionalData.assign(Optional, Optional + OptionalLength);
  }
  return Option;
}

std::string LoadOptionAttributeNames(uint32_t Attributes) { return FormatBits(Attributes, kOptionAttributes); }

}  // namespace tool
