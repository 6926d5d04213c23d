// SPDX-License-Identifier: BSD-2-Clause-Patent
// Whole-memory diff: SMRAM, communication memory and low memory are snapshotted (the memory the test
// owns filled with a pattern first), every command runs with a good buffer and with refused ones, and
// nothing may change outside what the command declares: its ReturnStatus and output bytes in the
// buffer, and in SMRAM only the queue memory and the store caches, read back from the files, with
// scratch memory it takes and gives back (RESET_QUEUE, which here throws a queued write away), or the
// staging buffer (SUBMIT_REPLY).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "front_end/driver_startup.h"
#include "front_end/smi_commands.h"
#include "store/store_loading.h"
#include "support/smi_attack_fixture.h"
#include "transport/deferred_queue.h"

namespace {

using attack::Allowed;

class MemoryDiffTest : public attack::SmiAttackTest {
 protected:
  struct Snapshot {
    std::vector<uint8_t> Smram, Comm, Low;
  };
  Snapshot Take() {
    const sim::SimPlatform& P = Platform();
    return {attack::CopyRegion(P.Smram().Base, P.Smram().Size),
            attack::CopyRegion(P.Communication().Base, P.Communication().Size),
            attack::CopyRegion(P.LowMemory().Base, P.LowMemory().Size)};
  }
  // SMRAM offsets of the driver's buffer that a command may change.
  Allowed SmramRange(const uint8_t* Begin, size_t Length) {
    const size_t Offset = static_cast<size_t>(Begin - Platform().Smram().Base);
    return {Offset, Offset + Length};
  }
  // Lays Command in communication memory, takes the snapshot and raises the SMI; gives the buffer and
  // its offset in communication memory.
  uint8_t* RaiseWithSnapshot(const attack::AcceptedCommand& Command, size_t* At, Snapshot* Before) {
    UINTN Size = 0;
    uint8_t* Buffer = LayInCommunication(Command, &Size);
    *At = static_cast<size_t>(Buffer - Platform().Communication().Base);
    *Before = Take();
    EXPECT_EQ(Raise(Buffer, Size), 1u);
    return Buffer;
  }
  // Every SMRAM byte but those of the allocations live now, except the queue memory and the store
  // caches: what a command may change that reads the caches back through scratch memory of its own.
  std::vector<Allowed> QueueCachesAndFreePool() {
    std::vector<Allowed> Kept;
    const uint8_t* Base = Platform().Smram().Base;
    for (const auto& [Address, Allocation] : Platform().LiveAllocations()) {
      const auto* Begin = reinterpret_cast<const uint8_t*>(Address);
      const bool Changes = Begin == gDeferredQueue.Buffer || Begin == gStoreTable.Stores[kCriticalStore]->Cache ||
                           Begin == gStoreTable.Stores[kGeneralStore]->Cache;
      if (!Changes) Kept.push_back({static_cast<size_t>(Begin - Base), static_cast<size_t>(Begin - Base) + Allocation.Size});
    }
    std::vector<Allowed> Gaps;
    size_t Next = 0;
    for (const Allowed& Range : Kept) {
      if (Range.Begin > Next) Gaps.push_back({Next, Range.Begin});
      Next = Range.End;
    }
    Gaps.push_back({Next, Platform().Smram().Size});
    return Gaps;
  }
  void ExpectOnly(const Snapshot& Before, const std::vector<Allowed>& Smram, const std::vector<Allowed>& Comm) {
    const auto S = attack::FirstChangeOutside(Before.Smram, Platform().Smram().Base, Smram);
    EXPECT_FALSE(S.has_value()) << "SMRAM changed at offset " << *S;
    const auto C = attack::FirstChangeOutside(Before.Comm, Platform().Communication().Base, Comm);
    EXPECT_FALSE(C.has_value()) << "communication memory changed at offset " << *C;
    const auto L = attack::FirstChangeOutside(Before.Low, Platform().LowMemory().Base, {});
    EXPECT_FALSE(L.has_value()) << "low memory changed at offset " << *L;
  }
};

TEST_F(MemoryDiffTest, CommandsChangeOnlyTheirDeclaredOutput) {
  BootWithState();
  std::memset(Platform().LowMemory().Base, 0x3C, Platform().LowMemory().Size);
  const size_t CommandCount = AcceptedCommands().size();
  for (size_t Index = 0; Index < CommandCount; ++Index) {
    // Each command on the same state: the driver restarted and the state laid again.
    BootWithState();
    std::memset(Platform().Communication().Base, 0x5A, Platform().Communication().Size);
    std::memset(Platform().LowMemory().Base, 0x3C, Platform().LowMemory().Size);
    const attack::AcceptedCommand Command = AcceptedCommands()[Index];
    SCOPED_TRACE(Command.Name);
    size_t At = 0;
    Snapshot Before;
    const uint8_t* Buffer = RaiseWithSnapshot(Command, &At, &Before);
    EXPECT_EQ(ReturnStatusAt(Buffer), EFI_SUCCESS);
    std::vector<Allowed> Smram;
    if (Command.Function == RESET_QUEUE) Smram = QueueCachesAndFreePool();
    if (Command.Function == SUBMIT_REPLY) Smram.push_back(SmramRange(gFrontEnd.StagingBuffer, kStagingBufferSize));
    ExpectOnly(Before, Smram,
               {{At + attack::kStatusOffset, At + attack::kPayloadOffset},
                {At + attack::kPayloadOffset, At + attack::kPayloadOffset + Command.OutputBytes}});
  }
}

TEST_F(MemoryDiffTest, RefusedBuffersChangeNothingButTheirStatus) {
  BootWithState();
  VOID* Pool = nullptr;
  ASSERT_EQ(PlatformAllocatePool(EfiRuntimeServicesData, 64, &Pool), EFI_SUCCESS);
  for (const attack::AcceptedCommand& Command : AcceptedCommands()) {
    SCOPED_TRACE(Command.Name);
    std::memset(Platform().Communication().Base, 0x5A, Platform().Communication().Size);
    Platform().ReleaseCommunication();
    // Refused at the command: one byte short of its payload (commands with a payload minimum).
    if (Command.PayloadSize > 0 && Command.Function != READ_QUEUE) {
      attack::AcceptedCommand Short = Command;
      Short.PayloadSize = (Command.Function == SUBMIT_REPLY ? 46 : Command.PayloadSize) - 1;
      size_t At = 0;
      Snapshot Before;
      const uint8_t* Buffer = RaiseWithSnapshot(Short, &At, &Before);
      EXPECT_EQ(ReturnStatusAt(Buffer), EFI_INVALID_PARAMETER);
      ExpectOnly(Before, {}, {{At + attack::kStatusOffset, At + attack::kPayloadOffset}});
    }
    // Refused at dispatch: the buffer in SMRAM, shorter than its header, or its payload past the bound.
    {
      attack::SmiAttackTest::Lay(static_cast<uint8_t*>(Pool), 64, Command.Function, Command.Payload);
      const Snapshot Before = Take();
      ASSERT_EQ(Raise(Pool, 64), 1u);
      ExpectOnly(Before, {}, {});
    }
    for (const UINTN Size : {UINTN{15}, UINTN{kQueueCapacity + 8 + 16 + 1}}) {
      uint8_t* Buffer = Platform().AllocateCommunication(Size);
      attack::SmiAttackTest::Lay(Buffer, 16, Command.Function, {});
      const Snapshot Before = Take();
      ASSERT_EQ(Raise(Buffer, Size), 1u);
      ExpectOnly(Before, {}, {});
      Platform().ReleaseCommunication();
    }
  }
  EXPECT_EQ(PlatformFreePool(Pool), EFI_SUCCESS);
}

}  // namespace
