// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulation's bus trace (sim/README.md), parsed back into accesses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct BusAccess {
  std::string Kind;   // mmio-read, mmio-write, io-read, io-write, pci-read, pci-write
  std::string Where;  // the address, port or bus:device.function/register as traced
  uint64_t Address;   // MMIO address or port; 0 for pci lines
  unsigned Width;
  uint64_t Value;
};

std::vector<BusAccess> ParseTrace(const std::vector<std::string>& Lines);

// Accesses to the mailbox register block at Base, as "R 0x4" / "W 0x4 <value & ValueMask>"; the
// value of writes to the write window (offset 0) is kept whole.
std::vector<std::string> RegisterConversation(const std::vector<BusAccess>& Accesses, uint64_t Base,
                                              uint32_t CsrValueMask = 0x1F);
// Values written to the host write window, in order.
std::vector<uint32_t> WindowWrites(const std::vector<BusAccess>& Accesses, uint64_t Base);
