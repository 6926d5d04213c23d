// SPDX-License-Identifier: BSD-2-Clause-Patent
// The signed path after End of DXE: file operations travel as signed FileMessages through the
// messaging protocol, chunked, with every reply verified; the notice message; the mode gate.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "front_end/driver_startup.h"
#include "sim/message_crypto.h"
#include "support/byte_compare.h"
#include "support/signed_path_fixture.h"
#include "transport/deferred_queue.h"
#include "transport/file_ops.h"
#include "transport/signed_messages.h"

namespace {

using sqtest::BuildFileMessage;
using sqtest::WithCode;

// The Index / 251 term keeps the sequence from repeating every 256 bytes: without it byte 256
// would equal byte 0, with it byte 256 is Seed + 1. Data copied from a place 256 bytes off
// therefore shows up in a comparison.
std::vector<uint8_t> Pattern(size_t Size, uint8_t Seed) {
  std::vector<uint8_t> Bytes(Size);
  for (size_t Index = 0; Index < Size; ++Index) Bytes[Index] = static_cast<uint8_t>(Seed + Index * 7 + Index / 251);
  return Bytes;
}

// Copies the field out with memcpy, since a byte vector promises no alignment for a 32-bit read.
// Message must reach at least to the end of the AuthWord.
uint32_t AuthWordOf(const std::vector<uint8_t>& Message) {
  uint32_t AuthWord = 0;
  std::memcpy(&AuthWord, &Message[offsetof(FileMessage, AuthWord)], sizeof(AuthWord));
  return AuthWord;
}

class SignedPath : public sqtest::SignedPathTest {
 protected:
  // Boots and passes End of DXE, so the default path is the signed one.
  void BootPastEndOfDxe() {
    Boot();
    EndOfDxe();
    // The tests that start here call the file operations without naming a path, so they depend on
    // this pointer being set.
    ASSERT_NE(gOutsideServices.Messaging, nullptr);
  }

  // Each delivered message must be exactly the one built from these fields and signed with the key.
  void ExpectMessage(size_t Index, uint8_t Code, const std::string& Name, uint32_t FileOffset, uint16_t Length,
                     uint8_t Truncate, const uint8_t* Data) {
    // Stops the helper before it would index past the end of the deliveries.
    ASSERT_LT(Index, Deliveries().size());
    const std::vector<uint8_t>& Actual = Deliveries()[Index].Message;
    // The signer picks the AuthWord, so a test cannot predict it. It is taken from the actual
    // message, put into the expected one, and the code is then computed over that. The other
    // fields come from the arguments.
    const uint32_t AuthWord = AuthWordOf(Actual);
    EXPECT_NE(AuthWord, 0u) << "message " << Index;
    const std::vector<uint8_t> Expected =
        WithCode(Settings.Key, BuildFileMessage(Code, AuthWord, Name, FileOffset, Length, Truncate, Data));
    EXPECT_TRUE(SameBytes(Expected, Actual)) << "message " << Index;
    // This is the simulated coprocessor's own verdict on the code, apart from the byte comparison
    // above.
    EXPECT_TRUE(Deliveries()[Index].Authentic) << "message " << Index;
  }
};

TEST_F(SignedPath, EndOfDxeLocatesTheMessagingProtocolOnceAndSwitchesThePath) {
  Boot();
  EXPECT_EQ(gOutsideServices.Messaging, nullptr);
  EndOfDxe();
  EXPECT_EQ(gOutsideServices.Messaging, Coprocessor().Protocol());

  // A second End of DXE and a second messaging protocol change nothing.
  sim::SimCoprocMessaging Other(Settings.Key, Files.get());
  ASSERT_EQ(Other.Install(), EFI_SUCCESS);
  ASSERT_EQ(sim::SignalEndOfDxe(), EFI_SUCCESS);
  // Still the first protocol: a driver that searched again and took the second one would fail
  // here.
  EXPECT_EQ(gOutsideServices.Messaging, Coprocessor().Protocol());
}

TEST_F(SignedPath, MessagingProtocolMissingAtEndOfDxeIsNeverLookedForAgain) {
  // Changed before Boot, so that the machine comes up without the protocol.
  Settings.InstallMessaging = false;
  Boot();
  EndOfDxe();
  // The protocol arrives after the one lookup has already failed, and the pointer stays null.
  ASSERT_EQ(Coprocessor().Install(), EFI_SUCCESS);
  EXPECT_EQ(gOutsideServices.Messaging, nullptr);
  const uint8_t Byte = 1;
  // The path is named outright, so the result does not depend on which path is the default when
  // messaging is missing.
  const UINT32 Protocol = kPathProtocol;
  EXPECT_EQ(WriteFile("NVS/INDEX", 0, &Byte, nullptr, 1, FALSE, FALSE, &Protocol), EFI_NOT_READY);
  EXPECT_TRUE(Deliveries().empty());
}

TEST_F(SignedPath, WriteOf5000BytesGoesAsThreeChunksEachAwaitingItsReply) {
  BootPastEndOfDxe();
  const std::vector<uint8_t> Data = Pattern(5000, 0x11);
  // The old file is longer than the end of the write at 5100, so a missing truncation would leave
  // 9000 bytes behind.
  Files->Put("NVS/VAR_003", Pattern(9000, 0x99));
  // Marks where this write's platform calls begin, which keeps the boot's calls out of the trace
  // below.
  const size_t CallsBefore = Platform().Calls().size();

  ASSERT_EQ(WriteFile("NVS/VAR_003", 100, Data.data(), nullptr, Data.size(), TRUE, FALSE), EFI_SUCCESS);

  ASSERT_EQ(Deliveries().size(), 3u);
  // 5000 bytes split into 1976, 1976 and 1048. File offsets start at 100 and grow by the chunk:
  // 100, 2076, 4052. Only the first message carries the truncate flag.
  ExpectMessage(0, kCommandWrite, "NVS/VAR_003", 100, 1976, 1, Data.data());
  ExpectMessage(1, kCommandWrite, "NVS/VAR_003", 2076, 1976, 0, Data.data() + 1976);
  ExpectMessage(2, kCommandWrite, "NVS/VAR_003", 4052, 1048, 0, Data.data() + 3952);
  // Each chunk goes out only after the previous reply came in, one reply latency later.
  const uint64_t Latency = Settings.Messaging.ReplyLatencyNs;
  EXPECT_GE(Deliveries()[1].AtNs - Deliveries()[0].AtNs, Latency);
  EXPECT_GE(Deliveries()[2].AtNs - Deliveries()[1].AtNs, Latency);
  // Sends and polls alternate (polls that find nothing yet included); nothing waits on a blocking
  // receive, whose wait has no bound of the driver's.
  std::vector<std::string> Transport;
  for (size_t Index = CallsBefore; Index < Platform().Calls().size(); ++Index) {
    const sim::CallRecord& Call = Platform().Calls()[Index];
    // Keeps only operations whose name starts with "Coproc" and skips the other platform calls in
    // between.
    if (Call.Operation.rfind("Coproc", 0) != 0) continue;
    if (Call.Operation == "CoprocReceive") {
      EXPECT_EQ(Call.Detail, "polling");
    }
    // Equal neighbours are folded into one entry, so the number of empty polls before a reply does
    // not matter, only the order of sends and receives.
    if (Transport.empty() || Transport.back() != Call.Operation) Transport.push_back(Call.Operation);
  }
  const std::vector<std::string> Alternating = {"CoprocSend", "CoprocReceive", "CoprocSend",
                                                "CoprocReceive", "CoprocSend", "CoprocReceive"};
  EXPECT_EQ(Transport, Alternating);
  // A reply left behind could be picked up by the next operation in place of its own.
  EXPECT_EQ(Coprocessor().PendingReplies(), 0u);

  // The first chunk truncated the file right after itself; the rest extended it again.
  std::vector<uint8_t> Expected = Pattern(9000, 0x99);
  // The first 100 old bytes stay, the 5000 new ones follow, and the old bytes from 5100 on are
  // gone.
  Expected.resize(100);
  Expected.insert(Expected.end(), Data.begin(), Data.end());
  EXPECT_TRUE(SameBytes(Expected, FileBytes("NVS/VAR_003")));
}

TEST_F(SignedPath, ReadOf1000BytesAsksForThreeChunks) {
  BootPastEndOfDxe();
  const std::vector<uint8_t> Content = Pattern(1200, 0x42);
  Files->Put("critical/mrc_trg_data", Content);
  std::vector<uint8_t> Destination(1000, 0xC5);
  // Count goes in as the number of bytes wanted and comes out as the number returned.
  UINT64 Count = Destination.size();

  ASSERT_EQ(ReadFile("critical/mrc_trg_data", 0, Destination.data(), nullptr, &Count, FALSE), EFI_SUCCESS);

  EXPECT_EQ(Count, 1000u);
  ASSERT_EQ(Deliveries().size(), 3u);
  // A read chunk is at most 468 bytes, so 1000 splits into 468, 468 and 64. The file holds 1200
  // bytes, so no reply is short.
  ExpectMessage(0, kCommandRead, "critical/mrc_trg_data", 0, 468, 0, nullptr);
  ExpectMessage(1, kCommandRead, "critical/mrc_trg_data", 468, 468, 0, nullptr);
  ExpectMessage(2, kCommandRead, "critical/mrc_trg_data", 936, 64, 0, nullptr);
  EXPECT_TRUE(SameBytes(std::vector<uint8_t>(Content.begin(), Content.begin() + 1000), Destination));
}

TEST_F(SignedPath, ShortReplyAdvancesByTheChunkAndCountsTheBytesReturned) {
  BootPastEndOfDxe();
  Files->Put("NVS/INDEX", Pattern(500, 0x01));
  std::vector<uint8_t> Destination(1000, 0xC5);
  UINT64 Count = Destination.size();

  // Reaching the end of the file is a success, so a caller has to look at Count to notice a short
  // read.
  ASSERT_EQ(ReadFile("NVS/INDEX", 0, Destination.data(), nullptr, &Count, FALSE), EFI_SUCCESS);

  // 468 bytes, then 32 of the second chunk, then none: the rest of the destination stays as it was.
  EXPECT_EQ(Count, 500u);
  // The third request is still sent, because the position moves by the 468 bytes asked for and not
  // by the 32 received. Count adds up what came back: 468 + 32 + 0 = 500.
  EXPECT_EQ(Deliveries().size(), 3u);
  std::vector<uint8_t> Expected = Pattern(500, 0x01);
  Expected.resize(1000, 0xC5);
  EXPECT_TRUE(SameBytes(Expected, Destination));
}

// The chunk loop has to run once even for no data, or the truncate flag of an empty write would
// never reach the coprocessor.
TEST_F(SignedPath, ZeroByteOperationsStillSendOneMessage) {
  BootPastEndOfDxe();
  Files->Put("NVS/VAR_007", Pattern(300, 0x07));
  const uint8_t Unused = 0;

  ASSERT_EQ(WriteFile("NVS/VAR_007", 0, &Unused, nullptr, 0, TRUE, FALSE), EFI_SUCCESS);
  ASSERT_EQ(Deliveries().size(), 1u);
  ExpectMessage(0, kCommandWrite, "NVS/VAR_007", 0, 0, 1, nullptr);
  // The truncating write of nothing empties the file and leaves it in place.
  ASSERT_TRUE(Files->Size("NVS/VAR_007").has_value());
  EXPECT_EQ(*Files->Size("NVS/VAR_007"), 0u);

  uint8_t Destination = 0xC5;
  UINT64 Count = 0;
  ASSERT_EQ(ReadFile("NVS/VAR_007", 0, &Destination, nullptr, &Count, FALSE), EFI_SUCCESS);
  ASSERT_EQ(Deliveries().size(), 2u);
  // Index 1, because the deliveries of both calls collect in one list.
  ExpectMessage(1, kCommandRead, "NVS/VAR_007", 0, 0, 0, nullptr);
  EXPECT_EQ(Count, 0u);
  EXPECT_EQ(Destination, 0xC5);
}

TEST_F(SignedPath, GetFileSizeAsksWithASizeMessage) {
  BootPastEndOfDxe();
  Files->Put("NVS/INDEX", Pattern(4321, 0));
  UINT64 Size = 0;
  ASSERT_EQ(GetFileSize("NVS/INDEX", &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 4321u);
  ASSERT_EQ(Deliveries().size(), 1u);
  ExpectMessage(0, kCommandGetSize, "NVS/INDEX", 0, 0, 0, nullptr);
  // ExpectMessage takes the length from the message builder, so it is checked here against the
  // constant as well.
  EXPECT_EQ(Deliveries()[0].Message.size(), kGetSizeMessageSize);
}

TEST_F(SignedPath, ReadReplyThatFailsVerificationLeavesTheCountAndTheRestUntouched) {
  BootPastEndOfDxe();
  const std::vector<uint8_t> Content = Pattern(1000, 0x30);
  Files->Put("NVS/VAR_001", Content);
  std::vector<uint8_t> Destination(1000, 0xC5);
  UINT64 Count = Destination.size();
  // Counts replies from this call on: the first chunk's reply is left intact and the second one is
  // damaged.
  Coprocessor().CorruptReplyNumber(2);

  EXPECT_EQ(ReadFile("NVS/VAR_001", 0, Destination.data(), nullptr, &Count, FALSE), EFI_SECURITY_VIOLATION);

  // Count keeps the requested 1000 although 468 bytes arrived, so it says nothing about the data
  // after this status. A timeout differs: it reports the bytes delivered.
  EXPECT_EQ(Count, 1000u);
  // The third chunk is never requested.
  EXPECT_EQ(Deliveries().size(), 2u);
  // The first chunk arrived verified and stays; nothing of the refused one was copied.
  std::vector<uint8_t> Expected(1000, 0xC5);
  std::copy_n(Content.begin(), 468, Expected.begin());
  EXPECT_TRUE(SameBytes(Expected, Destination));
}

TEST_F(SignedPath, ReplyThatFailsVerificationFailsEveryOperation) {
  BootPastEndOfDxe();
  Files->Put("NVS/INDEX", Pattern(100, 0));
  const std::vector<uint8_t> Data = Pattern(10, 0x77);

  Coprocessor().CorruptReplyNumber(1);
  EXPECT_EQ(WriteFile("NVS/INDEX", 0, Data.data(), nullptr, Data.size(), FALSE, FALSE), EFI_SECURITY_VIOLATION);
  // The count starts again with each call, so this damages the reply to the size query that
  // follows.
  Coprocessor().CorruptReplyNumber(1);
  UINT64 Size = 12345;
  EXPECT_EQ(GetFileSize("NVS/INDEX", &Size), EFI_SECURITY_VIOLATION);
  // The caller's variable is written only after the reply has been verified.
  EXPECT_EQ(Size, 12345u);
}

TEST_F(SignedPath, ReadReplyLongerThanTheChunkIsRefusedAndNothingIsCopied) {
  BootPastEndOfDxe();
  Files->Put("NVS/VAR_002", Pattern(200, 0x50));
  // The coprocessor claims 70 bytes for the 64 asked for, and signs that claim.
  Coprocessor().SetReplyEditor([](std::vector<uint8_t>* Reply) {
    // The altered length is covered by the reply's code, so verification passes and only the
    // driver's own length check can refuse it. That is why the status is a device error and not a
    // security violation.
    const uint16_t Claimed = 70;
    std::memcpy(Reply->data() + kReplyLengthOffset, &Claimed, sizeof(Claimed));
  });
  // The 16 extra bytes act as a guard: copying the claimed 70 bytes would change bytes 64 to 69.
  std::vector<uint8_t> Destination(64 + 16, 0xC5);
  UINT64 Count = 64;

  EXPECT_EQ(ReadFile("NVS/VAR_002", 0, Destination.data(), nullptr, &Count, FALSE), EFI_DEVICE_ERROR);

  EXPECT_EQ(Count, 0u);
  EXPECT_TRUE(SameBytes(std::vector<uint8_t>(80, 0xC5), Destination));
}

TEST_F(SignedPath, TransportFailuresEndTheOperationWithTheirStatus) {
  // The exchange's own bound, as before End of DXE: an SMI budget that never binds.
  MachineConfig.SmiBudgetToken = 0xFFFFFFFF;
  BootPastEndOfDxe();
  const std::vector<uint8_t> Data = Pattern(3000, 0x21);

  Coprocessor().FailSendNumber(2);
  EXPECT_EQ(WriteFile("NVS/VAR_004", 0, Data.data(), nullptr, Data.size(), TRUE, FALSE), EFI_DEVICE_ERROR);
  // The first chunk is written and stays; the second never reached the coprocessor.
  EXPECT_EQ(FileBytes("NVS/VAR_004").size(), 1976u);

  Coprocessor().DropReplyNumber(1);
  const uint64_t Before = Platform().NowNs();
  const size_t CallsBefore = Platform().Calls().size();
  EXPECT_EQ(WriteFile("NVS/VAR_005", 0, Data.data(), nullptr, 10, FALSE, FALSE), EFI_TIMEOUT);
  EXPECT_GE(Platform().NowNs() - Before, Settings.Messaging.BlockingReceiveTimeoutNs);
  // The wait polled the protocol about 1600 times; the call record holds its send and one entry
  // for all the polls.
  ASSERT_EQ(Platform().Calls().size(), CallsBefore + 2);
  EXPECT_EQ(Platform().Calls()[CallsBefore].Operation, "CoprocSend");
  EXPECT_EQ(Platform().Calls().back().Operation, "CoprocReceive");
  EXPECT_GT(Platform().Calls().back().Count, 1000u);

  std::vector<uint8_t> Destination(600, 0);
  UINT64 Count = Destination.size();
  // After the wait that ran out, a probe goes first and finds the peer answering; then the second
  // chunk's reply is lost.
  Coprocessor().DropReplyNumber(3);
  EXPECT_EQ(ReadFile("NVS/VAR_004", 0, Destination.data(), nullptr, &Count, FALSE), EFI_TIMEOUT);
  EXPECT_EQ(Count, 468u);  // the bytes delivered before the failure
}

TEST_F(SignedPath, SigningFailureEndsTheOperationBeforeAnythingIsSent) {
  BootPastEndOfDxe();
  const uint8_t Byte = 9;
  Path->Auth().FailSignNumber(1);
  // The signing fails, so this write produces no delivery.
  EXPECT_EQ(WriteFile("NVS/INDEX", 0, &Byte, nullptr, 1, FALSE, FALSE), EFI_DEVICE_ERROR);
  Path->Auth().FailVerifyNumber(1);  // the next signing succeeds; its reply cannot be checked
  // Being unable to run the check is a device error, whereas a check that runs and refuses the
  // reply is a security violation. By then the request is out, which accounts for the single
  // delivery below.
  EXPECT_EQ(WriteFile("NVS/INDEX", 0, &Byte, nullptr, 1, FALSE, FALSE), EFI_DEVICE_ERROR);
  EXPECT_EQ(Deliveries().size(), 1u);
}

TEST_F(SignedPath, WithoutMessageAuthNothingIsSignedSentOrQueued) {
  // Set before the boot, so the driver never finds the protocol. Messaging is still there, which
  // leaves message authentication as the only thing lacking.
  Settings.InstallMessageAuth = false;
  BootPastEndOfDxe();
  const uint8_t Byte = 1;
  UINT64 Size = 0;
  UINT64 Count = 1;
  uint8_t Destination = 0;
  EXPECT_EQ(WriteFile("NVS/INDEX", 0, &Byte, nullptr, 1, FALSE, FALSE), EFI_PROTOCOL_ERROR);
  EXPECT_EQ(ReadFile("NVS/INDEX", 0, &Destination, nullptr, &Count, FALSE), EFI_PROTOCOL_ERROR);
  EXPECT_EQ(GetFileSize("NVS/INDEX", &Size), EFI_PROTOCOL_ERROR);
  // Passing the queue with a last argument of TRUE asks for queueing. These calls need message
  // authentication too, so nothing unsigned can enter the queue.
  EXPECT_EQ(WriteFile("NVS/INDEX", 0, &Byte, &gDeferredQueue, 1, FALSE, TRUE), EFI_PROTOCOL_ERROR);
  EXPECT_EQ(ReadFile("NVS/INDEX", 0, &Destination, &gDeferredQueue, &Count, TRUE), EFI_PROTOCOL_ERROR);
  NoticeMessage Notice = {};
  EXPECT_EQ(PrepareNotice(&Notice), EFI_PROTOCOL_ERROR);
  EXPECT_TRUE(Deliveries().empty());
  EXPECT_EQ(gDeferredQueue.Count, 0u);
  // Count and Head both stay zero, so a refused call leaves no partial entry.
  EXPECT_EQ(gDeferredQueue.Head, 0u);
}

TEST_F(SignedPath, ModeOtherThanZeroRefusesSignedOperationsButQueuedOnesStillQueue) {
  BootPastEndOfDxe();
  const uint8_t Byte = 1;
  UINT64 Size = 0;
  UINT64 Count = 1;
  uint8_t Destination = 0;
  for (const uint32_t State : {1u, 2u, 5u, 15u}) {
    // The state changes after End of DXE and takes effect on the next call, so it is read for each
    // operation and not remembered from startup.
    Machine->Coprocessor().SetOperatingState(0, State);
    EXPECT_EQ(WriteFile("NVS/INDEX", 0, &Byte, nullptr, 1, FALSE, FALSE), EFI_UNSUPPORTED) << State;
    EXPECT_EQ(ReadFile("NVS/INDEX", 0, &Destination, nullptr, &Count, FALSE), EFI_UNSUPPORTED) << State;
    EXPECT_EQ(GetFileSize("NVS/INDEX", &Size), EFI_UNSUPPORTED) << State;
  }
  EXPECT_TRUE(Deliveries().empty());
  // The state is still 15 here. Queueing sends nothing and is not held back by it.
  EXPECT_EQ(WriteFile("NVS/INDEX", 0, &Byte, &gDeferredQueue, 1, FALSE, TRUE), EFI_SUCCESS);
  EXPECT_EQ(gDeferredQueue.Count, 1u);
}

TEST_F(SignedPath, NoticeIsTheSigned37ByteNoticeMessage) {
  // End of DXE is not signalled: preparing a notice needs message authentication but not the
  // messaging protocol.
  Boot();
  NoticeMessage Notice;
  // Filled with a non-zero byte, so that any field PrepareNotice forgets to write differs from the
  // zeros expected below.
  std::memset(&Notice, 0xC5, sizeof(Notice));
  ASSERT_EQ(PrepareNotice(&Notice), EFI_SUCCESS);
  std::vector<uint8_t> Actual(sizeof(Notice));
  std::memcpy(Actual.data(), &Notice, sizeof(Notice));
  // Copied to a local first, because the test macros bind their arguments by reference and a field
  // of a packed structure may not be aligned for that.
  const uint32_t AuthWord = Notice.AuthWord;
  EXPECT_NE(AuthWord, 0u);
  std::vector<uint8_t> Expected(kNoticeMessageSize, 0);
  // The command byte is written as a literal, so the test pins the value on the wire and not just
  // the constant.
  Expected[offsetof(NoticeMessage, Command)] = 0x0A;
  std::memcpy(&Expected[offsetof(NoticeMessage, AuthWord)], &AuthWord, sizeof(AuthWord));
  EXPECT_TRUE(SameBytes(WithCode(Settings.Key, Expected), Actual));
  ASSERT_FALSE(Path->Auth().Signings().empty());
  EXPECT_EQ(Path->Auth().Signings().back().HeaderLength, kNoticeMessageSize);
  // The whole notice counts as header and no data follows it.
  EXPECT_EQ(Path->Auth().Signings().back().DataLength, 0u);
}

// The verifier's side of the binding between a reply and its request.
TEST_F(SignedPath, VerifierAcceptsOnlyTheGenuineReplyToARequestItSigned) {
  Boot();
  Files->Put("NVS/INDEX", Pattern(50, 0));
  MessageAuthProtocol* Auth = Path->Auth().Protocol();
  // The AuthWord starts as zero; SignMessage fills it and the code in place, so Request is ready
  // to deliver afterwards.
  std::vector<uint8_t> Request = BuildFileMessage(kCommandRead, 0, "NVS/INDEX", 0, 20, 0, nullptr);
  ASSERT_EQ(Auth->SignMessage(Request.data(), kReadMessageSize, 0), EFI_SUCCESS);
  const std::optional<std::vector<uint8_t>> Reply = Coprocessor().Deliver(Request);
  ASSERT_TRUE(Reply.has_value());
  // The file holds 50 bytes, so the 20 asked for come back in full behind the header.
  ASSERT_EQ(Reply->size(), kReadReplyHeaderSize + 20);

  auto Verified = [&](const std::vector<uint8_t>& Bytes, uint32_t Length) {
    // Starts as TRUE, so a verifier that returned success without setting the result would fail
    // the refusal checks. A refused message is reported through Result, with the status still
    // EFI_SUCCESS.
    BOOLEAN Result = TRUE;
    EXPECT_EQ(Auth->VerifyMessage(Bytes.data(), Length, &Result), EFI_SUCCESS);
    return Result == TRUE;
  };
  EXPECT_TRUE(Verified(*Reply, Reply->size()));
  // One byte less makes the code cover a different range, so the length is protected as well.
  EXPECT_FALSE(Verified(*Reply, Reply->size() - 1));
  for (const size_t Offset : {size_t{0}, size_t{31}, size_t{32}, size_t{33}, size_t{37}, size_t{39}, size_t{45}}) {
    // Each round works on a fresh copy, so exactly one bit is wrong at a time and no flip can hide
    // another.
    std::vector<uint8_t> Tampered = *Reply;
    Tampered[Offset] ^= 0x40;
    EXPECT_FALSE(Verified(Tampered, Tampered.size())) << "byte " << Offset;
  }
  // A genuine reply to another request does not pass for this one's: the AuthWord names its request.
  std::vector<uint8_t> Other = BuildFileMessage(kCommandRead, 0, "NVS/INDEX", 20, 20, 0, nullptr);
  // Signing this request first means that the word put into the reply below is one the verifier
  // did issue, not an unknown number.
  ASSERT_EQ(Auth->SignMessage(Other.data(), kReadMessageSize, 0), EFI_SUCCESS);
  std::vector<uint8_t> Swapped = *Reply;
  std::memcpy(&Swapped[offsetof(FileMessage, AuthWord)], &Other[offsetof(FileMessage, AuthWord)], sizeof(uint32_t));
  EXPECT_FALSE(Verified(Swapped, Swapped.size()));
  // The coprocessor refuses a request whose code is not made with the shared key.
  std::vector<uint8_t> Forged = Request;
  // Changes the offset from 0 to 1 after signing, so the code no longer matches the message.
  Forged[offsetof(FileMessage, FileOffset)] = 1;
  EXPECT_FALSE(Coprocessor().Deliver(Forged).has_value());
  // The refused request is still recorded as a delivery, marked as not authentic, and gets no
  // reply.
  EXPECT_FALSE(Coprocessor().Deliveries().back().Authentic);
}

// The codes are HMAC-SHA256 under the shared key of the label and the vouched bytes (a reply's also
// of its request's code), whatever key the code before was made with.
TEST(MessageCodes, AreTheHmacOfTheirLabelAndBytesUnderEachKey) {
  const std::vector<uint8_t> First(32, 0x11);
  const std::vector<uint8_t> Second = Pattern(20, 0x42);
  const std::vector<uint8_t> Vouched = Pattern(100, 0x07);
  auto Hmac = [](const std::vector<uint8_t>& Key, const std::string& Label, const std::vector<uint8_t>& Bytes) {
    std::vector<uint8_t> Input(Label.size() + Bytes.size());
    std::memcpy(Input.data(), Label.data(), Label.size());
    std::memcpy(Input.data() + Label.size(), Bytes.data(), Bytes.size());
    sim::MessageCode Code{};
    unsigned Length = 0;
    EXPECT_NE(HMAC(EVP_sha256(), Key.data(), static_cast<int>(Key.size()), Input.data(), Input.size(), Code.data(),
                   &Length),
              nullptr);
    return Code;
  };
  for (const std::vector<uint8_t>* Key : {&First, &Second, &First, &First}) {
    const sim::MessageCode Request = sim::RequestCode(*Key, Vouched.data(), Vouched.size());
    EXPECT_EQ(Request, Hmac(*Key, "coprocvar request", Vouched));
    std::vector<uint8_t> Bound(Request.size() + 9);
    std::memcpy(Bound.data(), Request.data(), Request.size());
    std::memcpy(Bound.data() + Request.size(), Vouched.data(), 9);
    EXPECT_EQ(sim::ReplyCode(*Key, Request, Vouched.data(), 9), Hmac(*Key, "coprocvar reply", Bound));
  }
}

}  // namespace
