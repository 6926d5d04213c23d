// SPDX-License-Identifier: BSD-2-Clause-Patent
// The coprocessor firmware's file service at client address 7: a MailboxFileRequest in, its
// response out, with the file data moved by the coprocessor's DMA engine through the host's
// transfer buffer. The simulated coprocessor and `coprocvar serve` (the firmware behind the QEMU
// device) answer with this one function, so both refuse and report alike.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/file_store.h"

namespace sim {

// File service commands and response status values.
namespace file_service {
constexpr uint8_t kGroup = 0x0A;
constexpr uint8_t kGetSize = 0x0E;
constexpr uint8_t kRead = 0x0C;
constexpr uint8_t kWrite = 0x0D;
constexpr uint8_t kResponseBit = 0x80;
constexpr uint8_t kStatusSuccess = 0;
constexpr uint8_t kStatusInvalidParameter = 1;
constexpr uint8_t kStatusNotFound = 2;
constexpr uint8_t kStatusDeviceError = 3;
constexpr uint64_t kMaxWrite = 65536;       // what the host's transfer buffer holds
constexpr uint32_t kReadCountMask = 0xFFFF;  // the service takes the low 16 bits of a read count
}  // namespace file_service

// The coprocessor's way into host memory. Each call moves the whole range or nothing and says
// whether it did (false: bus mastering off, or memory the host did not hand out).
class DmaEngine {
 public:
  virtual ~DmaEngine() = default;
  virtual bool ReadHost(uint64_t Address, uint8_t* Data, uint64_t Length) = 0;
  virtual bool WriteHost(uint64_t Address, const uint8_t* Data, uint64_t Length) = 0;
};

// The response to one request message: group, command | 0x80, 0, status, and for get size and
// read the u32 operand (file size, bytes placed).
std::vector<uint8_t> ServeFileRequest(FileStore& Store, DmaEngine& Dma, const std::vector<uint8_t>& Request);

}  // namespace sim
