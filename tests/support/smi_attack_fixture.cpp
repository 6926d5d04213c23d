// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "support/smi_attack_fixture.h"

#include <algorithm>
#include <cstring>

#include "front_end/smi_commands.h"
#include "sim/asan_poison.h"
#include "transport/deferred_queue.h"
#include "transport/signed_messages.h"

namespace attack {

namespace {
constexpr EFI_GUID kGuid = {0x5E1F0A3B, 0x1C2D, 0x4E5F, {0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7}};
constexpr uint32_t kNvBsRt = 0x07;
}  // namespace

void SmiAttackTest::BootWithState() {
  Boot();
  Service.emplace(*sim::VariableServiceClient::Locate());
  ASSERT_EQ(Service->Set(u"Kept", kGuid, kNvBsRt, std::vector<uint8_t>(600, 0x42)).Status, EFI_SUCCESS);
  EndOfDxe();
  sim::SetOptions Deferred;
  Deferred.Defer = true;
  ASSERT_EQ(Service->Set(u"Queued", kGuid, kNvBsRt, {1, 2, 3}, Deferred).Deferred, 1);
  ASSERT_EQ(Service->Get(u"Kept", kGuid).Status, EFI_SUCCESS);  // leaves a read record
}

void SmiAttackTest::Lay(uint8_t* Buffer, size_t Size, uint64_t Function, const std::vector<uint8_t>& Payload) {
  // Size must be at least kPayloadOffset, since the header fields are written in any case and the
  // payload gets the remaining Size - 16 bytes. A longer payload is cut: with Size 20, 4 of its
  // bytes are copied.
  std::memset(Buffer, 0xC5, Size);
  std::memcpy(Buffer, &Function, sizeof(Function));
  std::memcpy(Buffer + kStatusOffset, &kMarker, sizeof(kMarker));
  if (!Payload.empty()) {
    std::memcpy(Buffer + kPayloadOffset, Payload.data(), std::min(Payload.size(), Size - kPayloadOffset));
  }
}

uint8_t* SmiAttackTest::LayInCommunication(const AcceptedCommand& Command, UINTN* Size) {
  *Size = kPayloadOffset + Command.PayloadSize;
  uint8_t* Buffer = Platform().AllocateCommunication(*Size);
  Lay(Buffer, *Size, Command.Function, Command.Payload);
  return Buffer;
}

size_t SmiAttackTest::Raise(void* Buffer, UINTN Size) {
  // The handler gets a pointer to the size, so it works on a local copy and whatever it stores
  // there is dropped.
  UINTN Given = Size;
  return Platform().RaiseSmi(Handler(), Buffer, &Given);
}

uint64_t SmiAttackTest::ReturnStatusAt(const uint8_t* Buffer) const {
  uint64_t Status = 0;
  std::memcpy(&Status, Buffer + kStatusOffset, sizeof(Status));
  return Status;
}

std::vector<uint8_t> SmiAttackTest::GenuineReadReply(const std::string& File, uint32_t Offset, uint16_t Length) {
  std::vector<uint8_t> Request = sqtest::BuildFileMessage(kCommandRead, 0, File, Offset, Length, 0, nullptr);
  // The lengths of header and data are passed apart, and a read request has no data, hence the 0.
  // Signing changes the request in place, so it has to come before delivery.
  EXPECT_EQ(Path->Auth().Protocol()->SignMessage(Request.data(), kReadMessageSize, 0), EFI_SUCCESS);
  return *Coprocessor().Deliver(Request);
}

std::vector<uint8_t> SmiAttackTest::GenuineWriteReply() {
  const uint8_t Byte = 1;
  // The delivered request is a real one-byte write to the file scratch, so calling this can change
  // the file store.
  std::vector<uint8_t> Request = sqtest::BuildFileMessage(kCommandWrite, 0, "scratch", 0, 1, 0, &Byte);
  EXPECT_EQ(Path->Auth().Protocol()->SignMessage(Request.data(), kWriteHeaderSize, 1), EFI_SUCCESS);
  return *Coprocessor().Deliver(Request);
}

std::vector<AcceptedCommand> SmiAttackTest::AcceptedCommands() {
  auto Submit = [](const std::vector<uint8_t>& Reply, bool Last) {
    // The reply follows 9 leading bytes: byte 0 marks the last reply, and bytes 1 to 8 stay zero.
    // A 50-byte reply makes a 59-byte payload.
    std::vector<uint8_t> Payload(9 + Reply.size(), 0);
    Payload[0] = Last ? 1 : 0;
    std::copy(Reply.begin(), Reply.end(), Payload.begin() + 9);
    return Payload;
  };
  const std::vector<uint8_t> Read = GenuineReadReply("NVS/VAR_000", 0, 100);
  const std::vector<uint8_t> Write = GenuineWriteReply();
  const uint32_t Mode = 0;
  std::vector<uint8_t> ModeBytes(4);
  std::memcpy(ModeBytes.data(), &Mode, 4);
  return {
      {"GET_QUEUE_CAPACITY", GET_QUEUE_CAPACITY, {}, 8, 8},
      {"READ_QUEUE", READ_QUEUE, {}, kQueueCapacity + 8, kQueueCapacity + 8},
      {"SUBMIT_REPLY of a read reply", SUBMIT_REPLY, Submit(Read, false), 9 + Read.size(), 0},
      {"SUBMIT_REPLY of a write reply, last", SUBMIT_REPLY, Submit(Write, true), 9 + Write.size(), 0},
      {"GET_NOTICE", GET_NOTICE, {}, 41, 41},
      {"RESET_QUEUE", RESET_QUEUE, {}, 0, 0},
      {"SET_AGENT_MODE", SET_AGENT_MODE, ModeBytes, 4, 0},
      {"PROBE", PROBE, {}, 0, 0},
  };
}

// SMRAM that the pool has not handed out is poisoned in the sanitizer build; a memory diff is about
// every byte, so it is copied and compared with plain loads that the sanitizer does not check (and
// that the compiler must not turn back into a checked memcmp). Region sizes are multiples of 8.
std::vector<uint8_t> CopyRegion(const uint8_t* Base, size_t Size) {
  std::vector<uint8_t> Copy(Size);
  sim::CopyUnchecked(Copy.data(), Base, Size);
  return Copy;
}

#define COPROCVAR_UNCHECKED_LOADS \
  __attribute__((no_sanitize("address"), optimize("no-tree-loop-distribute-patterns")))

// Whole 8-byte words are compared first, and single bytes only in a word that differs. With an
// allowed range of 16 to 20, a change at byte 19 passes, while one at byte 20 is returned, since
// End is exclusive. Bytes after the last full word are not compared.
COPROCVAR_UNCHECKED_LOADS std::optional<size_t> FirstChangeOutside(const std::vector<uint8_t>& Before,
                                                                    const uint8_t* Now,
                                                                    const std::vector<Allowed>& Ranges) {
  const uint64_t* Old = reinterpret_cast<const uint64_t*>(Before.data());
  const uint64_t* Current = reinterpret_cast<const uint64_t*>(Now);
  for (size_t Word = 0; Word < Before.size() / 8; ++Word) {
    if (Old[Word] == Current[Word]) continue;
    for (size_t Index = Word * 8; Index < Word * 8 + 8; ++Index) {
      if (Before[Index] == Now[Index]) continue;
      bool Inside = false;
      for (const Allowed& Range : Ranges) Inside = Inside || (Index >= Range.Begin && Index < Range.End);
      if (!Inside) return Index;
    }
  }
  return std::nullopt;
}

}  // namespace attack
