// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/message_auth.h"

#include <cstring>
#include <iterator>
#include <stdexcept>

#include "sim/sim_platform.h"
#include "transport/signed_messages.h"

namespace sim {
namespace {

// Signs requests and checks replies against the requests still remembered. SignMessage numbers a
// message, puts its code at the front and keeps code, command and length under that number;
// VerifyMessage finds the request a reply belongs to and forgets it on a match, so one request
// accepts one reply. The protocol functions receive no object and reach it through this pointer,
// which Install sets and the destructor clears; without it they return EFI_NOT_READY.
SimMessageAuth* gInstalled = nullptr;

// More requests than a full queue of READ messages holds; older ones are forgotten.
constexpr size_t kRememberedRequests = 1u << 16;

// The reply length a request's command gives, or 0 when the command has no reply.
uint32_t ExpectedReplyLength(uint8_t CommandCode, uint16_t ReplyLength) {
  if (CommandCode == kCommandGetSize) return kGetSizeReplySize;
  if (CommandCode == kCommandWrite) return kWriteReplySize;
  // ReplyLength is what the reply itself claims: a claim of 100 bytes requires the header plus
  // exactly 100.
  if (CommandCode == kCommandRead) return kReadReplyHeaderSize + ReplyLength;
  return 0;
}

}  // namespace

SimMessageAuth::SimMessageAuth(std::vector<uint8_t> Key) : Key_(std::move(Key)) {
  // Tests the member, since the parameter has already been moved from.
  if (Key_.empty()) throw std::invalid_argument("MessageAuthProtocol needs a key");
}

SimMessageAuth::~SimMessageAuth() {
  // An object installed later stays in place when an earlier one is destroyed.
  if (gInstalled == this) gInstalled = nullptr;
}

EFI_STATUS SimMessageAuth::Install() {
  gInstalled = this;
  return SimPlatform::Current().InstallSmmProtocol(kMessageAuthProtocolGuid, &Protocol_);
}

EFI_STATUS EFIAPI SimMessageAuth::SignMessage(VOID* Message, UINT32 HeaderLength, UINT32 DataLength) {
  SimMessageAuth* Self = gInstalled;
  if (Self == nullptr) return EFI_NOT_READY;
  // Counted before the checks, so refused calls also move towards FailSignAt_.
  ++Self->SignCalls_;
  // Added in 64 bits: 0xFFFFFFFF + 1 would wrap to 0 in 32 bits and pass the limit.
  const uint64_t Total = uint64_t{HeaderLength} + DataLength;
  if (Message == nullptr || HeaderLength < kNoticeMessageSize || Total > kMessageBufferSize) {
    return EFI_INVALID_PARAMETER;
  }
  if (Self->SignCalls_ == Self->FailSignAt_) return EFI_DEVICE_ERROR;

  auto* Bytes = static_cast<uint8_t*>(Message);
  const uint32_t AuthWord = Self->NextAuthWord_++;
  // Zero is skipped on wrap-around because Verify reads it as a reply without an echo.
  if (Self->NextAuthWord_ == 0) Self->NextAuthWord_ = 1;
  std::memcpy(Bytes + offsetof(FileMessage, AuthWord), &AuthWord, sizeof(AuthWord));
  // Calculated after the number is in the message, over the bytes behind the code field.
  const MessageCode Code = RequestCode(Self->Key_, Bytes + kAuthCodeSize, Total - kAuthCodeSize);
  std::memcpy(Bytes, Code.data(), Code.size());

  SignedRequest Request{Code, CommandCode(Bytes[offsetof(FileMessage, Command)]), 0};
  // A header too short to have the length field leaves the length 0.
  if (HeaderLength >= kReadMessageSize) std::memcpy(&Request.Length, Bytes + offsetof(FileMessage, Length), 2);
  Self->Requests_[AuthWord] = Request;
  // Drops the lowest number, which is the oldest request until the counter wraps.
  if (Self->Requests_.size() > kRememberedRequests) Self->Requests_.erase(Self->Requests_.begin());
  if (Self->HistoryKept_) Self->Signings_.push_back(Signing{HeaderLength, DataLength, AuthWord});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimMessageAuth::VerifyMessage(const VOID* Reply, UINT32 Length, BOOLEAN* Verified) {
  SimMessageAuth* Self = gInstalled;
  if (Self == nullptr) return EFI_NOT_READY;
  ++Self->VerifyCalls_;
  if (Reply == nullptr || Verified == nullptr) return EFI_INVALID_PARAMETER;
  if (Self->VerifyCalls_ == Self->FailVerifyAt_) return EFI_DEVICE_ERROR;
  const bool Genuine = Self->Verify(static_cast<const uint8_t*>(Reply), Length);
  if (Self->HistoryKept_) Self->Verifications_.push_back(Verification{Length, Genuine});
  *Verified = Genuine ? TRUE : FALSE;
  return EFI_SUCCESS;
}

bool SimMessageAuth::Answers(const SignedRequest& Request, const uint8_t* Reply, uint32_t Length) const {
  if (CommandCode(Reply[offsetof(FileMessage, Command)]) != Request.CommandCode) return false;
  uint16_t ReplyLength = 0;
  if (Request.CommandCode == kCommandRead) {
    if (Length < kReadReplyHeaderSize) return false;
    std::memcpy(&ReplyLength, Reply + kReplyLengthOffset, sizeof(ReplyLength));
    // A read may return less than was asked, not more: for a request of 512, 200 passes and 600
    // does not.
    if (ReplyLength > Request.Length) return false;
  }
  if (Length != ExpectedReplyLength(Request.CommandCode, ReplyLength)) return false;
  // The request's own code goes into the reply's, which ties the reply to that one request.
  const MessageCode Expected = ReplyCode(Key_, Request.Code, Reply + kAuthCodeSize, Length - kAuthCodeSize);
  return CodesEqual(Expected.data(), Reply);
}

bool SimMessageAuth::Verify(const uint8_t* Reply, uint32_t Length) {
  if (Length < kReplyHeaderSize || Length > kMessageBufferSize) return false;
  uint32_t AuthWord = 0;
  std::memcpy(&AuthWord, Reply + offsetof(FileMessage, AuthWord), sizeof(AuthWord));
  if (AuthWord != 0) {
    const auto Found = Requests_.find(AuthWord);
    // A mismatch leaves the request remembered, so a proper reply can still arrive.
    if (Found == Requests_.end() || !Answers(Found->second, Reply, Length)) return false;
    Requests_.erase(Found);
    return true;
  }
  // No echo: the reply's code is bound to exactly one request; the newest are the likeliest.
  for (auto Candidate = Requests_.rbegin(); Candidate != Requests_.rend(); ++Candidate) {
    if (!Answers(Candidate->second, Reply, Length)) continue;
    // A reverse iterator's base is one element further on, so the next one's base is the candidate
    // itself.
    Requests_.erase(std::next(Candidate).base());
    return true;
  }
  return false;
}

}  // namespace sim
