// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/coprocvar/store_link.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qemu/include/hw/misc/coproc_store_link.h"
#include "tools/coprocvar/tool_error.h"

namespace tool {
namespace {

// Exchanges frames with a peer over a Unix stream socket and sets up the listening end. ListenAt
// yields the listener, AcceptOn a connection from it, and a StoreLink owns one connected
// descriptor. Each frame is a fixed-size header of little-endian fields followed by as many
// payload bytes as its length field says. GetLittle and PutLittle work byte by byte, so the host's
// own byte order and alignment do not matter.
uint64_t GetLittle(const uint8_t* Bytes, unsigned Width) {
  uint64_t Value = 0;
  // Widened before the shift, which reaches 56 for an 8-byte field. With Width 2, the bytes 34 12
  // give 0x34 | 0x12 << 8 = 0x1234.
  for (unsigned Index = 0; Index < Width; ++Index) Value |= uint64_t{Bytes[Index]} << (8 * Index);
  return Value;
}

void PutLittle(uint8_t* Bytes, unsigned Width, uint64_t Value) {
  for (unsigned Index = 0; Index < Width; ++Index) Bytes[Index] = static_cast<uint8_t>(Value >> (8 * Index));
}

}  // namespace

// A stream read may return fewer bytes than asked for, so this loops until Length is used up. End
// of stream and errors other than EINTR both give false, with Data perhaps partly filled.
bool StoreLink::ReadExactly(uint8_t* Data, size_t Length) {
  while (Length > 0) {
    const ssize_t Got = ::read(Socket_.Get(), Data, Length);
    if (Got < 0 && errno == EINTR) continue;
    if (Got <= 0) return false;
    Data += Got;
    Length -= static_cast<size_t>(Got);
  }
  return true;
}

bool StoreLink::Read(LinkFrame* Frame, std::string* Why) {
  uint8_t Header[COPROC_LINK_HEADER_SIZE];
  if (!ReadExactly(Header, sizeof(Header))) {
    *Why = "the device closed the connection";
    return false;
  }
  // The length is checked against the maximum before it sizes the payload buffer. A refused header
  // leaves Frame untouched, while a connection lost inside the payload leaves it partly
  // overwritten.
  const uint64_t Length = GetLittle(Header + COPROC_LINK_OFFSET_LENGTH, 4);
  if (GetLittle(Header + COPROC_LINK_OFFSET_MAGIC, 4) != COPROC_LINK_MAGIC ||
      GetLittle(Header + COPROC_LINK_OFFSET_VERSION, 2) != COPROC_LINK_VERSION || Length > COPROC_LINK_MAX_PAYLOAD) {
    *Why = "not a store link frame of version " + std::to_string(COPROC_LINK_VERSION);
    return false;
  }
  Frame->Kind = static_cast<uint16_t>(GetLittle(Header + COPROC_LINK_OFFSET_KIND, 2));
  Frame->Sequence = static_cast<uint32_t>(GetLittle(Header + COPROC_LINK_OFFSET_SEQUENCE, 4));
  Frame->Address = GetLittle(Header + COPROC_LINK_OFFSET_ADDRESS, 8);
  Frame->Argument = static_cast<uint32_t>(GetLittle(Header + COPROC_LINK_OFFSET_ARGUMENT, 4));
  Frame->Payload.resize(Length);
  if (Length != 0 && !ReadExactly(Frame->Payload.data(), Length)) {
    *Why = "the device closed the connection inside a frame";
    return false;
  }
  return true;
}

bool StoreLink::Write(const LinkFrame& Frame) {
  // Zero-filled, so header bytes that no field covers go out as 0.
  std::vector<uint8_t> Bytes(COPROC_LINK_HEADER_SIZE, 0);
  PutLittle(Bytes.data() + COPROC_LINK_OFFSET_MAGIC, 4, COPROC_LINK_MAGIC);
  PutLittle(Bytes.data() + COPROC_LINK_OFFSET_VERSION, 2, COPROC_LINK_VERSION);
  PutLittle(Bytes.data() + COPROC_LINK_OFFSET_KIND, 2, Frame.Kind);
  PutLittle(Bytes.data() + COPROC_LINK_OFFSET_SEQUENCE, 4, Frame.Sequence);
  PutLittle(Bytes.data() + COPROC_LINK_OFFSET_LENGTH, 4, Frame.Payload.size());
  PutLittle(Bytes.data() + COPROC_LINK_OFFSET_ADDRESS, 8, Frame.Address);
  PutLittle(Bytes.data() + COPROC_LINK_OFFSET_ARGUMENT, 4, Frame.Argument);
  Bytes.insert(Bytes.end(), Frame.Payload.begin(), Frame.Payload.end());
  for (size_t Sent = 0; Sent < Bytes.size();) {
    // MSG_NOSIGNAL makes a vanished peer an error return; without it SIGPIPE would by default end
    // the process. Sent carries on after a partial send.
    const ssize_t Wrote = ::send(Socket_.Get(), Bytes.data() + Sent, Bytes.size() - Sent, MSG_NOSIGNAL);
    if (Wrote < 0 && errno == EINTR) continue;
    if (Wrote <= 0) return false;
    Sent += static_cast<size_t>(Wrote);
  }
  return true;
}

sim::HostDescriptor ListenAt(const std::string& Path) {
  sockaddr_un Address{};
  Address.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, so that the zeroed structure still ends it with a null
  // byte.
  if (Path.empty() || Path.size() >= sizeof(Address.sun_path)) {
    UsageError("--socket: a path of 1 to " + std::to_string(sizeof(Address.sun_path) - 1) + " bytes");
  }
  std::memcpy(Address.sun_path, Path.c_str(), Path.size());
  struct stat Status {};
  // lstat does not follow links, so a symbolic link is refused even when it points to a socket. An
  // old socket file has to go first, because bind fails on a path that exists.
  if (::lstat(Path.c_str(), &Status) == 0) {
    if (!S_ISSOCK(Status.st_mode)) HostIoError("--socket: " + Path + " exists and is not a socket (refused)");
    ::unlink(Path.c_str());
  }
  sim::HostDescriptor Listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!Listener.Valid() || ::bind(Listener.Get(), reinterpret_cast<const sockaddr*>(&Address), sizeof(Address)) != 0 ||
      ::listen(Listener.Get(), 1) != 0) {
    HostIoError("--socket: cannot listen at " + Path + ": " + std::strerror(errno));
  }
  return Listener;
}

sim::HostDescriptor AcceptOn(const sim::HostDescriptor& Listener) {
  for (;;) {
    const int Connection = ::accept4(Listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    // Only an interrupted accept is retried; errno counts only when Connection is negative.
    if (Connection >= 0 || errno != EINTR) return sim::HostDescriptor(Connection);
  }
}

}  // namespace tool
