// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/coproc_messaging.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "sim/message_crypto.h"
#include "sim/sim_platform.h"
#include "transport/signed_messages.h"

namespace sim {
namespace {

// Plays the coprocessor's end of a signed-message link. The static protocol functions check their
// arguments and go through this pointer to the installed endpoint. A sent message passes through
// HandOver, which counts it and applies the armed faults, to Deliver, which checks its code, and
// on to CarryOut, which works on the file store and has SignedReply build the answer. Replies wait
// in a queue with the virtual time at which they are ready, until TakeReply hands out the front
// one. Without Install(), sends and receives give EFI_NOT_READY.
SimCoprocMessaging* gInstalled = nullptr;

// Copies the bytes because fields may be unaligned, such as AuthWord at offset 33. There is no
// bounds check: callers have to test the message length first.
template <typename T>
T Field(const std::vector<uint8_t>& Message, size_t Offset) {
  T Value{};
  std::memcpy(&Value, Message.data() + Offset, sizeof(Value));
  return Value;
}

template <typename T>
void Append(std::vector<uint8_t>* Bytes, T Value) {
  const auto* Raw = reinterpret_cast<const uint8_t*>(&Value);
  Bytes->insert(Bytes->end(), Raw, Raw + sizeof(Value));
}

// The file name of a message, or nothing when its field holds no NUL.
std::optional<std::string> NameOf(const std::vector<uint8_t>& Message) {
  const char* Field = reinterpret_cast<const char*>(Message.data() + offsetof(FileMessage, FileName));
  // The search stops at the field's end, so a name that fills it without a NUL is refused rather
  // than read on past it.
  const size_t Length = strnlen(Field, kFileNameField);
  if (Length == kFileNameField) return std::nullopt;
  return std::string(Field, Length);
}

// The length a well-formed message of this command has, or 0 for a command the endpoint does not serve.
size_t WellFormedLength(const std::vector<uint8_t>& Message) {
  // Each length test comes before the first read that needs it. A result of 0 also covers a short
  // message or a Length over the chunk limit, and CarryOut refuses it. A WRITE with Length 100 has
  // to be exactly kWriteHeaderSize + 100 bytes.
  if (Message.size() < kNoticeMessageSize) return 0;
  const uint8_t Code = CommandCode(Message[offsetof(FileMessage, Command)]);
  if (Code == kCommandGetSize) return kGetSizeMessageSize;
  if (Message.size() < kReadMessageSize) return 0;
  const uint16_t Length = Field<uint16_t>(Message, offsetof(FileMessage, Length));
  if (Code == kCommandRead) return Length <= kChunkRead ? kReadMessageSize : 0;
  if (Code == kCommandWrite) return Length <= kChunkWrite ? kWriteHeaderSize + Length : 0;
  return 0;
}

}  // namespace

SimCoprocMessaging::SimCoprocMessaging(std::vector<uint8_t> Key, FileStore* Files, CoprocMessagingSettings Settings)
    : Key_(std::move(Key)), Files_(Files), Settings_(Settings) {
  if (Key_.empty()) throw std::invalid_argument("the coprocessor endpoint needs a key");
}

SimCoprocMessaging::~SimCoprocMessaging() {
  // An endpoint that a later Install() has replaced must not unhook its successor.
  if (gInstalled == this) gInstalled = nullptr;
}

EFI_STATUS SimCoprocMessaging::Install() {
  gInstalled = this;
  return SimPlatform::Current().InstallSmmProtocol(kCoprocMessagingProtocolGuid, &Protocol_);
}

std::optional<std::vector<uint8_t>> SimCoprocMessaging::Deliver(const std::vector<uint8_t>& Message) {
  const uint64_t AtNs = SimPlatform::HasCurrent() ? SimPlatform::Current().NowNs() : 0;
  const uint32_t AuthWord = Message.size() >= kNoticeMessageSize
                                ? Field<uint32_t>(Message, offsetof(FileMessage, AuthWord))
                                : 0;
  bool Authentic = false;
  // A zero AuthWord is refused without computing a code, and so is a message too short to hold the
  // field, which was given 0 above. Past this test the message is thus long enough for the
  // subtraction below.
  if (AuthWord != 0) {
    const MessageCode Expected = RequestCode(Key_, Message.data() + kAuthCodeSize, Message.size() - kAuthCodeSize);
    Authentic = CodesEqual(Expected.data(), Message.data());
  }
  std::optional<std::vector<uint8_t>> Reply;
  if (Authentic) Reply = CarryOut(Message);
  // The message is copied only into a history that is kept.
  if (HistoryKept_) Deliveries_.push_back(Delivery{Message, AtNs, Authentic, Reply.has_value()});
  return Reply;
}

std::optional<std::vector<uint8_t>> SimCoprocMessaging::CarryOut(const std::vector<uint8_t>& Message) {
  const size_t Expected = WellFormedLength(Message);
  if (Expected == 0 || Message.size() != Expected || Files_ == nullptr) return std::nullopt;
  const std::optional<std::string> Name = NameOf(Message);
  if (!Name) return std::nullopt;
  const uint8_t Code = CommandCode(Message[offsetof(FileMessage, Command)]);
  std::vector<uint8_t> Operands;
  if (Code == kCommandGetSize) {
    const std::optional<uint64_t> Size = Files_->Size(*Name);
    if (!Size || *Size > UINT32_MAX) return std::nullopt;
    Append(&Operands, static_cast<uint32_t>(*Size));
    return SignedReply(Message, Operands);
  }
  // READ and WRITE messages are at least 68 bytes long (WellFormedLength).
  const uint32_t Offset = Field<uint32_t>(Message, offsetof(FileMessage, FileOffset));
  const uint16_t Length = Field<uint16_t>(Message, offsetof(FileMessage, Length));
  if (Code == kCommandRead) {
    std::vector<uint8_t> Data;
    // A store that returns 40 bytes for a Length of 100 gives a reply that says 40. Data longer
    // than Length is refused, which also keeps the cast to 16 bits lossless.
    if (Files_->Read(*Name, Offset, Length, &Data) != FileResult::Ok || Data.size() > Length) return std::nullopt;
    Append(&Operands, static_cast<uint16_t>(Data.size()));
    Operands.insert(Operands.end(), Data.begin(), Data.end());
  } else {
    const bool Truncate = Message[offsetof(FileMessage, Truncate)] != 0;
    if (Files_->Write(*Name, Offset, Message.data() + kWriteHeaderSize, Length, Truncate) != FileResult::Ok) {
      return std::nullopt;
    }
  }
  return SignedReply(Message, Operands);
}

std::vector<uint8_t> SimCoprocMessaging::SignedReply(const std::vector<uint8_t>& Request,
                                                     const std::vector<uint8_t>& Operands) const {
  std::vector<uint8_t> Reply(kReplyHeaderSize + Operands.size(), 0);
  Reply[offsetof(FileMessage, Command)] = Request[offsetof(FileMessage, Command)] & 0xFE;
  if (Settings_.ReplyEchoesAuthWord) {
    std::memcpy(&Reply[offsetof(FileMessage, AuthWord)], &Request[offsetof(FileMessage, AuthWord)], sizeof(uint32_t));
  }
  std::copy(Operands.begin(), Operands.end(), Reply.begin() + kReplyHeaderSize);
  // The edit comes before the code is computed, so the edited reply still verifies. The editor has
  // to leave at least kAuthCodeSize bytes; what it writes into the code itself is overwritten.
  if (Editor_) Editor_(&Reply);
  MessageCode RequestCodeBytes{};
  std::memcpy(RequestCodeBytes.data(), Request.data(), RequestCodeBytes.size());
  const MessageCode Code = ReplyCode(Key_, RequestCodeBytes, Reply.data() + kAuthCodeSize, Reply.size() - kAuthCodeSize);
  std::memcpy(Reply.data(), Code.data(), Code.size());
  return Reply;
}

EFI_STATUS SimCoprocMessaging::HandOver(const uint8_t* Message, uint32_t Length) {
  ++Sends_;
  ++Traffic_.Messages;
  Traffic_.MessageBytes += Length;
  if (Length >= kWriteHeaderSize && CommandCode(Message[offsetof(FileMessage, Command)]) == kCommandWrite) {
    Traffic_.FileDataToDevice += Length - kWriteHeaderSize;
  }
  // Sends_ was raised above, so it is at least 1 and does not match a disarmed 0. After 4 sends,
  // arming for the next one stores 5, which matches once.
  if (Sends_ == FailSendAt_) return EFI_DEVICE_ERROR;
  std::optional<std::vector<uint8_t>> Reply = Deliver(std::vector<uint8_t>(Message, Message + Length));
  if (!Reply || Sends_ == DropAt_) return EFI_SUCCESS;
  if (Sends_ == CorruptAt_) (*Reply)[0] ^= 0x01;
  // With 1 ms latency, a reply to a message sent at 0 and delayed by 10 ms is ready at 11 ms. One
  // sent at 2 ms would be ready at 3 ms but is held back to 11 ms too.
  uint64_t ReadyAtNs = SimPlatform::Current().NowNs() + Settings_.ReplyLatencyNs + (Sends_ == DelayAt_ ? DelayNs_ : 0);
  // One link: a reply is never ready before the one ahead of it.
  if (!Pending_.empty() && Pending_.back().ReadyAtNs > ReadyAtNs) ReadyAtNs = Pending_.back().ReadyAtNs;
  Pending_.push_back(PendingReply{std::move(*Reply), ReadyAtNs});
  return EFI_SUCCESS;
}

EFI_STATUS SimCoprocMessaging::TakeReply(bool Blocking, uint8_t* Buffer, uint32_t* Length) {
  SimPlatform& Platform = SimPlatform::Current();
  if (Pending_.empty()) {
    if (Blocking) Platform.AdvanceNs(Settings_.BlockingReceiveTimeoutNs);
    ++Traffic_.EmptyReceives;
    return EFI_TIMEOUT;
  }
  const PendingReply& Next = Pending_.front();
  if (Platform.NowNs() < Next.ReadyAtNs) {
    if (!Blocking) {
      ++Traffic_.EmptyReceives;
      return EFI_TIMEOUT;
    }
    Platform.AdvanceNs(Next.ReadyAtNs - Platform.NowNs());
  }
  const uint32_t Size = static_cast<uint32_t>(Next.Bytes.size());
  if (*Length < Size) {
    *Length = Size;
    // The reply stays at the front of the queue, so the caller can come back with a buffer of the
    // size just stored.
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, Next.Bytes.data(), Size);
  *Length = Size;
  ++Traffic_.Replies;
  Traffic_.ReplyBytes += Size;
  const size_t ReadReplyHeader = kReplyHeaderSize + sizeof(uint16_t);  // ReplyLength follows the header
  if (Size >= ReadReplyHeader && CommandCode(Next.Bytes[offsetof(FileMessage, Command)]) == kCommandRead) {
    Traffic_.FileDataFromDevice += Size - ReadReplyHeader;
  }
  Pending_.pop_front();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimCoprocMessaging::Send(UINT32 Selector, VOID* Message, UINT32 Length, UINT8 HostAddress,
                                           UINT8 ClientAddress) {
  SimCoprocMessaging* Self = gInstalled;
  if (Self == nullptr) return EFI_NOT_READY;
  SimPlatform::Current().Record("CoprocSend", [&] { return std::to_string(Length); });
  if (Selector != kMessagingSelector || HostAddress != kMessagingHostAddress ||
      ClientAddress != kMessagingClientAddress || Message == nullptr || Length == 0 || Length > kMessageBufferSize) {
    return EFI_INVALID_PARAMETER;
  }
  return Self->HandOver(static_cast<const uint8_t*>(Message), Length);
}

EFI_STATUS EFIAPI SimCoprocMessaging::Receive(UINT32 Selector, UINT32 Blocking, VOID* Buffer, UINT32* Length) {
  SimCoprocMessaging* Self = gInstalled;
  if (Self == nullptr) return EFI_NOT_READY;
  SimPlatform::Current().Record("CoprocReceive", Blocking != 0 ? "blocking" : "polling");
  if (Selector != kMessagingSelector || Buffer == nullptr || Length == nullptr) return EFI_INVALID_PARAMETER;
  return Self->TakeReply(Blocking != 0, static_cast<uint8_t*>(Buffer), Length);
}

EFI_STATUS EFIAPI SimCoprocMessaging::SendAndReceive(UINT32 Selector, VOID* Message, UINT32 Length,
                                                     UINT32* ReplyLength, UINT8 HostAddress, UINT8 ClientAddress) {
  // Tested before the send, since otherwise the message would be carried out and its reply left in
  // the queue.
  if (ReplyLength == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_STATUS Status = Send(Selector, Message, Length, HostAddress, ClientAddress);
  if (EFI_ERROR(Status)) return Status;
  // The reply overwrites the message in the same buffer, with ReplyLength giving its capacity. It
  // is the oldest one pending, so a reply left from an earlier Send comes back first.
  return Receive(Selector, 1, Message, ReplyLength);
}

}  // namespace sim
