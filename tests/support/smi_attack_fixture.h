// SPDX-License-Identifier: BSD-2-Clause-Patent
// A driver on the simulated machine for the attack tables of the SMI command interface: past End of
// DXE, with something in every piece of state a command reads (variables, a deferred write in the
// queue with its signed notice, a read record waiting for its replies), and raw SMIs with a buffer of
// any address and size, as a hostile caller outside SMM can raise them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/variable_service_client.h"
#include "support/signed_path_fixture.h"

namespace attack {

constexpr size_t kStatusOffset = 8;
constexpr size_t kPayloadOffset = 16;
// ReturnStatus as a caller leaves it, so that a buffer the handler did not answer shows.
constexpr uint64_t kMarker = 0xA5A5A5A5A5A5A5A5ull;

// One command with a payload it accepts, and how many payload bytes it writes back.
struct AcceptedCommand {
  std::string Name;
  uint64_t Function;
  std::vector<uint8_t> Payload;  // the input, at payload offset 0
  uint64_t PayloadSize;
  uint64_t OutputBytes;
};

class SmiAttackTest : public sqtest::SignedPathTest {
 protected:
  void BootWithState();
  EFI_GUID Handler() const { return Service->CommandHandlerGuid(); }
  // Function, the marker and the payload at Buffer, which is Size bytes long; the rest 0xC5.
  static void Lay(uint8_t* Buffer, size_t Size, uint64_t Function, const std::vector<uint8_t>& Payload);
  // A buffer for Command laid in communication memory, with its size.
  uint8_t* LayInCommunication(const AcceptedCommand& Command, UINTN* Size);
  // The handler called as the SMM core calls it, with this buffer and size; the handlers called.
  size_t Raise(void* Buffer, UINTN Size);
  uint64_t ReturnStatusAt(const uint8_t* Buffer) const;
  // A genuine reply to a READ of File that the host signed.
  std::vector<uint8_t> GenuineReadReply(const std::string& File, uint32_t Offset, uint16_t Length);
  std::vector<uint8_t> GenuineWriteReply();
  // Every command, with a payload it takes.
  std::vector<AcceptedCommand> AcceptedCommands();

  std::optional<sim::VariableServiceClient> Service;
};

// A copy of a memory region (SMRAM the pool keeps poisoned included), and the first offset at which
// the region now differs from such a copy outside the allowed ranges (offsets in the region), or nothing.
struct Allowed {
  size_t Begin;
  size_t End;
};
std::vector<uint8_t> CopyRegion(const uint8_t* Base, size_t Size);
std::optional<size_t> FirstChangeOutside(const std::vector<uint8_t>& Before, const uint8_t* Now,
                                         const std::vector<Allowed>& Ranges);

}  // namespace attack
