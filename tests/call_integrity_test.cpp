// SPDX-License-Identifier: BSD-2-Clause-Patent
// Integrity across calls: what runs between two SmmVariableService calls (flush ticks, the agent's
// commands, a reply that comes late or never) loses no write and poisons no later call. Each exchange
// takes its own reply, with a peer that echoes AuthWords and with one that leaves those bytes zero;
// writes to a store land in the order they were made; the queue drops only what was delivered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "front_end/driver_startup.h"
#include "sim/reference_agent.h"
#include "sim/sim_platform.h"
#include "sim/sx_dispatch.h"
#include "sim/variable_service_client.h"
#include "support/signed_path_fixture.h"
#include "support/write_engine_fixture.h"
#include "transport/deferred_queue.h"
#include "transport/signed_messages.h"
#include "transport/smi_budget.h"

namespace {

using wetest::kNvBsRt;
using wetest::Pattern;

constexpr EFI_GUID kGuid = {0x2E7A51C3, 0x6B0D, 0x4F28, {0x9A, 0x41, 0x13, 0xD6, 0x70, 0xBE, 0x25, 0x8F}};
constexpr uint64_t kSecond = 1000000000;
constexpr uint32_t kAgentModeRefuseDeferral = 2;

class CallIntegrity : public sqtest::AgentPathTest {
 protected:
  void BootPastEndOfDxe() {
    Boot();
    EndOfDxe();
  }
  // A fresh driver on the same files, as after a reboot: what the files hold, read back.
  void Restart() { Boot(); }

  sim::SetResult Set(const std::u16string& Name, const std::vector<uint8_t>& Data, bool Defer = false,
                     bool Flush = false, const EFI_GUID& Guid = kGuid) {
    sim::SetOptions Options;
    Options.Defer = Defer;
    Options.Flush = Flush;
    return Service->Set(Name, Guid, Data.empty() ? 0 : kNvBsRt, Data, Options);
  }
  sim::GetResult Get(const std::u16string& Name, const EFI_GUID& Guid = kGuid) { return Service->Get(Name, Guid); }
  void ExpectValue(const std::u16string& Name, const std::vector<uint8_t>& Data, const EFI_GUID& Guid = kGuid) {
    const sim::GetResult Read = Get(Name, Guid);
    ASSERT_EQ(Read.Status, EFI_SUCCESS) << std::string(Name.begin(), Name.end());
    EXPECT_EQ(Read.Data, Data) << std::string(Name.begin(), Name.end());
  }
  void Ticks(size_t Count) { Timer().FireTicks(Count); }
  size_t RunFlushToEnd() { return Timer().FireTicks(400); }
  // The queue's messages as the agent would walk them.
  static std::vector<std::vector<uint8_t>> QueuedMessages() {
    return sim::ReferenceAgent::SplitQueue(gDeferredQueue.Buffer, gDeferredQueue.Head, gDeferredQueue.Count);
  }
  // A fresh, empty file store for the next Boot(): one case of a table after another.
  void FreshFiles() {
    Files = std::make_shared<sim::MemoryFileStore>();
    MachineConfig.Store = Files;
  }
};

// Every test of the reply accounting runs against both peers.
class ReplyAccounting : public CallIntegrity, public ::testing::WithParamInterface<bool> {
 protected:
  ReplyAccounting() { Settings.Messaging.ReplyEchoesAuthWord = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Peers, ReplyAccounting, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& Info) {
                           return Info.param ? "EchoingPeer" : "PeerLeavingAuthWordZero";
                         });

// The agent takes the queue over (reads it, and resets it) while the flush waits for a reply: that
// reply is still coming, and the next exchange must not take it for its own.
TEST_P(ReplyAccounting, AReplyLeftByAFlushTheAgentEndedIsNotTakenByTheNextCall) {
  BootPastEndOfDxe();
  ASSERT_EQ(Set(u"Deferred", Pattern(8, 1), true, true).Status, EFI_SUCCESS);
  Ticks(1);  // the flush sends its first message
  std::vector<std::vector<uint8_t>> Messages;
  ASSERT_EQ(Agent->ReadQueue(&Messages), EFI_SUCCESS);
  ASSERT_EQ(Agent->ResetQueue(), EFI_SUCCESS);
  Ticks(2);  // the flush sees the queue gone and ends
  ASSERT_EQ(Timer().HandlerCount(), 0u);

  for (uint8_t Round = 0; Round < 3; ++Round) {
    SCOPED_TRACE(Round);
    EXPECT_EQ(Set(u"First", Pattern(16, Round)).Status, EFI_SUCCESS);
    EXPECT_EQ(Set(u"Second", Pattern(600, Round)).Status, EFI_SUCCESS);
    ExpectValue(u"First", Pattern(16, Round));
    ExpectValue(u"Second", Pattern(600, Round));
  }
  Restart();
  ExpectValue(u"First", Pattern(16, 2));
  ExpectValue(u"Second", Pattern(600, 2));
}

// Calls between two flush ticks: the flush's reply, whoever takes it off the link, is the flush's.
// The calls go to the critical store, which has nothing queued.
TEST_P(ReplyAccounting, CallsBetweenFlushTicksTakeOnlyTheirOwnReplies) {
  const wetest::Variable& Setup = wetest::kSetup;
  BootPastEndOfDxe();
  ASSERT_EQ(Set(Setup.Name, Pattern(4, 9), false, false, Setup.Guid).Status, EFI_SUCCESS);
  ASSERT_EQ(Set(u"Flushed", Pattern(3000, 1), true, true).Status, EFI_SUCCESS);
  for (uint8_t Round = 0; Round < 4; ++Round) {
    SCOPED_TRACE(Round);
    Ticks(1);
    ExpectValue(Setup.Name, Pattern(4, static_cast<uint8_t>(9 + Round)), Setup.Guid);
    const sim::SetResult Written = Set(Setup.Name, Pattern(4, static_cast<uint8_t>(10 + Round)), false, false, Setup.Guid);
    EXPECT_EQ(Written.Status, EFI_SUCCESS);
    EXPECT_EQ(Written.Deferred, 0);
  }
  RunFlushToEnd();
  ASSERT_FALSE(Client().FlushReports().empty());
  EXPECT_EQ(Client().FlushReports().back().Status, EFI_SUCCESS);
  EXPECT_EQ(gDeferredQueue.Count, 0u);
  Restart();
  ExpectValue(u"Flushed", Pattern(3000, 1));
  ExpectValue(Setup.Name, Pattern(4, 13), Setup.Guid);
}

// A flush gives up on a reply that is 20 s late. While it is still owed, the next call of its kind
// (here a write to the critical store, which has nothing queued) fails without sending anything; once
// the reply has come, calls succeed again.
TEST_P(ReplyAccounting, AReplyStillOwedHoldsBackTheNextCallOfItsKindUntilItComes) {
  const wetest::Variable& Setup = wetest::kSetup;
  BootPastEndOfDxe();
  ASSERT_EQ(Set(u"Deferred", Pattern(8, 1), true).Status, EFI_SUCCESS);
  Coprocessor().DelayReplyNumber(1, 20 * kSecond);
  ASSERT_EQ(Set(u"Trigger", Pattern(8, 2), true, true).Status, EFI_SUCCESS);
  RunFlushToEnd();
  ASSERT_FALSE(Client().FlushReports().empty());
  EXPECT_EQ(Client().FlushReports().back().Status, EFI_TIMEOUT);

  const size_t Sent = Deliveries().size();
  EXPECT_EQ(Set(Setup.Name, Pattern(8, 3), false, false, Setup.Guid).Status, EFI_NOT_READY);
  EXPECT_EQ(Deliveries().size(), Sent) << "nothing goes out while a reply of its kind is owed";
  EXPECT_EQ(Get(Setup.Name, Setup.Guid).Status, EFI_NOT_FOUND) << "and nothing changed";

  Platform().AdvanceNs(20 * kSecond);
  EXPECT_EQ(Set(Setup.Name, Pattern(8, 3), false, false, Setup.Guid).Status, EFI_SUCCESS);
  ExpectValue(Setup.Name, Pattern(8, 3), Setup.Guid);
  // What the flush left is delivered by the next one, the message in doubt sent again.
  ASSERT_EQ(Set(u"Again", Pattern(8, 4), true, true).Status, EFI_SUCCESS);
  RunFlushToEnd();
  EXPECT_EQ(Client().FlushReports().back().Status, EFI_SUCCESS);
  EXPECT_EQ(gDeferredQueue.Count, 0u);
  Restart();
  ExpectValue(u"Deferred", Pattern(8, 1));
  ExpectValue(u"Trigger", Pattern(8, 2));
  ExpectValue(Setup.Name, Pattern(8, 3), Setup.Guid);
  ExpectValue(u"Again", Pattern(8, 4));
}

// A write of several messages that fails part-way leaves the files with part of it: whatever the
// variable reads until its next write, it is never a success with bytes of neither value.
TEST_P(ReplyAccounting, AWriteThatFailsPartWayNeverReadsAsAMixOfValues) {
  struct Case {
    const char* What;
    bool Exists;       // an update of the same size, else an add
    size_t LateReply;  // the message whose reply comes too late: 1 the first data chunk
  };
  const Case Cases[] = {
      {"an add, its first chunk unanswered", false, 1},
      {"an add, its second chunk unanswered", false, 2},
      {"an update in place, its first chunk unanswered", true, 1},
      {"an update in place, its second chunk unanswered", true, 2},
  };
  const wetest::Variable& V = wetest::kMemoryConfig;
  const std::vector<uint8_t> Old = Pattern(3000, 1);
  const std::vector<uint8_t> New = Pattern(3000, 2);
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    FreshFiles();
    BootPastEndOfDxe();
    if (C.Exists) {
      ASSERT_EQ(Set(V.Name, Old, false, false, V.Guid).Status, EFI_SUCCESS);
    }
    // The update first marks its record in transit on the file: one message more before the data.
    Coprocessor().DelayReplyNumber(C.LateReply + (C.Exists ? 1 : 0), 1000 * kSecond);
    EXPECT_EQ(Set(V.Name, New, false, false, V.Guid).Status, EFI_TIMEOUT);
    for (int Round = 0; Round < 2; ++Round) {
      const sim::GetResult Read = Get(V.Name, V.Guid);
      if (Read.Status == EFI_SUCCESS) {
        EXPECT_TRUE(Read.Data == New || (C.Exists && Read.Data == Old)) << "a mix of values read as a success";
      }
      Platform().AdvanceNs(1000 * kSecond);  // the late reply comes and is taken
    }
    EXPECT_EQ(Set(V.Name, Pattern(3000, 3), false, false, V.Guid).Status, EFI_SUCCESS);
    ExpectValue(V.Name, Pattern(3000, 3), V.Guid);
  }
}

// A peer that answers after 1000 s: the call gives up within the SMI budget that holds after End of
// DXE, and the late reply is taken and dropped before the next exchange of its kind.
TEST_P(ReplyAccounting, EveryWaitForAReplyIsBounded) {
  BootPastEndOfDxe();
  Coprocessor().DelayReplyNumber(1, 1000 * kSecond);
  const uint64_t Before = Platform().NowNs();
  EXPECT_EQ(Set(u"Slow", Pattern(8, 1)).Status, EFI_TIMEOUT);
  const uint64_t Waited = Platform().NowNs() - Before;
  EXPECT_GE(Waited, kDefaultSmiBudgetMicroseconds * 1000 * 9 / 10);
  EXPECT_LE(Waited, kDefaultSmiBudgetMicroseconds * 1000) << "one SMI held for " << Waited / 1000000 << " ms";

  Platform().AdvanceNs(1000 * kSecond);
  EXPECT_EQ(Set(u"Slow", Pattern(8, 2)).Status, EFI_SUCCESS);
  ExpectValue(u"Slow", Pattern(8, 2));
  Restart();
  ExpectValue(u"Slow", Pattern(8, 2));
}

// Every operation of both stores, immediate, deferred with the flush and carried by the agent.
TEST_P(ReplyAccounting, EveryOperationWorksWithThisPeer) {
  BootPastEndOfDxe();
  const wetest::Variable& Setup = wetest::kSetup;
  EXPECT_EQ(Set(u"General", Pattern(1000, 1)).Status, EFI_SUCCESS);
  EXPECT_EQ(Set(Setup.Name, Pattern(40, 2), false, false, Setup.Guid).Status, EFI_SUCCESS);
  ExpectValue(u"General", Pattern(1000, 1));
  ExpectValue(Setup.Name, Pattern(40, 2), Setup.Guid);
  EXPECT_EQ(Set(Setup.Name, Pattern(90, 3), false, false, Setup.Guid).Status, EFI_SUCCESS);  // with a reclaim
  EXPECT_EQ(Set(u"General", {}).Status, EFI_SUCCESS);
  EXPECT_EQ(Service->Query().Status, EFI_SUCCESS);

  EXPECT_EQ(Set(u"Flushed", Pattern(2500, 4), true, true).Status, EFI_SUCCESS);
  RunFlushToEnd();
  EXPECT_EQ(Client().FlushReports().back().Status, EFI_SUCCESS);
  EXPECT_EQ(Set(u"Carried", Pattern(30, 5), true).Status, EFI_SUCCESS);
  EXPECT_EQ(Agent->Drain().Status, EFI_SUCCESS);

  Restart();
  EXPECT_EQ(Get(u"General").Status, EFI_NOT_FOUND);
  ExpectValue(Setup.Name, Pattern(90, 3), Setup.Guid);
  ExpectValue(u"Flushed", Pattern(2500, 4));
  ExpectValue(u"Carried", Pattern(30, 5));
}

// A genuine reply handed back again answers a message that is already done: a duplicate, told apart
// from a reply that does not verify, and it changes nothing (its data is not gathered twice).
TEST_P(ReplyAccounting, AGenuineReplyHandedBackAgainIsADuplicateAndChangesNothing) {
  BootPastEndOfDxe();
  ASSERT_EQ(Set(u"Read", Pattern(100, 1)).Status, EFI_SUCCESS);
  ASSERT_EQ(Set(u"Queued", Pattern(8, 2), true).Status, EFI_SUCCESS);
  std::vector<std::vector<uint8_t>> Messages;
  ASSERT_EQ(Agent->ReadQueue(&Messages), EFI_SUCCESS);
  ASSERT_FALSE(Messages.empty());
  const std::optional<std::vector<uint8_t>> Reply = Coprocessor().Deliver(Messages[0]);
  ASSERT_TRUE(Reply.has_value());
  EXPECT_EQ(Agent->SubmitReply(*Reply, false), EFI_SUCCESS);
  EXPECT_EQ(Agent->SubmitReply(*Reply, false), EFI_WARN_STALE_DATA);
  std::vector<uint8_t> Damaged = *Reply;
  Damaged[5] ^= 0x40;  // in the AuthCode
  EXPECT_EQ(Agent->SubmitReply(Damaged, false), EFI_SECURITY_VIOLATION);
  Damaged = *Reply;
  Damaged[offsetof(FileMessage, Command)] ^= 0x02;  // another command: neither a duplicate nor genuine
  EXPECT_EQ(Agent->SubmitReply(Damaged, false), EFI_SECURITY_VIOLATION);

  // A read reply submitted twice: its data is gathered once, and the duplicate delivers nothing.
  std::vector<uint8_t> ReadRequest =
      sqtest::BuildFileMessage(kCommandRead, 0, "NVS/VAR_000", 0, 100, 0, nullptr);
  ASSERT_EQ(Path->Auth().Protocol()->SignMessage(ReadRequest.data(), kReadMessageSize, 0), EFI_SUCCESS);
  const std::optional<std::vector<uint8_t>> ReadReply = Coprocessor().Deliver(ReadRequest);
  ASSERT_TRUE(ReadReply.has_value());
  ASSERT_EQ(ReadReply->size(), kReadReplyHeaderSize + 100u);
  ExpectValue(u"Read", Pattern(100, 1));  // the record the read-back is for
  EXPECT_EQ(Agent->SubmitReply(*ReadReply, false), EFI_SUCCESS);
  EXPECT_EQ(Agent->SubmitReply(*ReadReply, true), EFI_WARN_STALE_DATA);
  EXPECT_EQ(gFrontEnd.StagingFill, 100u);
  EXPECT_TRUE(Client().Deliveries().empty());
}

// The flush has carried the first messages of the queue when the agent drains it: the agent is handed
// only what is still to go (the message in flight included, sent again), and every reply it hands
// back is accepted.
TEST_F(CallIntegrity, AnAgentDrainAfterTheFlushCarriedPartOfTheQueueIsAcceptedWhole) {
  for (size_t Ticks = 0; Ticks <= 6; ++Ticks) {
    SCOPED_TRACE("flush ticks before the drain: " + std::to_string(Ticks));
    FreshFiles();
    BootPastEndOfDxe();
    ASSERT_EQ(Set(u"Flushed", Pattern(3000, 1), true, true).Status, EFI_SUCCESS);  // two data chunks, the index
    const std::vector<std::vector<uint8_t>> Queued = QueuedMessages();
    ASSERT_EQ(Queued.size(), 3u);
    this->Ticks(Ticks);
    const size_t Delivered = Ticks / 2;  // replies taken by the flush
    const sim::DrainResult Drained = Agent->Drain();
    EXPECT_EQ(Drained.Status, EFI_SUCCESS);
    EXPECT_EQ(Drained.Messages, Queued.size() - std::min(Delivered, Queued.size()));
    EXPECT_EQ(gDeferredQueue.Count, 0u);
    RunFlushToEnd();
    EXPECT_EQ(Client().FlushReports().size(), 1u);
    Restart();
    ExpectValue(u"Flushed", Pattern(3000, 1));
  }
}

// ---------------------------------------------------------------------------------------------
// Writes to a store land in the order they were made.

class WriteOrder : public CallIntegrity, public ::testing::WithParamInterface<wetest::Variable> {};

INSTANTIATE_TEST_SUITE_P(Stores, WriteOrder,
                         ::testing::Values(wetest::Variable{u"Ordinary", kGuid}, wetest::kMemoryConfig),
                         [](const ::testing::TestParamInfo<wetest::Variable>& Info) {
                           return Info.index == 0 ? std::string("GeneralStore") : std::string("CriticalStore");
                         });

TEST_P(WriteOrder, AnImmediateWriteBehindQueuedOnesCarriesThemFirst) {
  const wetest::Variable& V = GetParam();
  BootPastEndOfDxe();
  ASSERT_EQ(Set(V.Name, Pattern(16, 1), false, false, V.Guid).Status, EFI_SUCCESS);
  ASSERT_EQ(Set(V.Name, Pattern(16, 2), true, false, V.Guid).Status, EFI_SUCCESS);
  const std::vector<std::vector<uint8_t>> Queued = QueuedMessages();
  const size_t Sent = Deliveries().size();
  const sim::SetResult Newer = Set(V.Name, Pattern(16, 3), false, false, V.Guid);
  EXPECT_EQ(Newer.Status, EFI_SUCCESS);
  EXPECT_EQ(Newer.Deferred, 0) << "a write made without Defer is never left waiting for an agent";
  EXPECT_EQ(gDeferredQueue.Count, 0u);
  // The queued messages went out first, byte for byte as they were signed, then the write's own.
  ASSERT_GT(Deliveries().size(), Sent + Queued.size());
  for (size_t Index = 0; Index < Queued.size(); ++Index) {
    EXPECT_EQ(Deliveries()[Sent + Index].Message, Queued[Index]) << "queued message " << Index;
  }
  ExpectValue(V.Name, Pattern(16, 3), V.Guid);
  Restart();
  ExpectValue(V.Name, Pattern(16, 3), V.Guid);
}

// Deferral before End of DXE, agent mode 0 or 2, an S3 entry in between: a write made without Defer
// is on the files when its call returns, and the deferred one ahead of it too, with no agent ever.
TEST_F(CallIntegrity, AWriteWithoutDeferNeedsNoAgentInAnyPhaseOrAgentMode) {
  struct Case {
    const char* What;
    bool DeferBeforeEndOfDxe;
    bool WriteBeforeEndOfDxe;
    uint32_t AgentMode;
    bool S3Entry;
  };
  const Case Cases[] = {
      {"before End of DXE, over the mailbox", true, true, 0, false},
      {"deferred before End of DXE, written after it", true, false, 0, false},
      {"after End of DXE", false, false, 0, false},
      {"agent mode 2", false, false, kAgentModeRefuseDeferral, false},
      {"agent mode 2, then S3 entry", false, false, kAgentModeRefuseDeferral, true},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    FreshFiles();
    Boot();
    sim::SmmSxDispatch Sleep;
    ASSERT_EQ(Sleep.Install(), EFI_SUCCESS);
    if (!C.DeferBeforeEndOfDxe) EndOfDxe();
    const sim::SetResult Queued = Set(u"Queued", Pattern(24, 1), true);
    ASSERT_EQ(Queued.Status, EFI_SUCCESS);
    ASSERT_EQ(Queued.Deferred, 1);
    if (C.DeferBeforeEndOfDxe && !C.WriteBeforeEndOfDxe) EndOfDxe();
    ASSERT_EQ(Agent->SetAgentMode(C.AgentMode), EFI_SUCCESS);
    if (C.AgentMode == kAgentModeRefuseDeferral) {
      EXPECT_EQ(Set(u"Refused", Pattern(4, 9), true).Status, 0x400000002B3E53BAull) << "deferral alone is refused";
    }
    if (C.S3Entry) {
      ASSERT_EQ(Sleep.Enter(SxS3, SxEntry), 1u);
    }

    for (uint8_t Round = 2; Round < 4; ++Round) {
      const sim::SetResult Written = Set(u"Immediate", Pattern(40, Round));
      EXPECT_EQ(Written.Status, EFI_SUCCESS);
      EXPECT_EQ(Written.Deferred, 0);
      ExpectValue(u"Immediate", Pattern(40, Round));
    }
    EXPECT_EQ(gDeferredQueue.Count, 0u) << "what was queued before it went out first";
    EXPECT_EQ(Timer().FireTicks(100), 0u);
    Restart();
    ExpectValue(u"Queued", Pattern(24, 1));
    ExpectValue(u"Immediate", Pattern(40, 3));
    EXPECT_EQ(Get(u"Refused").Status, EFI_NOT_FOUND);
  }
}

// A flush that has sent the first of the store's messages when an immediate write comes: the write
// takes the flush's reply, carries the rest and lands behind them; the flush then ends, once.
TEST_F(CallIntegrity, AnImmediateWriteDuringAFlushCarriesWhatTheFlushHasNotYet) {
  BootPastEndOfDxe();
  ASSERT_EQ(Set(u"A", Pattern(3000, 1), true, true).Status, EFI_SUCCESS);
  Ticks(1);
  const sim::SetResult Written = Set(u"B", Pattern(8, 2));
  EXPECT_EQ(Written.Status, EFI_SUCCESS);
  EXPECT_EQ(Written.Deferred, 0);
  EXPECT_EQ(gDeferredQueue.Count, 0u);
  ExpectValue(u"A", Pattern(3000, 1));
  ExpectValue(u"B", Pattern(8, 2));
  RunFlushToEnd();
  EXPECT_EQ(Timer().HandlerCount(), 0u);
  ASSERT_EQ(Client().FlushReports().size(), 1u);
  EXPECT_EQ(Client().FlushReports()[0].Status, EFI_SUCCESS);
  Restart();
  ExpectValue(u"A", Pattern(3000, 1));
  ExpectValue(u"B", Pattern(8, 2));
}

// A queued header carries the counters of its time: a record written immediately behind it would be
// hidden by it once it lands.
TEST_P(WriteOrder, AQueuedHeaderNeverHidesARecordWrittenAfterIt) {
  const wetest::Variable& V = GetParam();
  const wetest::Variable Other = sim::GuidEquals(V.Guid, kGuid) ? wetest::Variable{u"Another", kGuid} : wetest::kSetup;
  BootPastEndOfDxe();
  ASSERT_EQ(Set(V.Name, Pattern(24, 1), true, false, V.Guid).Status, EFI_SUCCESS);
  ASSERT_EQ(Set(Other.Name, Pattern(24, 2), false, false, Other.Guid).Status, EFI_SUCCESS);
  EXPECT_EQ(Agent->Drain().Status, EFI_SUCCESS);
  Restart();
  ExpectValue(V.Name, Pattern(24, 1), V.Guid);
  ExpectValue(Other.Name, Pattern(24, 2), Other.Guid);
}

// While the agent holds the queue (READ_QUEUE without its RESET_QUEUE yet) it delivers those
// messages itself: a write behind them is refused before anything changes, and goes through once
// the agent is done.
TEST_F(CallIntegrity, WhileTheAgentHoldsTheQueueAWriteBehindItIsRefusedBeforeAnythingChanges) {
  const wetest::Variable& Setup = wetest::kSetup;
  BootPastEndOfDxe();
  ASSERT_EQ(Set(u"Ordinary", Pattern(16, 1)).Status, EFI_SUCCESS);
  ASSERT_EQ(Set(u"Ordinary", Pattern(16, 2), true).Status, EFI_SUCCESS);
  std::vector<std::vector<uint8_t>> Messages;
  ASSERT_EQ(Agent->ReadQueue(&Messages), EFI_SUCCESS);
  const uint64_t Queued = gDeferredQueue.Count;
  const size_t Sent = Deliveries().size();
  const sim::SetResult Refused = Set(u"Ordinary", Pattern(16, 3));
  EXPECT_EQ(Refused.Status, EFI_NOT_READY);
  EXPECT_EQ(Refused.Deferred, 0);
  EXPECT_EQ(Set(u"Fresh", Pattern(4, 4)).Status, EFI_NOT_READY) << "another variable of that store as well";
  EXPECT_EQ(gDeferredQueue.Count, Queued);
  EXPECT_EQ(Deliveries().size(), Sent);
  EXPECT_EQ(Get(u"Fresh").Status, EFI_NOT_FOUND);
  EXPECT_EQ(Set(Setup.Name, Pattern(4, 5), false, false, Setup.Guid).Status, EFI_SUCCESS) << "the other store is free";

  for (size_t Index = 0; Index < Messages.size(); ++Index) {
    const std::optional<std::vector<uint8_t>> Reply = Coprocessor().Deliver(Messages[Index]);
    ASSERT_TRUE(Reply.has_value());
    EXPECT_EQ(Agent->SubmitReply(*Reply, Index + 1 == Messages.size()), EFI_SUCCESS);
  }
  ASSERT_EQ(Agent->ResetQueue(), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Fresh", Pattern(4, 4)).Status, EFI_SUCCESS) << "once the agent is done, it goes through";
  Restart();
  ExpectValue(u"Ordinary", Pattern(16, 2));
  ExpectValue(u"Fresh", Pattern(4, 4));
  ExpectValue(Setup.Name, Pattern(4, 5), Setup.Guid);
}

// Deferred, a size change adds the new record beside the old one; an immediate one deletes, compacts
// and adds, which it can once the queued critical writes are on the file: it carries them first.
TEST_F(CallIntegrity, AnImmediateSizeChangeBehindQueuedCriticalWritesCarriesThemAndCompacts) {
  const wetest::Variable& Setup = wetest::kSetup;
  BootPastEndOfDxe();
  ASSERT_EQ(Set(Setup.Name, Pattern(60000, 1), false, false, Setup.Guid).Status, EFI_SUCCESS);
  ASSERT_EQ(Set(wetest::kEpcsw.Name, Pattern(8, 2), true, false, wetest::kEpcsw.Guid).Status, EFI_SUCCESS);
  const sim::SetResult Changed = Set(Setup.Name, Pattern(6000, 3), false, false, Setup.Guid);
  EXPECT_EQ(Changed.Status, EFI_SUCCESS);
  EXPECT_EQ(Changed.Deferred, 0);
  EXPECT_EQ(gDeferredQueue.Count, 0u);
  ExpectValue(Setup.Name, Pattern(6000, 3), Setup.Guid);
  Restart();
  ExpectValue(Setup.Name, Pattern(6000, 3), Setup.Guid);
  ExpectValue(wetest::kEpcsw.Name, Pattern(8, 2), wetest::kEpcsw.Guid);
}

TEST_F(CallIntegrity, AReadOfDataStillQueuedIsNotReady) {
  BootPastEndOfDxe();
  ASSERT_EQ(Set(u"Ordinary", Pattern(4, 1)).Status, EFI_SUCCESS);
  ASSERT_EQ(Set(u"Ordinary", Pattern(2, 2), true).Status, EFI_SUCCESS);
  const size_t Sent = Deliveries().size();
  EXPECT_EQ(Get(u"Ordinary").Status, EFI_NOT_READY) << "the file still holds the old bytes";
  EXPECT_EQ(Deliveries().size(), Sent);
  EXPECT_EQ(Agent->Drain().Status, EFI_SUCCESS);
  ExpectValue(u"Ordinary", Pattern(2, 2));
}

// ---------------------------------------------------------------------------------------------
// The queue drops only what was delivered.

TEST_F(CallIntegrity, ACompletedFlushKeepsWhatWasAppendedWhileItRan) {
  BootPastEndOfDxe();
  ASSERT_EQ(Set(u"A", Pattern(4, 1), true, true).Status, EFI_SUCCESS);
  Ticks(1);
  ASSERT_EQ(Set(u"B", Pattern(4, 2), true).Status, EFI_SUCCESS);
  Ticks(40);
  EXPECT_EQ(Timer().HandlerCount(), 0u);
  EXPECT_GT(gDeferredQueue.Count, 0u) << "B's messages wait for the agent";
  EXPECT_EQ(Agent->Drain().Status, EFI_SUCCESS);
  Restart();
  ExpectValue(u"A", Pattern(4, 1));
  ExpectValue(u"B", Pattern(4, 2));
}

TEST_F(CallIntegrity, ResetQueueRemovesWhatTheLastReadHandedOutAndKeepsTheRest) {
  BootPastEndOfDxe();
  ASSERT_EQ(Set(u"A", Pattern(4, 1), true).Status, EFI_SUCCESS);
  std::vector<std::vector<uint8_t>> Messages;
  ASSERT_EQ(Agent->ReadQueue(&Messages), EFI_SUCCESS);
  for (const std::vector<uint8_t>& Message : Messages) {
    ASSERT_TRUE(Coprocessor().Deliver(Message).has_value());
  }
  const uint64_t Head = gDeferredQueue.Head;
  ASSERT_EQ(Set(u"B", Pattern(4, 2), true).Status, EFI_SUCCESS);
  const uint64_t Appended = gDeferredQueue.Count - Messages.size();
  const std::vector<uint8_t> Behind(gDeferredQueue.Buffer + ((Head + 3) & ~uint64_t{3}),
                                    gDeferredQueue.Buffer + gDeferredQueue.Head);
  ASSERT_EQ(Agent->ResetQueue(), EFI_SUCCESS);
  // B's messages now lie from offset 0, exactly as they were queued.
  EXPECT_EQ(gDeferredQueue.Count, Appended);
  EXPECT_EQ(std::vector<uint8_t>(gDeferredQueue.Buffer, gDeferredQueue.Buffer + gDeferredQueue.Head), Behind);
  EXPECT_EQ(Agent->Drain().Status, EFI_SUCCESS);
  // With no read since, a reset empties the queue, as before.
  ASSERT_EQ(Set(u"C", Pattern(4, 3), true).Status, EFI_SUCCESS);
  ASSERT_EQ(Agent->ResetQueue(), EFI_SUCCESS);
  EXPECT_EQ(gDeferredQueue.Count, 0u);
  Restart();
  ExpectValue(u"A", Pattern(4, 1));
  ExpectValue(u"B", Pattern(4, 2));
}

// One consumer at a time: once the agent reads the queue, the running flush ends, and the agent
// delivers what it read from the first message on (those the flush had sent included, in order).
TEST_F(CallIntegrity, TheAgentReadingTheQueueTakesItOverFromARunningFlush) {
  BootPastEndOfDxe();
  ASSERT_EQ(Set(u"A", Pattern(3000, 1), true).Status, EFI_SUCCESS);  // two data chunks, the first truncating
  ASSERT_EQ(Set(u"B", Pattern(20, 2), true, true).Status, EFI_SUCCESS);
  Ticks(3);  // the flush has delivered A's first chunk and sent its second
  const sim::DrainResult Drained = Agent->Drain();
  EXPECT_EQ(Drained.Status, EFI_SUCCESS);
  EXPECT_EQ(Drained.Messages, 4u) << "the chunk already delivered is not handed out; the one in flight is";
  EXPECT_EQ(gDeferredQueue.Count, 0u);
  Ticks(1);
  EXPECT_EQ(Timer().HandlerCount(), 0u);
  EXPECT_EQ(Client().FlushReports().back().Status, EFI_ABORTED);
  ASSERT_EQ(Set(u"C", Pattern(20, 3), true, true).Status, EFI_SUCCESS);
  RunFlushToEnd();
  EXPECT_EQ(gDeferredQueue.Count, 0u);
  Restart();
  ExpectValue(u"A", Pattern(3000, 1));
  ExpectValue(u"B", Pattern(20, 2));
  ExpectValue(u"C", Pattern(20, 3));
}

// A flush request on a write that queued nothing (before End of DXE every write is immediate).
TEST_F(CallIntegrity, AFlushRequestWithNothingQueuedDoesNotFailTheWrite) {
  Boot();
  const sim::SetResult Written = Set(u"Immediate", Pattern(4, 1), false, true);
  EXPECT_EQ(Written.Status, EFI_SUCCESS);
  EXPECT_EQ(Written.Deferred, 0);
  ExpectValue(u"Immediate", Pattern(4, 1));
}

// Every flush request that succeeded ends with exactly one FlushComplete: with nothing queued on the
// flush's first tick, for a flush it joined at that flush's end, and at once, with the reason, when
// no flush can start.
TEST_F(CallIntegrity, EverySuccessfulFlushRequestEndsWithExactlyOneFlushComplete) {
  struct Case {
    const char* What;
    bool EndOfDxe;
    std::function<void()> Requests;
    EFI_STATUS Reported;
    size_t TicksToEnd;  // 0: reported within the call
  };
  const Case Cases[] = {
      {"nothing queued", true, [this] { ASSERT_EQ(Set(u"F", Pattern(4, 1), false, true).Status, EFI_SUCCESS); },
       EFI_SUCCESS, 1},
      {"a deferred write", true, [this] { ASSERT_EQ(Set(u"F", Pattern(4, 1), true, true).Status, EFI_SUCCESS); },
       EFI_SUCCESS, 4},
      {"a second request joins the running flush", true,
       [this] {
         ASSERT_EQ(Set(u"F", Pattern(4, 1), true, true).Status, EFI_SUCCESS);
         Ticks(1);
         ASSERT_EQ(Set(u"G", Pattern(4, 2), true, true).Status, EFI_SUCCESS);
       },
       EFI_SUCCESS, 7},
      {"an immediate write carries the flush's queue", true,
       [this] {
         ASSERT_EQ(Set(u"F", Pattern(4, 1), true, true).Status, EFI_SUCCESS);
         ASSERT_EQ(Set(u"G", Pattern(4, 2), false, true).Status, EFI_SUCCESS);
       },
       EFI_SUCCESS, 1},
      {"before End of DXE no flush can start", false,
       [this] { ASSERT_EQ(Set(u"F", Pattern(4, 1), true, true).Status, EFI_SUCCESS); }, EFI_NOT_READY, 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    FreshFiles();
    Boot();
    if (C.EndOfDxe) EndOfDxe();
    C.Requests();
    if (C.TicksToEnd == 0) {
      EXPECT_EQ(Timer().HandlerCount(), 0u);
    } else {
      EXPECT_TRUE(Client().FlushReports().empty()) << "not before the flush has ended";
      EXPECT_EQ(Timer().FireTicks(400), C.TicksToEnd);
    }
    ASSERT_EQ(Client().FlushReports().size(), 1u);
    EXPECT_EQ(Client().FlushReports()[0].Status, C.Reported);
    EXPECT_TRUE(sim::GuidEquals(Client().FlushReports()[0].HandlerGuid, kSmiCommandHandlerGuid));
    EXPECT_EQ(Timer().FireTicks(400), 0u);
    EXPECT_EQ(Client().FlushReports().size(), 1u) << "and never a second";
  }
}

// ---------------------------------------------------------------------------------------------
// RESET_QUEUE never leaves a write half carried.

struct TornWriteCase {
  const char* What;
  wetest::Variable Target;
  size_t OldSize;
  size_t NewSize;
};

class ResetBetweenChunks : public CallIntegrity, public ::testing::WithParamInterface<TornWriteCase> {};

INSTANTIATE_TEST_SUITE_P(
    Writes, ResetBetweenChunks,
    ::testing::Values(TornWriteCase{"general store, same size", {u"Long", kGuid}, 3000, 3000},
                      TornWriteCase{"general store, growing", {u"Long", kGuid}, 3000, 5000},
                      TornWriteCase{"critical store, same size", wetest::kSetup, 3000, 3000}),
    [](const ::testing::TestParamInfo<TornWriteCase>& Info) { return "Case" + std::to_string(Info.index); });

// A flush has carried some of a write's chunks (or sent its first) when the agent resets the queue
// without reading it: the write is carried to its end first, and the variable reads its new value,
// now and after a restart; with nothing carried yet, the reset drops it and the old value stays.
TEST_P(ResetBetweenChunks, ADiscardingResetCompletesTheWriteTheFlushStarted) {
  const TornWriteCase& C = GetParam();
  const std::vector<uint8_t> Old = Pattern(C.OldSize, 1);
  const std::vector<uint8_t> New = Pattern(C.NewSize, 2);
  size_t Messages = 0;
  for (size_t Ticks = 0; Ticks == 0 || Ticks <= 2 * Messages; ++Ticks) {
    SCOPED_TRACE("flush ticks before the reset: " + std::to_string(Ticks));
    FreshFiles();
    BootPastEndOfDxe();
    ASSERT_EQ(Set(C.Target.Name, Old, false, false, C.Target.Guid).Status, EFI_SUCCESS);
    ASSERT_EQ(Set(C.Target.Name, New, true, true, C.Target.Guid).Status, EFI_SUCCESS);
    Messages = gDeferredQueue.Count;
    this->Ticks(Ticks);
    EXPECT_EQ(Agent->ResetQueue(), EFI_SUCCESS);
    EXPECT_EQ(gDeferredQueue.Count, 0u);
    const std::vector<uint8_t>& Expected = Ticks == 0 ? Old : New;
    ExpectValue(C.Target.Name, Expected, C.Target.Guid);
    RunFlushToEnd();
    EXPECT_EQ(Client().FlushReports().size(), 1u);
    Restart();
    ExpectValue(C.Target.Name, Expected, C.Target.Guid);
    if (sim::GuidEquals(C.Target.Guid, kGuid)) {
      EXPECT_EQ(FileBytes(wetest::DataFileName(0)), Expected) << "the data file holds one whole value";
    }
  }
}

}  // namespace
