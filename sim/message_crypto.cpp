// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/message_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <string_view>

namespace sim {
namespace {

// Distinct prefixes, so that no request is ever a valid reply or the other way round.
constexpr std::string_view kRequestLabel = "coprocvar request";
constexpr std::string_view kReplyLabel = "coprocvar reply";

MessageCode Hmac(const std::vector<uint8_t>& Key, const std::vector<uint8_t>& Input) {
  if (Key.empty()) throw std::invalid_argument("message key not set");
  MessageCode Code{};
  unsigned int Length = 0;
  if (HMAC(EVP_sha256(), Key.data(), static_cast<int>(Key.size()), Input.data(), Input.size(), Code.data(),
           &Length) == nullptr ||
      Length != Code.size()) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return Code;
}

}  // namespace

MessageCode RequestCode(const std::vector<uint8_t>& Key, const uint8_t* Vouched, size_t Length) {
  std::vector<uint8_t> Input(kRequestLabel.begin(), kRequestLabel.end());
  Input.insert(Input.end(), Vouched, Vouched + Length);
  return Hmac(Key, Input);
}

MessageCode ReplyCode(const std::vector<uint8_t>& Key, const MessageCode& Request, const uint8_t* Vouched,
                      size_t Length) {
  std::vector<uint8_t> Input(kReplyLabel.begin(), kReplyLabel.end());
  Input.insert(Input.end(), Request.begin(), Request.end());
  Input.insert(Input.end(), Vouched, Vouched + Length);
  return Hmac(Key, Input);
}

bool CodesEqual(const uint8_t* Left, const uint8_t* Right) {
  return CRYPTO_memcmp(Left, Right, sizeof(MessageCode)) == 0;
}

std::vector<uint8_t> MakeRandomKey(size_t Bytes) {
  std::vector<uint8_t> Key(Bytes);
  if (RAND_bytes(Key.data(), static_cast<int>(Key.size())) != 1) throw std::runtime_error("no random key");
  return Key;
}

}  // namespace sim
