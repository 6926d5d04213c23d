// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "support/store_image_builder.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace storetest {

namespace {

constexpr EFI_GUID kAuthenticatedSignature = {
    0xAAF32C78, 0x947B, 0x439A, {0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92}};
constexpr EFI_GUID kPlainSignature = {
    0xDDCF3616, 0x3275, 0x4164, {0x98, 0xB6, 0xFE, 0x85, 0x70, 0x7F, 0xFE, 0x7D}};
constexpr size_t kHeaderBytes = 40;
constexpr uint32_t kLargestLaidOutName = 1u << 16;  // larger NameSize values are lies, not layouts

void Put16(std::vector<uint8_t>& Bytes, size_t Offset, uint16_t Value) { std::memcpy(&Bytes[Offset], &Value, 2); }
void Put32(std::vector<uint8_t>& Bytes, size_t Offset, uint32_t Value) { std::memcpy(&Bytes[Offset], &Value, 4); }
void Put64(std::vector<uint8_t>& Bytes, size_t Offset, uint64_t Value) { std::memcpy(&Bytes[Offset], &Value, 8); }

// Rounds up to a multiple of 4: 6 becomes 8, and 8 stays 8. Lengths above 0xFFFFFFFC wrap to 0.
uint32_t Padded(uint32_t Length) { return (Length + 3) & ~3u; }

}  // namespace

StoreImage::StoreImage(Layout Kind)
    : Kind_(Kind), Signature_(Kind == Layout::Authenticated ? kAuthenticatedSignature : kPlainSignature) {}

StoreImage& StoreImage::Signature(const EFI_GUID& Guid) {
  Signature_ = Guid;
  return *this;
}
StoreImage& StoreImage::Format(uint8_t Value) {
  Format_ = Value;
  return *this;
}
StoreImage& StoreImage::State(uint8_t Value) {
  State_ = Value;
  return *this;
}
StoreImage& StoreImage::Size(uint32_t Value) {
  Size_ = Value;
  return *this;
}
StoreImage& StoreImage::DataAreaSize(uint32_t Value) {
  DataAreaSize_ = Value;
  return *this;
}
StoreImage& StoreImage::RecordCount(uint32_t Value) {
  RecordCount_ = Value;
  return *this;
}
StoreImage& StoreImage::RecordAreaSize(uint32_t Value) {
  RecordAreaSize_ = Value;
  return *this;
}

// The authenticated layout has 28 more bytes after the GUID: an 8-byte count, a 16-byte time and a
// 4-byte key index.
uint32_t StoreImage::HeaderSize() const { return Kind_ == Layout::Authenticated ? 64 : 36; }

size_t StoreImage::Add(const RecordSpec& Record) {
  const std::vector<uint8_t> Name = NameBytes(Record.Name);
  // The stored size and the space taken are separate, so a record can lie about its name. By
  // default the name "Ab" takes 6 bytes, padded to 8, so an authenticated record is 72 bytes long:
  // the first lies at offset 40 and the next at 112. With NameSize 0xFFFFFFFF the field keeps that
  // value, but the record still takes 72 bytes.
  const uint32_t NameSize = Record.NameSize.value_or(static_cast<uint32_t>(Name.size()));
  const uint32_t LaidOut =
      Record.NameBytes.value_or(NameSize <= kLargestLaidOutName ? NameSize : static_cast<uint32_t>(Name.size()));
  const size_t Offset = kHeaderBytes + Records_.size();
  std::vector<uint8_t> Bytes(HeaderSize() + Padded(LaidOut), 0);
  Put16(Bytes, 0, Record.StartId);
  Bytes[3] = Record.State;
  Put32(Bytes, 4, Record.Attributes);
  Put32(Bytes, 8, NameSize);
  Put32(Bytes, 12, Record.DataSize);
  Put32(Bytes, 16, Record.DataOffset);
  std::memcpy(&Bytes[20], &Record.Guid, sizeof(EFI_GUID));
  if (Kind_ == Layout::Authenticated) {
    Put64(Bytes, 36, Record.MonotonicCount);
    std::memcpy(&Bytes[44], &Record.TimeStamp, sizeof(EFI_TIME));
    Put32(Bytes, 60, Record.PubKeyIndex);
  }
  std::memcpy(&Bytes[HeaderSize()], Name.data(), std::min<size_t>(Name.size(), LaidOut));
  Records_.insert(Records_.end(), Bytes.begin(), Bytes.end());
  ++RecordTotal_;
  return Offset;
}

StoreImage& StoreImage::Place(size_t Offset, const std::vector<uint8_t>& Bytes) {
  if (Offset < kHeaderBytes) throw std::invalid_argument("data inside the header");
  Placed_.emplace_back(Offset, Bytes);
  return *this;
}

StoreImage& StoreImage::PadTo(size_t Length) {
  MinimumLength_ = std::max(MinimumLength_, Length);
  return *this;
}

std::vector<uint8_t> StoreImage::Bytes() const {
  // An overridden record area size also feeds the default total size below, while the records laid
  // out stay as they are.
  const uint32_t RecordArea = RecordAreaSize_.value_or(static_cast<uint32_t>(Records_.size()));
  size_t Length = std::max(kHeaderBytes + Records_.size(), MinimumLength_);
  for (const auto& [Offset, Bytes] : Placed_) {
    // Checked here and not in Place(), because records can still be added after a placement.
    if (Offset < kHeaderBytes + Records_.size()) throw std::invalid_argument("data placed over the records");
    Length = std::max(Length, Offset + Bytes.size());
  }
  std::vector<uint8_t> Image(Length, 0);
  std::memcpy(&Image[0], &Signature_, sizeof(EFI_GUID));
  // With one 72-byte record and a DataAreaSize of 256 this gives 40 + 72 + 256 = 368. Place() does
  // not raise DataAreaSize, so a test that wants the field to match sets it itself.
  Put32(Image, 16, Size_.value_or(static_cast<uint32_t>(kHeaderBytes) + RecordArea + DataAreaSize_));
  Image[20] = 1;
  Image[22] = Format_;
  Image[23] = State_;
  Put32(Image, 24, DataAreaSize_);
  Put32(Image, 28, RecordCount_.value_or(RecordTotal_));
  Put32(Image, 32, RecordArea);
  Put32(Image, 36, 44);
  if (!Records_.empty()) std::memcpy(&Image[kHeaderBytes], Records_.data(), Records_.size());
  for (const auto& [Offset, Bytes] : Placed_) {
    if (!Bytes.empty()) std::memcpy(&Image[Offset], Bytes.data(), Bytes.size());
  }
  return Image;
}

std::vector<uint8_t> FreshHeader() {
  // These are the bytes a default StoreImage without records gives: the authenticated signature in
  // little-endian order, a total size of 40, and zero counters. Being literal, they do not follow
  // a change in Bytes().
  return {0x78, 0x2C, 0xF3, 0xAA, 0x7B, 0x94, 0x9A, 0x43, 0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3,
          0x77, 0x92, 0x28, 0x00, 0x00, 0x00, 0x01, 0x00, 0x5A, 0xFE, 0x00, 0x00, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00};
}

uint32_t RecordLength(Layout Kind, uint32_t NameSize) {
  return (Kind == Layout::Authenticated ? 64 : 36) + Padded(NameSize);
}

std::vector<uint8_t> NameBytes(const std::u16string& Name) {
  std::vector<uint8_t> Bytes((Name.size() + 1) * 2, 0);
  std::memcpy(Bytes.data(), Name.data(), Name.size() * 2);
  return Bytes;
}

void PutFile(sim::FileStore& Store, const std::string& Name, const std::vector<uint8_t>& Bytes) {
  static const uint8_t kNothing = 0;
  // An empty vector may have a null data(), so a valid address is passed with a count of 0. The
  // final true asks for truncation, which drops the tail of a longer old file.
  const sim::FileResult Result = Store.Write(Name, 0, Bytes.empty() ? &kNothing : Bytes.data(), Bytes.size(), true);
  if (Result != sim::FileResult::Ok) throw std::runtime_error("cannot put " + Name);
}

std::optional<std::vector<uint8_t>> ReadWholeFile(const sim::FileStore& Store, const std::string& Name) {
  const std::optional<uint64_t> Size = Store.Size(Name);
  if (!Size) return std::nullopt;
  std::vector<uint8_t> Bytes;
  if (Store.Read(Name, 0, *Size, &Bytes) != sim::FileResult::Ok) throw std::runtime_error("cannot read " + Name);
  return Bytes;
}

std::string FirstDifference(const std::vector<uint8_t>& Actual, const std::vector<uint8_t>& Expected) {
  const size_t Common = std::min(Actual.size(), Expected.size());
  for (size_t Offset = 0; Offset < Common; ++Offset) {
    if (Actual[Offset] == Expected[Offset]) continue;
    std::ostringstream Text;
    Text << "first difference at offset " << Offset << ": 0x" << std::hex << unsigned(Actual[Offset])
         << " where 0x" << unsigned(Expected[Offset]) << " was expected";
    return Text.str();
  }
  if (Actual.size() == Expected.size()) return std::string();
  std::ostringstream Text;
  Text << "lengths differ: " << Actual.size() << " bytes where " << Expected.size() << " were expected";
  return Text.str();
}

}  // namespace storetest
