// SPDX-License-Identifier: BSD-2-Clause-Patent
// The host's MessageAuthProtocol on the simulated platform: signs the driver's messages and verifies
// the coprocessor's replies with HMAC-SHA256 under a key that is a setting of the platform.
//
// Signing gives each message a fresh, non-zero AuthWord (a counter) and its code, and remembers the
// request under that AuthWord. A reply's code binds the code of the request it answers
// (sim/message_crypto.h). So VerifyMessage accepts a reply only when it answers a request signed here
// and not answered yet, with the same command code and the length that command's reply has, and
// carries the code made with the key over exactly these bytes. A reply verifies at most once: the
// request it answers is forgotten then, so a reply played again is refused. A peer that echoes the
// request's AuthWord (offsets 33..36) names the request directly; for one that leaves them zero the
// request is found by its code, among those still unanswered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "sim/message_crypto.h"
#include "transport/outside_services.h"

namespace sim {

class SimMessageAuth {
 public:
  explicit SimMessageAuth(std::vector<uint8_t> Key);
  ~SimMessageAuth();
  SimMessageAuth(const SimMessageAuth&) = delete;
  SimMessageAuth& operator=(const SimMessageAuth&) = delete;

  // Installs the protocol in the current platform's SMM database. One instance is reachable at a time
  // (the operations carry no interface pointer): the last one installed.
  EFI_STATUS Install();
  MessageAuthProtocol* Protocol() { return &Protocol_; }

  // Fault injection, counted from now (1 = the next call); 0 disarms.
  void FailSignNumber(size_t N) { FailSignAt_ = N == 0 ? 0 : SignCalls_ + N; }      // EFI_DEVICE_ERROR
  void FailVerifyNumber(size_t N) { FailVerifyAt_ = N == 0 ? 0 : VerifyCalls_ + N; }  // cannot check

  struct Signing {
    uint32_t HeaderLength;
    uint32_t DataLength;
    uint32_t AuthWord;
  };
  struct Verification {
    uint32_t Length;
    bool Verified;
  };
  const std::vector<Signing>& Signings() const { return Signings_; }
  const std::vector<Verification>& Verifications() const { return Verifications_; }
  // Running totals (also when the history is not kept).
  size_t SignCalls() const { return SignCalls_; }
  size_t VerifyCalls() const { return VerifyCalls_; }
  // Off: Signings() and Verifications() stop growing (long measurement runs).
  void SetHistoryKept(bool Kept) { HistoryKept_ = Kept; }

 private:
  struct SignedRequest {
    MessageCode Code;
    uint8_t CommandCode;
    uint16_t Length;  // READ: bytes asked for
  };

  static EFI_STATUS EFIAPI SignMessage(VOID* Message, UINT32 HeaderLength, UINT32 DataLength);
  static EFI_STATUS EFIAPI VerifyMessage(const VOID* Reply, UINT32 Length, BOOLEAN* Verified);
  // Whether Reply, Length bytes long, is the genuine reply to Request.
  bool Answers(const SignedRequest& Request, const uint8_t* Reply, uint32_t Length) const;
  // Verifies Reply and forgets the request it answers.
  bool Verify(const uint8_t* Reply, uint32_t Length);

  MessageAuthProtocol Protocol_{nullptr, SignMessage, VerifyMessage};
  std::vector<uint8_t> Key_;
  uint32_t NextAuthWord_ = 1;
  std::map<uint32_t, SignedRequest> Requests_;  // unanswered, by AuthWord; the oldest are forgotten first
  size_t SignCalls_ = 0;
  size_t VerifyCalls_ = 0;
  size_t FailSignAt_ = 0;
  size_t FailVerifyAt_ = 0;
  std::vector<Signing> Signings_;
  std::vector<Verification> Verifications_;
  bool HistoryKept_ = true;
};

}  // namespace sim
