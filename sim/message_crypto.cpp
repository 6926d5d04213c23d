// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/message_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace sim {
namespace {

// Distinct prefixes, so that no request is ever a valid reply or the other way round.
constexpr std::string_view kRequestLabel = "coprocvar request";
constexpr std::string_view kReplyLabel = "coprocvar reply";

struct MacDeleter {
  void operator()(EVP_MAC* Mac) const { EVP_MAC_free(Mac); }
  void operator()(EVP_MAC_CTX* Context) const { EVP_MAC_CTX_free(Context); }
};

// HMAC-SHA256 keyed once: the algorithm is fetched once, and the context keeps the last key, so a
// code under the same key only starts the context over. Every simulated message is signed and
// checked, the fuzz targets' sessions carry thousands, and a one-shot HMAC fetches the algorithm
// and builds its context anew for each.
class KeyedMac {
 public:
  MessageCode Code(const std::vector<uint8_t>& Key, std::initializer_list<std::pair<const uint8_t*, size_t>> Parts) {
    if (Key.empty()) throw std::invalid_argument("message key not set");
    if (!Mac_) Mac_.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!Context_) Context_.reset(Mac_ ? EVP_MAC_CTX_new(Mac_.get()) : nullptr);
    if (!Context_) throw std::runtime_error("HMAC-SHA256 unavailable");
    const bool NewKey = Key != Key_;
    char Digest[] = "SHA256";
    const OSSL_PARAM Parameters[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, Digest, 0),
                                     OSSL_PARAM_construct_end()};
    // A null key starts the context over with the key it holds.
    if (EVP_MAC_init(Context_.get(), NewKey ? Key.data() : nullptr, NewKey ? Key.size() : 0,
                     NewKey ? Parameters : nullptr) != 1) {
      Key_.clear();
      throw std::runtime_error("HMAC-SHA256 failed");
    }
    Key_ = Key;
    for (const auto& [Bytes, Length] : Parts) {
      if (EVP_MAC_update(Context_.get(), Bytes, Length) != 1) throw std::runtime_error("HMAC-SHA256 failed");
    }
    MessageCode Code{};
    size_t Length = 0;
    if (EVP_MAC_final(Context_.get(), Code.data(), &Length, Code.size()) != 1 || Length != Code.size()) {
      throw std::runtime_error("HMAC-SHA256 failed");
    }
    return Code;
  }

 private:
  std::unique_ptr<EVP_MAC, MacDeleter> Mac_;
  std::unique_ptr<EVP_MAC_CTX, MacDeleter> Context_;
  std::vector<uint8_t> Key_;
};

KeyedMac& Mac() {
  static KeyedMac Instance;
  return Instance;
}

const uint8_t* LabelBytes(std::string_view Label) { return reinterpret_cast<const uint8_t*>(Label.data()); }

}  // namespace

MessageCode RequestCode(const std::vector<uint8_t>& Key, const uint8_t* Vouched, size_t Length) {
  return Mac().Code(Key, {{LabelBytes(kRequestLabel), kRequestLabel.size()}, {Vouched, Length}});
}

MessageCode ReplyCode(const std::vector<uint8_t>& Key, const MessageCode& Request, const uint8_t* Vouched,
                      size_t Length) {
  return Mac().Code(Key, {{LabelBytes(kReplyLabel), kReplyLabel.size()}, {Request.data(), Request.size()},
                          {Vouched, Length}});
}

// Both pointers must lead to 32 readable bytes.
bool CodesEqual(const uint8_t* Left, const uint8_t* Right) {
  return CRYPTO_memcmp(Left, Right, sizeof(MessageCode)) == 0;
}

std::vector<uint8_t> MakeRandomKey(size_t Bytes) {
  std::vector<uint8_t> Key(Bytes);
  // RAND_bytes returns 1 only on success, so an unfilled key is never returned.
  if (RAND_bytes(Key.data(), static_cast<int>(Key.size())) != 1) throw std::runtime_error("no random key");
  return Key;
}

}  // namespace sim
