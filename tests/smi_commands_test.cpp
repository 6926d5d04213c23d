// SPDX-License-Identifier: BSD-2-Clause-Patent
// The SMI command interface, reached only as the agent reaches it: a buffer in communication memory
// and the handler GUID that the driver hands out.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "front_end/driver_startup.h"
#include "front_end/smi_commands.h"
#include "sim/reference_agent.h"
#include "sim/sx_dispatch.h"
#include "sim/variable_service_client.h"
#include "support/signed_path_fixture.h"
#include "transport/deferred_queue.h"
#include "transport/signed_messages.h"

namespace {

constexpr EFI_GUID kTestGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}};
constexpr uint32_t kNvBsRt = 0x7;
// Tests compare this status exactly: its top bit is clear, so an EFI_ERROR check would not see the
// refusal as an error.
constexpr EFI_STATUS kDeferralRefused = 0x400000002B3E53BAull;
constexpr uint64_t kPayloadBound = kQueueCapacity + 8;  // the count and the whole ring

// The agent's side of the interface comes in two forms here. Agent->Call and its wrappers build
// well-formed buffers, while RawCall writes the buffer by hand so that the declared length can be
// wrong. The two Genuine helpers get their replies from the simulated coprocessor, so
// SUBMIT_REPLY's verification accepts them and a test can then damage exactly one property.
class SmiCommandsTest : public sqtest::AgentPathTest {
 protected:

  // A command whose communication buffer is Size bytes long (header included), which may be below 16.
  sim::AgentCall RawCall(uint64_t Function, uint64_t Size) {
    // The room does not follow Size: there are always 16 bytes of command header and 64 of payload
    // behind the communicate header. A call with Size 0 or 15 therefore differs from a good one in
    // its declared length alone.
    uint8_t* Buffer = Platform().AllocateCommunication(sim::SimPlatform::kCommunicateHeaderSize + 16 + 64);
    const EFI_GUID Handler = Service->CommandHandlerGuid();
    std::memcpy(Buffer, &Handler, sizeof(Handler));
    // The length field sits right behind the handler GUID and counts only the message, not the
    // communicate header in front of it.
    std::memcpy(Buffer + sizeof(EFI_GUID), &Size, sizeof(Size));
    uint8_t* Message = Buffer + sim::SimPlatform::kCommunicateHeaderSize;
    std::memcpy(Message, &Function, sizeof(Function));
    // The marker goes into the status slot, bytes 8 to 15 of the message. A handler that answers
    // overwrites it, so finding it there after the SMI means that no answer was given.
    std::memcpy(Message + 8, &sim::ReferenceAgent::kUnansweredMarker, 8);
    Platform().Communicate(Buffer, sim::SimPlatform::kCommunicateHeaderSize + 16 + 64);
    sim::AgentCall Result;
    // The status is copied out before ReleaseCommunication, because Message points into the buffer
    // being released.
    std::memcpy(&Result.Status, Message + 8, sizeof(Result.Status));
    Result.Answered = Result.Status != sim::ReferenceAgent::kUnansweredMarker;
    Platform().ReleaseCommunication();
    return Result;
  }

  // A READ request signed by the host and its genuine reply from the coprocessor.
  std::vector<uint8_t> GenuineReadReply(const std::string& File, uint32_t Offset, uint16_t Length) {
    std::vector<uint8_t> Request = sqtest::BuildFileMessage(kCommandRead, 0, File, Offset, Length, 0, nullptr);
    // EXPECT and not ASSERT, since a fatal assertion of GoogleTest needs a function that returns
    // void. The request must be signed before it is delivered, as the coprocessor's reply is what
    // the tests hand to the driver.
    EXPECT_EQ(Path->Auth().Protocol()->SignMessage(Request.data(), kReadMessageSize, 0), EFI_SUCCESS);
    return *Coprocessor().Deliver(Request);
  }

  // The counterpart for writes: a one-byte write to "scratch". SignMessage is given the header
  // size alone, although the request also carries a data byte.
  std::vector<uint8_t> GenuineWriteReply() {
    const uint8_t Byte = 1;
    std::vector<uint8_t> Request = sqtest::BuildFileMessage(kCommandWrite, 0, "scratch", 0, 1, 0, &Byte);
    EXPECT_EQ(Path->Auth().Protocol()->SignMessage(Request.data(), kWriteHeaderSize, 1), EFI_SUCCESS);
    return *Coprocessor().Deliver(Request);
  }
};

// Each row sends a zero-filled or empty request of a given payload size and checks whether the
// driver answers and with what. The rows run in order on one boot, so GET_NOTICE must find no
// deferred write made by a row before it.
TEST_F(SmiCommandsTest, DispatchAnswersByFunctionAndPayloadSize) {
  Boot();
  struct DispatchCase {
    const char* What;
    uint64_t Function;
    uint64_t PayloadSize;
    bool Answered;
    EFI_STATUS Status;
  };
  // Sizes come in pairs around a limit. READ_QUEUE refuses 44 bytes as malformed, takes 45 as
  // well-formed but too small, and still finds kQueueCapacity too small because the 8-byte count
  // needs room as well; kQueueCapacity + 8 succeeds. One byte above that bound gets no answer at
  // all, whatever the function, whereas an unknown function number is answered with
  // EFI_UNSUPPORTED.
  const DispatchCase Cases[] = {
      {"PROBE with no payload", PROBE, 0, true, EFI_SUCCESS},
      {"payload above the bound", PROBE, kPayloadBound + 1, false, 0},
      {"payload at the bound", PROBE, kPayloadBound, true, EFI_SUCCESS},
      {"GET_QUEUE_CAPACITY with 7 bytes", GET_QUEUE_CAPACITY, 7, true, EFI_INVALID_PARAMETER},
      {"GET_QUEUE_CAPACITY with 8 bytes", GET_QUEUE_CAPACITY, 8, true, EFI_SUCCESS},
      {"READ_QUEUE with 44 bytes", READ_QUEUE, 44, true, EFI_INVALID_PARAMETER},
      {"READ_QUEUE with 45 bytes", READ_QUEUE, 45, true, EFI_BUFFER_TOO_SMALL},
      {"READ_QUEUE with the capacity alone", READ_QUEUE, kQueueCapacity, true, EFI_BUFFER_TOO_SMALL},
      {"READ_QUEUE with the count and the capacity", READ_QUEUE, kPayloadBound, true, EFI_SUCCESS},
      {"SUBMIT_REPLY with 45 bytes", SUBMIT_REPLY, 45, true, EFI_INVALID_PARAMETER},
      {"GET_NOTICE with 40 bytes", GET_NOTICE, 40, true, EFI_INVALID_PARAMETER},
      {"GET_NOTICE before any deferred write", GET_NOTICE, 41, true, EFI_NOT_READY},
      {"RESET_QUEUE", RESET_QUEUE, 0, true, EFI_SUCCESS},
      {"SET_AGENT_MODE with 3 bytes", SET_AGENT_MODE, 3, true, EFI_INVALID_PARAMETER},
      {"Function 0", 0, 8, true, EFI_UNSUPPORTED},
      {"Function 8", 8, 8, true, EFI_UNSUPPORTED},
  };
  for (const DispatchCase& Case : Cases) {
    const sim::AgentCall Result = Agent->Call(Case.Function, {}, Case.PayloadSize);
    EXPECT_EQ(Result.Answered, Case.Answered) << Case.What;
    // A call without an answer has no status to compare; the 0 in its row is only a filler, and it
    // equals EFI_SUCCESS.
    if (Case.Answered) {
      EXPECT_EQ(Result.Status, Case.Status) << Case.What;
    }
  }
  // The table checks statuses only, so the capacity itself is read back in a call of its own.
  const sim::AgentCall Capacity = Agent->Call(GET_QUEUE_CAPACITY, {}, 8);
  uint64_t Value = 0;
  std::memcpy(&Value, Capacity.Payload.data(), 8);
  EXPECT_EQ(Value, kQueueCapacity);
}

// The command header is 16 bytes, 8 of function and 8 of status, so 15 bytes leave no whole status
// slot to answer in. The call with 16 bytes goes through the same helper and is answered, which
// shows that the silence before it comes from the length.
TEST_F(SmiCommandsTest, BuffersShorterThanTheHeaderGetNoAnswer) {
  Boot();
  EXPECT_FALSE(RawCall(PROBE, 15).Answered);
  EXPECT_FALSE(RawCall(PROBE, 0).Answered);
  const sim::AgentCall Sixteen = RawCall(PROBE, 16);
  EXPECT_TRUE(Sixteen.Answered);
  EXPECT_EQ(Sixteen.Status, EFI_SUCCESS);
}

TEST_F(SmiCommandsTest, BufferInSmramIsNeitherReadForACommandNorWritten) {
  Boot();
  VOID* Inside = nullptr;
  ASSERT_EQ(PlatformAllocatePool(EfiRuntimeServicesData, 64, &Inside), EFI_SUCCESS);
  // The block holds a valid PROBE in its first 8 bytes and 0xC5 in the rest. Had the driver
  // carried out the command, EFI_SUCCESS would have put eight zero bytes at offset 8 and the
  // comparison below would fail.
  std::vector<uint8_t> Before(64, 0xC5);
  const uint64_t Function = PROBE;
  std::memcpy(Before.data(), &Function, sizeof(Function));
  std::memcpy(Inside, Before.data(), Before.size());
  UINTN Size = 64;
  EXPECT_EQ(Platform().RaiseSmi(Service->CommandHandlerGuid(), Inside, &Size), 1u);
  EXPECT_EQ(std::memcmp(Inside, Before.data(), Before.size()), 0);
  EXPECT_EQ(PlatformFreePool(Inside), EFI_SUCCESS);
}

TEST_F(SmiCommandsTest, AgentModeTwoRefusesDeferralUntilS3Entry) {
  sim::SmmSxDispatch SxDispatch;
  Boot();
  // The dispatcher is installed after Boot, and the driver has to register its S3 handler with it
  // by then; otherwise Enter below would reach no handler.
  ASSERT_EQ(SxDispatch.Install(), EFI_SUCCESS);
  ASSERT_EQ(Agent->SetAgentMode(2), EFI_SUCCESS);
  const std::vector<uint8_t> Data = {1, 2, 3, 4};
  sim::SetOptions Deferred;
  Deferred.Defer = true;
  const sim::SetResult Refused = Service->Set(u"Var", kTestGuid, kNvBsRt, Data, Deferred);
  EXPECT_EQ(Refused.Status, kDeferralRefused);
  EXPECT_EQ(Refused.Deferred, 0);
  // A refused deferral must leave nothing in the queue, not even part of a message.
  EXPECT_EQ(gDeferredQueue.Count, 0u);

  // S3 entry sets the agent mode back to 0, so the same deferred write that was refused above is
  // now queued.
  ASSERT_EQ(SxDispatch.Enter(SxS3, SxEntry), 1u);
  const sim::SetResult Queued = Service->Set(u"Var", kTestGuid, kNvBsRt, Data, Deferred);
  EXPECT_EQ(Queued.Status, EFI_SUCCESS);
  EXPECT_EQ(Queued.Deferred, 1);
  EXPECT_GT(gDeferredQueue.Count, 0u);
}

TEST_F(SmiCommandsTest, NoticeIsHandedOutOnceSignedWithTheAgentMode) {
  Boot();
  ASSERT_EQ(Agent->SetAgentMode(7), EFI_SUCCESS);
  sim::SetOptions Deferred;
  Deferred.Defer = true;
  ASSERT_EQ(Service->Set(u"Var", kTestGuid, kNvBsRt, {9}, Deferred).Status, EFI_SUCCESS);
  std::vector<uint8_t> Notice;
  uint32_t Mode = 0;
  // AgentMode 7 prepares nothing: only mode 0 does.
  EXPECT_EQ(Agent->GetNotice(&Notice, &Mode), EFI_NOT_READY);
  // The write made under mode 7 was queued but left no notice. Another deferred write is made
  // after the switch to mode 0, and the notice is expected from that one.
  ASSERT_EQ(Agent->SetAgentMode(0), EFI_SUCCESS);
  ASSERT_EQ(Service->Set(u"Var", kTestGuid, kNvBsRt, {8}, Deferred).Status, EFI_SUCCESS);
  ASSERT_EQ(Agent->GetNotice(&Notice, &Mode), EFI_SUCCESS);
  EXPECT_EQ(Mode, 0u);
  ASSERT_EQ(Notice.size(), kNoticeMessageSize);
  EXPECT_EQ(std::memcmp(Notice.data(), &gFrontEnd.Notice, kNoticeMessageSize), 0);
  EXPECT_EQ(Notice[offsetof(NoticeMessage, Command)], 0x0A);
}

TEST_F(SmiCommandsTest, ReadReplyBeforeTheClientIsNotReadyEvenWithoutMessageAuth) {
  // Settings take effect in Boot, so both protocols are turned off before it.
  Settings.InstallClient = false;
  Settings.InstallMessageAuth = false;
  Boot();
  // Only the command byte and a length of 4 are filled in; the rest stays zero, so this reply
  // could never pass verification. EFI_NOT_READY for a read therefore shows that the check for the
  // client comes before verification.
  std::vector<uint8_t> Reply(kReadReplyHeaderSize + 4, 0);
  Reply[32] = CommandByte(kCommandRead);
  Reply[kReplyLengthOffset] = 4;
  EXPECT_EQ(Agent->SubmitReply(Reply, true), EFI_NOT_READY);
  // The same bytes as a write reply get a different error: the missing client matters to read
  // replies alone.
  Reply[32] = CommandByte(kCommandWrite);
  EXPECT_EQ(Agent->SubmitReply(Reply, true), EFI_PROTOCOL_ERROR);
}

TEST_F(SmiCommandsTest, ReadRepliesAreGatheredAndDeliveredWithTheReadRecord) {
  Boot();
  std::vector<uint8_t> Data(568);
  // The pattern repeats every 256 bytes, but the second chunk starts at 468, where the value is
  // 468 * 7 mod 256 = 204 and not 0. Swapped or misplaced chunks would show in the comparison.
  for (size_t Index = 0; Index < Data.size(); ++Index) Data[Index] = static_cast<uint8_t>(Index * 7);
  sim::SetOptions Auth;
  Auth.PubKeyIndex = 5;
  Auth.MonotonicCount = 0x123456789;
  Auth.TimeStamp = EFI_TIME{2026, 12, 18, 11, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(Service->Set(u"ReadBack", kTestGuid, kNvBsRt, Data, Auth).Status, EFI_SUCCESS);
  // This read makes the variable the last read record. The replies below carry only file bytes;
  // the name, GUID, attributes and authentication fields of the delivery come from that record, so
  // the read must come first.
  ASSERT_EQ(Service->Get(u"ReadBack", kTestGuid).Status, EFI_SUCCESS);

  // The agent read the variable's data file in two chunks.
  EXPECT_EQ(Agent->SubmitReply(GenuineReadReply("NVS/VAR_000", 0, 468), false), EFI_SUCCESS);
  // Without the last flag the data is only staged: the fill grows by 468 and the client hears
  // nothing.
  EXPECT_EQ(gFrontEnd.StagingFill, 468u);
  // The last reply adds its 100 bytes, hands all 568 to the client in one delivery, then clears
  // the fill and the record.
  EXPECT_EQ(Agent->SubmitReply(GenuineReadReply("NVS/VAR_000", 468, 100), true), EFI_SUCCESS);
  ASSERT_EQ(Client().Deliveries().size(), 1u);
  const auto& Delivered = Client().Deliveries()[0];
  EXPECT_EQ(Delivered.Name, u"ReadBack");
  EXPECT_TRUE(sim::GuidEquals(Delivered.VendorGuid, kTestGuid));
  EXPECT_EQ(Delivered.Data, Data);
  EXPECT_EQ(Delivered.Attributes, kNvBsRt);
  EXPECT_EQ(Delivered.PubKeyIndex, 5u);
  EXPECT_EQ(Delivered.MonotonicCount, 0x123456789u);
  EXPECT_EQ(Delivered.TimeStamp.Year, 2026);
  EXPECT_EQ(gFrontEnd.StagingFill, 0u);
  EXPECT_EQ(gFrontEnd.LastReadRecord, nullptr);

  // The record was used up by the delivery, so another last reply has nothing to be delivered
  // with. It is aborted, and its 4 bytes do not stay staged, where they would lead the next
  // variable's data.
  EXPECT_EQ(Agent->SubmitReply(GenuineReadReply("NVS/VAR_000", 0, 4), true), EFI_ABORTED);
  EXPECT_EQ(Client().Deliveries().size(), 1u);
  EXPECT_EQ(gFrontEnd.StagingFill, 0u);
}

TEST_F(SmiCommandsTest, WriteReplyWithLastChangesNothing) {
  Boot();
  Files->Put("scratch", {1, 2, 3});
  // Three bytes are staged first, so that a write reply which wrongly ended the gathering would be
  // seen as a changed fill or a delivery.
  ASSERT_EQ(Agent->SubmitReply(GenuineReadReply("scratch", 0, 3), false), EFI_SUCCESS);
  EXPECT_EQ(gFrontEnd.StagingFill, 3u);
  EXPECT_EQ(Agent->SubmitReply(GenuineWriteReply(), true), EFI_SUCCESS);
  EXPECT_EQ(gFrontEnd.StagingFill, 3u);
  EXPECT_TRUE(Client().Deliveries().empty());
}

TEST_F(SmiCommandsTest, RefusedRepliesChangeNeitherTheStagingBufferNorItsFill) {
  Boot();
  Files->Put("scratch", std::vector<uint8_t>(600, 0x42));
  ASSERT_EQ(Agent->SubmitReply(GenuineReadReply("scratch", 0, 10), false), EFI_SUCCESS);
  // The snapshot covers the 10 staged bytes and 6 behind them, because a reply appended by mistake
  // would start at offset 10.
  const std::vector<uint8_t> Staged(gFrontEnd.StagingBuffer, gFrontEnd.StagingBuffer + 16);

  std::vector<uint8_t> Tampered = GenuineReadReply("scratch", 0, 20);
  // The length still fits, so only verification can refuse this one.
  Tampered.back() ^= 1;
  std::vector<uint8_t> Truncated = GenuineReadReply("scratch", 0, 20);
  Truncated.resize(Truncated.size() - 1);
  std::vector<uint8_t> Overlong = GenuineReadReply("scratch", 0, 20);
  Overlong[kReplyLengthOffset] = 0xFF;
  Overlong[kReplyLengthOffset + 1] = 0xFF;
  // The length agrees with the bytes present and exceeds the read chunk by one. It is unsigned, so
  // EFI_INVALID_PARAMETER instead of EFI_SECURITY_VIOLATION shows that sizes are judged before the
  // signature.
  std::vector<uint8_t> AboveChunk(kReadReplyHeaderSize + kChunkRead + 1, 0);
  AboveChunk[32] = CommandByte(kCommandRead);
  AboveChunk[kReplyLengthOffset] = (kChunkRead + 1) & 0xFF;
  AboveChunk[kReplyLengthOffset + 1] = (kChunkRead + 1) >> 8;
  std::vector<uint8_t> ShortWrite = GenuineWriteReply();
  // Still long enough to hold the command byte at offset 32, so it is recognised as a write reply.
  ShortWrite.resize(37);
  struct RefusedCase {
    const char* What;
    const std::vector<uint8_t>& Reply;
    EFI_STATUS Status;
  };
  const RefusedCase Cases[] = {
      {"a reply that fails verification", Tampered, EFI_SECURITY_VIOLATION},
      {"a reply shorter than its ReplyLength", Truncated, EFI_INVALID_PARAMETER},
      {"a ReplyLength reaching past the payload", Overlong, EFI_INVALID_PARAMETER},
      {"a write reply shorter than its header", ShortWrite, EFI_INVALID_PARAMETER},
      {"more data than any read chunk", AboveChunk, EFI_INVALID_PARAMETER},
  };
  for (const RefusedCase& Case : Cases) {
    // Exactly the reply's bytes: nothing behind it in the payload.
    std::vector<uint8_t> Payload(9 + Case.Reply.size(), 0);
    Payload[0] = 1;
    std::copy(Case.Reply.begin(), Case.Reply.end(), Payload.begin() + 9);
    // SUBMIT_REPLY refuses payloads under 46 bytes outright. The shortest reply here gives 9 + 37
    // = 46, so each refusal comes from the reply's own checks and not from the payload size.
    const sim::AgentCall Result = Agent->Call(SUBMIT_REPLY, Payload, std::max<size_t>(Payload.size(), 46));
    EXPECT_EQ(Result.Status, Case.Status) << Case.What;
    // Unlike an aborted delivery, a refused reply keeps what was gathered so far.
    EXPECT_EQ(gFrontEnd.StagingFill, 10u) << Case.What;
    EXPECT_EQ(std::memcmp(gFrontEnd.StagingBuffer, Staged.data(), Staged.size()), 0) << Case.What;
  }
}

TEST_F(SmiCommandsTest, DataThatWouldOverfillTheStagingBufferIsRefusedWhole) {
  Boot();
  Files->Put("scratch", std::vector<uint8_t>(468, 0x42));
  // Leaves room for exactly 467 bytes: a chunk of 468 is one too many, and one of 467 fills the
  // buffer to the end.
  gFrontEnd.StagingFill = kStagingBufferSize - 467;
  EXPECT_EQ(Agent->SubmitReply(GenuineReadReply("scratch", 0, 468), false), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(gFrontEnd.StagingFill, kStagingBufferSize - 467);
  EXPECT_EQ(Agent->SubmitReply(GenuineReadReply("scratch", 0, 467), false), EFI_SUCCESS);
  EXPECT_EQ(gFrontEnd.StagingFill, kStagingBufferSize);
}

TEST_F(SmiCommandsTest, DeferredWritesDrainedByTheAgentLandAndSurviveARestart) {
  Boot();
  EndOfDxe();
  const EFI_GUID SetupGuid = {0xA04A27F4, 0xDF00, 0x4D42, {0xB5, 0x52, 0x39, 0x51, 0x13, 0x02, 0x11, 0x3D}};
  // These three are written at once, so the deferred calls below cover two updates and a delete of
  // existing variables, and "Fresh" a creation.
  ASSERT_EQ(Service->Set(u"Setup", SetupGuid, kNvBsRt, {1, 2, 3, 4}).Status, EFI_SUCCESS);
  ASSERT_EQ(Service->Set(u"Old", kTestGuid, kNvBsRt, {5, 5}).Status, EFI_SUCCESS);
  ASSERT_EQ(Service->Set(u"Gone", kTestGuid, kNvBsRt, {6}).Status, EFI_SUCCESS);

  sim::SetOptions Deferred;
  Deferred.Defer = true;
  EXPECT_EQ(Service->Set(u"Setup", SetupGuid, kNvBsRt, {9, 8, 7, 6}, Deferred).Deferred, 1);
  EXPECT_EQ(Service->Set(u"Old", kTestGuid, kNvBsRt, std::vector<uint8_t>(3000, 0x33), Deferred).Deferred, 1);
  EXPECT_EQ(Service->Set(u"Fresh", kTestGuid, kNvBsRt, {0xF0}, Deferred).Deferred, 1);
  // Attributes 0 with no data is the UEFI way to delete a variable.
  EXPECT_EQ(Service->Set(u"Gone", kTestGuid, 0, {}, Deferred).Deferred, 1);
  // Taken after the writes were deferred and before the drain, so a change in the index can only
  // come from the drain.
  const std::vector<uint8_t> IndexBefore = FileBytes("NVS/INDEX");

  const sim::DrainResult Drained = Agent->Drain();
  ASSERT_EQ(Drained.Status, EFI_SUCCESS);
  EXPECT_GT(Drained.Messages, 4u);
  EXPECT_EQ(gDeferredQueue.Count, 0u);
  EXPECT_NE(FileBytes("NVS/INDEX"), IndexBefore);

  // A new boot reads the files again, so the values below cannot come from caches of the boot that
  // queued them.
  Boot();
  EXPECT_EQ(Service->Get(u"Setup", SetupGuid).Data, (std::vector<uint8_t>{9, 8, 7, 6}));
  EXPECT_EQ(Service->Get(u"Old", kTestGuid).Data, std::vector<uint8_t>(3000, 0x33));
  EXPECT_EQ(Service->Get(u"Fresh", kTestGuid).Data, std::vector<uint8_t>{0xF0});
  EXPECT_EQ(Service->Get(u"Gone", kTestGuid).Status, EFI_NOT_FOUND);
}

}  // namespace
