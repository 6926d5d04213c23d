// SPDX-License-Identifier: BSD-2-Clause-Patent
// Where the communication buffer lies: a buffer wholly in communication memory outside SMRAM is
// answered; one that overlaps SMRAM, lies inside it, runs past communication memory or wraps past
// 2^64 gets no answer, and nothing anywhere is written for it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "front_end/driver_startup.h"
#include "front_end/smi_commands.h"
#include "support/smi_attack_fixture.h"

namespace {

using attack::kMarker;

class CommBufferLocationTest : public attack::SmiAttackTest {};

TEST_F(CommBufferLocationTest, OnlyBuffersWhollyInCommunicationMemoryAreAnswered) {
  BootWithState();
  const sim::MemoryRegion Smram = Platform().Smram();
  const sim::MemoryRegion Comm = Platform().Communication();
  // Must stay allocated until the loop ends, because the case table holds its address.
  VOID* Pool = nullptr;
  ASSERT_EQ(PlatformAllocatePool(EfiRuntimeServicesData, 64, &Pool), EFI_SUCCESS);
  const uint64_t CommBase = reinterpret_cast<uint64_t>(Comm.Base);
  const uint64_t SmramBase = reinterpret_cast<uint64_t>(Smram.Base);

  struct Case {
    const char* What;
    uint64_t Address;
    uint64_t Size;
    bool Answered;
    bool Writable;  // the test may lay the buffer there (memory the simulation owns)
  };
  // The one-past case starts 63 bytes before the end, so its 64 bytes reach exactly one byte too
  // far. The two wrapping cases reach the same overflow from opposite sides: 0xFFFFFFFFFFFFFFF0 +
  // 32 comes to 16 modulo 2^64, and the last case picks a size that brings an ordinary base to 16
  // as well, so a plain end-below-limit comparison would accept that sum.
  const Case Cases[] = {
      {"wholly in communication memory", CommBase + 4096, 64, true, true},
      {"ending at the last byte of communication memory", CommBase + Comm.Size - 64, 64, true, true},
      {"one byte past the end of communication memory", CommBase + Comm.Size - 63, 64, false, true},
      {"inside SMRAM (pool memory)", reinterpret_cast<uint64_t>(Pool), 64, false, true},
      {"overlapping the start of SMRAM", SmramBase - 8, 64, false, false},
      {"overlapping the end of SMRAM", SmramBase + Smram.Size - 8, 64, false, false},
      {"covering the whole of SMRAM", SmramBase - 16, Smram.Size + 32, false, false},
      {"base plus size wrapping past 2^64", 0xFFFFFFFFFFFFFFF0ull, 32, false, false},
      {"a size that wraps the base past 2^64", CommBase + 4096, 0 - (CommBase + 4096) + 16, false, true},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    uint8_t* Buffer = reinterpret_cast<uint8_t*>(C.Address);
    // Lays 64 bytes whatever C.Size says, since the last case's size is close to 2^64. Payload
    // byte 2 is the mode that shows up in AgentMode if the command runs.
    if (C.Writable) attack::SmiAttackTest::Lay(Buffer, 64, SET_AGENT_MODE, {2, 0, 0, 0});
    // Taken after the buffer is laid, so the test's own writes don't count as changes.
    const std::vector<uint8_t> SmramBefore = attack::CopyRegion(Smram.Base, Smram.Size);
    const std::vector<uint8_t> CommBefore = attack::CopyRegion(Comm.Base, Comm.Size);
    // An answered case leaves 2 here, which would make a later refusal look carried out.
    gFrontEnd.AgentMode = 0;
    // Raising returns 1 for answered and refused buffers alike, so only the checks below tell them
    // apart.
    EXPECT_EQ(Raise(Buffer, C.Size), 1u);
    const auto SmramChange = attack::FirstChangeOutside(SmramBefore, Smram.Base, {});
    if (C.Answered) {
      EXPECT_EQ(ReturnStatusAt(Buffer), EFI_SUCCESS);
      EXPECT_EQ(gFrontEnd.AgentMode, 2u);
      // The dereference is evaluated only when the expectation fails, which is when the optional
      // holds an offset.
      EXPECT_FALSE(SmramChange.has_value()) << "SMRAM changed at offset " << *SmramChange;
      // An answer writes its status into the buffer, so communication memory is compared only for
      // refusals.
      continue;
    }
    EXPECT_EQ(gFrontEnd.AgentMode, 0u) << "a refused buffer's command was carried out";
    EXPECT_FALSE(SmramChange.has_value()) << "SMRAM changed at offset " << *SmramChange;
    const auto CommChange = attack::FirstChangeOutside(CommBefore, Comm.Base, {});
    EXPECT_FALSE(CommChange.has_value()) << "communication memory changed at offset " << *CommChange;
  }
  // No buffer or no size: nothing to answer.
  UINTN Size = 64;
  // Goes to the platform directly because the size pointer itself must be null in one of these
  // calls.
  EXPECT_EQ(Platform().RaiseSmi(Handler(), nullptr, &Size), 1u);
  EXPECT_EQ(Platform().RaiseSmi(Handler(), Comm.Base + 4096, nullptr), 1u);
  EXPECT_EQ(PlatformFreePool(Pool), EFI_SUCCESS);
}

}  // namespace
