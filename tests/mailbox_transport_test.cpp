// SPDX-License-Identifier: BSD-2-Clause-Patent
// The mailbox transport against the register-level coprocessor: here the register conversation is
// the contract, so these tests hold the ordered traffic.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/bus_trace.h"
#include "support/byte_compare.h"
#include "support/delay_check.h"
#include "support/sim_machine_fixture.h"
#include "transport/file_ops.h"
#include "transport/mailbox.h"
#include "transport/outside_services.h"

namespace {

constexpr uint64_t kSecond = 1000000000;
constexpr uint64_t kMillisecond = 1000000;

// The 29-byte get-size request for a name, from its fields.
std::vector<uint8_t> GetSizeRequest(const char* Name) {
  // The request starts zeroed, so every byte after the copied name is 0. The name goes in without
  // its terminator and must fit in FileName, since nothing here checks its length.
  MailboxFileRequest Request = {};
  Request.Group = 0x0A;
  Request.Command = 0x0E;
  std::memcpy(Request.FileName, Name, std::strlen(Name));
  const uint8_t* Bytes = reinterpret_cast<const uint8_t*>(&Request);
  return std::vector<uint8_t>(Bytes, Bytes + 29);
}

// Pads with zeros up to a whole word, the way a message goes through the register window: 29 bytes
// become (29 + 3) / 4 * 4 = 32, which is 8 words.
std::vector<uint32_t> AsWords(const std::vector<uint8_t>& Bytes) {
  std::vector<uint8_t> Padded = Bytes;
  Padded.resize((Padded.size() + 3) / 4 * 4, 0);
  std::vector<uint32_t> Words(Padded.size() / 4);
  std::memcpy(Words.data(), Padded.data(), Padded.size());
  return Words;
}

class MailboxTest : public SimMachineTest {
 protected:
  MailboxTest() { Config.ServicesEnabled = false; }

  // Asked of the device on each call rather than kept, because a test may move the base address
  // register after boot.
  uint64_t Base() { return Coprocessor().RegisterBase(); }

  // Brings the link up with one exchange, so that a traced exchange after it is the steady state.
  void BootWithLinkUp() {
    // No file may exist yet, as the helper expects EFI_NOT_FOUND for NVS/INDEX; tests therefore
    // put their files after calling it. A failed assertion here leaves only this helper, not the
    // test that called it.
    Boot();
    UINT64 Size = 0;
    ASSERT_EQ(GetFileSize("NVS/INDEX", &Size), EFI_NOT_FOUND);
    ASSERT_TRUE(Coprocessor().LinkReady());
  }

  // A raw get-size exchange in a 448-byte buffer whose unused bytes carry 0xC5.
  EFI_STATUS ExchangeGetSize(std::vector<uint8_t>* Buffer, UINT32* LengthWord, UINT32* Received,
                             UINT32 Selector = 0) {
    // The filler makes visible which bytes a response wrote: whatever still reads 0xC5, or still
    // holds the request, was not touched.
    Buffer->assign(448, 0xC5);
    const std::vector<uint8_t> Request = GetSizeRequest("NVS/INDEX");
    std::memcpy(Buffer->data(), Request.data(), Request.size());
    *LengthWord = 448;
    // LengthWord goes in as the buffer's capacity and comes back as a length, so it has to be set
    // again before each exchange. The request and the response share the one buffer.
    return MailboxSendReceive(Selector, Buffer->data(), 29, LengthWord, 0, 7, Received);
  }
};

// In this conversation the host writes its header and payload at offset 0x0, reads the response at
// 0x8, handles its own control bits at 0x4 and looks at the coprocessor's state at 0xC. The list
// is compared whole and in order, so a single extra status read fails the test.
TEST_F(MailboxTest, GetSizeInTheSteadyStateIsThisRegisterConversation) {
  BootWithLinkUp();
  Machine->StartTrace();
  UINT64 Size = 0;
  ASSERT_EQ(GetFileSize("NVS/INDEX", &Size), EFI_NOT_FOUND);
  const std::vector<BusAccess> Trace = ParseTrace(Machine->StopTrace());

  // In the values written to 0x4, 0x8 is host ready and 0x1 is interrupt enable: 0x9 sets ready
  // while leaving the enable on, and 0x8 then turns the enable off.
  std::vector<std::string> Expected = {
      // send: needs-init check, depth, ready
      "R 0xC", "R 0x4", "R 0x4", "W 0x4 0x9",
      // fragment: coprocessor ready, ready bit, interrupt enable off, host buffer empty
      "R 0xC", "R 0x4", "W 0x4 0x9", "R 0x4", "W 0x4 0x8", "R 0x4"};
  const std::vector<uint32_t> Words = AsWords(GetSizeRequest("NVS/INDEX"));
  // The fragment header: bit 31 marks the last fragment, 0x1D from bit 16 up is the length of 29
  // bytes, and the low byte 7 is the client address.
  Expected.push_back("W 0x0 0x801D0007");
  for (uint32_t Word : Words) {
    char Text[32];
    std::snprintf(Text, sizeof(Text), "W 0x0 0x%X", Word);
    Expected.push_back(Text);
  }
  const std::vector<std::string> Rest = {
      // the fragment goes: all four signal bits in one write
      "R 0x4", "W 0x4 0xF",
      // receive: needs-init check, interrupt status seen, ready bit, interrupt enable off, data there
      "R 0xC", "R 0x4", "R 0x4", "R 0x4", "W 0x4 0xB", "R 0x4", "W 0x4 0x8", "R 0xC",
      // header, then two words each after a non-empty check, then the acknowledgement
      "R 0x8", "R 0xC", "R 0x8", "R 0xC", "R 0x8", "R 0x4", "W 0x4 0xF"};
  Expected.insert(Expected.end(), Rest.begin(), Rest.end());
  // The 8-byte response appears as three reads of offset 0x8, one for the header and two for the
  // payload words.
  EXPECT_EQ(RegisterConversation(Trace, Base()), Expected);
  EXPECT_EQ(Words.size(), 8u);
}

TEST_F(MailboxTest, EveryOperationLocatesTheDeviceAndEnablesItsDecoding) {
  BootWithLinkUp();
  Machine->StartTrace();
  UINT64 Size = 0;
  ASSERT_EQ(DirectGetFileSize("NVS/INDEX", &Size), EFI_NOT_FOUND);
  const std::vector<BusAccess> Trace = ParseTrace(Machine->StopTrace());
  std::vector<std::string> Config;
  for (const BusAccess& Access : Trace) {
    // Only configuration accesses are kept; the register traffic in between is left out. What
    // remains is compared as a full list, so any further configuration access in the operation
    // would also fail.
    if (Access.Kind.rfind("pci-", 0) == 0) Config.push_back(Access.Kind + " " + Access.Where);
  }
  // One locate in standard configuration offsets: the device ID at 0x002, BAR0 at 0x010, then the
  // command register at 0x004 read and written back.
  const std::vector<std::string> Locate = {"pci-read 00:0F.0/0x002", "pci-read 00:0F.0/0x010",
                                           "pci-read 00:0F.0/0x004", "pci-write 00:0F.0/0x004"};
  // Send, its needs-init check, receive, its needs-init check: four locates, nothing cached.
  std::vector<std::string> Expected;
  for (int Round = 0; Round < 4; ++Round) Expected.insert(Expected.end(), Locate.begin(), Locate.end());
  EXPECT_EQ(Config, Expected);
  for (const BusAccess& Access : Trace) {
    if (Access.Kind == "pci-write") {
      // Bits 1, 2 and 8 of the PCI command register: memory decoding, bus mastering and SERR
      // reporting. Masking leaves the other bits free to hold whatever was there.
      EXPECT_EQ(Access.Value & 0x106, 0x106u) << Access.Where;
    }
  }
}

TEST_F(MailboxTest, FortyNineBytesThroughADepthOfFourGoInFiveFragments) {
  // The header takes one of the four words, so a fragment carries at most three payload words, 12
  // bytes. Four such fragments carry 48 of the 49 bytes and a fifth carries the last one.
  Config.Coprocessor.HostDepth = 4;
  BootWithLinkUp();
  const std::vector<uint8_t> Data(10, 0x11);
  Machine->StartTrace();
  ASSERT_EQ(WriteFile("NVS/VAR_001", 0, Data.data(), nullptr, Data.size(), TRUE, FALSE), EFI_SUCCESS);
  const std::vector<uint32_t> Writes = WindowWrites(ParseTrace(Machine->StopTrace()), Base());

  // 0x000C in the upper half is 12 bytes with the last-fragment bit clear; 0x8001 is one byte with
  // it set.
  const std::vector<uint32_t> Headers = {0x000C0007, 0x000C0007, 0x000C0007, 0x000C0007, 0x80010007};
  const std::vector<size_t> Words = {3, 3, 3, 3, 1};
  const std::vector<uint8_t>& Request = Coprocessor().Requests().back().Bytes;
  ASSERT_EQ(Request.size(), 49u);
  const std::vector<uint32_t> Payload = AsWords(Request);
  std::vector<uint32_t> Expected;
  size_t Next = 0;
  for (size_t Fragment = 0; Fragment < Headers.size(); ++Fragment) {
    Expected.push_back(Headers[Fragment]);
    // Next runs on across fragments: 4 * 3 + 1 = 13 words, exactly the 49 bytes padded to 52, so
    // the payload must be split without a gap or a repeat.
    for (size_t Word = 0; Word < Words[Fragment]; ++Word) Expected.push_back(Payload[Next++]);
  }
  EXPECT_EQ(Writes, Expected);
  EXPECT_EQ(Coprocessor().Faults().HostBufferOverflows, 0u);
}

TEST_F(MailboxTest, ATwoFragmentResponseIsStoredBackToBack) {
  BootWithLinkUp();
  Files().Put("NVS/INDEX", std::vector<uint8_t>(0x1234, 0));
  // One word per fragment splits the 8-byte response in two, so the second word has to land at
  // offset 4 and not over the first.
  Coprocessor().SetResponseFragmentWords(1);
  std::vector<uint8_t> Buffer;
  UINT32 LengthWord = 0;
  UINT32 Received = 0;
  ASSERT_EQ(ExchangeGetSize(&Buffer, &LengthWord, &Received), EFI_SUCCESS);

  // Byte 1 is the request's command 0x0E with bit 7 set, and the size 0x1234 follows at offset 4
  // with its low byte first.
  const std::vector<uint8_t> Response = {0x0A, 0x8E, 0, 0, 0x34, 0x12, 0, 0};
  EXPECT_TRUE(SameBytes(Response, Buffer.data(), 8));
  EXPECT_EQ(LengthWord, 4u);  // the last fragment's length
  EXPECT_EQ(Received, 8u);
  // Past the response the request bytes are still there.
  const std::vector<uint8_t> Request = GetSizeRequest("NVS/INDEX");
  // The request was 29 bytes and the response covered 8 of them, which leaves 21 to compare.
  EXPECT_TRUE(SameBytes(std::vector<uint8_t>(Request.begin() + 8, Request.end()), Buffer.data() + 8, 21));
}

TEST_F(MailboxTest, AResponseLongerThanTheCapacityStopsAtItAndTheLinkStaysInStep) {
  BootWithLinkUp();
  Files().Put("NVS/INDEX", std::vector<uint8_t>(77, 0));
  // With 127 words the response comes in one fragment and the capacity ends inside it; with 1 word
  // the first fragment fits entirely and the capacity ends halfway through the second, at 4 + 2
  // bytes.
  for (unsigned FragmentWords : {127u, 1u}) {
    std::vector<uint8_t> Buffer(16, 0xC5);
    const std::vector<uint8_t> Request = GetSizeRequest("NVS/INDEX");
    std::vector<uint8_t> Message(Request);
    // The 29 bytes leave as eight whole words, so the buffer is extended to 32 with zeros to cover
    // the last word.
    Message.resize(32, 0);
    Coprocessor().SetResponseFragmentWords(FragmentWords);
    ASSERT_EQ(MailboxSend(0, Message.data(), 29, 0, 7), EFI_SUCCESS);
    UINT32 LengthWord = 6;  // room for the header and two bytes of the size
    UINT32 Received = 0;
    EXPECT_EQ(MailboxReceive(0, TRUE, Buffer.data(), &LengthWord, &Received), EFI_BUFFER_TOO_SMALL);
    // Received counts the full response, not the part that was stored: 8 bytes arrived although
    // only 6 had room. Bytes 6 and 7 below still carry the filler.
    EXPECT_EQ(Received, 8u) << FragmentWords;
    EXPECT_TRUE(SameBytes({0x0A, 0x8E, 0, 0, 77, 0, 0xC5, 0xC5}, Buffer.data(), 8)) << FragmentWords;

    // The whole response was taken off the device: the next exchange gets its own answer.
    std::vector<uint8_t> Next;
    ASSERT_EQ(ExchangeGetSize(&Next, &LengthWord, &Received), EFI_SUCCESS) << FragmentWords;
    EXPECT_EQ(Next[4], 77) << FragmentWords;
  }
}

TEST_F(MailboxTest, AMissingDeviceFailsEverySendWithDeviceError) {
  Config.Coprocessor.Present = false;
  Boot();
  EXPECT_EQ(MailboxLocate(0), 0u);
  Machine->StartTrace();
  std::vector<uint8_t> Buffer;
  UINT32 LengthWord = 0;
  UINT32 Received = 0;
  EXPECT_EQ(ExchangeGetSize(&Buffer, &LengthWord, &Received), EFI_DEVICE_ERROR);
  EXPECT_EQ(MailboxSend(0, Buffer.data(), 29, 0, 7), EFI_DEVICE_ERROR);
  for (const BusAccess& Access : ParseTrace(Machine->StopTrace())) {
    // The delay's calibration starts the event timer; nothing is written to the device.
    if (Access.Kind == "mmio-write") {
      EXPECT_EQ(Access.Where, "0x00000000FED00010");
    }
    if (Access.Kind == "pci-read") {
      EXPECT_EQ(Access.Where, "00:0F.0/0x002");
    }
  }
  // With the device gone the operating mode reads all ones: file operations stop at the mode gate.
  UINT64 Size = 0;
  EXPECT_EQ(GetFileSize("NVS/INDEX", &Size), EFI_UNSUPPORTED);
}

// The outside provider of a register base, for function 1 of the device.
UINT64 gProviderBase = 0;
// The callback takes no arguments, so the base it returns has to be a global. Each test that
// installs the provider sets gProviderBase before the first exchange.
UINT64 EFIAPI ProvideBase() { return gProviderBase; }
MailboxBaseProvider gProvider = {{nullptr, nullptr, nullptr}, ProvideBase};

TEST_F(MailboxTest, FunctionOneWithoutADeviceTakesTheProvidersBaseLookedUpOnce) {
  BootWithLinkUp();
  Files().Put("NVS/INDEX", std::vector<uint8_t>(9, 0));
  gProviderBase = Base();
  ASSERT_EQ(Platform().InstallSmmProtocol(kMailboxBaseProviderGuid, &gProvider), EFI_SUCCESS);
  for (int Round = 0; Round < 2; ++Round) {
    std::vector<uint8_t> Buffer;
    UINT32 LengthWord = 0;
    UINT32 Received = 0;
    ASSERT_EQ(ExchangeGetSize(&Buffer, &LengthWord, &Received, 1), EFI_SUCCESS);
    EXPECT_EQ(Buffer[4], 9);
  }
  size_t Lookups = 0;
  for (const sim::CallRecord& Call : Platform().Calls()) {
    if (Call.Operation == "SmmLocateProtocol" && Call.Detail == sim::GuidToString(kMailboxBaseProviderGuid)) {
      Lookups += Call.Count;
    }
  }
  EXPECT_EQ(Lookups, 1u);
}

TEST_F(MailboxTest, ARegisterBlockOverSmramIsRefusedAndNoByteOfSmramChanges) {
  Config.Coprocessor.Bar64 = true;
  BootWithLinkUp();
  // The operating system moves BAR0 onto SMRAM, to a block of the pool that holds a marker.
  VOID* Block = nullptr;
  ASSERT_EQ(Platform().AllocatePool(EfiRuntimeServicesData, 0x3000, &Block), EFI_SUCCESS);
  std::memset(Block, 0xC5, 0x3000);
  // Rounds up to a 4 KiB boundary, as the low bits of a base address register cannot hold an
  // address. This skips at most 0xFFF of the 0x3000 bytes, so at least two whole pages of marker
  // follow Target.
  const uint64_t Target = (reinterpret_cast<uint64_t>(Block) + 0xFFF) & ~uint64_t{0xFFF};
  // Bit 2 in the low half marks a 64-bit memory BAR, so offset 0x14 holds the upper 32 bits of the
  // same address.
  Machine->Pci().Write(0, 15, 0, 0x10, 4, static_cast<uint32_t>(Target) | 0x4);
  Machine->Pci().Write(0, 15, 0, 0x14, 4, static_cast<uint32_t>(Target >> 32));
  // Confirms that the device really decodes at Target; otherwise the refusals below could have
  // some other cause.
  ASSERT_EQ(Coprocessor().RegisterBase(), Target);

  // A provider that offers SMRAM is refused in the same way.
  gProviderBase = Target;
  ASSERT_EQ(Platform().InstallSmmProtocol(kMailboxBaseProviderGuid, &gProvider), EFI_SUCCESS);

  Machine->StartTrace();
  UINT64 Size = 0;
  EXPECT_EQ(GetFileSize("NVS/INDEX", &Size), EFI_DEVICE_ERROR);
  std::vector<uint8_t> Buffer;
  UINT32 LengthWord = 0;
  UINT32 Received = 0;
  EXPECT_EQ(ExchangeGetSize(&Buffer, &LengthWord, &Received, 1), EFI_DEVICE_ERROR);
  for (const BusAccess& Access : ParseTrace(Machine->StopTrace())) {
    if (Access.Kind.rfind("mmio-", 0) == 0) {
      EXPECT_FALSE(Platform().InSmram(Access.Address, Access.Width)) << Access.Kind << " " << Access.Where;
    }
    EXPECT_NE(Access.Kind, "pci-write") << "decoding enabled for a block over SMRAM";
  }
  // The whole block is compared, including the bytes before Target and after the register block.
  EXPECT_TRUE(SameBytes(std::vector<uint8_t>(0x3000, 0xC5), static_cast<uint8_t*>(Block), 0x3000));
}

TEST_F(MailboxTest, BuffersOfZeroOrOneWordAreRefusedBeforeAnyWordIsWritten) {
  // A depth of 1 has room for the header but not for a payload word beside it, so no fragment
  // could ever move the message forward.
  for (unsigned Depth : {0u, 1u}) {
    Config.Coprocessor.HostDepth = Depth;
    BuildMachine();
    // Plain Boot, because the exchange inside BootWithLinkUp expects EFI_NOT_FOUND and these
    // depths give EFI_DEVICE_ERROR.
    Boot();
    Machine->StartTrace();
    UINT64 Size = 0;
    EXPECT_EQ(GetFileSize("NVS/INDEX", &Size), EFI_DEVICE_ERROR) << Depth;
    EXPECT_TRUE(WindowWrites(ParseTrace(Machine->StopTrace()), Base()).empty()) << Depth;
    EXPECT_EQ(Coprocessor().Faults().HostBufferOverflows, 0u) << Depth;
    Machine.reset();
  }
}

TEST_F(MailboxTest, ADeepBufferStillKeepsEachFragmentWithinTheNineBitLength) {
  // A depth of 200 leaves 199 payload words, 796 bytes, but a nine-bit length ends at 511. The
  // largest whole-word fragment is therefore 127 words, 508 bytes.
  Config.Coprocessor.HostDepth = 200;
  BootWithLinkUp();
  std::vector<uint8_t> Message(600);
  // The pattern differs between neighbouring bytes and across the 508-byte boundary, so a fragment
  // taken from the wrong offset shows up in the comparison at the end.
  for (size_t Index = 0; Index < Message.size(); ++Index) Message[Index] = static_cast<uint8_t>(Index * 13);
  Machine->StartTrace();
  ASSERT_EQ(MailboxSend(0, Message.data(), 600, 0, 9), EFI_SUCCESS);  // nobody answers at client 9
  const std::vector<uint32_t> Writes = WindowWrites(ParseTrace(Machine->StopTrace()), Base());
  // Two headers and 150 payload words: 127 in the first fragment and 23, for 600 - 508 = 92 bytes,
  // in the second. The second header is thus at index 1 + 127 = 128.
  ASSERT_EQ(Writes.size(), 2u + 150u);
  EXPECT_EQ(Writes[0], 0x01FC0009u);    // 127 words, 508 bytes
  EXPECT_EQ(Writes[128], 0x805C0009u);  // the last 92 bytes
  EXPECT_TRUE(SameBytes(Message, Coprocessor().Requests().back().Bytes));
}

TEST_F(MailboxTest, ResetShownWhileTheHostWaitsForReadyGetsTheWholeHandshake) {
  Config.Coprocessor.ReadyAtStart = false;
  // The machine has to exist before the device can be scheduled, and the schedule has to be set
  // before Boot and the file operation run into it.
  BuildMachine();
  Coprocessor().BecomeReadyAt(UINT64_MAX);  // only a reset brings it back
  Coprocessor().RequestResetAt(5 * kMillisecond);
  Files().Put("NVS/INDEX", std::vector<uint8_t>(3, 0));
  Boot();
  Machine->StartTrace();
  UINT64 Size = 0;
  ASSERT_EQ(GetFileSize("NVS/INDEX", &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 3u);
  EXPECT_EQ(Coprocessor().LinkResets(), 1u);

  std::vector<std::string> CsrWrites;
  for (const std::string& Step : RegisterConversation(ParseTrace(Machine->StopTrace()), Base())) {
    if (Step.rfind("W 0x4", 0) == 0) CsrWrites.push_back(Step);
  }
  // The reset request (interrupt status kept, generate and reset set), then the release (reset off,
  // generate and ready on), and from there the send and receive.
  ASSERT_GE(CsrWrites.size(), 2u);
  // 0x14 is reset (0x10) with generate (0x04); 0xE is ready (0x08), generate (0x04) and the
  // interrupt status bit (0x02), with reset now off.
  EXPECT_EQ(CsrWrites[0], "W 0x4 0x14");
  EXPECT_EQ(CsrWrites[1], "W 0x4 0xE");
  EXPECT_GE(Platform().NowNs(), 5 * kMillisecond);
}

TEST_F(MailboxTest, InitRefusesAnUnhealthyCoprocessor) {
  struct Case {
    uint32_t FirmwareStatus;
    EFI_STATUS Init;
  };
  // Read the values against 0x00000245, which is accepted. Adding bit 5, 12 or 15 gives a device
  // error, as do all zeros and all ones. A 2 or 4 in the digit at bit 16 is unsupported, while a 3
  // there is accepted.
  const Case kCases[] = {
      {0x00000000, EFI_DEVICE_ERROR}, {0xFFFFFFFF, EFI_DEVICE_ERROR}, {0x00000265, EFI_DEVICE_ERROR},
      {0x00001245, EFI_DEVICE_ERROR}, {0x00008245, EFI_DEVICE_ERROR}, {0x00020245, EFI_UNSUPPORTED},
      {0x00040245, EFI_UNSUPPORTED},  {0x00030245, EFI_SUCCESS},      {0x00000245, EFI_SUCCESS},
  };
  for (const Case& Each : kCases) {
    Config.Coprocessor.FirmwareStatus = Each.FirmwareStatus;
    BuildMachine();
    Boot();
    EXPECT_TRUE(MailboxNeedsInit(0));
    EXPECT_EQ(MailboxInit(0), Each.Init) << std::hex << Each.FirmwareStatus;
    // A refused init must also leave the link down, not only return the error.
    EXPECT_EQ(Coprocessor().LinkReady(), Each.Init == EFI_SUCCESS) << std::hex << Each.FirmwareStatus;
    Machine.reset();
  }
}

TEST_F(MailboxTest, InitClearsTheTwoHostControlBitsAndRaisesHostReady) {
  Config.Coprocessor.HostControlByte = 0xFF;
  Boot();
  ASSERT_EQ(MailboxInit(0), EFI_SUCCESS);
  // Only the two lowest bits may change: 0xFF becomes 0xFC and the other six stay set.
  EXPECT_EQ(Coprocessor().Function0().Get(0xA0, 1), 0xFCu);
  // The expected value works out to 0x08. Within the mask, reset, interrupt status and interrupt
  // enable must read 0 as well.
  EXPECT_EQ(Coprocessor().HostCsrValue() & 0x1F, 0x0Cu & 0x08);  // ready; generate is a doorbell
  EXPECT_FALSE(MailboxNeedsInit(0));
  // Ready already: nothing more is done.
  Coprocessor().Function0().Set(0xA0, 1, 0xFF);
  ASSERT_EQ(MailboxInit(0), EFI_SUCCESS);
  EXPECT_EQ(Coprocessor().Function0().Get(0xA0, 1), 0xFFu);
}

TEST_F(MailboxTest, ASixtyFourBitBarAboveFourGigabytesWorks) {
  Config.Coprocessor.Bar64 = true;
  // The address needs both halves of the BAR: with the low 32 bits alone the base would come out
  // as 0x00200000.
  Config.Coprocessor.RegisterBase = 0x0000012300200000;
  Boot();
  EXPECT_EQ(MailboxLocate(0), 0x0000012300200000u);
  Files().Put("NVS/INDEX", std::vector<uint8_t>(5, 0));
  UINT64 Size = 0;
  EXPECT_EQ(GetFileSize("NVS/INDEX", &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 5u);
}

TEST_F(MailboxTest, TimeoutsCostVirtualTimeOnly) {
  struct Case {
    const char* What;
    void (*Arrange)(sim::SimCoprocessor&);
    uint64_t AtLeastNs;
    uint64_t AtMostNs;
  };
  const Case kCases[] = {
      // 50000 polls a millisecond apart
      {"no answer", [](sim::SimCoprocessor& Device) { Device.SetNoAnswer(true); }, 50 * kSecond, 56 * kSecond},
      // the ready wait's deadline: 210,000,000 event-timer ticks
      {"never ready", [](sim::SimCoprocessor& Device) { Device.BecomeReadyAt(UINT64_MAX); }, 14 * kSecond,
       16 * kSecond},
  };
  for (const Case& Each : kCases) {
    BuildMachine();
    Each.Arrange(Coprocessor());
    Boot();
    const uint64_t Start = Platform().NowNs();
    UINT64 Size = 0;
    const EFI_STATUS Status = GetFileSize("NVS/INDEX", &Size);
    // Either status will do, since the two arrangements fail at different stages; what is being
    // held is the time spent.
    EXPECT_TRUE(Status == EFI_TIMEOUT || Status == EFI_DEVICE_ERROR) << Each.What;
    const uint64_t Spent = Platform().NowNs() - Start;
    EXPECT_GE(Spent, Each.AtLeastNs) << Each.What;
    EXPECT_LE(Spent, Each.AtMostNs) << Each.What;
    Machine.reset();
  }
}

TEST_F(MailboxTest, AHandshakeThatNeverCompletesTimesOutOnItsDeadline) {
  // The reset takes 1000 s, far beyond the deadline of about 14.7 s, so MailboxReset can only end
  // by timing out.
  Config.Coprocessor.ResetLatencyNs = 1000 * kSecond;
  BootWithLinkUp();
  const uint64_t Start = Platform().NowNs();
  EXPECT_EQ(MailboxReset(0), EFI_TIMEOUT);
  const uint64_t Spent = Platform().NowNs() - Start;
  EXPECT_GE(Spent, 14 * kSecond);  // 210,000,000 ticks at 14.318 MHz
  EXPECT_LE(Spent, 16 * kSecond);
}

TEST_F(MailboxTest, LatencyIsWaitedForBlockingAndGivenUpOnPolling) {
  BootWithLinkUp();
  Files().Put("NVS/INDEX", std::vector<uint8_t>(4, 0));
  Coprocessor().SetAnswerLatencyNs(30 * kMillisecond);
  std::vector<uint8_t> Message = GetSizeRequest("NVS/INDEX");
  // The same buffer then takes the response, so it is enlarged to the 448 bytes given as the
  // capacity.
  Message.resize(448, 0);
  const uint64_t Start = Platform().NowNs();
  ASSERT_EQ(MailboxSend(0, Message.data(), 29, 0, 7), EFI_SUCCESS);
  UINT32 LengthWord = 448;
  // The polling receive gives up before the answer is due at 30 ms and must not disturb the
  // exchange: the blocking receive below gets the answer to this same send, without a second one.
  EXPECT_EQ(MailboxReceive(0, FALSE, Message.data(), &LengthWord), EFI_TIMEOUT);
  EXPECT_LT(Platform().NowNs() - Start, 20 * kMillisecond);
  // Set again because the receive uses this word for output as well as input.
  LengthWord = 448;
  ASSERT_EQ(MailboxReceive(0, TRUE, Message.data(), &LengthWord), EFI_SUCCESS);
  EXPECT_GE(Platform().NowNs() - Start, 30 * kMillisecond);
  EXPECT_EQ(Message[4], 4);
}

TEST_F(MailboxTest, TimerExpiredHandlesTheWrap) {
  Boot();
  struct Case {
    uint32_t Start;
    uint32_t Deadline;
    uint32_t Now;
    bool Expired;
  };
  // When Deadline is below Start the interval wraps, and the time is up only strictly between the
  // two: 0x200 and 0xFFFFFE00 are expired, 0x80 and 0x100 itself are not. Without a wrap it is up
  // from Deadline on and also below Start, so 0x200 and 0x50 are expired. Equal values count as
  // expired at once.
  const Case kCases[] = {
      {0xFFFFFF00, 0x00000100, 0xFFFFFF80, false}, {0xFFFFFF00, 0x00000100, 0x00000080, false},
      {0xFFFFFF00, 0x00000100, 0x00000200, true},  {0xFFFFFF00, 0x00000100, 0xFFFFFE00, true},
      {0xFFFFFF00, 0x00000100, 0x00000100, false}, {0x00000100, 0x00000200, 0x00000150, false},
      {0x00000100, 0x00000200, 0x00000200, true},  {0x00000100, 0x00000200, 0x00000050, true},
      {0x00000100, 0x00000100, 0x00000100, true},
  };
  for (const Case& Each : kCases) {
    Machine->Hpet().SetCounter(Each.Now);
    EXPECT_EQ(TimerExpired(Each.Start, Each.Deadline) != 0, Each.Expired)
        << std::hex << Each.Start << " " << Each.Deadline << " " << Each.Now;
  }
}

TEST_F(MailboxTest, TimerStartEnablesTheCounterAndPutsTheDeadlineFourteenTicksAUnitAhead) {
  Boot();
  // So close to the top that adding the timeout must wrap the 32-bit deadline.
  Machine->Hpet().SetCounter(0xFFFFFFF0);
  const uint64_t Writes = Machine->Hpet().ConfigWrites();
  UINT32 Start = 0;
  UINT32 Deadline = 0;
  TimerStart(kHandshakeTimeout, &Start, &Deadline);
  EXPECT_EQ(Machine->Hpet().ConfigWrites(), Writes + 1);
  EXPECT_TRUE(Machine->Hpet().Enabled());
  EXPECT_EQ(Start, 0xFFFFFFF0u);
  // 210,000,000 ticks at fourteen a unit are 15,000,000 units. The sum wraps to 209,999,984,
  // sixteen less than the timeout, a deadline below Start that TimerExpired has to cope with.
  EXPECT_EQ(Deadline, static_cast<UINT32>(0xFFFFFFF0u + 210000000u));
}

TEST_F(MailboxTest, TimerStartLeavesTheOtherConfigurationBitsAsItFoundThem) {
  // Bit 1 is the event timer's legacy replacement route, which the firmware or the operating system
  // may have set for its own interrupts: starting the counter must not take it away.
  Boot();
  for (const uint32_t Before : {0u, 1u, 2u, 3u}) {
    Platform().MmioWrite(sim::SimHpet::kBase + sim::SimHpet::kGeneralConfig, 4, Before);
    UINT32 Start = 0;
    UINT32 Deadline = 0;
    TimerStart(kHandshakeTimeout, &Start, &Deadline);
    EXPECT_EQ(Machine->Hpet().Config(), Before | 1) << Before;
    EXPECT_TRUE(Machine->Hpet().Enabled()) << Before;
  }
}

// Whatever answers at the power-management timer port, a delay lasts its time or the mailbox does
// not start: the calibration is checked against the event timer, whose rate the image states and the
// timer's own capabilities register confirms.
TEST_F(MailboxTest, TheDelayIsRightWhateverAnswersAtThePowerManagementTimerPort) {
  struct Case {
    const char* What;
    sim::ChipsetSettings Chipset;
    bool Starts;  // false: the mailbox refuses before it touches the device
  };
  sim::ChipsetSettings Nothing;
  Nothing.PmTimerPort.reset();
  sim::ChipsetSettings Slow;
  Slow.PmTimerHz = 1193182;  // a counter of another rate at the port
  sim::ChipsetSettings Fast;
  Fast.PmTimerHz = 14318180;
  sim::ChipsetSettings FasterEventTimer;  // the image's event-timer rate does not fit the platform
  FasterEventTimer.HpetHz = 100000000;
  const Case kCases[] = {
      {"a power-management timer at the port", sim::ChipsetSettings(), true},
      {"nothing at the port: all ones", Nothing, true},
      {"a slower counter at the port", Slow, true},
      {"a faster counter at the port", Fast, true},
      {"an event timer faster than the image states", FasterEventTimer, false},
      {"QEMU's q35 under the default image", sim::ChipsetSettings::Q35(), false},
  };
  for (const Case& Each : kCases) {
    SCOPED_TRACE(Each.What);
    Config.Chipset = Each.Chipset;
    BuildMachine();
    Boot();
    UINT64 Size = 0;
    const EFI_STATUS Status = GetFileSize("NVS/INDEX", &Size);
    if (!Each.Starts) {
      EXPECT_EQ(Status, EFI_UNSUPPORTED);
      EXPECT_EQ(Coprocessor().HostCsrValue() & sim::mailbox_regs::kReady, 0u) << "the link was touched";
      EXPECT_EQ(Platform().MmioRead(Machine->Pci().ExpressBase() + (15u << 15) + 4, 2) & 0x6, 0u)
          << "the device's decoding was touched";
      Machine.reset();
      continue;
    }
    EXPECT_EQ(Status, EFI_NOT_FOUND);
    ExpectDelaysKeepTheirLength(Platform());
    Machine.reset();
  }
}

TEST_F(MailboxTest, DelayWaitsAtLeastItsTimeAfterOneCalibration) {
  Boot();
  const uint64_t PmReads = Machine->PmTimer().Reads();
  for (UINT32 Microseconds : {1000u, 250u, 20000u}) {
    const uint64_t Start = Platform().NowNs();
    Delay(Microseconds);
    EXPECT_GE(Platform().NowNs() - Start, Microseconds * 1000ull) << Microseconds;
  }
  // Taken after three delays, so it covers the calibration and anything the later two read. The
  // fourth delay below must then add nothing.
  const uint64_t Calibration = Machine->PmTimer().Reads() - PmReads;
  EXPECT_GT(Calibration, 0u);
  Delay(1000);
  EXPECT_EQ(Machine->PmTimer().Reads() - PmReads, Calibration) << "calibrated once and kept";
}

TEST_F(MailboxTest, PciConfigRead32GoesThroughThePortsAndRestoresWhatItChanged) {
  Boot();
  Coprocessor().SetFirmwareStatus(1, 0x00345678);
  // Leaves a different address selected, device 31 function 0 offset 0xA0, as if other code had
  // been interrupted between its address write and its data access. The read must put it back.
  Machine->Pci().IoWrite(0xCF8, 4, 0x8000F8A0);
  // Both states are tried because the interrupt flag has to return to what it was; turning it on
  // unconditionally would fail the second round.
  for (bool Enabled : {true, false}) {
    Platform().SetInterruptsEnabled(Enabled);
    Machine->StartTrace();
    EXPECT_EQ(PciConfigRead32(PciAddress(0, 15, 1, 0x40)), 0x00345678u);
    std::vector<std::string> Steps;
    for (const BusAccess& Access : ParseTrace(Machine->StopTrace())) {
      char Text[64];
      std::snprintf(Text, sizeof(Text), "%s %s 0x%08llX", Access.Kind.c_str(), Access.Where.c_str(),
                    static_cast<unsigned long long>(Access.Value));
      Steps.push_back(Text);
    }
    // The address written is the enable bit 0x80000000 plus device 15 << 11 = 0x7800, function 1
    // << 8 = 0x100 and offset 0x40, together 0x80007940. The old address is saved before it and
    // written back after the data read.
    const std::vector<std::string> Expected = {"io-read 0x0CF8 0x8000F8A0", "io-write 0x0CF8 0x80007940",
                                               "io-read 0x0CFC 0x00345678", "io-write 0x0CF8 0x8000F8A0"};
    EXPECT_EQ(Steps, Expected);
    EXPECT_EQ(Platform().InterruptsEnabled(), Enabled);
  }
}

// Answers port 0xCFC and notes whether interrupts were masked at that moment.
class InterruptProbe : public sim::SimDevice {
 public:
  explicit InterruptProbe(sim::SimPlatform& Platform) : Platform_(Platform) {}
  bool IoRead(uint16_t Port, unsigned, uint32_t* Value) override {
    // Claims the data port alone, so accesses to the address port are not recorded.
    if (Port != 0xCFC) return false;
    EnabledAtRead = Platform_.InterruptsEnabled();
    *Value = 0;
    return true;
  }
  // Starts as true, so the test also fails if the data read never reaches the probe.
  bool EnabledAtRead = true;

 private:
  sim::SimPlatform& Platform_;
};

TEST(PciConfigRead32, MasksInterruptsAroundTheDataRead) {
  sim::SimPlatform Platform;
  // The test shares ownership of the probe with the platform and can still look at it after the
  // read. The platform is declared first because the probe holds a reference to it.
  auto Probe = std::make_shared<InterruptProbe>(Platform);
  Platform.AddDevice(Probe);
  (void)PciConfigRead32(PciAddress(0, 15, 0, 0x40));
  EXPECT_FALSE(Probe->EnabledAtRead);
  EXPECT_TRUE(Platform.InterruptsEnabled());
}

}  // namespace
