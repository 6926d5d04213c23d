// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/file_service.h"

#include <cstring>
#include <optional>
#include <string>

namespace sim {
namespace {

using namespace file_service;

// Answers one raw request message by running it against a FileStore. ServeFileRequest checks
// group, command and length before it reads a field, then serves get size, read or write, and each
// exit builds its response through Finish. File data stays out of the messages: a read goes from
// the store to host memory by DMA, a write from host memory to the store, so a failed DMA leaves
// the file unwritten.
constexpr size_t kFileNameField = 25;
// The name field starts at byte 4, so operands start at 4 + 25 = 29. A read carries four of them
// (29 + 16 = 45), a write five (49).
constexpr size_t kOperandOffset = 29;
constexpr size_t kGetSizeLength = 29;
constexpr size_t kReadLength = 45;
constexpr size_t kWriteLength = 49;

uint32_t Get32(const std::vector<uint8_t>& Bytes, size_t Offset) {
  uint32_t Value = 0;
  // Copied because operands start at an odd offset; the caller has already checked the length.
  std::memcpy(&Value, Bytes.data() + Offset, sizeof(Value));
  return Value;
}

uint8_t StatusOf(FileResult Result) {
  switch (Result) {
    case FileResult::Ok:
      return kStatusSuccess;
    case FileResult::NotFound:
      return kStatusNotFound;
    case FileResult::InvalidName:
      return kStatusInvalidParameter;
    case FileResult::IoError:
      break;
  }
  return kStatusDeviceError;
}

}  // namespace

std::vector<uint8_t> ServeFileRequest(FileStore& Store, DmaEngine& Dma, const std::vector<uint8_t>& Request) {
  const uint8_t Group = Request.empty() ? 0 : Request[0];
  const uint8_t Command = Request.size() > 1 ? Request[1] & 0x7F : 0;
  const bool WithOperand = Command == kGetSize || Command == kRead;
  std::vector<uint8_t> Response = {Group, static_cast<uint8_t>(Command | kResponseBit), 0, kStatusInvalidParameter};
  // Sized up front, so a failed get size or read still answers with 8 bytes and a zero operand.
  if (WithOperand) Response.resize(8, 0);
  auto Finish = [&](uint8_t Status, uint64_t Operand = 0) {
    Response[3] = Status;
    const uint32_t Value = static_cast<uint32_t>(Operand);
    if (WithOperand) std::memcpy(Response.data() + 4, &Value, sizeof(Value));
    return Response;
  };

  const size_t Needed = Command == kGetSize ? kGetSizeLength
                        : Command == kRead  ? kReadLength
                        : Command == kWrite ? kWriteLength
                                            : 0;
  // Needed is 0 for an unknown command. Bytes beyond the needed length are ignored.
  if (Group != kGroup || Needed == 0 || Request.size() < Needed) return Finish(kStatusInvalidParameter);
  const char* NameField = reinterpret_cast<const char*>(Request.data() + 4);
  const size_t NameLength = strnlen(NameField, kFileNameField);
  // No terminator within the field: a name has at most 24 characters.
  if (NameLength == kFileNameField) return Finish(kStatusInvalidParameter);
  const std::string Name(NameField, NameLength);
  auto Operand = [&](size_t Index) { return Get32(Request, kOperandOffset + 4 * Index); };

  if (Command == kGetSize) {
    const std::optional<uint64_t> Size = Store.Size(Name);
    if (!Size) return Finish(kStatusNotFound);
    if (*Size > 0xFFFFFFFF) return Finish(kStatusDeviceError);
    return Finish(kStatusSuccess, *Size);
  }
  if (Command == kRead) {
    // A count of 0x10010 reads 16 bytes, and 0x10000 reads none.
    const uint32_t Count = Operand(1) & kReadCountMask;
    const uint64_t Address = Operand(2) | uint64_t{Operand(3)} << 32;
    std::vector<uint8_t> Data;
    const FileResult Result = Store.Read(Name, Operand(0), Count, &Data);
    if (Result != FileResult::Ok) return Finish(StatusOf(Result));
    if (!Dma.WriteHost(Address, Data.data(), Data.size())) return Finish(kStatusDeviceError);
    return Finish(kStatusSuccess, Data.size());
  }
  const uint32_t Count = Operand(1);
  const uint32_t Truncate = Operand(2);
  const uint64_t Address = Operand(3) | uint64_t{Operand(4)} << 32;
  // Checked before the buffer is allocated, since Count comes straight from the request.
  if (Count > kMaxWrite || Truncate > 1) return Finish(kStatusInvalidParameter);
  std::vector<uint8_t> Data(Count);
  if (!Dma.ReadHost(Address, Data.data(), Count)) return Finish(kStatusDeviceError);
  return Finish(StatusOf(Store.Write(Name, Operand(0), Data.data(), Count, Truncate == 1)));
}

}  // namespace sim
