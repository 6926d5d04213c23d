// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "transport/mailbox.h"

#include "platform/base_lib.h"
#include "platform/platform.h"
#include "transport/smi_budget.h"

namespace {

enum class DelayRate : UINT8 { Unmeasured, Known, Unknown };

struct MailboxState {
  MailboxBaseProvider* Provider;  // kept once found; a failed lookup is retried next time
  DelayRate Rate;                 // measured once; Unknown stays, since what failed is the platform
  UINT64 TscTicksPerMs;
};

constexpr MailboxState kMailboxInitial = {.Provider = nullptr, .Rate = DelayRate::Unmeasured, .TscTicksPerMs = 0};
MailboxState gMailbox = kMailboxInitial;

constexpr UINT32 kPmTimerMask = 0xFFFFFF;          // 24 bits is the narrowest counter the platform may have
constexpr UINT32 kCalibrationHpetTicks = static_cast<UINT32>(kHpetHz / 1000);  // about 1 ms
constexpr UINT32 kCalibrationReadLimit = 1000000;  // a timer that never moves must not hang the delay
constexpr UINT64 kHpetPeriodFs = 1000000000000000ull / kHpetHz;
// The 9-bit fragment length holds 511 at most, so a fragment carries at most 127 words.
constexpr UINT32 kMaxFragmentWords = kHeaderLengthMask / 4;

enum class WaitFor { CoprocReady, HostBufferEmpty, HostInterrupt, HostInterruptOrData, CoprocData };

UINT64 PciExpressAddress(UINT32 Function, UINT32 Register) {
  return kPciExpressBase + (kMailboxBus << 20 | kMailboxDevice << 15 | Function << 12) + Register;
}

UINT32 ReadRegister(UINT64 Base, UINT32 Offset) { return PlatformMmioRead32(Base + Offset); }
VOID WriteRegister(UINT64 Base, UINT32 Offset, UINT32 Value) { PlatformMmioWrite32(Base + Offset, Value); }

VOID SetHostBits(UINT64 Base, UINT32 Bits) { WriteRegister(Base, kHostCsr, ReadRegister(Base, kHostCsr) | Bits); }
VOID ClearHostBits(UINT64 Base, UINT32 Bits) { WriteRegister(Base, kHostCsr, ReadRegister(Base, kHostCsr) & ~Bits); }

BOOLEAN PointersDiffer(UINT32 Csr) {
  return ((Csr >> kCsrReadPointerShift) & 0xFF) != ((Csr >> kCsrWritePointerShift) & 0xFF);
}

BOOLEAN ConditionHolds(UINT64 Base, WaitFor Condition) {
  switch (Condition) {
    case WaitFor::CoprocReady:
      return (ReadRegister(Base, kCoprocCsr) & kCsrReady) != 0;
    case WaitFor::HostBufferEmpty:
      return !PointersDiffer(ReadRegister(Base, kHostCsr));
    case WaitFor::HostInterrupt:
      return (ReadRegister(Base, kHostCsr) & kCsrInterruptStatus) != 0;
    case WaitFor::HostInterruptOrData:
      if ((ReadRegister(Base, kHostCsr) & kCsrInterruptStatus) != 0) return TRUE;
      return PointersDiffer(ReadRegister(Base, kCoprocCsr));
    case WaitFor::CoprocData:
      return PointersDiffer(ReadRegister(Base, kCoprocCsr));
  }
  return FALSE;
}

// Polls until the condition holds, with a poll delay after each failed poll and at most Budget
// delays. Polls gets the number of delays spent.
[[nodiscard]] EFI_STATUS PollWithDelay(UINT64 Base, WaitFor Condition, UINT32 Budget, UINT32* Polls) {
  // Within what is left of the SMI's budget, once it holds.
  const UINT64 LimitPolls = SmiBudgetCapWait(UINT64{Budget} * kPollDelayMicroseconds) / kPollDelayMicroseconds;
  if (LimitPolls < Budget) Budget = static_cast<UINT32>(LimitPolls);
  for (UINT32 Waited = 0;; ++Waited) {
    *Polls = Waited;
    if (ConditionHolds(Base, Condition)) return EFI_SUCCESS;
    // Less than one delay left of the SMI's budget (its clock counts the reads too): the wait ends.
    if (Waited >= Budget || SmiBudgetCapWait(kPollDelayMicroseconds) < kPollDelayMicroseconds) return EFI_TIMEOUT;
    Delay(kPollDelayMicroseconds);
  }
}

// A handshake's timeout, in units of about a microsecond, within what is left of the SMI's budget.
UINT32 HandshakeTimeout() { return static_cast<UINT32>(SmiBudgetCapWait(kHandshakeTimeout)); }

// The handshake waits: no delay between reads, a deadline on the event timer instead.
[[nodiscard]] EFI_STATUS PollUntilDeadline(UINT64 Base, UINT32 Offset, UINT32 Mask, UINT32 Expected) {
  UINT32 Start = 0;
  UINT32 Deadline = 0;
  TimerStart(HandshakeTimeout(), &Start, &Deadline);
  for (;;) {
    if ((ReadRegister(Base, Offset) & Mask) == Expected) return EFI_SUCCESS;
    if (TimerExpired(Start, Deadline)) return EFI_TIMEOUT;
  }
}

// BAR0 and the provider's answer are outside input once the operating system runs: a register
// block over SMRAM would turn every register write into an SMRAM write.
UINT64 AcceptRegisterBlock(UINT64 Base) {
  if (Base == 0 || Base > ~0ull - kMailboxRegisterBlockSize) return 0;
  return PlatformOverlapsSmram(Base, kMailboxRegisterBlockSize) ? 0 : Base;
}

UINT64 ProviderBase() {
  if (gMailbox.Provider == nullptr) {
    VOID* Interface = nullptr;
    if (EFI_ERROR(PlatformSmmLocateProtocol(&kMailboxBaseProviderGuid, &Interface))) return 0;
    gMailbox.Provider = static_cast<MailboxBaseProvider*>(Interface);
  }
  if (gMailbox.Provider == nullptr || gMailbox.Provider->GetMailboxBase == nullptr) return 0;
  return AcceptRegisterBlock(gMailbox.Provider->GetMailboxBase());
}

// Steps shared by a send and a receive: a base, from the device or the provider, and a link that
// is ready.
[[nodiscard]] EFI_STATUS OpenLink(UINT32 Selector, UINT64* Base) {
  // Every wait of a send or a receive counts delays: without a rate, nothing is started at all.
  if (!DelayHasRate()) return EFI_UNSUPPORTED;
  UINT64 Located = MailboxLocate(Selector);
  if (Located == 0) Located = ProviderBase();
  if (Located == 0) return EFI_DEVICE_ERROR;
  if (MailboxNeedsInit(Selector) && EFI_ERROR(MailboxInit(Selector))) return EFI_DEVICE_ERROR;
  *Base = Located;
  return EFI_SUCCESS;
}

UINT32 MessageWord(const UINT8* Message, UINT32 Length, UINT64 WordIndex) {
  // The last word takes only the message's own bytes; the rest of it goes out as zeros.
  const UINT64 Offset = WordIndex * 4;
  const UINT64 Remaining = Length - Offset;
  UINT32 Word = 0;
  CopyMem(&Word, Message + Offset, Remaining < 4 ? Remaining : 4);
  return Word;
}

// Two measurements of one rate agree when they differ by at most an eighth.
BOOLEAN Agree(UINT64 Measured, UINT64 Reference) {
  const UINT64 Difference = Measured > Reference ? Measured - Reference : Reference - Measured;
  return Difference <= Reference / 8 ? TRUE : FALSE;
}

VOID EnableHpet() {
  // Read-modify-write: the other bits (the legacy replacement route) belong to whoever set them.
  const UINT64 Config = kHpetBase + kHpetGeneralConfig;
  PlatformMmioWrite32(Config, PlatformMmioRead32(Config) | kHpetEnable);
}

// The time-stamp counter's ticks a millisecond over about 1 ms of the event timer, or 0. Whatever
// answers at the power-management timer port (nothing, or a counter of another rate) is used only
// when it agrees with the event timer; an event timer of another period than the image's, or one
// that does not move, leaves no rate at all rather than a wrong one.
UINT64 CalibrateTsc() {
  if (!Agree(PlatformMmioRead32(kHpetBase + kHpetPeriod), kHpetPeriodFs)) return 0;
  EnableHpet();
  // Each counter is read right after the time-stamp counter, so that both ends of each interval
  // are one pair of reads.
  const UINT64 PmTscStart = PlatformReadTimeStampCounter();
  const UINT32 PmStart = PlatformIoRead32(kPmTimerPort);
  const UINT64 TscStart = PlatformReadTimeStampCounter();
  const UINT32 HpetStart = PlatformMmioRead32(kHpetBase + kHpetMainCounter);
  UINT64 TscEnd = TscStart;
  UINT32 HpetElapsed = 0;
  for (UINT32 Reads = 0; HpetElapsed < kCalibrationHpetTicks; ++Reads) {
    if (Reads == kCalibrationReadLimit) return 0;
    TscEnd = PlatformReadTimeStampCounter();
    HpetElapsed = PlatformMmioRead32(kHpetBase + kHpetMainCounter) - HpetStart;
  }
  const UINT64 PmTscEnd = PlatformReadTimeStampCounter();
  const UINT32 PmElapsed = (PlatformIoRead32(kPmTimerPort) - PmStart) & kPmTimerMask;
  const UINT64 ByHpet = (TscEnd - TscStart) * kHpetHz / (static_cast<UINT64>(HpetElapsed) * 1000);
  if (PmElapsed != 0) {
    const UINT64 ByPm = (PmTscEnd - PmTscStart) * kPmTimerHz / (static_cast<UINT64>(PmElapsed) * 1000);
    if (ByPm != 0 && Agree(ByPm, ByHpet)) return ByPm;
  }
  return ByHpet;
}

}  // namespace

UINT64 MailboxLocate(UINT32 Selector) {
  if (Selector > 7) return 0;
  if (PlatformMmioRead16(PciExpressAddress(Selector, kPciDeviceIdOffset)) == kPciNoDevice) {
    return Selector == 1 ? ProviderBase() : 0;
  }
  const UINT32 Bar0 = PlatformMmioRead32(PciExpressAddress(Selector, kPciBar0Offset));
  UINT64 Base = Bar0 & ~kPciBarFlagsMask;
  if ((Bar0 & kPciBarTypeMask) == kPciBarType64) {
    Base |= static_cast<UINT64>(PlatformMmioRead32(PciExpressAddress(Selector, kPciBar1Offset))) << 32;
  }
  if (Base == 0) return 0;
  // Refused before decoding is even enabled: nothing of a block over SMRAM is touched.
  if (AcceptRegisterBlock(Base) == 0) return 0;
  const UINT64 Command = PciExpressAddress(Selector, kPciCommandOffset);
  PlatformMmioWrite32(Command, PlatformMmioRead32(Command) | kPciCommandEnable);
  return Base;
}

BOOLEAN MailboxNeedsInit(UINT32 Selector) {
  const UINT64 Base = MailboxLocate(Selector);
  if (Base == 0) return TRUE;
  const UINT32 Coproc = ReadRegister(Base, kCoprocCsr);
  if ((Coproc & kCsrReady) == 0 || (Coproc & kCsrReset) != 0) return TRUE;
  return (ReadRegister(Base, kHostCsr) & kCsrReady) == 0;
}

EFI_STATUS MailboxInit(UINT32 Selector) {
  const UINT64 Base = MailboxLocate(Selector);
  if (Base == 0) return EFI_DEVICE_ERROR;
  if ((ReadRegister(Base, kHostCsr) & kCsrReady) != 0) return EFI_SUCCESS;

  const UINT32 Firmware = PlatformMmioRead32(PciExpressAddress(0, kPciFirmwareStatusOffset));
  if (Firmware == 0 || Firmware == 0xFFFFFFFF || (Firmware & 0x20) != 0 || (Firmware & 0xF000) != 0) {
    return EFI_DEVICE_ERROR;
  }
  const UINT32 Mode = (Firmware >> 16) & 0xF;
  if (Mode == 4 || Mode == 2) return EFI_UNSUPPORTED;

  const UINT64 HostControl = PciExpressAddress(0, kPciHostControlOffset);
  PlatformMmioWrite8(HostControl, static_cast<UINT8>(PlatformMmioRead8(HostControl) & ~0x3));

  const EFI_STATUS Status = MailboxWaitReady(Selector);
  if (EFI_ERROR(Status)) return Status;
  const UINT32 Host = ReadRegister(Base, kHostCsr);
  if ((Host & kCsrReady) == 0) {
    WriteRegister(Base, kHostCsr, (Host & ~kCsrReset) | kCsrInterruptGenerate | kCsrReady);
  }
  return Status;
}

EFI_STATUS MailboxWaitReady(UINT32 Selector) {
  const UINT64 Base = MailboxLocate(Selector);
  if (Base == 0) return EFI_DEVICE_ERROR;
  UINT32 Start = 0;
  UINT32 Deadline = 0;
  TimerStart(HandshakeTimeout(), &Start, &Deadline);
  if ((ReadRegister(Base, kCoprocCsr) & kCsrReset) != 0) return MailboxReset(Selector);
  for (;;) {
    if ((ReadRegister(Base, kCoprocCsr) & kCsrReady) != 0) return EFI_SUCCESS;
    if (TimerExpired(Start, Deadline)) return EFI_TIMEOUT;
    Delay(kPollDelayMicroseconds);
    if ((ReadRegister(Base, kCoprocCsr) & kCsrReset) != 0) return MailboxReset(Selector);
  }
}

EFI_STATUS MailboxReset(UINT32 Selector) {
  const UINT64 Base = MailboxLocate(Selector);
  if (Base == 0) return EFI_DEVICE_ERROR;
  const UINT32 Host = ReadRegister(Base, kHostCsr);
  WriteRegister(Base, kHostCsr, (Host & ~kCsrInterruptStatus) | kCsrInterruptGenerate | kCsrReset);
  RETURN_IF_ERROR(PollUntilDeadline(Base, kHostCsr, kCsrReady, 0));
  RETURN_IF_ERROR(PollUntilDeadline(Base, kCoprocCsr, kCsrReady, kCsrReady));
  RETURN_IF_ERROR(PollUntilDeadline(Base, kHostCsr, kCsrInterruptStatus, kCsrInterruptStatus));
  const UINT32 Acknowledged = ReadRegister(Base, kHostCsr);
  WriteRegister(Base, kHostCsr, (Acknowledged & ~kCsrReset) | kCsrInterruptGenerate | kCsrReady);
  return EFI_SUCCESS;
}

EFI_STATUS MailboxSend(UINT32 Selector, const VOID* Message, UINT32 Length, UINT8 HostAddress, UINT8 ClientAddress) {
  if (Message == nullptr && Length != 0) return EFI_INVALID_PARAMETER;
  UINT64 Base = 0;
  RETURN_IF_ERROR(OpenLink(Selector, &Base));

  const UINT32 Csr = ReadRegister(Base, kHostCsr);
  const UINT32 Depth = Csr >> kCsrDepthShift;
  // A buffer of 0 or 1 words has no room for a message word behind the header: a device error,
  // before any word is written.
  if (Depth < 2) return EFI_DEVICE_ERROR;
  WriteRegister(Base, kHostCsr, Csr | kCsrReady);
  const UINT32 FragmentWords = Depth - 1 < kMaxFragmentWords ? Depth - 1 : kMaxFragmentWords;

  const UINT64 Words = (static_cast<UINT64>(Length) + 3) / 4;
  const UINT8* Bytes = static_cast<const UINT8*>(Message);
  for (UINT64 Sent = 0; Sent < Words;) {
    UINT32 Waited = 0;
    RETURN_IF_ERROR(PollWithDelay(Base, WaitFor::CoprocReady, kBlockingPollBudget, &Waited));
    SetHostBits(Base, kCsrReady);
    ClearHostBits(Base, kCsrInterruptEnable);

    const UINT64 Left = Words - Sent;
    const UINT64 Count = Left < FragmentWords ? Left : FragmentWords;
    const BOOLEAN Last = Count == Left;
    const UINT32 FragmentLength = Last ? static_cast<UINT32>(Length - 4 * Sent) : static_cast<UINT32>(4 * Count);
    const UINT32 Header = ClientAddress | static_cast<UINT32>(HostAddress) << kHeaderHostAddressShift |
                          (FragmentLength & kHeaderLengthMask) << kHeaderLengthShift | (Last ? kHeaderComplete : 0);

    // A buffer that does not drain in the rest of the budget is written anyway.
    UINT32 Ignored = 0;
    (VOID)PollWithDelay(Base, WaitFor::HostBufferEmpty, kBlockingPollBudget - Waited, &Ignored);
    WriteRegister(Base, kHostWriteWindow, Header);
    for (UINT64 Index = 0; Index < Count; ++Index) {
      WriteRegister(Base, kHostWriteWindow, MessageWord(Bytes, Length, Sent + Index));
    }
    SetHostBits(Base, kCsrSignalAll);
    if (Last) return EFI_SUCCESS;

    RETURN_IF_ERROR(PollWithDelay(Base, WaitFor::HostInterrupt, kBlockingPollBudget, &Waited));
    Sent += Count;
  }
  return EFI_SUCCESS;
}

EFI_STATUS MailboxReceive(UINT32 Selector, BOOLEAN Blocking, VOID* Buffer, UINT32* LengthWord, UINT32* ReceivedBytes) {
  if (Buffer == nullptr || LengthWord == nullptr) return EFI_INVALID_PARAMETER;
  const UINT64 Capacity = *LengthWord;
  UINT64 Base = 0;
  RETURN_IF_ERROR(OpenLink(Selector, &Base));

  UINT8* Bytes = static_cast<UINT8*>(Buffer);
  const UINT32 Budget = Blocking ? kBlockingPollBudget : kPollingPollBudget;
  UINT64 Polls = 0;     // polls and fragments over the whole message
  UINT64 Stored = 0;    // words of the message placed so far, fragment after fragment
  UINT64 Received = 0;  // bytes of the message that arrived
  BOOLEAN Overflow = FALSE;
  for (;;) {
    UINT32 Waited = 0;
    RETURN_IF_ERROR(PollWithDelay(Base, WaitFor::HostInterruptOrData, Budget, &Waited));
    Polls += Waited;
    SetHostBits(Base, kCsrReady);
    ClearHostBits(Base, kCsrInterruptEnable);
    RETURN_IF_ERROR(PollWithDelay(Base, WaitFor::CoprocData, Budget, &Waited));
    Polls += Waited;

    const UINT32 Header = ReadRegister(Base, kCoprocReadWindow);
    const UINT32 FragmentLength = (Header >> kHeaderLengthShift) & kHeaderLengthMask;
    *LengthWord = FragmentLength;
    const UINT32 FragmentWords = (FragmentLength + 3) / 4;
    UINT32 Read = 0;
    for (; Read < FragmentWords; ++Read) {
      const EFI_STATUS Arrived = PollWithDelay(Base, WaitFor::CoprocData, Budget, &Waited);
      Polls += Waited;
      if (EFI_ERROR(Arrived)) break;  // the fragment ends early; what arrived stays
      const UINT32 Word = ReadRegister(Base, kCoprocReadWindow);
      // Never past the caller's capacity: the rest is still read off the device, so that the link
      // stays in step, and dropped; the receive then ends with EFI_BUFFER_TOO_SMALL.
      const UINT64 Offset = (Stored + Read) * 4;
      const UINT64 MessageBytes = FragmentLength - Read * 4 < 4 ? FragmentLength - Read * 4 : 4;
      const UINT64 Room = Offset >= Capacity ? 0 : Capacity - Offset;
      const UINT64 Kept = Room < 4 ? Room : 4;
      if (Kept < MessageBytes) Overflow = TRUE;
      CopyMem(Bytes + Offset, &Word, Kept);
    }
    Received += Read * 4 < FragmentLength ? Read * 4 : FragmentLength;
    SetHostBits(Base, kCsrSignalAll);

    if ((Header & kHeaderComplete) != 0) {
      if (ReceivedBytes != nullptr) *ReceivedBytes = Received > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<UINT32>(Received);
      return Overflow ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
    }
    Delay(kPollDelayMicroseconds);
    Stored += Read;
    Polls += 1;
    if (Polls >= Budget) return EFI_TIMEOUT;
  }
}

EFI_STATUS MailboxSendReceive(UINT32 Selector, VOID* Message, UINT32 Length, UINT32* LengthWord, UINT8 HostAddress,
                              UINT8 ClientAddress, UINT32* ReceivedBytes) {
  RETURN_IF_ERROR(MailboxSend(Selector, Message, Length, HostAddress, ClientAddress));
  return MailboxReceive(Selector, TRUE, Message, LengthWord, ReceivedBytes);
}

UINT32 PciConfigRead32(UINT32 Address) {
  const BOOLEAN InterruptsWereEnabled = PlatformSaveAndDisableInterrupts();
  const UINT32 SavedAddress = PlatformIoRead32(kPciConfigAddressPort);
  PlatformIoWrite32(kPciConfigAddressPort, 0x80000000 | ((Address >> 4) & 0xFFFF00) | (Address & 0xFC));
  const UINT32 Value = PlatformIoRead32(kPciConfigDataPort);
  PlatformIoWrite32(kPciConfigAddressPort, SavedAddress);
  PlatformRestoreInterrupts(InterruptsWereEnabled);
  return Value;
}

VOID TimerStart(UINT32 Timeout, UINT32* Start, UINT32* Deadline) {
  EnableHpet();
  *Start = PlatformMmioRead32(kHpetBase + kHpetMainCounter);
  *Deadline = *Start + kTimerTicksPerUnit * Timeout;
}

BOOLEAN TimerExpired(UINT32 Start, UINT32 Deadline) {
  const UINT32 Now = PlatformMmioRead32(kHpetBase + kHpetMainCounter);
  if (Start < Deadline) return Now >= Deadline || Now < Start;
  if (Deadline < Start) return Now < Start && Now > Deadline;
  return TRUE;
}

BOOLEAN DelayHasRate(VOID) {
  if (gMailbox.Rate == DelayRate::Unmeasured) {
    gMailbox.TscTicksPerMs = CalibrateTsc();
    gMailbox.Rate = gMailbox.TscTicksPerMs != 0 ? DelayRate::Known : DelayRate::Unknown;
    SmiBudgetClockRate(gMailbox.TscTicksPerMs);
  }
  return gMailbox.Rate == DelayRate::Known ? TRUE : FALSE;
}

VOID Delay(UINT32 Microseconds) {
  if (!DelayHasRate()) return;
  const UINT64 Ticks = (static_cast<UINT64>(Microseconds) * gMailbox.TscTicksPerMs + 999) / 1000;
  PlatformWaitTimeStampCounter(PlatformReadTimeStampCounter(), Ticks);
}

VOID ResetMailboxState(VOID) { ResetInstance(&gMailbox, kMailboxInitial); }
