// SPDX-License-Identifier: BSD-2-Clause-Patent
// The file entry points on the direct path, against the register-level coprocessor model.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "front_end/driver_startup.h"
#include "platform/base_lib.h"
#include "sim/directory_file_store.h"
#include "sim/message_auth.h"
#include "sim/message_crypto.h"
#include "support/bus_trace.h"
#include "support/byte_compare.h"
#include "support/sim_machine_fixture.h"
#include "transport/coprocessor_mode.h"
#include "transport/deferred_queue.h"
#include "transport/file_ops.h"

namespace {

// 65536 bytes are 16 pages of 4 KiB, the size of the transfer buffer. Larger writes have to be
// split at this size.
constexpr uint64_t kTransferSize = 65536;

// Index >> 8 makes neighbouring 256-byte blocks differ: byte 256 is Seed + 1, because 256 * 7 =
// 1792 has a low byte of 0. Byte 32768 is Seed + 128, so the two halves of a 64 KiB file cannot be
// swapped unnoticed.
std::vector<uint8_t> Pattern(size_t Length, uint8_t Seed) {
  std::vector<uint8_t> Bytes(Length);
  for (size_t Index = 0; Index < Length; ++Index) Bytes[Index] = static_cast<uint8_t>(Seed + Index * 7 + (Index >> 8));
  return Bytes;
}

// A request from its fields, as the coprocessor must receive it.
std::vector<uint8_t> RequestBytes(uint8_t Command, const char* Name, std::vector<uint32_t> Operands) {
  // Starting from zeros pads the name to its full field, and the comparisons check that padding
  // too. Name must fit the field with its terminator, since nothing here limits the copy.
  MailboxFileRequest Request = {};
  Request.Group = 0x0A;
  Request.Command = Command;
  std::memcpy(Request.FileName, Name, std::strlen(Name));
  for (size_t Index = 0; Index < Operands.size(); ++Index) Request.Operand[Index] = Operands[Index];
  const uint8_t* Bytes = reinterpret_cast<const uint8_t*>(&Request);
  // The operands start at byte 29 and take four bytes each, and the request ends with the last one
  // used. A size query has none and is 29 bytes long, a read has four and is 45, a write has five
  // and is 49.
  return std::vector<uint8_t>(Bytes, Bytes + 29 + 4 * Operands.size());
}

class DirectPathTest : public SimMachineTest {
 protected:
  // The stores are not loaded: these tests see only their own file traffic.
  DirectPathTest() { Config.ServicesEnabled = false; }

  size_t RequestCount() { return Coprocessor().Requests().size(); }
  // Needs at least one recorded request. The reference points into the coprocessor's own list, so
  // use it before the next operation is sent.
  const std::vector<uint8_t>& LastRequest() { return Coprocessor().Requests().back().Bytes; }
  uint32_t Low(uint64_t Value) { return static_cast<uint32_t>(Value); }
  uint32_t High(uint64_t Value) { return static_cast<uint32_t>(Value >> 32); }
};

TEST_F(DirectPathTest, WriteSizeAndReadRoundTripWithTheRequestsByteForByte) {
  Boot();
  // The address differs from run to run, so it is taken from the driver's state and put into the
  // expected requests as a low and a high half.
  const uint64_t Transfer = gFileOps.TransferBufferAddress;
  ASSERT_NE(gFileOps.TransferBuffer, nullptr);
  const std::vector<uint8_t> Data = Pattern(1000, 3);

  ASSERT_EQ(WriteFile("NVS/VAR_007", 16, Data.data(), nullptr, Data.size(), TRUE, FALSE), EFI_SUCCESS);
  EXPECT_TRUE(SameBytes(RequestBytes(0x0D, "NVS/VAR_007", {16, 1000, 1, Low(Transfer), High(Transfer)}), LastRequest()));
  // The file did not exist, so the 16 bytes before the write's offset read back as zeros and the
  // size becomes 16 + 1000 = 1016.
  std::vector<uint8_t> Stored(16 + Data.size(), 0);
  std::copy(Data.begin(), Data.end(), Stored.begin() + 16);
  EXPECT_TRUE(SameBytes(Stored, *Files().Find("NVS/VAR_007")));

  UINT64 Size = 0;
  ASSERT_EQ(GetFileSize("NVS/VAR_007", &Size), EFI_SUCCESS);
  EXPECT_TRUE(SameBytes(RequestBytes(0x0E, "NVS/VAR_007", {}), LastRequest()));
  EXPECT_EQ(Size, 1016u);

  std::vector<uint8_t> Back(Data.size(), 0xC5);
  UINT64 Count = Back.size();
  ASSERT_EQ(ReadFile("NVS/VAR_007", 16, Back.data(), nullptr, &Count, FALSE), EFI_SUCCESS);
  EXPECT_TRUE(SameBytes(RequestBytes(0x0C, "NVS/VAR_007", {16, 1000, Low(Transfer), High(Transfer)}), LastRequest()));
  EXPECT_EQ(Count, Data.size());
  EXPECT_TRUE(SameBytes(Data, Back));
}

TEST_F(DirectPathTest, TruncateIsSentAsOneOrZeroAndDecidesWhereTheFileEnds) {
  Boot();
  // 0x80 is a true value other than 1. The request must carry 1 for it, because the operand is a
  // yes or no and not a copy of the caller's byte.
  for (BOOLEAN Truncate : {BOOLEAN{0x80}, BOOLEAN{0}}) {
    Files().Put("critical/mrc_trg_data", Pattern(100, 1));
    const std::vector<uint8_t> Data(10, 0xEE);
    ASSERT_EQ(WriteFile("critical/mrc_trg_data", 20, Data.data(), nullptr, 10, Truncate, FALSE), EFI_SUCCESS);
    // A write's operands are offset at 29, count at 33, truncation at 37 and the buffer address at
    // 41 and 45. With truncation the file ends where the data does, 20 + 10 = 30. Without it the
    // old length of 100 stays.
    EXPECT_EQ(ReadUnaligned32(LastRequest().data() + 37), Truncate ? 1u : 0u);
    EXPECT_EQ(Files().Find("critical/mrc_trg_data")->size(), Truncate ? 30u : 100u);
  }
}

TEST_F(DirectPathTest, ANameOf24CharactersIsAcceptedAnd25AreRefusedEverywhere) {
  Boot();
  const char kLongest[] = "NVS/abcdefghijklmnopqrst";   // 24 characters
  const char kTooLong[] = "NVS/abcdefghijklmnopqrstu";  // 25
  ASSERT_EQ(std::strlen(kLongest), 24u);
  std::vector<uint8_t> Buffer(8, 0);
  UINT64 Size = 0;
  UINT64 Count = 8;
  ASSERT_EQ(WriteFile(kLongest, 0, Buffer.data(), nullptr, 8, TRUE, FALSE), EFI_SUCCESS);
  EXPECT_NE(Files().Find(kLongest), nullptr);
  EXPECT_EQ(GetFileSize(kLongest, &Size), EFI_SUCCESS);
  EXPECT_EQ(ReadFile(kLongest, 0, Buffer.data(), nullptr, &Count, FALSE), EFI_SUCCESS);
  EXPECT_EQ(DirectGetFileSize(kLongest, &Size), EFI_SUCCESS);

  // All refusals in the loop must happen before a request is built, so one comparison of the
  // request count after it covers both names and all entry points, queued ones included.
  const size_t Before = RequestCount();
  for (const char* Name : {kTooLong, static_cast<const char*>(nullptr)}) {
    DeferredQueue Queue = {};
    const UINT32 Direct = kPathDirect;
    EXPECT_EQ(GetFileSize(Name, &Size), EFI_INVALID_PARAMETER);
    EXPECT_EQ(GetFileSize(Name, &Size, &Direct), EFI_INVALID_PARAMETER);
    EXPECT_EQ(ReadFile(Name, 0, Buffer.data(), nullptr, &Count, FALSE), EFI_INVALID_PARAMETER);
    EXPECT_EQ(ReadFile(Name, 0, Buffer.data(), &Queue, &Count, TRUE), EFI_INVALID_PARAMETER);
    EXPECT_EQ(WriteFile(Name, 0, Buffer.data(), nullptr, 8, TRUE, FALSE), EFI_INVALID_PARAMETER);
    EXPECT_EQ(WriteFile(Name, 0, Buffer.data(), &Queue, 8, TRUE, TRUE), EFI_INVALID_PARAMETER);
    EXPECT_EQ(DirectGetFileSize(Name, &Size), EFI_INVALID_PARAMETER);
    EXPECT_EQ(DirectReadFile(Name, 0, Buffer.data(), &Count), EFI_INVALID_PARAMETER);
    EXPECT_EQ(DirectWriteFile(Name, 0, Buffer.data(), 8, TRUE), EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(RequestCount(), Before);
  // An empty name is not the file layer's to refuse: it reaches the coprocessor.
  EXPECT_EQ(GetFileSize("", &Size), EFI_NOT_FOUND);
  EXPECT_EQ(RequestCount(), Before + 1);
}

TEST_F(DirectPathTest, MissingPointersAndImpossiblePathsAreRefusedBeforeAnythingIsSent) {
  Boot();
  std::vector<uint8_t> Buffer(8, 0);
  UINT64 Count = 8;
  UINT64 Size = 0;
  const UINT32 Protocol = kPathProtocol;
  // 5 is neither of the two known paths. Reads, writes and size queries answer it with
  // EFI_NOT_READY, the same status as for the protocol path at this stage.
  const UINT32 Other = 5;
  EXPECT_EQ(GetFileSize("NVS/INDEX", nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadFile("NVS/INDEX", 0, nullptr, nullptr, &Count, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadFile("NVS/INDEX", 0, Buffer.data(), nullptr, nullptr, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(WriteFile("NVS/INDEX", 0, nullptr, nullptr, 8, FALSE, FALSE), EFI_INVALID_PARAMETER);
  // Queued operations without a queue: a read is out of resources, a write an invalid parameter.
  EXPECT_EQ(ReadFile("NVS/INDEX", 0, Buffer.data(), nullptr, &Count, TRUE), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(WriteFile("NVS/INDEX", 0, Buffer.data(), nullptr, 8, FALSE, TRUE), EFI_INVALID_PARAMETER);
  // The protocol path before the messaging interface is there; any other path value for a read or
  // write; and a size query, which sends every value but 0 to the protocol path.
  EXPECT_EQ(GetFileSize("NVS/INDEX", &Size, &Protocol), EFI_NOT_READY);
  EXPECT_EQ(GetFileSize("NVS/INDEX", &Size, &Other), EFI_NOT_READY);
  EXPECT_EQ(ReadFile("NVS/INDEX", 0, Buffer.data(), nullptr, &Count, FALSE, &Protocol), EFI_NOT_READY);
  EXPECT_EQ(ReadFile("NVS/INDEX", 0, Buffer.data(), nullptr, &Count, FALSE, &Other), EFI_NOT_READY);
  EXPECT_EQ(WriteFile("NVS/INDEX", 0, Buffer.data(), nullptr, 8, FALSE, FALSE, &Protocol), EFI_NOT_READY);
  EXPECT_EQ(WriteFile("NVS/INDEX", 0, Buffer.data(), nullptr, 8, FALSE, FALSE, &Other), EFI_NOT_READY);
  // None of the refused reads may have changed the caller's count, and nothing at all reached the
  // coprocessor.
  EXPECT_EQ(Count, 8u);
  EXPECT_EQ(RequestCount(), 0u);
}

TEST_F(DirectPathTest, AReadReportingMoreThanAskedIsTooSmallWithTheCountAndNothingCopied) {
  Boot();
  Files().Put("NVS/VAR_001", Pattern(200, 9));
  struct Case {
    uint32_t Reported;
    EFI_STATUS Status;
    UINT64 Count;
  };
  // The caller offers 64 bytes. A reported 70 or 65536 could be true, so it comes back in Count
  // and tells the caller how much room to bring. From 65537 on the number is impossible, and Count
  // keeps its 64.
  const Case kCases[] = {
      {70, EFI_BUFFER_TOO_SMALL, 70},
      {65536, EFI_BUFFER_TOO_SMALL, 65536},
      // More than the transfer buffer holds cannot be true.
      {65537, EFI_DEVICE_ERROR, 64},
      {0xFFFFFFFF, EFI_DEVICE_ERROR, 64},
  };
  for (const Case& Each : kCases) {
    Coprocessor().ForceReportedCount(Each.Reported);
    // The filler byte shows that nothing was copied, not even the 64 bytes that would have fitted.
    std::vector<uint8_t> Destination(64, 0xC5);
    UINT64 Count = 64;
    EXPECT_EQ(ReadFile("NVS/VAR_001", 0, Destination.data(), nullptr, &Count, FALSE), Each.Status) << Each.Reported;
    EXPECT_EQ(Count, Each.Count) << Each.Reported;
    EXPECT_TRUE(SameBytes(std::vector<uint8_t>(64, 0xC5), Destination)) << Each.Reported;
  }
}

TEST_F(DirectPathTest, ResponseStatusesMapToStatuses) {
  Boot();
  Files().Put("NVS/VAR_002", Pattern(10, 0));
  struct Case {
    uint8_t Status;
    EFI_STATUS Size;
    EFI_STATUS ReadWrite;
  };
  // Only a size query tells statuses 1 and 2 apart. For reads and writes every status listed here
  // is EFI_DEVICE_ERROR, so callers cannot learn from them that a file is missing.
  const Case kCases[] = {
      {1, EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR},
      {2, EFI_NOT_FOUND, EFI_DEVICE_ERROR},
      {3, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
      {0xFF, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
  };
  for (const Case& Each : kCases) {
    Coprocessor().ForceStatus(Each.Status);
    UINT64 Size = 77;
    std::vector<uint8_t> Buffer(10, 0xC5);
    UINT64 Count = 10;
    EXPECT_EQ(GetFileSize("NVS/VAR_002", &Size), Each.Size) << int{Each.Status};
    EXPECT_EQ(ReadFile("NVS/VAR_002", 0, Buffer.data(), nullptr, &Count, FALSE), Each.ReadWrite) << int{Each.Status};
    EXPECT_EQ(WriteFile("NVS/VAR_002", 0, Buffer.data(), nullptr, 10, FALSE, FALSE), Each.ReadWrite);
    // On failure the output values stay as the caller set them, so 77 and 10 must survive all
    // three calls.
    EXPECT_EQ(Size, 77u);
    EXPECT_EQ(Count, 10u);
    EXPECT_TRUE(SameBytes(std::vector<uint8_t>(10, 0xC5), Buffer));
  }
  // The plain case: a file that is not there.
  Coprocessor().ForceStatus(std::nullopt);
  UINT64 Size = 0;
  EXPECT_EQ(GetFileSize("NVS/VAR_099", &Size), EFI_NOT_FOUND);
}

TEST_F(DirectPathTest, AShortResponseIsADeviceErrorNotTheRequestBytesReadAsAnOperand) {
  Boot();
  Files().Put("NVS/VAR_003", Pattern(10, 0));
  // Four bytes hold the response's status but no operand. A size query and a read need the
  // operand, the size or the count, and must fail instead of using bytes that were not part of the
  // response.
  Coprocessor().TruncateResponses(4);
  UINT64 Size = 0;
  EXPECT_EQ(GetFileSize("NVS/VAR_003", &Size), EFI_DEVICE_ERROR);
  std::vector<uint8_t> Buffer(10, 0xC5);
  UINT64 Count = 10;
  EXPECT_EQ(ReadFile("NVS/VAR_003", 0, Buffer.data(), nullptr, &Count, FALSE), EFI_DEVICE_ERROR);
  EXPECT_EQ(Count, 10u);
  // A write's response has no operand: four bytes are all of it.
  EXPECT_EQ(WriteFile("NVS/VAR_003", 0, Buffer.data(), nullptr, 10, FALSE, FALSE), EFI_SUCCESS);
}

TEST_F(DirectPathTest, TheOperatingModeGatesEveryImmediateOperationButNotTheQueue) {
  struct Case {
    const char* What;
    bool Override;
    uint32_t State;
  };
  // Immediate operations need mode 0. States 1, 2, 5 and 15 map to modes 6, 2, 4 and 6, so they
  // are refused. The first row keeps state 0 and is refused because of the override alone.
  const Case kCases[] = {{"mode override", true, 0}, {"state 1", false, 1}, {"state 2", false, 2},
                         {"state 5", false, 5},      {"state 15", false, 15}};
  for (const Case& Each : kCases) {
    Config.ModeOverrideHob = Each.Override;
    BuildMachine();
    Coprocessor().SetOperatingState(0, Each.State);
    // Messages are signed when they are queued, so the queued half of this test needs an
    // authenticator although nothing is sent over the signed path.
    sim::SimMessageAuth Auth(sim::MakeRandomKey());
    ASSERT_EQ(Auth.Install(), EFI_SUCCESS);
    Boot();
    Files().Put("NVS/VAR_004", Pattern(10, 0));

    std::vector<uint8_t> Buffer(10, 0xC5);
    UINT64 Count = 10;
    UINT64 Size = 0;
    EXPECT_EQ(GetFileSize("NVS/VAR_004", &Size), EFI_UNSUPPORTED) << Each.What;
    EXPECT_EQ(ReadFile("NVS/VAR_004", 0, Buffer.data(), nullptr, &Count, FALSE), EFI_UNSUPPORTED) << Each.What;
    EXPECT_EQ(WriteFile("NVS/VAR_004", 0, Buffer.data(), nullptr, 10, FALSE, FALSE), EFI_UNSUPPORTED) << Each.What;
    EXPECT_EQ(DirectGetFileSize("NVS/VAR_004", &Size), EFI_UNSUPPORTED) << Each.What;
    EXPECT_EQ(Coprocessor().Requests().size(), 0u) << Each.What;
    EXPECT_TRUE(SameBytes(std::vector<uint8_t>(10, 0xC5), Buffer)) << Each.What;

    std::vector<uint8_t> QueueMemory(4096, 0);
    DeferredQueue Queue = {0, 0, QueueMemory.size(), 0, QueueMemory.data()};
    // The trace starts after the immediate operations, whose mode check reads the hardware. What
    // it records comes from the two queued calls alone, and it must be empty.
    Machine->StartTrace();
    EXPECT_EQ(WriteFile("NVS/VAR_004", 0, Buffer.data(), &Queue, 10, FALSE, TRUE), EFI_SUCCESS) << Each.What;
    EXPECT_EQ(ReadFile("NVS/VAR_004", 0, Buffer.data(), &Queue, &Count, TRUE), EFI_SUCCESS) << Each.What;
    EXPECT_EQ(Queue.Count, 2u) << Each.What;
    EXPECT_TRUE(ParseTrace(Machine->StopTrace()).empty()) << Each.What << ": the queue consults no mode";
    // Auth belongs to this pass of the loop and is destroyed at its end. Dropping the machine here
    // means it goes first, and the next pass builds a new one with its own override setting.
    Machine.reset();
  }
}

TEST_F(DirectPathTest, GetCoprocessorModeReadsTheSelectedFunctionAndMapsItsState) {
  BuildMachine();
  Boot();
  // The index is the state. 0, 2, 3 and 4 map to themselves, 5 and 6 also give mode 4, and state 1
  // and everything from 7 up give mode 6.
  const uint32_t kModeOfState[16] = {0, 6, 2, 3, 4, 4, 4, 6, 6, 6, 6, 6, 6, 6, 6, 6};
  struct Selection {
    UINT32 Selector;
    unsigned Function;
  };
  // Selectors 1 and 2 pick the function of that number, and the larger values 3 and 9 fall back to
  // function 0.
  for (const Selection& Each : {Selection{0, 0}, Selection{1, 1}, Selection{2, 2}, Selection{3, 0}, Selection{9, 0}}) {
    for (uint32_t State = 0; State < 16; ++State) {
      // All functions are first put into state 7, which means mode 6. With selector 1 and state 2
      // the answer must then be 2, and reading function 0 by mistake would give 6.
      for (unsigned Function = 0; Function < 3; ++Function) Coprocessor().SetOperatingState(Function, 7);
      Coprocessor().SetOperatingState(Each.Function, State);
      UINT32 Mode = 99;
      ASSERT_EQ(GetCoprocessorMode(Each.Selector, &Mode), EFI_SUCCESS);
      EXPECT_EQ(Mode, kModeOfState[State]) << "selector " << Each.Selector << " state " << State;
    }
  }
  EXPECT_EQ(GetCoprocessorMode(0, nullptr), EFI_INVALID_PARAMETER);
}

// The 16 pages are taken in the library stage, where SMRAM is known only once the platform library
// has recorded its ranges; taken before, they would count as SMRAM, be refused and be lost.
TEST_F(DirectPathTest, TheSixteenPagesAreKeptAndServeTheDirectPathWithoutAToken) {
  Boot();
  ASSERT_EQ(Platform().PageAllocations(), 1u);
  ASSERT_NE(gFileOps.TransferBuffer, nullptr);
  const uint64_t Transfer = gFileOps.TransferBufferAddress;
  // The coprocessor itself reads and writes this buffer, so it has to lie in memory open to DMA
  // and outside SMRAM.
  EXPECT_TRUE(Platform().IsDmaRange(Transfer, kTransferSize));
  EXPECT_FALSE(Platform().InSmram(Transfer, kTransferSize));

  const std::vector<uint8_t> Data = Pattern(64, 9);
  ASSERT_EQ(WriteFile("NVS/VAR_003", 0, Data.data(), nullptr, Data.size(), TRUE, FALSE), EFI_SUCCESS);
  EXPECT_TRUE(SameBytes(RequestBytes(0x0D, "NVS/VAR_003", {0, 64, 1, Low(Transfer), High(Transfer)}), LastRequest()));
  EXPECT_TRUE(SameBytes(Data, *Files().Find("NVS/VAR_003")));
}

// A token of 0 and a token the firmware never declared both leave no fallback buffer.
TEST_F(DirectPathTest, WithoutATransferBufferAndATokenNothingIsWritten) {
  for (const std::optional<uint32_t> Token : {std::optional<uint32_t>(0), std::optional<uint32_t>()}) {
    SCOPED_TRACE(Token ? "token 0" : "token not declared");
    // The old machine is dropped before Config changes, so that the following Boot() works on one
    // built with these settings. Otherwise the second pass would still see the first token.
    Machine.reset();
    Config.TransferBufferAllocates = false;
    Config.TransferBufferToken = Token;
    Boot();
    EXPECT_EQ(gFileOps.TransferBuffer, nullptr);
    Files().Put("NVS/VAR_005", Pattern(10, 0));
    std::vector<uint8_t> Buffer(10, 0xC5);
    UINT64 Count = 10;
    EXPECT_EQ(ReadFile("NVS/VAR_005", 0, Buffer.data(), nullptr, &Count, FALSE), EFI_OUT_OF_RESOURCES);
    // The write asks for truncation, so a request sent with no data would have cut the file. The
    // request and write counts below show that the refusal came first.
    EXPECT_EQ(WriteFile("NVS/VAR_005", 0, Buffer.data(), nullptr, 10, TRUE, FALSE), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Coprocessor().Requests().size(), 0u);
    EXPECT_EQ(Files().WriteCount(), 0u);
    EXPECT_TRUE(SameBytes(std::vector<uint8_t>(10, 0xC5), Buffer));
    EXPECT_EQ(Count, 10u);
    // A size query needs no transfer buffer.
    UINT64 Size = 0;
    EXPECT_EQ(GetFileSize("NVS/VAR_005", &Size), EFI_SUCCESS);
  }
}

TEST_F(DirectPathTest, TheConfiguredTransferBufferIsZeroedBeforeAndAfterEveryUse) {
  // With the page allocation off and a configured buffer present, the driver has to use the
  // low-memory area. The test can fill and inspect that area directly.
  Config.TransferBufferAllocates = false;
  Config.ConfiguredTransferBufferInLowMemory = true;
  Boot();
  uint8_t* Area = Machine->LowMemoryTransferBuffer();
  const uint64_t Address = reinterpret_cast<uint64_t>(Area);
  Files().Put("NVS/VAR_006", Pattern(300, 4));

  // What the coprocessor finds in the buffer when the request reaches it.
  std::vector<uint8_t> SeenAtRequest;
  // The copy is taken while the request is being handled, after the driver has prepared the buffer
  // and before it cleans up. Looking only after the call would show the final zeros and miss what
  // the coprocessor saw.
  Coprocessor().SetRequestObserver([&](const sim::MailboxMessage&) { SeenAtRequest.assign(Area, Area + kTransferSize); });

  const std::vector<uint8_t> Data = Pattern(100, 8);
  // Filling the area with 0xC5 first makes any byte the driver fails to clear visible. Without it
  // the buffer might be zero from an earlier use and the check would prove nothing.
  std::memset(Area, 0xC5, kTransferSize);
  ASSERT_EQ(WriteFile("NVS/VAR_006", 0, Data.data(), nullptr, Data.size(), FALSE, FALSE), EFI_SUCCESS);
  EXPECT_EQ(ReadUnaligned32(LastRequest().data() + 41), static_cast<uint32_t>(Address));
  EXPECT_EQ(ReadUnaligned32(LastRequest().data() + 45), 0u);
  // Expected holds the 100 data bytes and zeros up to 65536, so the whole buffer must be cleared
  // and not only the part this write uses.
  std::vector<uint8_t> Expected(kTransferSize, 0);
  std::copy(Data.begin(), Data.end(), Expected.begin());
  EXPECT_TRUE(SameBytes(Expected, SeenAtRequest)) << "zeroed before the write";
  EXPECT_TRUE(SameBytes(std::vector<uint8_t>(kTransferSize, 0), Area, kTransferSize)) << "zeroed after the write";

  std::memset(Area, 0xC5, kTransferSize);
  std::vector<uint8_t> Back(300, 0);
  UINT64 Count = Back.size();
  ASSERT_EQ(ReadFile("NVS/VAR_006", 0, Back.data(), nullptr, &Count, FALSE), EFI_SUCCESS);
  EXPECT_TRUE(SameBytes(std::vector<uint8_t>(kTransferSize, 0), SeenAtRequest)) << "zeroed before the read";
  EXPECT_TRUE(SameBytes(std::vector<uint8_t>(kTransferSize, 0), Area, kTransferSize)) << "zeroed after the read";
  // The earlier write of 100 bytes did not truncate, so the file still has its 300 bytes and the
  // read returns all of them.
  EXPECT_TRUE(SameBytes(*Files().Find("NVS/VAR_006"), Back));

  // A failed exchange zeroes it too.
  std::memset(Area, 0xC5, kTransferSize);
  Coprocessor().ForceStatus(3);
  EXPECT_EQ(ReadFile("NVS/VAR_006", 0, Back.data(), nullptr, &Count, FALSE), EFI_DEVICE_ERROR);
  EXPECT_TRUE(SameBytes(std::vector<uint8_t>(kTransferSize, 0), Area, kTransferSize)) << "zeroed after a failure";
}

TEST_F(DirectPathTest, AConfiguredBufferOutsideUsableMemoryIsNeverTouched) {
  Config.TransferBufferAllocates = false;
  BuildMachine();
  VOID* Smram = nullptr;
  ASSERT_EQ(Platform().AllocatePool(EfiRuntimeServicesData, kTransferSize, &Smram), EFI_SUCCESS);
  std::memset(Smram, 0xC5, kTransferSize);
  // SMRAM (when it lies below 4 GiB, a token can name it) and an address where nothing is mapped.
  const uint64_t SmramAddress = reinterpret_cast<uint64_t>(Smram);
  std::vector<uint32_t> Tokens = {0xFE000000};
  // A token has 32 bits. An SMRAM address above 4 GiB would lose its upper half and name some
  // other memory, so that case is left out when the allocation lies there.
  if (SmramAddress <= 0xFFFFFFFF) Tokens.push_back(static_cast<uint32_t>(SmramAddress));
  for (uint32_t Token : Tokens) {
    // The token has to be set before Boot(), because it is read at start-up and not by the
    // operations.
    Platform().SetPcd32(kTransferBufferTokenSpaceGuid, kTransferBufferToken, Token);
    Boot();
    std::vector<uint8_t> Buffer(10, 0);
    UINT64 Count = 10;
    EXPECT_EQ(ReadFile("NVS/VAR_005", 0, Buffer.data(), nullptr, &Count, FALSE), EFI_OUT_OF_RESOURCES) << Token;
    EXPECT_EQ(WriteFile("NVS/VAR_005", 0, Buffer.data(), nullptr, 10, TRUE, FALSE), EFI_OUT_OF_RESOURCES) << Token;
  }
  EXPECT_EQ(Coprocessor().Requests().size(), 0u);
  // The filler must be intact over all 65536 bytes: a refused buffer may not even be zeroed,
  // although zeroing is the first thing done to one that is accepted.
  EXPECT_TRUE(SameBytes(std::vector<uint8_t>(kTransferSize, 0xC5), static_cast<uint8_t*>(Smram), kTransferSize));
}

TEST_F(DirectPathTest, TheTokenIsReadOnceAtStartUpNotFromTheOperations) {
  Config.TransferBufferAllocates = false;
  Config.ConfiguredTransferBufferInLowMemory = true;
  Boot();
  auto TokenReads = [this] {
    size_t Reads = 0;
    for (const sim::CallRecord& Call : Platform().Calls()) {
      if (Call.Operation == "PcdGet32" && Call.Detail == std::to_string(kTransferBufferToken)) Reads += Call.Count;
    }
    return Reads;
  };
  EXPECT_EQ(TokenReads(), 1u);
  const std::vector<uint8_t> Data(4, 1);
  ASSERT_EQ(WriteFile("NVS/VAR_008", 0, Data.data(), nullptr, 4, TRUE, FALSE), EFI_SUCCESS);
  UINT64 Count = 4;
  std::vector<uint8_t> Back(4, 0);
  ASSERT_EQ(ReadFile("NVS/VAR_008", 0, Back.data(), nullptr, &Count, FALSE), EFI_SUCCESS);
  EXPECT_EQ(TokenReads(), 1u);
}

TEST_F(DirectPathTest, ReadsAbove65535BytesGoInPiecesAndAWholeStoreImageLoads) {
  Boot();
  // 65536 is one more than a single read request may ask for, so it is the smallest size that is
  // split.
  const std::vector<uint8_t> Image = Pattern(65536, 5);
  Files().Put("critical/mrc_trg_data", Image);

  std::vector<uint8_t> Back(65536, 0xC5);
  UINT64 Count = Back.size();
  const size_t Before = RequestCount();
  ASSERT_EQ(ReadFile("critical/mrc_trg_data", 0, Back.data(), nullptr, &Count, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Count, 65536u);
  EXPECT_TRUE(SameBytes(Image, Back));
  ASSERT_EQ(RequestCount(), Before + 2);
  // The pieces are 32768 bytes each, at offsets 0 and 32768. Bytes 29 and 33 of a read request
  // hold the offset and the count.
  for (size_t Piece = 0; Piece < 2; ++Piece) {
    const std::vector<uint8_t>& Request = Coprocessor().Requests()[Before + Piece].Bytes;
    EXPECT_EQ(ReadUnaligned32(Request.data() + 29), 32768u * Piece);
    EXPECT_EQ(ReadUnaligned32(Request.data() + 33), 32768u);
  }

  // A request far larger than the file takes what the file has and stops at its end.
  Files().Put("NVS/INDEX", Pattern(40, 1));
  std::vector<uint8_t> Large(491520, 0xC5);
  Count = Large.size();
  const size_t Start = RequestCount();
  ASSERT_EQ(ReadFile("NVS/INDEX", 0, Large.data(), nullptr, &Count, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Count, 40u);
  // The first piece asks for 32768 bytes and gets 40. A short piece means the end of the file, so
  // the remaining pieces of the 491520 are not requested and the rest of the destination stays as
  // it was.
  EXPECT_EQ(RequestCount(), Start + 1);
  EXPECT_TRUE(SameBytes(Pattern(40, 1), Large.data(), 40));
  EXPECT_EQ(Large[40], 0xC5);

  // Exactly 65535 still goes in one request.
  Count = 65535;
  // Starting at offset 1, 65535 bytes reach exactly to the end of the 65536-byte file, so the full
  // count can be delivered.
  ASSERT_EQ(ReadFile("critical/mrc_trg_data", 1, Back.data(), nullptr, &Count, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Count, 65535u);
  EXPECT_EQ(ReadUnaligned32(LastRequest().data() + 33), 65535u);
}

// A write larger than the transfer buffer goes through it in pieces of its size, in file order, the
// truncation with the first; a span past 4 GiB is refused before anything moves.
TEST_F(DirectPathTest, WritesAboveTheTransferBufferGoInPiecesThroughIt) {
  Boot();
  const uint64_t Transfer = gFileOps.TransferBufferAddress;
  // The length is 2 * 65536 + 100 = 131172, which gives two full pieces and a rest of 100. They go
  // to file offsets 16, 65552 and 131088.
  const std::vector<uint8_t> Data = Pattern(2 * kTransferSize + 100, 9);
  Files().Put("NVS/VAR_009", std::vector<uint8_t>(3 * kTransferSize, 0xEE));
  ASSERT_EQ(WriteFile("NVS/VAR_009", 16, Data.data(), nullptr, Data.size(), TRUE, FALSE), EFI_SUCCESS);
  ASSERT_EQ(RequestCount(), 3u);
  const uint32_t Counts[] = {65536, 65536, 100};
  for (uint32_t Piece = 0; Piece < 3; ++Piece) {
    const uint32_t Truncate = Piece == 0 ? 1 : 0;
    EXPECT_TRUE(SameBytes(
        RequestBytes(0x0D, "NVS/VAR_009", {16 + 65536 * Piece, Counts[Piece], Truncate, Low(Transfer), High(Transfer)}),
        Coprocessor().Requests()[Piece].Bytes))
        << "piece " << Piece;
  }
  // The first 16 bytes keep the old 0xEE because the write starts behind them. The file shrinks
  // from 196608 bytes to 16 + 131172 = 131188.
  std::vector<uint8_t> Stored(16 + Data.size(), 0xEE);
  std::copy(Data.begin(), Data.end(), Stored.begin() + 16);
  EXPECT_TRUE(SameBytes(Stored, *Files().Find("NVS/VAR_009"))) << "the truncation cut the old tail off";

  std::memset(gFileOps.TransferBuffer, 0xC5, kTransferSize);
  // 0xFFFFFF00 + 0x101 is one more than 4 GiB, so the last byte would have no 32-bit file offset.
  // The filler in the transfer buffer shows that the refusal comes before the buffer is even
  // cleared.
  EXPECT_EQ(WriteFile("NVS/VAR_009", 0xFFFFFF00, Data.data(), nullptr, 0x101, FALSE, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RequestCount(), 3u);
  EXPECT_TRUE(SameBytes(std::vector<uint8_t>(kTransferSize, 0xC5), gFileOps.TransferBuffer, kTransferSize));
}

// The preflight says, without sending anything, whether a write could be carried out now and with what
// status it would fail.
TEST_F(DirectPathTest, PreflightTellsWhetherAWriteCouldGoWithoutSendingAnything) {
  struct Case {
    const char* What;
    const char* Name;
    uint32_t Offset;
    uint64_t Count;
    // An empty Path makes the test pass a null pointer, which leaves the choice of path to the
    // driver. The value_or(0) further down only fills a variable that is then not used.
    std::optional<uint32_t> Path;
    bool NoTransferBuffer;  // neither the pages nor a configured buffer
    uint32_t OperatingState;
    EFI_STATUS Status;
  };
  // 0xFFFFFF00 + 0x100 is exactly 4 GiB, so the last byte written is at 0xFFFFFFFF and still
  // allowed. One byte more is refused. 491520 bytes pass although the transfer buffer holds 65536,
  // because a write goes through it in pieces.
  const Case kCases[] = {
      {"the largest store", "NVS/INDEX", 0, 491520, std::nullopt, false, 0, EFI_SUCCESS},
      {"up to the last addressable byte", "NVS/INDEX", 0xFFFFFF00, 0x100, std::nullopt, false, 0, EFI_SUCCESS},
      {"past 4 GiB", "NVS/INDEX", 0xFFFFFF00, 0x101, std::nullopt, false, 0, EFI_INVALID_PARAMETER},
      {"a 25-character name", "NVS/ABCDEFGHIJKLMNOPQRSTU", 0, 4, std::nullopt, false, 0, EFI_INVALID_PARAMETER},
      {"coprocessor out of mode 0", "NVS/INDEX", 0, 4, std::nullopt, false, 2, EFI_UNSUPPORTED},
      {"no transfer buffer and a token of 0", "NVS/INDEX", 0, 4, std::nullopt, true, 0, EFI_OUT_OF_RESOURCES},
      {"signed path before End of DXE", "NVS/INDEX", 0, 4, kPathProtocol, false, 0, EFI_NOT_READY},
      {"a path that does not exist", "NVS/INDEX", 0, 4, 2, false, 0, EFI_NOT_READY},
  };
  for (const Case& C : kCases) {
    SCOPED_TRACE(C.What);
    Config.TransferBufferAllocates = !C.NoTransferBuffer;
    // A token of 0 leaves no configured buffer to fall back on, so NoTransferBuffer alone decides
    // whether a case has a transfer buffer.
    Config.TransferBufferToken = 0;
    BuildMachine();
    Coprocessor().SetOperatingState(0, C.OperatingState);
    Boot();
    Machine->StartTrace();
    const UINT32 Path = C.Path.value_or(0);
    EXPECT_EQ(PreflightWriteFile(C.Name, C.Offset, C.Count, C.Path ? &Path : nullptr), C.Status);
    EXPECT_EQ(RequestCount(), 0u);
    for (const std::string& Line : Machine->StopTrace()) {
      // rfind with position 0 tests whether the line begins with "io-". Reading the mode produces
      // configuration accesses, which are allowed, while I/O would mean that the preflight had
      // started talking to the coprocessor.
      EXPECT_EQ(Line.rfind("io-", 0), 0u) << "nothing but the mode gate's configuration read: " << Line;
    }
  }
}

TEST_F(DirectPathTest, NoAnswerIsATimeoutAfterFiftySecondsOfVirtualTime) {
  Boot();
  Coprocessor().SetNoAnswer(true);
  const uint64_t Start = Platform().NowNs();
  UINT64 Size = 0;
  EXPECT_EQ(GetFileSize("NVS/INDEX", &Size), EFI_TIMEOUT);
  // The clock is the simulated one, so the test does not really wait. The bound is a minimum, as
  // the time spent before and around the wait also counts.
  EXPECT_GE(Platform().NowNs() - Start, 50ull * 1000000000);
}

TEST_F(DirectPathTest, A64KiBFileRoundTripsThroughTheDirectoryStore) {
  const std::filesystem::path Root =
      std::filesystem::temp_directory_path() / ("coprocvar-direct-" + std::to_string(::getpid()));
  // Clears what an earlier process with the same number may have left when it ended before its own
  // clean-up.
  std::filesystem::remove_all(Root);
  Config.Store = std::make_shared<sim::DirectoryFileStore>(Root);
  Boot();
  const std::vector<uint8_t> Data = Pattern(65536, 11);
  ASSERT_EQ(WriteFile("NVS/VAR_010", 0, Data.data(), nullptr, Data.size(), TRUE, FALSE), EFI_SUCCESS);
  UINT64 Size = 0;
  ASSERT_EQ(GetFileSize("NVS/VAR_010", &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 65536u);
  std::vector<uint8_t> Back(65536, 0xC5);
  UINT64 Count = Back.size();
  ASSERT_EQ(ReadFile("NVS/VAR_010", 0, Back.data(), nullptr, &Count, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Count, 65536u);
  EXPECT_TRUE(SameBytes(Data, Back));
  // Looks at the real file on disk, so the size is confirmed without going through the driver or
  // the coprocessor model. The slash in the name becomes a directory level.
  EXPECT_EQ(std::filesystem::file_size(Root / "NVS" / "VAR_010"), 65536u);
  // The machine is taken down before the directory is removed, so it cannot use the store's files
  // while they disappear.
  Machine.reset();
  std::filesystem::remove_all(Root);
}

}  // namespace
