// SPDX-License-Identifier: BSD-2-Clause-Patent
// The deferred queue (its byte image is what the agent reads) and the periodic flush that sends it
// one message per tick, with the flush's failure handling keeping undelivered writes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "front_end/driver_startup.h"
#include "front_end/smi_commands.h"
#include "support/byte_compare.h"
#include "support/signed_path_fixture.h"
#include "transport/deferred_queue.h"
#include "transport/file_ops.h"
#include "transport/queued_messages.h"
#include "transport/signed_messages.h"

namespace {

using sqtest::BuildFileMessage;
using sqtest::WithCode;

// Repeatable test data. Index * 13 alone repeats every 256 bytes; adding Index / 256 shifts each
// block, so byte 256 differs from byte 0 (Seed ^ 1 against Seed) and data copied from a wrong
// offset does not pass by chance.
std::vector<uint8_t> Pattern(size_t Size, uint8_t Seed) {
  std::vector<uint8_t> Bytes(Size);
  for (size_t Index = 0; Index < Size; ++Index) Bytes[Index] = static_cast<uint8_t>(Seed ^ (Index * 13 + Index / 256));
  return Bytes;
}

// Copies from the start of the ring whatever Head says, so that tests can also check the bytes
// behind the last message.
std::vector<uint8_t> QueueBytes(size_t Length) {
  return std::vector<uint8_t>(gDeferredQueue.Buffer, gDeferredQueue.Buffer + Length);
}

// Offset is where a message starts in the ring. The word is copied out as bytes, which needs no
// alignment.
uint32_t AuthWordAt(size_t Offset) {
  uint32_t AuthWord = 0;
  std::memcpy(&AuthWord, gDeferredQueue.Buffer + Offset + offsetof(FileMessage, AuthWord), sizeof(AuthWord));
  return AuthWord;
}

// Tests of what lands in the ring. They stop before End of DXE and never start a flush.
class Queue : public sqtest::SignedPathTest {
 protected:
  void SetUp() override { Boot(); }

  // The expected image of a queued message at Offset, signed with the key under the AuthWord it got.
  std::vector<uint8_t> Expected(size_t Offset, uint8_t Code, const std::string& Name, uint32_t FileOffset,
                                uint16_t Length, uint8_t Truncate, const uint8_t* Data) const {
    // The AuthWord is taken from the queued message because a test cannot predict it; the rest of
    // the message is built anew and the code computed over it, so a difference in any other field
    // shows up.
    return WithCode(Settings.Key, BuildFileMessage(Code, AuthWordAt(Offset), Name, FileOffset, Length, Truncate, Data));
  }
};

TEST_F(Queue, QueuedWriteOf4000BytesAppendsThreeMessagesAtMultiplesOfFour) {
  Files->Put("NVS/VAR_010", Pattern(50, 0x10));
  const std::vector<uint8_t> Data = Pattern(4000, 0x5A);

  // The last two arguments ask for truncation and for queueing instead of sending; 8 is the offset
  // in the file.
  ASSERT_EQ(WriteFile("NVS/VAR_010", 8, Data.data(), &gDeferredQueue, Data.size(), TRUE, TRUE), EFI_SUCCESS);

  EXPECT_EQ(gDeferredQueue.Count, 3u);
  // 4000 bytes split into 1976, 1976 and 48. Each message is 69 bytes plus its data: 2045, 2045
  // and 117. The starts round up to 0, 2048 and 4096, but Head stays at the unrounded end until
  // the next append.
  EXPECT_EQ(gDeferredQueue.Head, 4096u + 117u);
  EXPECT_EQ(gDeferredQueue.Tail, 0u);
  // Starting from zeros makes the comparison cover the 3 padding bytes after each full message and
  // the space behind the last one.
  std::vector<uint8_t> Image(8192, 0);
  const auto Place = [&Image](size_t Offset, const std::vector<uint8_t>& Message) {
    std::copy(Message.begin(), Message.end(), Image.begin() + Offset);
  };
  // Only the first message carries the truncate flag; on a later one it would act on a file that
  // already holds the earlier chunks. The file offsets advance with the data: 8, 1984, 3960.
  Place(0, Expected(0, kCommandWrite, "NVS/VAR_010", 8, 1976, 1, Data.data()));
  Place(2048, Expected(2048, kCommandWrite, "NVS/VAR_010", 1984, 1976, 0, Data.data() + 1976));
  Place(4096, Expected(4096, kCommandWrite, "NVS/VAR_010", 3960, 48, 0, Data.data() + 3952));
  EXPECT_TRUE(SameBytes(Image, QueueBytes(Image.size())));
  // Queued, not sent: the coprocessor's file is as it was.
  EXPECT_TRUE(Deliveries().empty());
  EXPECT_EQ(FileBytes("NVS/VAR_010"), Pattern(50, 0x10));
}

TEST_F(Queue, EachMessageStartsAtItsPredecessorsLengthRoundedUpToFour) {
  const std::vector<uint8_t> Data = Pattern(1976, 0x01);
  UINT64 ReadCount = 1000;
  // A queued read has no answer yet, so neither this byte nor ReadCount may change; both are
  // checked below.
  uint8_t Unused = 0;
  ASSERT_EQ(WriteFile("NVS/INDEX", 0, Data.data(), &gDeferredQueue, 3, FALSE, TRUE), EFI_SUCCESS);
  ASSERT_EQ(ReadFile("NVS/INDEX", 40, &Unused, &gDeferredQueue, &ReadCount, TRUE), EFI_SUCCESS);
  ASSERT_EQ(WriteFile("NVS/INDEX", 0, Data.data(), &gDeferredQueue, 1976, FALSE, TRUE), EFI_SUCCESS);
  // A write of no bytes that truncates still needs a message, the bare 69 bytes, since the
  // truncation itself must reach the file.
  ASSERT_EQ(WriteFile("NVS/INDEX", 0, Data.data(), &gDeferredQueue, 0, TRUE, TRUE), EFI_SUCCESS);

  // 72 bytes, three 68-byte READs (468, 468, 64 at 40, 508, 976), 2045 bytes, then 69.
  EXPECT_EQ(ReadCount, 1000u);
  EXPECT_EQ(Unused, 0);
  struct Placed {
    size_t Offset;
    uint8_t Code;
    uint32_t FileOffset;
    uint16_t Length;
    uint8_t Truncate;
  };
  // Each offset is the previous start plus length, rounded up to 4: 0 + 72, then 68 for each READ,
  // and 276 + 2045 = 2321, which becomes 2324.
  const Placed Layout[] = {{0, kCommandWrite, 0, 3, 0},        {72, kCommandRead, 40, 468, 0},
                           {140, kCommandRead, 508, 468, 0},   {208, kCommandRead, 976, 64, 0},
                           {276, kCommandWrite, 0, 1976, 0},   {2324, kCommandWrite, 0, 0, 1}};
  std::vector<uint8_t> Image(4096, 0);
  for (const Placed& Entry : Layout) {
    const std::vector<uint8_t> Message =
        Expected(Entry.Offset, Entry.Code, "NVS/INDEX", Entry.FileOffset, Entry.Length, Entry.Truncate, Data.data());
    std::copy(Message.begin(), Message.end(), Image.begin() + Entry.Offset);
  }
  EXPECT_TRUE(SameBytes(Image, QueueBytes(Image.size())));
  EXPECT_EQ(gDeferredQueue.Count, 6u);
  EXPECT_EQ(gDeferredQueue.Head, 2324u + 69u);
}

TEST(QueueAppend, RoomRoundingAndRefusals) {
  std::vector<uint8_t> Memory(kQueueCapacity, 0);
  // As long as the whole ring, so every Length in the table has that many bytes to copy from.
  const std::vector<uint8_t> Message(kQueueCapacity, 0xAB);
  struct Case {
    const char* What;
    uint64_t Head;
    uint64_t Length;
    EFI_STATUS Status;
    uint64_t HeadAfter;
    uint64_t CountAfter;
  };
  // Room must exceed the length: a message that would fill the ring to its last byte is refused.
  // With Head at 1375397 it rounds to 1375400, leaving 5 bytes, and 4 fit; at 1375404 one byte is
  // left and a 1-byte message fails.
  const Case Cases[] = {
      {"a message as long as the capacity", 0, kQueueCapacity, EFI_OUT_OF_RESOURCES, 0, 0},
      {"one byte short of the capacity fits", 0, kQueueCapacity - 1, EFI_SUCCESS, kQueueCapacity - 1, 1},
      {"Head 1375403 rounds to 1375404 even when refused", 1375403, 1, EFI_OUT_OF_RESOURCES, 1375404, 0},
      {"rounded Head leaves five bytes", 1375397, 4, EFI_SUCCESS, 1375404, 1},
      {"an empty message changes nothing, not even Head", 5, 0, EFI_SUCCESS, 5, 0},
  };
  for (const Case& Entry : Cases) {
    DeferredQueue Ring = {Entry.Head, 0, kQueueCapacity, 0, Memory.data()};
    EXPECT_EQ(QueueAppend(&Ring, Message.data(), Entry.Length, kQueueAlignment), Entry.Status) << Entry.What;
    // Checked after refusals as well: Head may have moved to the rounded position while Count
    // stays, so a changed Head does not mean a message was added.
    EXPECT_EQ(Ring.Head, Entry.HeadAfter) << Entry.What;
    EXPECT_EQ(Ring.Count, Entry.CountAfter) << Entry.What;
    EXPECT_EQ(Ring.Tail, 0u) << Entry.What;
  }
  DeferredQueue Ring = {0, 0, kQueueCapacity, 0, Memory.data()};
  // The free space of an empty ring is its full capacity, although the longest message it accepts
  // is one byte shorter.
  EXPECT_EQ(QueueFreeSpace(&Ring), kQueueCapacity);
  EXPECT_EQ(QueueFreeSpace(nullptr), 0u);
  EXPECT_EQ(QueueAppend(nullptr, Message.data(), 1, 4), EFI_INVALID_PARAMETER);
  EXPECT_EQ(QueueAppend(&Ring, nullptr, 1, 4), EFI_INVALID_PARAMETER);
  // An alignment of 3 is refused; it is not a power of two.
  EXPECT_EQ(QueueAppend(&Ring, Message.data(), 1, 3), EFI_INVALID_PARAMETER);
  // A ring without memory is refused by the append and by the reset alike, although its capacity
  // claims room.
  DeferredQueue NoMemory = {0, 0, kQueueCapacity, 0, nullptr};
  EXPECT_EQ(QueueAppend(&NoMemory, Message.data(), 1, 4), EFI_INVALID_PARAMETER);
  EXPECT_EQ(QueueEmptyRing(&NoMemory), EFI_INVALID_PARAMETER);
  EXPECT_EQ(QueueEmptyRing(nullptr), EFI_INVALID_PARAMETER);
}

TEST(QueuedMessageLengthTest, LengthAndReplyRoomFromTheMessageItself) {
  struct Case {
    const char* What;
    uint8_t Command;
    uint16_t Length;
    uint64_t Available;
    EFI_STATUS Status;
    uint32_t MessageLength;
    uint32_t ReplyCapacity;
  };
  // A READ is 68 bytes whatever its Length, and its reply needs 40 bytes plus the data: 40 + 468 =
  // 508. A WRITE is 69 bytes plus its data, and its reply has a fixed 38. A WRITE of 1976 is 2045
  // bytes, one too many for the 2044 left.
  const Case Cases[] = {
      {"READ", CommandByte(kCommandRead), 468, 2048, EFI_SUCCESS, 68, 508},
      {"READ exactly in the bytes left", CommandByte(kCommandRead), 1, 68, EFI_SUCCESS, 68, 41},
      {"WRITE", CommandByte(kCommandWrite), 3, 2048, EFI_SUCCESS, 72, 38},
      {"WRITE bit 0 ignored", static_cast<uint8_t>(CommandByte(kCommandWrite) | 1), 0, 69, EFI_SUCCESS, 69, 38},
      {"WRITE running past the bytes left", CommandByte(kCommandWrite), 1976, 2044, EFI_BAD_BUFFER_SIZE, 0, 0},
      {"fewer bytes left than a header", CommandByte(kCommandRead), 1, 67, EFI_BAD_BUFFER_SIZE, 0, 0},
      {"GET_SIZE is never queued", CommandByte(kCommandGetSize), 0, 2048, EFI_DEVICE_ERROR, 0, 0},
      {"zeroed memory", 0, 0, 2048, EFI_DEVICE_ERROR, 0, 0},
  };
  for (const Case& Entry : Cases) {
    // All other bytes stay zero: the result depends on the Command and Length fields and on the
    // bytes available.
    std::vector<uint8_t> Message(kMessageBufferSize, 0);
    Message[offsetof(FileMessage, Command)] = Entry.Command;
    std::memcpy(&Message[offsetof(FileMessage, Length)], &Entry.Length, sizeof(Entry.Length));
    UINT32 Length = 0;
    UINT32 Capacity = 0;
    const EFI_STATUS Status = QueuedMessageLength(Message.data(), Entry.Available, &Length, &Capacity);
    EXPECT_EQ(Status, Entry.Status) << Entry.What;
    // The two outputs are compared for successful calls only; callers should use them only then.
    if (Status != EFI_SUCCESS) continue;
    EXPECT_EQ(Length, Entry.MessageLength) << Entry.What;
    EXPECT_EQ(Capacity, Entry.ReplyCapacity) << Entry.What;
  }
}

TEST_F(Queue, FullQueueStopsTheWriteAndKeepsTheChunksAlreadyQueued) {
  // Room for two full messages, but from 4096 only 104 bytes remain and the third needs 69 + 48 =
  // 117.
  std::vector<uint8_t> Memory(4200, 0);
  DeferredQueue Small = {0, 0, Memory.size(), 0, Memory.data()};
  const std::vector<uint8_t> Data = Pattern(4000, 0x33);

  EXPECT_EQ(WriteFile("NVS/VAR_000", 0, Data.data(), &Small, Data.size(), FALSE, TRUE), EFI_OUT_OF_RESOURCES);

  // There is no rollback: the caller gets an error while two chunks of its write remain queued.
  EXPECT_EQ(Small.Count, 2u);
  EXPECT_EQ(Small.Head, 4096u);  // rounded before the third chunk was refused
  EXPECT_EQ(Memory[2048 + offsetof(FileMessage, Command)], CommandByte(kCommandWrite));
  // From 4093, the end of the second message, to the end of the ring nothing was written, so the
  // refused chunk left no partial bytes.
  EXPECT_EQ(std::vector<uint8_t>(Memory.begin() + 4093, Memory.end()), std::vector<uint8_t>(107, 0));
}

TEST_F(Queue, ResetZeroesTheWholeRing) {
  const std::vector<uint8_t> Data = Pattern(3000, 0x44);
  ASSERT_EQ(WriteFile("NVS/INDEX", 0, Data.data(), &gDeferredQueue, Data.size(), FALSE, TRUE), EFI_SUCCESS);
  // A mark in the very last byte, far behind Head: a reset that cleared only the used part would
  // leave it.
  gDeferredQueue.Buffer[kQueueCapacity - 1] = 0x77;
  ASSERT_EQ(QueueReset(), EFI_SUCCESS);
  EXPECT_EQ(gDeferredQueue.Head, 0u);
  EXPECT_EQ(gDeferredQueue.Count, 0u);
  EXPECT_EQ(QueueBytes(kQueueCapacity), std::vector<uint8_t>(kQueueCapacity, 0));
}

// --- The periodic flush --------------------------------------------------------------------------------

class Flush : public sqtest::SignedPathTest {
 protected:
  // A flush needs the messaging interface, which is there only after End of DXE; the assertion
  // stops a test here if it is missing.
  void SetUp() override {
    Boot();
    EndOfDxe();
    ASSERT_NE(gOutsideServices.Messaging, nullptr);
  }

  void QueueWrite(const std::string& Name, const std::vector<uint8_t>& Data, BOOLEAN Truncate = TRUE) {
    // WriteFile splits the data itself, so one call may queue several messages; tests that count
    // ticks or messages must allow for that.
    ASSERT_EQ(WriteFile(Name.c_str(), 0, Data.data(), &gDeferredQueue, Data.size(), Truncate, TRUE), EFI_SUCCESS);
  }

  [[nodiscard]] EFI_STATUS Start() {
    // Hands over the Count of this moment. Messages queued afterwards are covered only by another
    // Start, as StartWhileRunningExtendsTheFlushOverTheNewMessages shows.
    return StartFlush(gDeferredQueue.Buffer, gDeferredQueue.Capacity, gFrontEnd.StagingBuffer, kStagingBufferSize,
                      gDeferredQueue.Count);
  }

  // Ticks until the flush has unregistered itself; the number of ticks it took.
  size_t RunToEnd(size_t MaxTicks = 200) {
    size_t Ticks = 0;
    // The limit keeps a flush that never ends from hanging the test; the handler is then still
    // registered and the checks on the reports fail.
    while (Timer().HandlerCount() != 0 && Ticks < MaxTicks) {
      Timer().FireTick();
      ++Ticks;
    }
    return Ticks;
  }

  void ExpectOneReport(EFI_STATUS Status) {
    // The count is asserted first, because the lines below index the first report.
    ASSERT_EQ(Client().FlushReports().size(), 1u);
    EXPECT_EQ(Client().FlushReports()[0].Status, Status);
    EXPECT_TRUE(sim::GuidEquals(Client().FlushReports()[0].HandlerGuid, kSmiCommandHandlerGuid));
  }
};

// Intervals are in units of 100 ns, so 1280000 is 128 ms.
struct IntervalCase {
  const char* What;
  std::vector<uint64_t> Offered;
  uint64_t Chosen;  // 0: none
};

// Derives from SignedPathTest and not from Flush, whose SetUp would boot before the test can set
// the offered intervals.
class FlushInterval : public sqtest::SignedPathTest, public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(FlushInterval, LongestIntervalBelow128MsIsChosen) {
  Settings.PeriodicIntervals = GetParam().Offered;
  Boot();
  EndOfDxe();
  const EFI_STATUS Status = StartFlush(gDeferredQueue.Buffer, kQueueCapacity, gFrontEnd.StagingBuffer,
                                       kStagingBufferSize, 0);
  if (GetParam().Chosen == 0) {
    // StartFlush reports that it is not ready, while ChooseFlushInterval names the cause: a timer
    // exists, but it offers no usable interval.
    EXPECT_EQ(Status, EFI_NOT_READY);
    EXPECT_TRUE(Timer().RegisterContexts().empty());
    EXPECT_EQ(ChooseFlushInterval(), EFI_NOT_FOUND);
    return;
  }
  ASSERT_EQ(Status, EFI_SUCCESS);
  ASSERT_EQ(Timer().RegisterContexts().size(), 1u);
  EXPECT_EQ(Timer().RegisterContexts()[0].SmiTickInterval, GetParam().Chosen);
  // The handler runs every fourth timer interval: 640000 gives a period of 2560000, or 256 ms.
  EXPECT_EQ(Timer().RegisterContexts()[0].Period, 4 * GetParam().Chosen);
  EXPECT_EQ(Timer().HandlerCount(), 1u);
}

// The generated names use the index because the What texts contain spaces and commas, which test
// names may not.
INSTANTIATE_TEST_SUITE_P(
    Offers, FlushInterval,
    ::testing::Values(IntervalCase{"three intervals", {640000, 320000, 160000}, 640000},
                      IntervalCase{"128 ms itself is not below the bound", {1280000, 1279999, 10000}, 1279999},
                      IntervalCase{"only one short interval", {10000}, 10000},
                      IntervalCase{"every interval too long", {5000000, 1280000}, 0},
                      IntervalCase{"no interval at all", {}, 0}),
    [](const ::testing::TestParamInfo<IntervalCase>& Info) { return "Case" + std::to_string(Info.index); });

TEST_F(Flush, ThreeIntervalsGivePeriod2560000) {
  QueueWrite("NVS/INDEX", Pattern(10, 1));
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_EQ(Timer().RegisterContexts().size(), 1u);
  EXPECT_EQ(Timer().RegisterContexts()[0].Period, 2560000u);
  EXPECT_EQ(Timer().RegisterContexts()[0].SmiTickInterval, 640000u);
}

class FlushWithoutTimer : public sqtest::SignedPathTest {};

TEST_F(FlushWithoutTimer, WithoutAPeriodicTimerThereIsNoFlush) {
  // Must come before Boot, which is why this test does not use the Flush fixture either.
  Settings.InstallPeriodicTimer = false;
  Boot();
  EndOfDxe();
  // A missing timer gives EFI_NOT_READY, unlike a timer without a usable interval, which gives
  // EFI_NOT_FOUND.
  EXPECT_EQ(ChooseFlushInterval(), EFI_NOT_READY);
  EXPECT_EQ(StartFlush(gDeferredQueue.Buffer, kQueueCapacity, gFrontEnd.StagingBuffer, kStagingBufferSize, 0),
            EFI_NOT_READY);
}

TEST_F(Flush, NothingToSendFinishesOnTheFirstTick) {
  gDeferredQueue.Buffer[100] = 0x5C;  // bytes that a reset would clear
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // Even with nothing to send, the flush registers and waits for a tick; it ends, unregisters and
  // reports from inside the handler, not from Start.
  EXPECT_EQ(Timer().FireTick(), 1u);
  EXPECT_EQ(Timer().HandlerCount(), 0u);
  EXPECT_EQ(Timer().UnRegisterCalls(), 1u);
  EXPECT_EQ(gDeferredQueue.Buffer[100], 0x5C) << "nothing was delivered, so nothing is removed";
  EXPECT_TRUE(Deliveries().empty());
  ExpectOneReport(EFI_SUCCESS);
}

TEST_F(Flush, ThreeMessagesAreSentOnOddTicksAndAnsweredOnEvenOnes) {
  const std::vector<uint8_t> A = Pattern(100, 0xA0);
  const std::vector<uint8_t> B = Pattern(200, 0xB0);
  const std::vector<uint8_t> C = Pattern(300, 0xC0);
  QueueWrite("NVS/VAR_000", A);
  QueueWrite("NVS/VAR_001", B);
  QueueWrite("NVS/VAR_002", C);
  ASSERT_EQ(Start(), EFI_SUCCESS);

  // Entries are totals after each tick. A message takes two ticks, one to send it and one to take
  // its reply, so three messages take six, and the sixth also ends the flush.
  const size_t SentAfter[] = {1, 1, 2, 2, 3, 3};
  const size_t VerifiedAfter[] = {0, 1, 1, 2, 2, 3};
  for (size_t Tick = 0; Tick < 6; ++Tick) {
    ASSERT_EQ(Timer().HandlerCount(), 1u) << "before tick " << Tick + 1;
    Timer().FireTick();
    EXPECT_EQ(Deliveries().size(), SentAfter[Tick]) << "after tick " << Tick + 1;
    EXPECT_EQ(Path->Auth().Verifications().size(), VerifiedAfter[Tick]) << "after tick " << Tick + 1;
  }
  EXPECT_EQ(Timer().HandlerCount(), 0u);
  ExpectOneReport(EFI_SUCCESS);
  // The queue is reset once all is delivered: Count and Head return to 0 and the old messages are
  // overwritten with zeros.
  EXPECT_EQ(gDeferredQueue.Count, 0u);
  EXPECT_EQ(gDeferredQueue.Head, 0u);
  EXPECT_EQ(QueueBytes(8192), std::vector<uint8_t>(8192, 0));
  EXPECT_EQ(FileBytes("NVS/VAR_000"), A);
  EXPECT_EQ(FileBytes("NVS/VAR_001"), B);
  EXPECT_EQ(FileBytes("NVS/VAR_002"), C);
  // The flush sent the queued bytes as they were signed, and left the staging buffer zeroed.
  EXPECT_EQ(std::vector<uint8_t>(gFrontEnd.StagingBuffer, gFrontEnd.StagingBuffer + kStagingBufferSize),
            std::vector<uint8_t>(kStagingBufferSize, 0));
}

TEST_F(Flush, LateReplyIsAwaitedWithoutResending) {
  // Sent at tick 1, a reply is not there at tick 2 (256 ms later) but is at tick 3 (512 ms).
  Coprocessor().SetReplyLatencyNs(300000000);  // 300 ms: more than one 256-ms period
  QueueWrite("NVS/VAR_000", Pattern(10, 1));
  QueueWrite("NVS/VAR_001", Pattern(10, 2));
  ASSERT_EQ(Start(), EFI_SUCCESS);

  Timer().FireTick();  // sends the first
  Timer().FireTick();  // its reply is not there yet
  EXPECT_EQ(Deliveries().size(), 1u);
  Timer().FireTick();  // the reply is taken
  EXPECT_EQ(Deliveries().size(), 1u);
  Timer().FireTick();  // the second goes out
  EXPECT_EQ(Deliveries().size(), 2u);
  // The second message went out on tick 4; tick 5 finds no reply and tick 6 takes it, which makes
  // two more.
  EXPECT_EQ(RunToEnd(), 2u);
  ExpectOneReport(EFI_SUCCESS);
  EXPECT_EQ(FileBytes("NVS/VAR_001"), Pattern(10, 2));
}

TEST_F(Flush, FailureKeepsWhatWasNotDeliveredAndALaterFlushDeliversTheRest) {
  struct Case {
    const char* What;
    // A pointer to the simulator's method that sets up the failure, so one loop body serves all
    // three. The number passed to it counts from the moment of arming: 2 means the second message
    // of this flush in every round.
    void (sim::SimCoprocMessaging::*Arm)(size_t);
    EFI_STATUS Reported;
  };
  const Case Cases[] = {
      {"send fails", &sim::SimCoprocMessaging::FailSendNumber, EFI_DEVICE_ERROR},
      {"reply fails verification", &sim::SimCoprocMessaging::CorruptReplyNumber, EFI_SECURITY_VIOLATION},
      {"reply never comes", &sim::SimCoprocMessaging::DropReplyNumber, EFI_TIMEOUT},
  };
  uint8_t Seed = 0;
  for (const Case& Entry : Cases) {
    SCOPED_TRACE(Entry.What);
    // The seed grows on every use, so a file left over from an earlier round cannot satisfy the
    // comparison at the end of this one.
    const std::vector<uint8_t> First = Pattern(2500, ++Seed);  // two chunks: 2045 bytes (2048 aligned) and 593
    const std::vector<uint8_t> Second = Pattern(40, ++Seed);
    QueueWrite("NVS/VAR_020", First);
    QueueWrite("NVS/VAR_021", Second);
    // Snapshot of the signed messages before the flush; the survivors are compared with it to show
    // that they were moved unchanged, codes included.
    const std::vector<uint8_t> Queued = QueueBytes(gDeferredQueue.Head);
    const uint64_t Count = gDeferredQueue.Count;
    // Reports add up over the rounds, so each round counts from here.
    const size_t Reports = Client().FlushReports().size();
    (Coprocessor().*Entry.Arm)(2);
    ASSERT_EQ(Start(), EFI_SUCCESS);

    RunToEnd();

    ASSERT_EQ(Timer().HandlerCount(), 0u);
    ASSERT_EQ(Client().FlushReports().size(), Reports + 1);
    EXPECT_EQ(Client().FlushReports().back().Status, Entry.Reported);
    // The first chunk was delivered and is gone; the second, which failed, and the rest moved to the front.
    EXPECT_EQ(gDeferredQueue.Count, Count - 1);
    // Survivors start at 2048, the aligned start of the second chunk, and not at 2045 where the
    // first one ended.
    EXPECT_TRUE(SameBytes(std::vector<uint8_t>(Queued.begin() + 2048, Queued.end()), QueueBytes(gDeferredQueue.Head)));
    EXPECT_TRUE(SameBytes(std::vector<uint8_t>(2048, 0), gDeferredQueue.Buffer + gDeferredQueue.Head, 2048))
        << "the bytes freed at the end are zero, as a reset leaves them";

    // The later flush sends the rest, the failed chunk again: it writes the same bytes.
    ASSERT_EQ(Start(), EFI_SUCCESS);
    RunToEnd();
    ASSERT_EQ(Client().FlushReports().size(), Reports + 2);
    EXPECT_EQ(Client().FlushReports().back().Status, EFI_SUCCESS);
    EXPECT_EQ(gDeferredQueue.Count, 0u);
    EXPECT_EQ(FileBytes("NVS/VAR_020"), First);
    EXPECT_EQ(FileBytes("NVS/VAR_021"), Second);
  }
}

TEST_F(Flush, StartWhileRunningExtendsTheFlushOverTheNewMessages) {
  QueueWrite("NVS/VAR_030", Pattern(10, 1));
  QueueWrite("NVS/VAR_031", Pattern(10, 2));
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // Three ticks leave the flush waiting for its second reply, so the next Start falls in the
  // middle of an exchange.
  Timer().FireTicks(3);  // first answered, second sent
  QueueWrite("NVS/VAR_032", Pattern(10, 3));
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Timer().HandlerCount(), 1u);
  // The second Start joins the running flush: no second handler, which would otherwise compete for
  // the same replies.
  EXPECT_EQ(Timer().RegisterContexts().size(), 1u);

  RunToEnd();

  // Three messages, three deliveries: extending the flush sends nothing twice. There is also a
  // single report for both starts.
  EXPECT_EQ(Deliveries().size(), 3u);
  ExpectOneReport(EFI_SUCCESS);
  EXPECT_EQ(gDeferredQueue.Count, 0u);
  EXPECT_EQ(FileBytes("NVS/VAR_032"), Pattern(10, 3));
}

TEST_F(Flush, QueueEmptiedUnderARunningFlushEndsIt) {
  QueueWrite("NVS/VAR_040", Pattern(10, 1));
  QueueWrite("NVS/VAR_041", Pattern(10, 2));
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // The first message is on its way and its reply still open when the queue is emptied.
  Timer().FireTick();
  ASSERT_EQ(QueueReset(), EFI_SUCCESS);  // as the agent's RESET_QUEUE does
  // The new message sits at offset 0, where the one just sent was. The flush must not take it for
  // its own, or it would be dropped as delivered.
  QueueWrite("NVS/VAR_042", Pattern(10, 3));

  RunToEnd();

  EXPECT_EQ(Deliveries().size(), 1u);
  // The flush gives up instead of carrying on with the new contents, and reports that it was cut
  // short.
  ExpectOneReport(EFI_ABORTED);
  EXPECT_EQ(gDeferredQueue.Count, 1u);  // the write queued since is still there
}

TEST_F(Flush, ReadRequestsInTheQueueAreSentAndTheirRepliesOnlyVerified) {
  Files->Put("NVS/INDEX", Pattern(600, 0x61));
  UINT64 Count = 600;
  uint8_t Unused = 0;
  ASSERT_EQ(ReadFile("NVS/INDEX", 0, &Unused, &gDeferredQueue, &Count, TRUE), EFI_SUCCESS);
  ASSERT_EQ(gDeferredQueue.Count, 2u);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // 600 bytes need READs of 468 and 132, and two messages take four ticks.
  EXPECT_EQ(RunToEnd(), 4u);
  ExpectOneReport(EFI_SUCCESS);
  ASSERT_EQ(Path->Auth().Verifications().size(), 2u);
  // The length verified is that of the reply: 40 bytes plus the data asked for.
  EXPECT_EQ(Path->Auth().Verifications()[0].Length, 40u + 468u);
  EXPECT_EQ(Path->Auth().Verifications()[1].Length, 40u + 132u);
  // The replies' data went through the staging buffer and must not remain there after the flush.
  EXPECT_EQ(std::vector<uint8_t>(gFrontEnd.StagingBuffer, gFrontEnd.StagingBuffer + 1024), std::vector<uint8_t>(1024, 0));
}

TEST_F(Flush, QueueHoldingSomethingOtherThanReadAndWriteEndsTheFlushKeepingIt) {
  QueueWrite("NVS/VAR_050", Pattern(10, 1));
  // Changed in place after queueing, since the queue's own callers add only READ and WRITE
  // messages.
  gDeferredQueue.Buffer[offsetof(FileMessage, Command)] = CommandByte(kCommandGetSize);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  RunToEnd();
  // The message is refused before anything is sent, and it stays in the queue. A later flush would
  // stop at it again until the queue is reset.
  EXPECT_TRUE(Deliveries().empty());
  ExpectOneReport(EFI_DEVICE_ERROR);
  EXPECT_EQ(gDeferredQueue.Count, 1u);
}

// A fixture of its own, because the one for the other flush tests always goes past End of DXE.
class FlushBeforeEndOfDxe : public sqtest::SignedPathTest {};

TEST_F(FlushBeforeEndOfDxe, WithoutTheMessagingInterfaceTheFlushDoesNotStart) {
  Boot();
  const std::vector<uint8_t> Data = Pattern(10, 1);
  ASSERT_EQ(WriteFile("NVS/INDEX", 0, Data.data(), &gDeferredQueue, Data.size(), FALSE, TRUE), EFI_SUCCESS);
  EXPECT_EQ(StartFlush(gDeferredQueue.Buffer, kQueueCapacity, gFrontEnd.StagingBuffer, kStagingBufferSize,
                       gDeferredQueue.Count),
            EFI_NOT_READY);
  EXPECT_EQ(Timer().HandlerCount(), 0u);
  // A flush that cannot start leaves the queue alone, so the write can still go out later.
  EXPECT_EQ(gDeferredQueue.Count, 1u);
  // The interface is still missing here, yet the null pointer decides the result: arguments are
  // checked before readiness.
  EXPECT_EQ(StartFlush(nullptr, kQueueCapacity, gFrontEnd.StagingBuffer, kStagingBufferSize, 1),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(StartFlush(gDeferredQueue.Buffer, kQueueCapacity, nullptr, kStagingBufferSize, 1), EFI_INVALID_PARAMETER);
}

}  // namespace
