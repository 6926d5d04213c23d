// SPDX-License-Identifier: BSD-2-Clause-Patent
// Store images laid out byte by byte, the way the driver meets them in the coprocessor's files: a
// header whose every field can be set, records of any state in the plain or authenticated layout,
// names of any size, and data placed at given offsets. Counters follow the records unless a test
// sets them, so damaged images are as easy to build as sound ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/uefi_types.h"
#include "sim/file_store.h"

namespace storetest {

enum class Layout { Authenticated, Plain };

struct RecordSpec {
  std::u16string Name;  // without its NUL; the record holds the name and one NUL
  EFI_GUID Guid = {};
  uint8_t State = 0x3F;
  uint32_t Attributes = 0x07;
  uint32_t DataSize = 0;
  uint32_t DataOffset = 0;           // critical store: data offset in the image; general store: file number
  std::optional<uint32_t> NameSize = std::nullopt;  // the field as stored; by default the name's bytes and its NUL
  // The name bytes the record occupies, when they differ from NameSize (for records whose NameSize
  // lies); by default NameSize bytes, or the name's own bytes when NameSize is implausibly large.
  std::optional<uint32_t> NameBytes = std::nullopt;
  uint16_t StartId = 0x55AA;
  uint64_t MonotonicCount = 0;
  EFI_TIME TimeStamp = {};
  uint32_t PubKeyIndex = 0;
};

class StoreImage {
 public:
  explicit StoreImage(Layout Kind = Layout::Authenticated);

  // Header fields. Size, RecordCount and RecordAreaSize follow the records unless set.
  StoreImage& Signature(const EFI_GUID& Guid);
  StoreImage& Format(uint8_t Value);
  StoreImage& State(uint8_t Value);
  StoreImage& Size(uint32_t Value);
  StoreImage& DataAreaSize(uint32_t Value);
  StoreImage& RecordCount(uint32_t Value);
  StoreImage& RecordAreaSize(uint32_t Value);

  // Appends a record at the end of the record area; returns its offset in the image.
  size_t Add(const RecordSpec& Record);
  // Puts bytes at an offset of the image (the critical store's data area), growing the image.
  StoreImage& Place(size_t Offset, const std::vector<uint8_t>& Bytes);
  // Grows the image with zeros to this length.
  StoreImage& PadTo(size_t Length);

  uint32_t HeaderSize() const;  // 64 or 36: the record header length of the layout
  std::vector<uint8_t> Bytes() const;

 private:
  Layout Kind_;
  EFI_GUID Signature_;
  uint8_t Format_ = 0x5A;
  uint8_t State_ = 0xFE;
  std::optional<uint32_t> Size_;
  uint32_t DataAreaSize_ = 0;
  std::optional<uint32_t> RecordCount_;
  std::optional<uint32_t> RecordAreaSize_;
  uint32_t RecordTotal_ = 0;
  std::vector<uint8_t> Records_;  // the record area, from offset 40
  std::vector<std::pair<size_t, std::vector<uint8_t>>> Placed_;
  size_t MinimumLength_ = 0;
};

// The 40 bytes of a freshly created store header.
std::vector<uint8_t> FreshHeader();

// Length of a record with a name of NameSize bytes in the layout: header, name, padding to 4.
uint32_t RecordLength(Layout Kind, uint32_t NameSize);

// Bytes of a UCS-2 name with its NUL, as a record stores it.
std::vector<uint8_t> NameBytes(const std::u16string& Name);

// Replaces the whole file with these bytes.
void PutFile(sim::FileStore& Store, const std::string& Name, const std::vector<uint8_t>& Bytes);
// The whole file, or nothing when it does not exist.
std::optional<std::vector<uint8_t>> ReadWholeFile(const sim::FileStore& Store, const std::string& Name);

// Empty when equal; otherwise says where the bytes first differ (or that the lengths differ).
std::string FirstDifference(const std::vector<uint8_t>& Actual, const std::vector<uint8_t>& Expected);

}  // namespace storetest
