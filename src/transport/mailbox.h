// SPDX-License-Identifier: BSD-2-Clause-Patent
// The coprocessor mailbox: one message out and one message back through the four BAR0 registers
// of the PCI device at bus 0, device 15, by polling; plus the PCI configuration read through the
// I/O ports, the event-timer deadline and the calibrated microsecond delay that the waits use.
#pragma once

#include "platform/uefi_types.h"
#include "transport/outside_services.h"

// Build-time choices of the image (cmake/ImageChoices.cmake; firmware/README.md): where the platform
// puts the configuration space and the power-management timer, and how fast its event timer counts.
#ifndef COPROCVAR_PCI_EXPRESS_BASE
#define COPROCVAR_PCI_EXPRESS_BASE 0xE0000000
#endif
#ifndef COPROCVAR_PM_TIMER_PORT
#define COPROCVAR_PM_TIMER_PORT (0x400 + 8)
#endif
#ifndef COPROCVAR_HPET_HZ
#define COPROCVAR_HPET_HZ 14318180
#endif

constexpr UINT64 kPciExpressBase = COPROCVAR_PCI_EXPRESS_BASE;
constexpr UINT32 kMailboxBus = 0;
constexpr UINT32 kMailboxDevice = 15;

// Configuration registers of the mailbox device.
constexpr UINT32 kPciDeviceIdOffset = 0x02;
constexpr UINT32 kPciCommandOffset = 0x04;
constexpr UINT32 kPciBar0Offset = 0x10;
constexpr UINT32 kPciBar1Offset = 0x14;
constexpr UINT32 kPciFirmwareStatusOffset = 0x40;
constexpr UINT32 kPciHostControlOffset = 0xA0;
constexpr UINT16 kPciNoDevice = 0xFFFF;
constexpr UINT32 kPciCommandEnable = 0x106;  // memory space, bus master, SERR
constexpr UINT32 kPciBarTypeMask = 0x6;
constexpr UINT32 kPciBarType64 = 0x4;
constexpr UINT32 kPciBarFlagsMask = 0xF;

// The register block behind BAR0.
constexpr UINT32 kHostWriteWindow = 0x0;
constexpr UINT32 kHostCsr = 0x4;
constexpr UINT32 kCoprocReadWindow = 0x8;
constexpr UINT32 kCoprocCsr = 0xC;
constexpr UINT64 kMailboxRegisterBlockSize = 0x10;

// Control/status bits, at the same positions in HostCsr and CoprocCsr.
constexpr UINT32 kCsrInterruptEnable = 0x01;
constexpr UINT32 kCsrInterruptStatus = 0x02;
constexpr UINT32 kCsrInterruptGenerate = 0x04;
constexpr UINT32 kCsrReady = 0x08;
constexpr UINT32 kCsrReset = 0x10;
constexpr UINT32 kCsrSignalAll = 0x0F;
constexpr UINT32 kCsrReadPointerShift = 8;
constexpr UINT32 kCsrWritePointerShift = 16;
constexpr UINT32 kCsrDepthShift = 24;

// Message header word.
constexpr UINT32 kHeaderHostAddressShift = 8;
constexpr UINT32 kHeaderLengthShift = 16;
constexpr UINT32 kHeaderLengthMask = 0x1FF;
constexpr UINT32 kHeaderComplete = 0x80000000;

// Timing.
constexpr UINT32 kPollDelayMicroseconds = 1000;
constexpr UINT32 kBlockingPollBudget = 50000;
constexpr UINT32 kPollingPollBudget = 10;
constexpr UINT32 kHandshakeTimeout = 15000000;  // units of kTimerTicksPerUnit event-timer ticks
constexpr UINT64 kHpetHz = COPROCVAR_HPET_HZ;
// About a microsecond: 14 ticks at 14.31818 MHz, 100 at 100 MHz.
constexpr UINT32 kTimerTicksPerUnit = static_cast<UINT32>(kHpetHz / 1000000);
constexpr UINT64 kHpetBase = 0xFED00000;
constexpr UINT64 kHpetPeriod = 0x04;  // high half of the capabilities: the counter period in femtoseconds
constexpr UINT64 kHpetGeneralConfig = 0x10;
constexpr UINT32 kHpetEnable = 0x1;
constexpr UINT64 kHpetMainCounter = 0xF0;
constexpr UINT16 kPmTimerPort = COPROCVAR_PM_TIMER_PORT;
constexpr UINT32 kPmTimerHz = 3579545;
static_assert(kTimerTicksPerUnit >= 1, "an event timer of at least 1 MHz");

// Configuration mechanism 1.
constexpr UINT16 kPciConfigAddressPort = 0xCF8;
constexpr UINT16 kPciConfigDataPort = 0xCFC;

// The address form PciConfigRead32 takes: register in bits 0..11, function 12..14, device 15..19,
// bus 20..27.
constexpr UINT32 PciAddress(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Register) {
  return Bus << 20 | Device << 15 | Function << 12 | Register;
}

// The response replaces the message in the same buffer. LengthWord holds the buffer's capacity in
// bytes on input and the length of the last fragment received on output. ReceivedBytes, when given,
// gets the length of the whole message as it arrived.
[[nodiscard]] EFI_STATUS MailboxSendReceive(UINT32 Selector, VOID* Message, UINT32 Length, UINT32* LengthWord,
                                            UINT8 HostAddress, UINT8 ClientAddress,
                                            UINT32* ReceivedBytes = nullptr);
[[nodiscard]] EFI_STATUS MailboxSend(UINT32 Selector, const VOID* Message, UINT32 Length, UINT8 HostAddress,
                                     UINT8 ClientAddress);
[[nodiscard]] EFI_STATUS MailboxReceive(UINT32 Selector, BOOLEAN Blocking, VOID* Buffer, UINT32* LengthWord,
                                        UINT32* ReceivedBytes = nullptr);

// The register base of the device (selector = PCI function), or 0 when there is none.
[[nodiscard]] UINT64 MailboxLocate(UINT32 Selector);
[[nodiscard]] BOOLEAN MailboxNeedsInit(UINT32 Selector);
[[nodiscard]] EFI_STATUS MailboxInit(UINT32 Selector);
[[nodiscard]] EFI_STATUS MailboxWaitReady(UINT32 Selector);
[[nodiscard]] EFI_STATUS MailboxReset(UINT32 Selector);

[[nodiscard]] UINT32 PciConfigRead32(UINT32 Address);
VOID TimerStart(UINT32 Timeout, UINT32* Start, UINT32* Deadline);
[[nodiscard]] BOOLEAN TimerExpired(UINT32 Start, UINT32 Deadline);
// Busy-waits at least this long once the delay has a rate; without one it returns at once, and the
// mailbox does not start (DelayHasRate).
VOID Delay(UINT32 Microseconds);
// Calibrates the delay on first use: true when its rate is known. The rate is measured against the
// event timer, which counts only when its capabilities state the period the image was built for,
// and taken from the power-management timer when that agrees.
[[nodiscard]] BOOLEAN DelayHasRate(VOID);

// The kept provider interface and the delay calibration go back to their load-time values.
VOID ResetMailboxState(VOID);
