// SPDX-License-Identifier: BSD-2-Clause-Patent
// Single fetch: the handler reads every byte of the caller's buffer at most once per SMI, through the
// one copy primitive the simulation counts, so what it checks is what it uses. Bytes it must read to
// act (the function number; the reply it verifies) are read exactly once.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "front_end/smi_commands.h"
#include "support/smi_attack_fixture.h"
#include "transport/signed_messages.h"

namespace {

class SingleFetchTest : public attack::SmiAttackTest {};

TEST_F(SingleFetchTest, EveryBufferByteIsReadAtMostOncePerSmi) {
  BootWithState();
  std::vector<attack::AcceptedCommand> Commands = AcceptedCommands();
  // Refused at the command: below the payload minimum; refused at dispatch: an unknown function.
  Commands.push_back({"GET_NOTICE with 40 bytes", GET_NOTICE, {}, 40, 0});
  Commands.push_back({"SUBMIT_REPLY whose ReplyLength reaches past the payload", SUBMIT_REPLY,
                      [&] {
                        std::vector<uint8_t> Payload(9, 0);
                        std::vector<uint8_t> Reply = GenuineReadReply("NVS/VAR_000", 0, 20);
                        Reply[kReplyLengthOffset] = 0xFF;
                        Payload.insert(Payload.end(), Reply.begin(), Reply.end());
                        return Payload;
                      }(),
                      9 + 60, 0});
  Commands.push_back({"Function 9", 9, {}, 8, 0});
  for (const attack::AcceptedCommand& Command : Commands) {
    SCOPED_TRACE(Command.Name);
    UINTN Size = 0;
    uint8_t* Buffer = LayInCommunication(Command, &Size);
    Platform().ClearOutsideReadCounts();
    ASSERT_EQ(Raise(Buffer, Size), 1u);
    const uintptr_t Base = reinterpret_cast<uintptr_t>(Buffer);
    unsigned Worst = 0;
    uintptr_t WorstAt = 0;
    for (const auto& [Address, Reads] : Platform().OutsideByteReads()) {
      if (Reads > Worst) Worst = Reads, WorstAt = Address;
    }
    EXPECT_LE(Worst, 1u) << "buffer offset " << (WorstAt - Base) << " read " << Worst << " times";
    auto ReadsAt = [&](size_t Offset) {
      const auto It = Platform().OutsideByteReads().find(Base + Offset);
      return It == Platform().OutsideByteReads().end() ? 0u : It->second;
    };
    for (size_t Offset = 0; Offset < 8; ++Offset) EXPECT_EQ(ReadsAt(Offset), 1u) << "Function byte " << Offset;
    if (Command.Function == SUBMIT_REPLY && ReturnStatusAt(Buffer) == EFI_SUCCESS) {
      // The verified reply, every byte of it: the bytes verified are the bytes staged.
      for (size_t Offset = attack::kPayloadOffset + 9; Offset < Size; ++Offset) {
        EXPECT_EQ(ReadsAt(Offset), 1u) << "reply byte " << Offset - attack::kPayloadOffset - 9;
      }
    }
    Platform().ReleaseCommunication();
  }
}

}  // namespace
