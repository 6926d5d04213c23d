// SPDX-License-Identifier: BSD-2-Clause-Patent
// Sleep-state entry: the sleep dispatcher takes what the chipset's does; S3 keeps SMRAM, and with it
// the queue and a running flush; S4 and S5 lose SMRAM, so the driver carries the whole queue to the
// coprocessor in the entry SMI, within a bounded time, and the flush it ends reports once.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "front_end/front_end_state.h"
#include "sim/sx_dispatch.h"
#include "support/signed_path_fixture.h"
#include "support/write_engine_fixture.h"
#include "transport/deferred_queue.h"

namespace {

using wetest::kNvBsRt;
using wetest::Pattern;

constexpr EFI_GUID kGuid = {0x7F3A90C1, 0x2D64, 0x4E8B, {0xA5, 0x17, 0x6C, 0xE0, 0x3B, 0x92, 0xD4, 0x58}};
constexpr uint64_t kMillisecond = 1000000;
constexpr uint64_t kSecond = 1000 * kMillisecond;

EFI_STATUS EFIAPI IgnoreSleep(EFI_HANDLE, const VOID*, VOID*, UINTN*) { return EFI_SUCCESS; }

class SleepEntry : public sqtest::AgentPathTest {
 protected:
  // A boot with the sleep dispatcher there, as the chipset's is: the driver registers with it.
  void BootWithSleep() {
    Boot();
    Sleep = std::make_unique<sim::SmmSxDispatch>();
    ASSERT_EQ(Sleep->Install(), EFI_SUCCESS);
  }
  sim::SetResult Set(const wetest::Variable& V, const std::vector<uint8_t>& Data, bool Defer, bool Flush = false) {
    sim::SetOptions Options;
    Options.Defer = Defer;
    Options.Flush = Flush;
    return Service->Set(V.Name, V.Guid, kNvBsRt, Data, Options);
  }
  void ExpectValue(const wetest::Variable& V, const std::vector<uint8_t>& Data) {
    const sim::GetResult Read = Service->Get(V.Name, V.Guid);
    ASSERT_EQ(Read.Status, EFI_SUCCESS) << std::string(V.Name.begin(), V.Name.end());
    EXPECT_EQ(Read.Data, Data) << std::string(V.Name.begin(), V.Name.end());
  }

  std::unique_ptr<sim::SmmSxDispatch> Sleep;
};

TEST_F(SleepEntry, TheDispatcherTakesEntryToASleepStateOnly) {
  BootWithSleep();
  EXPECT_EQ(Sleep->HandlerCount(), 3u) << "the driver's S3, S4 and S5 entry handlers";
  const EFI_SMM_SX_DISPATCH2_PROTOCOL* Dispatch = Sleep->Protocol();
  struct Case {
    EFI_SMM_SX_REGISTER_CONTEXT Context;
    EFI_STATUS Status;
  };
  const Case Cases[] = {
      {{SxS1, SxEntry}, EFI_SUCCESS},
      {{SxS4, SxEntry}, EFI_SUCCESS},
      {{SxS3, SxExit}, EFI_UNSUPPORTED},
      {{SxS0, SxEntry}, EFI_UNSUPPORTED},
      {{static_cast<EFI_SLEEP_TYPE>(6), SxEntry}, EFI_INVALID_PARAMETER},
      {{SxS3, static_cast<EFI_SLEEP_PHASE>(2)}, EFI_INVALID_PARAMETER},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(std::to_string(C.Context.Type) + "/" + std::to_string(C.Context.Phase));
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(Dispatch->Register(Dispatch, IgnoreSleep, &C.Context, &Handle), C.Status);
  }
}

// S3 keeps SMRAM: the queue stays for the agent, a running flush goes on after the resume, and only
// the agent mode and the notice start afresh.
TEST_F(SleepEntry, S3EntryKeepsTheQueueAndTheRunningFlush) {
  const wetest::Variable Deferred{u"Deferred", kGuid};
  const wetest::Variable Flushed{u"Flushed", kGuid};
  BootWithSleep();
  EndOfDxe();
  ASSERT_EQ(Set(Deferred, Pattern(40, 1), true).Status, EFI_SUCCESS);
  ASSERT_EQ(Set(Flushed, Pattern(3000, 2), true, true).Status, EFI_SUCCESS);
  Timer().FireTicks(3);
  ASSERT_EQ(Agent->SetAgentMode(2), EFI_SUCCESS);
  const uint64_t Queued = gDeferredQueue.Count;
  const size_t Sent = Deliveries().size();

  EXPECT_EQ(Sleep->Enter(SxS3, SxEntry), 1u);

  EXPECT_EQ(gFrontEnd.AgentMode, 0u);
  EXPECT_EQ(gDeferredQueue.Count, Queued);
  EXPECT_EQ(Deliveries().size(), Sent) << "nothing is carried for S3";
  EXPECT_EQ(Timer().HandlerCount(), 1u);
  Timer().FireTicks(400);
  ASSERT_EQ(Client().FlushReports().size(), 1u);
  EXPECT_EQ(Client().FlushReports()[0].Status, EFI_SUCCESS);
  Boot();
  ExpectValue(Deferred, Pattern(40, 1));
  ExpectValue(Flushed, Pattern(3000, 2));
}

struct SmramLossCase {
  const char* What;
  EFI_SLEEP_TYPE Type;
  bool EndOfDxe;  // false: the queue is carried over the mailbox
  size_t FlushTicks;
  bool AgentHolds;      // the agent has read the queue, and is gone with the operating system
  bool AgentDelivered;  // ... after it delivered what it read, its replies verified
};

class SmramLoss : public SleepEntry, public ::testing::WithParamInterface<SmramLossCase> {};

INSTANTIATE_TEST_SUITE_P(
    Entries, SmramLoss,
    ::testing::Values(SmramLossCase{"S5 in the middle of a flush", SxS5, true, 3, false, false},
                      SmramLossCase{"S4 in the middle of a flush", SxS4, true, 3, false, false},
                      SmramLossCase{"S5 with the agent holding the queue", SxS5, true, 0, true, false},
                      SmramLossCase{"S5 once the agent delivered what it holds", SxS5, true, 0, true, true},
                      SmramLossCase{"S5 with a flush message in flight the agent holds", SxS5, true, 3, true, true},
                      SmramLossCase{"S5 before End of DXE", SxS5, false, 0, false, false}),
    [](const ::testing::TestParamInfo<SmramLossCase>& Info) { return "Case" + std::to_string(Info.index); });

// Deferred writes in both stores, several chunks each, and one behind a flush: the entry SMI carries
// them all, the flush reports its end once, and the next boot reads every one of them.
TEST_P(SmramLoss, EntryCarriesTheWholeQueueBeforeSmramIsLost) {
  const SmramLossCase& C = GetParam();
  const wetest::Variable General{u"General", kGuid};
  const wetest::Variable Other{u"Other", kGuid};
  BootWithSleep();
  if (C.EndOfDxe) EndOfDxe();
  ASSERT_EQ(Set(General, Pattern(5000, 1), true, C.EndOfDxe).Status, EFI_SUCCESS);
  ASSERT_EQ(Set(wetest::kSetup, Pattern(2500, 2), true).Status, EFI_SUCCESS);
  Timer().FireTicks(C.FlushTicks);
  ASSERT_EQ(Set(Other, Pattern(20, 3), true).Status, EFI_SUCCESS);
  if (C.AgentHolds) {
    std::vector<std::vector<uint8_t>> Messages;
    ASSERT_EQ(Agent->ReadQueue(&Messages), EFI_SUCCESS);
    for (size_t Index = 0; C.AgentDelivered && Index < Messages.size(); ++Index) {
      const std::optional<std::vector<uint8_t>> Reply = Coprocessor().Deliver(Messages[Index]);
      ASSERT_TRUE(Reply.has_value());
      EXPECT_EQ(Agent->SubmitReply(*Reply, Index + 1 == Messages.size()), EFI_SUCCESS);
    }
  }

  EXPECT_EQ(Sleep->Enter(C.Type, SxEntry), 1u);

  EXPECT_EQ(gDeferredQueue.Count, 0u);
  EXPECT_EQ(Timer().HandlerCount(), 0u);
  if (C.EndOfDxe) {
    ASSERT_EQ(Client().FlushReports().size(), 1u);
    EXPECT_EQ(Client().FlushReports()[0].Status, EFI_SUCCESS);
  }
  Boot();  // the machine comes back: SMRAM and the driver start afresh on the files
  ExpectValue(General, Pattern(5000, 1));
  ExpectValue(wetest::kSetup, Pattern(2500, 2));
  ExpectValue(Other, Pattern(20, 3));
}

// The agent delivered every message it read and handed back their replies, but was gone before its
// reset: those messages landed, and carrying them again would put older bytes under newer ones. With
// the peer too slow for the entry SMI, a drain that started again from the front left a multi-message
// critical update torn behind a live record, which read back as a success.
TEST_F(SleepEntry, AMessageTheAgentDeliveredIsNotCarriedAgain) {
  BootWithSleep();
  EndOfDxe();
  const size_t Size = 2372;  // more than one signed message
  const uint8_t Updates = 4;
  for (uint8_t Index = 1; Index <= Updates; ++Index) {
    ASSERT_EQ(Set(wetest::kMemoryConfig, Pattern(Size, Index), true).Status, EFI_SUCCESS);
  }
  std::vector<std::vector<uint8_t>> Messages;
  ASSERT_EQ(Agent->ReadQueue(&Messages), EFI_SUCCESS);
  ASSERT_GT(Messages.size(), 2u * Updates);
  for (size_t Index = 0; Index < Messages.size(); ++Index) {
    const std::optional<std::vector<uint8_t>> Reply = Coprocessor().Deliver(Messages[Index]);
    ASSERT_TRUE(Reply.has_value());
    ASSERT_EQ(Agent->SubmitReply(*Reply, Index + 1 == Messages.size()), EFI_SUCCESS);
  }
  const size_t Sent = Deliveries().size();
  Coprocessor().DelayReplyNumber(1, 80 * kSecond);

  EXPECT_EQ(Sleep->Enter(SxS5, SxEntry), 1u);

  EXPECT_EQ(Deliveries().size(), Sent) << "a delivered message went out again";
  EXPECT_EQ(gDeferredQueue.Count, 0u);
  Boot();
  ExpectValue(wetest::kMemoryConfig, Pattern(Size, Updates));
}

// The entry SMI is the last the platform gives before it powers off: a peer that does not answer, or
// answers too slowly for the whole queue, holds it for a bounded time, and what went out landed.
TEST_F(SleepEntry, TheDrainBeforeSmramIsLostStaysWithinItsBound) {
  struct Case {
    const char* What;
    uint64_t ReplyLatencyNs;
  };
  const Case Cases[] = {
      {"the peer answers only after 1000 s", 1000 * kSecond},
      {"every reply takes 600 ms", 600 * kMillisecond},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    Files = std::make_shared<sim::MemoryFileStore>();
    MachineConfig.Store = Files;
    BootWithSleep();
    EndOfDxe();
    for (uint8_t Index = 0; Index < 12; ++Index) {
      const wetest::Variable V{u"Queued" + std::u16string(1, static_cast<char16_t>(u'A' + Index)), kGuid};
      ASSERT_EQ(Set(V, Pattern(8, Index), true).Status, EFI_SUCCESS);
    }
    const uint64_t Queued = gDeferredQueue.Count;
    Coprocessor().SetReplyLatencyNs(C.ReplyLatencyNs);
    const uint64_t Before = Platform().NowNs();

    EXPECT_EQ(Sleep->Enter(SxS5, SxEntry), 1u);

    const uint64_t Held = Platform().NowNs() - Before;
    EXPECT_LE(Held, 8 * kSecond) << "the entry SMI was held for " << Held / kMillisecond << " ms";
    EXPECT_GT(gDeferredQueue.Count, 0u) << "not all of it could go out";
    EXPECT_LE(gDeferredQueue.Count, Queued);
  }
}

}  // namespace
