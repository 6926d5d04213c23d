// SPDX-License-Identifier: BSD-2-Clause-Patent
// The store link as `coprocvar serve` speaks it: frames to and from the QEMU coprocessor mailbox
// device over a Unix stream socket (the layout is qemu/include/hw/misc/coproc_store_link.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/sandboxed_folder.h"

namespace tool {

struct LinkFrame {
  uint16_t Kind = 0;
  uint32_t Sequence = 0;
  uint64_t Address = 0;
  uint32_t Argument = 0;
  std::vector<uint8_t> Payload;
};

class StoreLink {
 public:
  explicit StoreLink(sim::HostDescriptor Socket) : Socket_(std::move(Socket)) {}

  // The next frame; false when the peer closed the connection or sent what is not a frame of
  // this version (Why says which).
  bool Read(LinkFrame* Frame, std::string* Why);
  // False when the peer is gone.
  bool Write(const LinkFrame& Frame);

 private:
  bool ReadExactly(uint8_t* Data, size_t Length);

  sim::HostDescriptor Socket_;
};

// A listening Unix socket at Path. A socket file left there by an earlier server is replaced;
// anything else at Path is refused (a host I/O error).
sim::HostDescriptor ListenAt(const std::string& Path);
// The next connection; an invalid descriptor when accept fails.
sim::HostDescriptor AcceptOn(const sim::HostDescriptor& Listener);

}  // namespace tool
