// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/coprocessor.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

using namespace mailbox_regs;

constexpr uint16_t kCommandRegister = 0x04;
constexpr uint16_t kBar0Register = 0x10;
constexpr uint16_t kBar1Register = 0x14;
constexpr uint16_t kFirmwareStatusRegister = 0x40;
constexpr uint16_t kHostControlRegister = 0xA0;
constexpr uint32_t kCommandMemorySpace = 0x2;
constexpr uint32_t kCommandBusMaster = 0x4;
constexpr uint32_t kCommandWritable = 0x0547;
constexpr uint32_t kBarType64 = 0x4;
constexpr uint32_t kStateShift = 16;
constexpr uint32_t kStateMask = 0xF;
constexpr unsigned kMaxFragmentWords = 127;  // the 9-bit fragment length

// Copies bytewise because operand offsets such as 29 are not multiples of 4. There is no bounds
// check: callers compare the size first.
uint32_t Get32(const std::vector<uint8_t>& Bytes, size_t Offset) {
  uint32_t Value = 0;
  std::memcpy(&Value, Bytes.data() + Offset, sizeof(Value));
  return Value;
}

void Put32(std::vector<uint8_t>* Bytes, size_t Offset, uint32_t Value) {
  std::memcpy(Bytes->data() + Offset, &Value, sizeof(Value));
}

}  // namespace

// --- Circular buffers ---------------------------------------------------------------------------------

bool SimCoprocessor::WordRing::Push(uint32_t Word) {
  // Besides refusing a word when full, this catches a ring of depth 0 before the modulo below
  // would divide by zero.
  if (Count_ == Slots_.size()) return false;
  Slots_[(Head_ + Count_) % Slots_.size()] = Word;
  ++Count_;
  // Wraps at 256, not at the depth, so write minus read in 8 bits is the fill count: write 0x02
  // and read 0xFE mean 4 words. Head_ tracks the real slot separately.
  ++WritePointer_;
  return true;
}

bool SimCoprocessor::WordRing::Pop(uint32_t* Word) {
  if (Count_ == 0) return false;
  *Word = Slots_[Head_];
  Head_ = (Head_ + 1) % Slots_.size();
  --Count_;
  ++ReadPointer_;
  return true;
}

void SimCoprocessor::WordRing::Clear() {
  Head_ = 0;
  Count_ = 0;
  ReadPointer_ = 0;
  WritePointer_ = 0;
}

// --- Configuration --------------------------------------------------------------------------------------

SimCoprocessor::SimCoprocessor(SimPlatform& Platform, SimPciBus& Bus, std::shared_ptr<FileStore> Store,
                               const CoprocessorSettings& Settings)
    : Platform_(Platform),
      Bus_(Bus),
      Store_(std::move(Store)),
      Settings_(Settings),
      CoprocReady_(Settings.ReadyAtStart),
      HostRing_(std::min(Settings.HostDepth, 255u)),
      CoprocRing_(std::min(Settings.CoprocDepth, 255u)) {
  auto Config = std::make_shared<PciConfigSpace>(kCoprocessorVendorId, kCoprocessorDeviceId);
  const uint64_t Base = Settings_.RegisterBase != 0 ? Settings_.RegisterBase
                        : Settings_.Bar64           ? kDefaultRegisterBase64
                                                    : kDefaultRegisterBase32;
  // The low bits of the base are cut off to make room for the type bits. The default 64-bit base
  // 0x4000100000 gives BAR0 0x00100004 and BAR1 0x40.
  Config->Set(kBar0Register, 4, static_cast<uint32_t>(Base & ~uint64_t{kRegisterWindowSize - 1}) |
                                    (Settings_.Bar64 ? kBarType64 : 0));
  // The low 12 bits stay read-only, so a host that writes all ones to size the BAR finds a 4 KiB
  // window.
  Config->SetWritable(kBar0Register, 4, ~static_cast<uint32_t>(kRegisterWindowSize - 1));
  if (Settings_.Bar64) {
    Config->Set(kBar1Register, 4, static_cast<uint32_t>(Base >> 32));
    Config->SetWritable(kBar1Register, 4, 0xFFFFFFFF);
  }
  Config->SetWritable(kCommandRegister, 2, kCommandWritable);
  Config->Set(kFirmwareStatusRegister, 4, Settings_.FirmwareStatus);
  Config->Set(kHostControlRegister, 1, Settings_.HostControlByte);
  Config->SetWritable(kHostControlRegister, 1, 0xFF);
  Functions_[0] = Config;
  // Function 0's configuration space exists even when the device is absent; it is just not put on
  // the bus. RegisterBase and the status setters rely on that.
  if (Settings_.Present) Bus_.Attach(kCoprocessorBus, kCoprocessorDevice, 0, Config);
}

PciConfigSpace& SimCoprocessor::AttachFunction(unsigned Function) {
  std::shared_ptr<PciConfigSpace>& Slot = Functions_[Function % 3];
  // Only functions 1 and 2 can be empty here, since the constructor fills slot 0. Changing the
  // status of an absent function 0 therefore does not attach it.
  if (!Slot) {
    Slot = std::make_shared<PciConfigSpace>(kCoprocessorVendorId, static_cast<uint16_t>(kCoprocessorDeviceId + Function));
    Slot->Set(kFirmwareStatusRegister, 4, kHealthyFirmwareStatus);
    Bus_.Attach(kCoprocessorBus, kCoprocessorDevice, static_cast<uint8_t>(Function % 3), Slot);
  }
  return *Slot;
}

void SimCoprocessor::SetFirmwareStatus(unsigned Function, uint32_t Value) {
  AttachFunction(Function).Set(kFirmwareStatusRegister, 4, Value);
}

void SimCoprocessor::SetOperatingState(unsigned Function, uint32_t State) {
  PciConfigSpace& Config = AttachFunction(Function);
  const uint32_t Value = Config.Get(kFirmwareStatusRegister, 4);
  // Replaces only the four state bits: 0x00000245 with state 5 becomes 0x00050245.
  Config.Set(kFirmwareStatusRegister, 4, (Value & ~(kStateMask << kStateShift)) | (State & kStateMask) << kStateShift);
}

void SimCoprocessor::SetDepths(unsigned HostDepth, unsigned CoprocDepth) {
  // A depth over 255 would not fit the 8-bit CSR field, and 8-bit pointers could no longer tell a
  // full ring from an empty one.
  Settings_.HostDepth = std::min(HostDepth, 255u);
  Settings_.CoprocDepth = std::min(CoprocDepth, 255u);
  // New rings lose their words and restart their pointers at 0, but a half-built message and
  // waiting fragments stay, so depths are best changed while no traffic is under way.
  HostRing_ = WordRing(Settings_.HostDepth);
  CoprocRing_ = WordRing(Settings_.CoprocDepth);
}

void SimCoprocessor::BecomeReadyAt(uint64_t VirtualNs) {
  // Ready falls at once; Advance raises it again on the first register access at or after the
  // given time.
  CoprocReady_ = false;
  ReadyAtNs_ = VirtualNs;
}

uint64_t SimCoprocessor::RegisterBase() const {
  // Read back from configuration space on each call, so the window follows a host that moves the
  // BAR.
  const uint32_t Bar0 = Functions_[0]->Get(kBar0Register, 4);
  uint64_t Base = Bar0 & ~uint32_t{0xF};
  if ((Bar0 & 0x6) == kBarType64) Base |= uint64_t{Functions_[0]->Get(kBar1Register, 4)} << 32;
  return Base;
}

bool SimCoprocessor::Decodes(uint64_t Address, uint64_t* Offset) const {
  if (!Settings_.Present || (Functions_[0]->Get(kCommandRegister, 2) & kCommandMemorySpace) == 0) return false;
  const uint64_t Base = RegisterBase();
  if (Base == 0 || Address < Base || Address - Base >= kRegisterWindowSize) return false;
  *Offset = Address - Base;
  return true;
}

// --- Registers --------------------------------------------------------------------------------------------

uint32_t SimCoprocessor::HostCsrValue() const {
  // With depth 128, five words written, none taken and only ready set, this reads 0x80050008. The
  // doorbell bit is never stored, which is why it reads as 0.
  return (HostBits_ & (kInterruptEnable | kReady | kReset)) | (HostInterrupt_ ? kInterruptStatus : 0) |
         uint32_t{HostRing_.ReadPointer()} << 8 | uint32_t{HostRing_.WritePointer()} << 16 |
         static_cast<uint32_t>(HostRing_.Depth()) << 24;
}

uint32_t SimCoprocessor::CoprocCsrValue() const {
  return (CoprocReady_ ? kReady : 0) | (CoprocResetRequest_ ? kReset : 0) | uint32_t{CoprocRing_.ReadPointer()} << 8 |
         uint32_t{CoprocRing_.WritePointer()} << 16 | static_cast<uint32_t>(CoprocRing_.Depth()) << 24;
}

bool SimCoprocessor::LinkReady() const {
  return CoprocReady_ && !CoprocResetRequest_ && (HostBits_ & kReady) != 0;
}

bool SimCoprocessor::RegisterAccess(unsigned Width, uint64_t Offset) {
  Advance();
  if (Width == 4 && Offset % 4 == 0) return true;
  ++Faults_.BadAccesses;
  return false;
}

bool SimCoprocessor::MmioRead(uint64_t Address, unsigned Width, uint64_t* Value) {
  uint64_t Offset = 0;
  if (!Decodes(Address, &Offset)) return false;
  if (!RegisterAccess(Width, Offset)) {
    *Value = Width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * Width)) - 1;
    return true;
  }
  uint32_t Word = 0;
  switch (Offset) {
    case kHostCsr:
      Word = HostCsrValue();
      break;
    case kCoprocCsr:
      Word = CoprocCsrValue();
      break;
    case kCoprocWindow:
      if (!CoprocRing_.Pop(&Word)) ++Faults_.ReadUnderflows;
      break;
    default:
      break;  // the write window and the rest of the window read as 0
  }
  *Value = Word;
  return true;
}

bool SimCoprocessor::MmioWrite(uint64_t Address, unsigned Width, uint64_t Value) {
  uint64_t Offset = 0;
  if (!Decodes(Address, &Offset)) return false;
  if (!RegisterAccess(Width, Offset)) return true;
  const uint32_t Word = static_cast<uint32_t>(Value);
  if (Offset == kHostWindow && !HostRing_.Push(Word)) ++Faults_.HostBufferOverflows;
  if (Offset == kHostCsr) WriteHostCsr(Word);
  return true;
}

void SimCoprocessor::WriteHostCsr(uint32_t Value) {
  // The old interrupt is cleared before the doorbell is handled, so one write can acknowledge it
  // and still end with a new one raised below.
  if ((Value & kInterruptStatus) != 0) HostInterrupt_ = false;
  // Each write replaces all three bits: a doorbell written without the ready bit also withdraws
  // the host's ready.
  HostBits_ = Value & (kInterruptEnable | kReady | kReset);
  if ((Value & kReset) != 0) {
    if ((Value & kInterruptGenerate) != 0) StartLinkReset();
    return;  // held in reset: nothing moves
  }
  if ((Value & kInterruptGenerate) == 0) return;
  // The words already in HostRing_ stay there; a later accepted doorbell would take them, while a
  // link reset clears them.
  if (!CoprocReady_ || CoprocResetRequest_ || ResetDoneAtNs_) {
    ++Faults_.DoorbellsWhileNotReady;
    return;
  }
  if (!HostRing_.Empty()) ConsumeHostBuffer();
  // Checked after the host's words are consumed. If that has just put out a fragment, the ring is
  // not empty and the next one waits for another doorbell.
  if (AwaitingHostAck_ && CoprocRing_.Empty()) {
    AwaitingHostAck_ = false;
    PushNextFragment();
  }
}

// --- The coprocessor's timeline -------------------------------------------------------------------------------

void SimCoprocessor::Advance() {
  const uint64_t Now = Platform_.NowNs();
  if (ReadyAtNs_ && Now >= *ReadyAtNs_) {
    ReadyAtNs_.reset();
    // A ready time that passes during a reset is used up without effect; the end of the reset
    // raises ready instead.
    if (!CoprocResetRequest_ && !ResetDoneAtNs_) CoprocReady_ = true;
  }
  if (ResetRequestAtNs_ && Now >= *ResetRequestAtNs_) {
    ResetRequestAtNs_.reset();
    // The coprocessor drops the link: the host has to run the reset handshake to bring it back.
    CoprocResetRequest_ = true;
    CoprocReady_ = false;
    HostBits_ &= ~kReady;
    // Also cancels the answer deadline, so an answer due at the same moment as the reset request
    // is lost, as the check below no longer finds it.
    DropTraffic();
  }
  if (ResetDoneAtNs_ && Now >= *ResetDoneAtNs_) {
    ResetDoneAtNs_.reset();
    CoprocReady_ = true;
    HostInterrupt_ = true;
  }
  if (AnswerAtNs_ && Now >= *AnswerAtNs_) {
    AnswerAtNs_.reset();
    PushNextFragment();
  }
}

void SimCoprocessor::StartLinkReset() {
  ++LinkResets_;
  // WriteHostCsr has already stored the written bits, so a ready bit sent along with the reset is
  // discarded here and the host must set it again afterwards.
  HostBits_ &= ~kReady;
  CoprocReady_ = false;
  CoprocResetRequest_ = false;
  // Cancels a time set by BecomeReadyAt; from here on only the reset latency decides when ready
  // returns.
  ReadyAtNs_.reset();
  HostInterrupt_ = false;
  DropTraffic();
  ResetDoneAtNs_ = Platform_.NowNs() + Settings_.ResetLatencyNs;
  // With a latency of 0 the reset completes within this same register write, ready and interrupt
  // included.
  Advance();
}

void SimCoprocessor::DropTraffic() {
  HostRing_.Clear();
  CoprocRing_.Clear();
  Reassembly_.reset();
  PendingFragments_.clear();
  // The deadline and the acknowledge flag describe PendingFragments_, so they have to go together
  // with it.
  AnswerAtNs_.reset();
  AwaitingHostAck_ = false;
}

// --- Messages -------------------------------------------------------------------------------------------------

void SimCoprocessor::ConsumeHostBuffer() {
  while (!HostRing_.Empty()) {
    uint32_t Header = 0;
    HostRing_.Pop(&Header);
    const uint32_t Length = (Header >> 16) & 0x1FF;
    const uint32_t Words = (Length + 3) / 4;
    ++Traffic_.HostFragments;
    if (HostRing_.Count() < Words) {
      ++Faults_.FragmentErrors;
      HostRing_.Clear();
      Reassembly_.reset();
      break;
    }
    const uint8_t Client = static_cast<uint8_t>(Header & 0xFF);
    const uint8_t Host = static_cast<uint8_t>(Header >> 8);
    if (Reassembly_ && (Reassembly_->ClientAddress != Client || Reassembly_->HostAddress != Host)) {
      ++Faults_.FragmentErrors;
      Reassembly_.reset();
    }
    if (!Reassembly_) {
      Reassembly_ = MailboxMessage{Client, Host, {}};
      Reassembly_->Bytes.reserve(Length);  // most messages are one fragment; later ones grow it as usual
    }
    uint32_t Taken = 0;
    for (uint32_t Index = 0; Index < Words; ++Index) {
      uint32_t Word = 0;
      HostRing_.Pop(&Word);
      for (unsigned Byte = 0; Byte < 4 && Taken < Length; ++Byte, ++Taken) {
        Reassembly_->Bytes.push_back(static_cast<uint8_t>(Word >> (8 * Byte)));
      }
    }
    if ((Header & kComplete) != 0) {
      MailboxMessage Message = std::move(*Reassembly_);
      Reassembly_.reset();
      HandleMessage(Message);
    }
  }
  HostInterrupt_ = true;  // the fragment has been taken
}

// FaultRequest_ is an absolute request number. After 5 requests, FaultOnlyRequest(2) stores 7,
// which matches here because HandleMessage counts a request before asking.
bool SimCoprocessor::FaultApplies() const { return FaultRequest_ == 0 || Traffic_.Requests == FaultRequest_; }

void SimCoprocessor::HandleMessage(const MailboxMessage& Message) {
  ++Traffic_.Requests;
  Traffic_.RequestBytes += Message.Bytes.size();
  if (HistoryKept_) Requests_.push_back(Message);
  if (Observer_) Observer_(Message);
  const bool Faulty = FaultApplies();
  if (Faulty && NoAnswer_) return;
  if (Message.ClientAddress != kFileServiceClient) return;  // no endpoint there: no answer
  std::vector<uint8_t> Response = ServeFileRequest(*Store_, *this, Message.Bytes);
  if (Faulty && ForcedStatus_ && Response.size() > 3) Response[3] = *ForcedStatus_;
  if (Faulty && ForcedCount_ && Response.size() >= 8) Put32(&Response, 4, *ForcedCount_);
  if (Faulty && TruncateTo_ && Response.size() > *TruncateTo_) Response.resize(*TruncateTo_);
  QueueResponse(Message, std::move(Response));
}

bool SimCoprocessor::DmaAllowed(uint64_t Address, uint64_t Length) {
  // An empty transfer touches no memory, so it passes with any address and even with bus mastering
  // off.
  if (Length == 0) return true;
  const bool BusMaster = (Functions_[0]->Get(kCommandRegister, 2) & kCommandBusMaster) != 0;
  if (BusMaster && Platform_.IsDmaRange(Address, Length)) return true;
  ++Faults_.DmaFaults;
  return false;
}

bool SimCoprocessor::ReadHost(uint64_t Address, uint8_t* Data, uint64_t Length) {
  if (!DmaAllowed(Address, Length)) return false;
  if (Length != 0) std::memcpy(Data, reinterpret_cast<const void*>(Address), Length);
  Traffic_.DmaBytesToDevice += Length;
  return true;
}

bool SimCoprocessor::WriteHost(uint64_t Address, const uint8_t* Data, uint64_t Length) {
  if (!DmaAllowed(Address, Length)) return false;
  if (Length != 0) std::memcpy(reinterpret_cast<void*>(Address), Data, Length);
  Traffic_.DmaBytesFromDevice += Length;
  return true;
}

void SimCoprocessor::QueueResponse(const MailboxMessage& Request, std::vector<uint8_t> Response) {
  ++Traffic_.Responses;
  Traffic_.ResponseBytes += Response.size();
  const size_t ResponseSize = Response.size();
  if (HistoryKept_) Responses_.push_back(Response);
  if (ResponseObserver_) ResponseObserver_(Response);
  const unsigned Depth = static_cast<unsigned>(CoprocRing_.Depth());
  if (Depth < 2) return;  // no room for a word behind a header: the answer never leaves
  const unsigned MaxWords = std::max(1u, std::min({Depth - 1, ResponseFragmentWords_, kMaxFragmentWords}));
  const size_t Words = (Response.size() + 3) / 4;
  Response.resize(Words * 4, 0);
  size_t Sent = 0;
  do {
    const size_t Count = std::min<size_t>(Words - Sent, MaxWords);
    const bool Last = Count == Words - Sent;
    const uint32_t Length = static_cast<uint32_t>(Last ? ResponseSize - 4 * Sent : 4 * Count);
    std::vector<uint32_t> Fragment;
    Fragment.reserve(1 + Count);
    Fragment.push_back(Request.ClientAddress | uint32_t{Request.HostAddress} << 8 | Length << 16 | (Last ? kComplete : 0));
    for (size_t Index = 0; Index < Count; ++Index) Fragment.push_back(Get32(Response, 4 * (Sent + Index)));
    PendingFragments_.push_back(std::move(Fragment));
    Sent += Count;
  } while (Sent < Words);
  AnswerAtNs_ = Platform_.NowNs() + Settings_.AnswerLatencyNs;
  Advance();
}

void SimCoprocessor::PushNextFragment() {
  if (PendingFragments_.empty()) return;
  const std::vector<uint32_t> Fragment = std::move(PendingFragments_.front());
  PendingFragments_.pop_front();
  ++Traffic_.CoprocFragments;
  for (uint32_t Word : Fragment) {
    if (!CoprocRing_.Push(Word)) break;
  }
  HostInterrupt_ = true;
  // False after the last fragment, so the doorbell by which the host acknowledges it puts out
  // nothing more.
  AwaitingHostAck_ = !PendingFragments_.empty();
}

}  // namespace sim
