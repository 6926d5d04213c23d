// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulated machine's devices on their own, poked as hardware: configuration space through both
// mechanisms, the mailbox registers and circular buffers, the coprocessor's side of the reset
// handshake, its file service, the two timers and the bus trace format.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/sim_machine_fixture.h"
#include "transport/file_ops.h"
#include "transport/mailbox.h"

namespace {

// The device's own names, ahead of the driver's.
using sim::mailbox_regs::kComplete;
using sim::mailbox_regs::kCoprocCsr;
using sim::mailbox_regs::kCoprocWindow;
using sim::mailbox_regs::kHostCsr;
using sim::mailbox_regs::kHostWindow;
using sim::mailbox_regs::kInterruptGenerate;
using sim::mailbox_regs::kInterruptStatus;
using sim::mailbox_regs::kReady;
using sim::mailbox_regs::kReset;

// ECAM gives each function 4 KiB and so each device 32 KiB: bus 0, device 15, function 0 starts at
// 0xE0000000 + 0x78000 = 0xE0078000.
constexpr uint64_t kEcamDevice15 = 0xE0000000 + (15u << 15);

// Tests on this fixture take the host's place: they write the registers themselves and check what
// the device makes of them. FileServiceTest reuses the fixture but boots the driver for its
// exchanges.
class CoprocessorModelTest : public SimMachineTest {
 protected:
  // Set in the constructor, so it holds before a test body builds the machine. Settings a test
  // changes itself, such as HostDepth, must likewise be in place before BuildMachine or
  // BuildDecoding runs.
  CoprocessorModelTest() { Config.ServicesEnabled = false; }

  // The machine, with the register block decoding (memory space on) but no driver.
  void BuildDecoding() {
    BuildMachine();
    // Offset 4 is the PCI command register; 0x0006 sets memory space (bit 1) and bus mastering
    // (bit 2). Without bit 1 every register read below would return all ones.
    Machine->Pci().Write(0, 15, 0, 0x04, 2, 0x0006);
    Base = Coprocessor().RegisterBase();
  }
  // Offsets count from Base, so a test must have set Base, through BuildDecoding or by hand,
  // before it calls Read or Write.
  uint32_t Read(uint64_t Offset) { return static_cast<uint32_t>(Platform().MmioRead(Base + Offset, 4)); }
  void Write(uint64_t Offset, uint32_t Value) { Platform().MmioWrite(Base + Offset, 4, Value); }
  // Words waiting in a buffer: the write pointer (bits 16 to 23) minus the read pointer (bits 8 to
  // 15), modulo 256 because the pointers run on past the depth. A write pointer of 0x02 and a read
  // pointer of 0xFE give 4.
  static uint32_t Filled(uint32_t Csr) { return ((Csr >> 16) - (Csr >> 8)) & 0xFF; }

  uint64_t Base = 0;
};

TEST_F(CoprocessorModelTest, BothConfigurationMechanismsReachTheSameFunctions) {
  BuildDecoding();
  sim::SimPlatform& Bus = Platform();
  // The vendor ID is the low half of the first dword and the device ID the high half, which is why
  // the two-byte read at offset 2 below returns the device ID alone.
  const uint32_t Identity = sim::kCoprocessorVendorId | uint32_t{sim::kCoprocessorDeviceId} << 16;
  EXPECT_EQ(Bus.MmioRead(kEcamDevice15, 4), Identity);
  EXPECT_EQ(Bus.MmioRead(kEcamDevice15 + 2, 2), sim::kCoprocessorDeviceId);
  // Address port layout: bit 31 enables, bits 11 to 15 hold the device, the low byte the register.
  // 15 << 11 is 0x7800, so this selects register 0 of device 15; 0x80007840 below selects its
  // register 0x40.
  Bus.IoWrite(0xCF8, 4, 0x80007800);
  EXPECT_EQ(Bus.IoRead(0xCFC, 4), Identity);
  Bus.IoWrite(0xCF8, 4, 0x80007840);
  EXPECT_EQ(Bus.IoRead(0xCFC, 4), sim::kHealthyFirmwareStatus);

  // Nothing at device 14; nothing either while the enable bit of the address port is clear.
  EXPECT_EQ(Bus.MmioRead(0xE0000000 + (14u << 15), 4), 0xFFFFFFFFu);
  // 14 << 11 is 0x7000: the empty device 14 again, this time through the ports.
  Bus.IoWrite(0xCF8, 4, 0x80007000);
  EXPECT_EQ(Bus.IoRead(0xCFC, 4), 0xFFFFFFFFu);
  // Device 15 once more, but with bit 31 clear, so the data port must not reach configuration
  // space.
  Bus.IoWrite(0xCF8, 4, 0x00007800);
  EXPECT_EQ(Bus.IoRead(0xCFC, 4), 0xFFFFFFFFu);

  // Read-only fields stay; writable ones take the write.
  Bus.MmioWrite(kEcamDevice15, 4, 0);
  EXPECT_EQ(Bus.MmioRead(kEcamDevice15, 4), Identity);
  // The usual way to size a BAR: address bits that stay 0 give the size, here the low 12 bits,
  // hence 4 KiB. The write replaces the BAR's address, so accesses through Base do not belong
  // after it.
  Bus.MmioWrite(kEcamDevice15 + 0x10, 4, 0xFFFFFFFF);
  EXPECT_EQ(Bus.MmioRead(kEcamDevice15 + 0x10, 4), 0xFFFFF000u);  // a 4 KiB, 32-bit memory BAR
  Bus.MmioWrite(kEcamDevice15 + 0xA0, 1, 0x5A);
  EXPECT_EQ(Bus.MmioRead(kEcamDevice15 + 0xA0, 1), 0x5Au);
}

TEST_F(CoprocessorModelTest, TheRegistersDecodeOnlyWithMemorySpaceEnabled) {
  // BuildMachine and not BuildDecoding, because the first read has to happen while memory space is
  // still off.
  BuildMachine();
  Base = Coprocessor().RegisterBase();
  EXPECT_EQ(Read(kCoprocCsr), 0xFFFFFFFFu);
  // Bit 1 alone is enough for the registers to decode; bus mastering stays off here.
  Machine->Pci().Write(0, 15, 0, 0x04, 2, 0x0002);
  // Fresh state: the depth of 128 in the top byte, both pointers 0. The coprocessor's side is
  // ready from the start, while the host's ready bit stays clear until the host sets it.
  EXPECT_EQ(Read(kCoprocCsr), 128u << 24 | kReady);
  EXPECT_EQ(Read(kHostCsr), 128u << 24);
}

TEST_F(CoprocessorModelTest, TheHostBufferIsACircularBufferOfItsDepth) {
  Config.Coprocessor.HostDepth = 4;
  BuildDecoding();
  // Fragment header: client in the low byte, length in bytes from bit 16, and the mark of a
  // message's last fragment. The header counts as a word of the buffer too, so header and data
  // fill the depth of 4 exactly.
  const uint32_t Header = 9 | 12u << 16 | kComplete;  // three words for client 9, which never answers
  for (uint32_t Word : {Header, 1u, 2u, 3u}) Write(kHostWindow, Word);
  EXPECT_EQ(Filled(Read(kHostCsr)), 4u);
  // A fifth word into the full buffer is counted and dropped; the request recorded further down
  // still holds just 1, 2 and 3.
  Write(kHostWindow, 4);
  EXPECT_EQ(Coprocessor().Faults().HostBufferOverflows, 1u);

  // The doorbell makes the device take the whole buffer during this write, so the results can be
  // read at once without advancing time.
  Write(kHostCsr, kReady | kInterruptGenerate);
  const uint32_t Csr = Read(kHostCsr);
  EXPECT_EQ(Filled(Csr), 0u);
  // Both pointers stand at 4 and not at 0: they are not reduced by the depth, so code that indexes
  // with them must do that itself.
  EXPECT_EQ(Csr >> 8 & 0xFF, 4u) << "pointers run on, the buffer is empty when they meet";
  EXPECT_EQ(Csr & (kInterruptStatus | kInterruptGenerate), kInterruptStatus) << "taken; the doorbell reads 0";
  ASSERT_EQ(Coprocessor().Requests().size(), 1u);
  // The recorded bytes are the payload without its header, each word in little-endian order.
  EXPECT_EQ(Coprocessor().Requests()[0].Bytes, std::vector<uint8_t>({1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}));
  // Interrupt status clears by writing 1, and only then.
  Write(kHostCsr, kReady);
  // Writing the register with a 0 in the status bit leaves the interrupt pending, so a host that
  // only sets ready does not lose it.
  EXPECT_NE(Read(kHostCsr) & kInterruptStatus, 0u);
  Write(kHostCsr, kReady | kInterruptStatus);
  EXPECT_EQ(Read(kHostCsr) & kInterruptStatus, 0u);
}

TEST_F(CoprocessorModelTest, AFragmentShorterThanItsHeaderIsDroppedAndCounted) {
  BuildDecoding();
  // The header promises 12 bytes, three words, but only one word follows before the doorbell.
  Write(kHostWindow, 9 | 12u << 16 | kComplete);
  Write(kHostWindow, 1);
  Write(kHostCsr, kReady | kInterruptGenerate);
  EXPECT_EQ(Coprocessor().Faults().FragmentErrors, 1u);
  EXPECT_TRUE(Coprocessor().Requests().empty());
  // The bad fragment is still drained, so the next word written is taken as a header and not as
  // the rest of this one.
  EXPECT_EQ(Filled(Read(kHostCsr)), 0u);
}

TEST_F(CoprocessorModelTest, AnAnswerWiderThanTheCoprocessorBufferComesAFragmentPerAcknowledgement) {
  // Two words hold one header and one data word, so each fragment of the answer carries 4 bytes
  // and the 8-byte answer needs two.
  Config.Coprocessor.CoprocDepth = 2;
  BuildDecoding();
  Machine->MemoryStore()->Put("NVS/INDEX", std::vector<uint8_t>(0x0304, 0));
  MailboxFileRequest Request = {};
  Request.Group = 0x0A;
  Request.Command = 0x0E;
  // Nine characters without the NUL; the zero-initialized Request supplies it.
  std::memcpy(Request.FileName, "NVS/INDEX", 9);
  uint32_t Words[8] = {};
  // The request is 29 bytes: 4 of header and 25 of name. It travels in 8 words, whose last 3 bytes
  // are zero padding, while the fragment header states the exact 29.
  std::memcpy(Words, &Request, 29);
  Write(kHostWindow, 7 | 29u << 16 | kComplete);
  for (uint32_t Word : Words) Write(kHostWindow, Word);
  Write(kHostCsr, kReady | kInterruptGenerate | kInterruptStatus);

  EXPECT_EQ(Filled(Read(kCoprocCsr)), 2u);
  // No completion mark on the first fragment: that tells the host to acknowledge and wait for
  // more.
  EXPECT_EQ(Read(kCoprocWindow), 7 | 4u << 16);
  // Little-endian bytes 0A 8E 00 00: the group, the command 0x0E with bit 7 set to mark an answer,
  // a zero byte and status 0.
  EXPECT_EQ(Read(kCoprocWindow), 0x00008E0Au);
  EXPECT_EQ(Filled(Read(kCoprocCsr)), 0u);
  EXPECT_EQ(Read(kCoprocWindow), 0u);  // nothing more until the host acknowledges
  // The read from the empty buffer just above returned 0 and was counted; a 0 from the window
  // therefore proves nothing unless the fill level was checked first.
  EXPECT_EQ(Coprocessor().Faults().ReadUnderflows, 1u);

  // Clearing the interrupt status and ringing the doorbell in one write is the acknowledgement
  // that releases the next fragment.
  Write(kHostCsr, kReady | kInterruptGenerate | kInterruptStatus);
  EXPECT_EQ(Read(kCoprocWindow), 7 | 4u << 16 | kComplete);
  // The data word is the file's length, 0x0304, as stored above.
  EXPECT_EQ(Read(kCoprocWindow), 0x0304u);
}

TEST_F(CoprocessorModelTest, TheCoprocessorPlaysItsSideOfTheResetHandshake) {
  Config.Coprocessor.ResetLatencyNs = 1000000;
  BuildDecoding();
  // The header announces 4 bytes that never come, so the buffer is not empty when the reset
  // arrives.
  Write(kHostWindow, 9 | 4u << 16);  // a fragment in flight is dropped by the reset
  Write(kHostCsr, kReady | kReset | kInterruptGenerate);
  EXPECT_EQ(Coprocessor().LinkResets(), 1u);
  // The write above set ready together with reset, yet ready reads 0: reset wins, and the host has
  // to set ready again once the coprocessor is back.
  EXPECT_EQ(Read(kHostCsr) & (kReady | kInterruptStatus), 0u);
  EXPECT_EQ(Read(kCoprocCsr) & kReady, 0u);
  EXPECT_EQ(Filled(Read(kHostCsr)), 0u);

  // Exactly the configured latency later the coprocessor raises its ready bit and interrupts the
  // host.
  Platform().AdvanceNs(1000000);
  EXPECT_NE(Read(kCoprocCsr) & kReady, 0u);
  EXPECT_NE(Read(kHostCsr) & kInterruptStatus, 0u);
  // The link counts as up only after this write, in which the host leaves reset clear, sets ready,
  // takes the interrupt and rings the doorbell.
  Write(kHostCsr, kReady | kInterruptGenerate | kInterruptStatus);
  EXPECT_TRUE(Coprocessor().LinkReady());
}

TEST_F(CoprocessorModelTest, ACoprocessorResetRequestDropsTheLinkUntilTheHostResetsIt) {
  BuildDecoding();
  // The link must be up first, or the test could not show that the request takes it down.
  Write(kHostCsr, kReady | kInterruptGenerate);
  ASSERT_TRUE(Coprocessor().LinkReady());
  // Due 500 ns from now; the 1000 ns step below passes that moment.
  Coprocessor().RequestResetAt(Platform().NowNs() + 500);
  Platform().AdvanceNs(1000);
  // Masking both bits checks two things at once: reset is requested and ready is gone.
  EXPECT_EQ(Read(kCoprocCsr) & (kReady | kReset), kReset);
  EXPECT_EQ(Read(kHostCsr) & kReady, 0u);
  Write(kHostWindow, 9);
  Write(kHostCsr, kReady | kInterruptGenerate);
  // Setting ready is not enough to bring the link back: the doorbell is counted as an error and
  // the word is never taken as a request.
  EXPECT_EQ(Coprocessor().Faults().DoorbellsWhileNotReady, 1u);
  EXPECT_TRUE(Coprocessor().Requests().empty());
  Write(kHostCsr, kReset | kInterruptGenerate);
  // Once the host writes reset, the coprocessor withdraws its own request and is ready again.
  EXPECT_EQ(Read(kCoprocCsr) & (kReady | kReset), kReady);
}

// The file service through the driver's own transport, with requests the driver would never build.
class FileServiceTest : public CoprocessorModelTest {
 protected:
  // Sends a raw request to client 7 and returns the answer, cut to the length received. A refusal
  // is still a successful exchange here; it shows only in the status, byte 3 of the answer.
  std::vector<uint8_t> Exchange(std::vector<uint8_t> Request) {
    const UINT32 Length = static_cast<UINT32>(Request.size());
    // One buffer serves both request and answer, so it grows to the full capacity. Length is taken
    // before this, or padding would be sent as part of the request.
    Request.resize(448, 0);
    UINT32 Capacity = 448;
    UINT32 Received = 0;
    EXPECT_EQ(MailboxSendReceive(0, Request.data(), Length, &Capacity, 0, 7, &Received), EFI_SUCCESS);
    Request.resize(Received);
    return Request;
  }
  std::vector<uint8_t> FileRequest(uint8_t Command, const char* Name, std::vector<uint32_t> Operands) {
    // 29 fixed bytes, then 32-bit operands. Command 0x0C takes offset, count and the address in
    // two halves (45 bytes); 0x0D has a truncate flag before the address (49 bytes); 0x0E takes
    // none.
    std::vector<uint8_t> Request(29 + 4 * Operands.size(), 0);
    Request[0] = 0x0A;
    Request[1] = Command;
    // Copies no NUL; the zero-filled vector provides it for names of up to 24 characters.
    std::memcpy(&Request[4], Name, std::strlen(Name));
    // Byte 29 is not aligned for a 32-bit store, so the operands are copied as bytes.
    if (!Operands.empty()) std::memcpy(&Request[29], Operands.data(), 4 * Operands.size());
    return Request;
  }
  uint64_t TransferAddress() { return gFileOps.TransferBufferAddress; }
};

TEST_F(FileServiceTest, RefusesWhatTheDeviceWouldRefuse) {
  BuildMachine();
  // The driver has to be up: Exchange uses its transport, and the addresses below come from its
  // transfer buffer.
  Boot();
  Files().Put("NVS/VAR_001", std::vector<uint8_t>(70000, 0x44));
  const uint32_t Low = static_cast<uint32_t>(TransferAddress());
  const uint32_t High = static_cast<uint32_t>(TransferAddress() >> 32);
  std::vector<uint8_t> NoNul = FileRequest(0x0E, "", {});
  // Fills all 25 name bytes, leaving no place for a terminator.
  std::memset(&NoNul[4], 'A', 25);
  std::vector<uint8_t> OtherGroup = FileRequest(0x0E, "NVS/VAR_001", {});
  OtherGroup[0] = 0x0B;
  struct Case {
    const char* What;
    std::vector<uint8_t> Request;
    uint8_t Status;
  };
  // Status 1 answers a malformed request, 2 a missing file, 3 an address the device may not reach.
  // A write of 65537 bytes is one more than the 64 KiB transfer buffer holds.
  const Case kCases[] = {
      {"another group", OtherGroup, 1},
      {"an unknown command", FileRequest(0x0F, "NVS/VAR_001", {}), 1},
      {"a name without a NUL", NoNul, 1},
      {"a request shorter than its command", FileRequest(0x0C, "NVS/VAR_001", {0, 4}), 1},
      {"a write beyond the transfer buffer", FileRequest(0x0D, "NVS/VAR_001", {0, 65537, 0, Low, High}), 1},
      {"a truncate flag of 2", FileRequest(0x0D, "NVS/VAR_001", {0, 4, 2, Low, High}), 1},
      {"a read into memory nobody handed out", FileRequest(0x0C, "NVS/VAR_001", {0, 16, 0x1000, 0}), 3},
      {"a write from memory nobody handed out", FileRequest(0x0D, "NVS/VAR_001", {0, 16, 0, 0x1000, 0}), 3},
      {"a read of a missing file", FileRequest(0x0C, "NVS/VAR_999", {0, 16, Low, High}), 2},
  };
  for (const Case& Each : kCases) {
    const std::vector<uint8_t> Response = Exchange(Each.Request);
    ASSERT_GE(Response.size(), 4u) << Each.What;
    EXPECT_EQ(Response[3], Each.Status) << Each.What;
  }
  // Only the two cases aimed at address 0x1000 got as far as a memory access; the others were
  // refused before one.
  EXPECT_EQ(Coprocessor().Faults().DmaFaults, 2u);
  EXPECT_EQ(Files().Find("NVS/VAR_001")->size(), 70000u);

  // A read count counts in its low 16 bits only.
  const std::vector<uint8_t> Response = Exchange(FileRequest(0x0C, "NVS/VAR_001", {0, 0x10005, Low, High}));
  // 0x10005 keeps 5 in its low 16 bits. The answer is the 4-byte header followed by the 32-bit
  // count of bytes read.
  ASSERT_EQ(Response.size(), 8u);
  EXPECT_EQ(Response[3], 0);
  EXPECT_EQ(Response[4], 5);
}

TEST_F(CoprocessorModelTest, TheEventTimerCountsAt14MHzWhileEnabled) {
  BuildMachine();
  sim::SimHpet& Hpet = Machine->Hpet();
  // The upper half of the HPET's first register holds the tick period in femtoseconds.
  EXPECT_EQ(Platform().MmioRead(sim::SimHpet::kBase + 4, 4), sim::SimHpet::kPeriodFs);
  const uint64_t Frozen = Hpet.CounterAt(Platform().NowNs());
  Platform().AdvanceNs(1000000);
  EXPECT_EQ(Hpet.CounterAt(Platform().NowNs()), Frozen);
  // Bit 0 of the general configuration register starts the main counter; until then time passes
  // without moving it, as the check above shows.
  Platform().MmioWrite(sim::SimHpet::kBase + sim::SimHpet::kGeneralConfig, 4, 1);
  const uint64_t Start = Hpet.CounterAt(Platform().NowNs());
  Platform().AdvanceNs(1000000);
  // 1 ms at 14.318 MHz is 14318 whole ticks.
  EXPECT_EQ(Hpet.CounterAt(Platform().NowNs()) - Start, 14318u);
}

TEST_F(CoprocessorModelTest, ThePowerManagementTimerIs24BitsAt3579545Hz) {
  BuildMachine();
  // Multiplying before dividing keeps the fraction of a second; the product fits 64 bits for about
  // 5150 s of simulated time.
  const uint64_t Ticks = Platform().NowNs() * 3579545 / 1000000000;
  EXPECT_EQ(Platform().IoRead(0x408, 4), Ticks & 0xFFFFFF);
  Platform().AdvanceNs(5000000000);  // 17.9 million ticks: past one wrap
  const uint64_t Now = Platform().NowNs();
  // 5 s is 17897725 ticks and the counter wraps at 16777216, so an unmasked value would differ
  // from the register here.
  EXPECT_EQ(Platform().IoRead(0x408, 4), (Now * 3579545 / 1000000000) & 0xFFFFFF);
}

TEST_F(CoprocessorModelTest, EveryBusAccessIsOneTraceLineInAFixedFormat) {
  BuildMachine();
  // Tracing starts after the build, so accesses made while building the machine do not show up
  // among the expected lines.
  Machine->StartTrace();
  PlatformMmioWrite32(0xFED00010, 1);
  (void)PlatformMmioRead16(kEcamDevice15 + 2);
  PlatformIoWrite32(0xCF8, 0x80007840);
  (void)PlatformIoRead32(0xCFC);
  PlatformMmioWrite8(kEcamDevice15 + 0xA0, 0);
  // The size is in bytes and the value is padded to it: 2 bytes print four digits. ECAM accesses
  // appear as pci lines with bus, device, function and register, while port accesses to
  // configuration space stay plain io lines.
  const std::vector<std::string> Expected = {
      "mmio-write 0x00000000FED00010 4 0x00000001",
      "pci-read 00:0F.0/0x002 2 0x7E70",
      "io-write 0x0CF8 4 0x80007840",
      "io-read 0x0CFC 4 0x00000245",
      "pci-write 00:0F.0/0x0A0 1 0x00",
  };
  EXPECT_EQ(Machine->StopTrace(), Expected);
}

}  // namespace
