// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "support/bus_trace.h"

#include <cstdio>
#include <sstream>

// Turns the text lines of a bus trace into BusAccess records and reduces them to two views: the
// traffic of one mailbox register block as short strings, and the bare values written to its write
// window. ParseTrace runs first; both filters take its result and keep the order of the trace.
std::vector<BusAccess> ParseTrace(const std::vector<std::string>& Lines) {
  std::vector<BusAccess> Accesses;
  for (const std::string& Line : Lines) {
    std::istringstream In(Line);
    BusAccess Access{};
    std::string Value;
    In >> Access.Kind >> Access.Where >> Access.Width >> Value;
    Access.Value = std::stoull(Value, nullptr, 16);
    // A pci line names its place as bus:device.function/register, which is no single hex number,
    // so Address keeps the 0 it was initialized with.
    if (Access.Kind.rfind("pci-", 0) != 0) Access.Address = std::stoull(Access.Where, nullptr, 16);
    Accesses.push_back(Access);
  }
  return Accesses;
}

std::vector<std::string> RegisterConversation(const std::vector<BusAccess>& Accesses, uint64_t Base,
                                              uint32_t CsrValueMask) {
  std::vector<std::string> Conversation;
  for (const BusAccess& Access : Accesses) {
    if (Access.Kind.rfind("mmio-", 0) != 0 || Access.Address < Base || Access.Address >= Base + 0x10) continue;
    const uint64_t Offset = Access.Address - Base;
    char Text[48];
    if (Access.Kind == "mmio-read") {
      std::snprintf(Text, sizeof(Text), "R 0x%X", static_cast<unsigned>(Offset));
    } else {
      // With the default mask 0x1F a CSR write of 0x125 is recorded as 0x5; window data must stay
      // whole.
      const uint64_t Value = Offset == 0 ? Access.Value : Access.Value & CsrValueMask;
      std::snprintf(Text, sizeof(Text), "W 0x%X 0x%llX", static_cast<unsigned>(Offset),
                    static_cast<unsigned long long>(Value));
    }
    Conversation.push_back(Text);
  }
  return Conversation;
}

std::vector<uint32_t> WindowWrites(const std::vector<BusAccess>& Accesses, uint64_t Base) {
  std::vector<uint32_t> Values;
  for (const BusAccess& Access : Accesses) {
    if (Access.Kind == "mmio-write" && Access.Address == Base) Values.push_back(static_cast<uint32_t>(Access.Value));
  }
  return Values;
}
