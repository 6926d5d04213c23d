// SPDX-License-Identifier: BSD-2-Clause-Patent
// The codes that bind the simulated platform's signed messages: HMAC-SHA256 under the key that the
// host's MessageAuthProtocol and the coprocessor share. A request's code covers its bytes from the
// Command byte on (its AuthWord included); a reply's code covers its own bytes from the Command byte
// on and the code of the request it answers, so a reply verifies only against that request.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

using MessageCode = std::array<uint8_t, 32>;

MessageCode RequestCode(const std::vector<uint8_t>& Key, const uint8_t* Vouched, size_t Length);
MessageCode ReplyCode(const std::vector<uint8_t>& Key, const MessageCode& Request, const uint8_t* Vouched,
                      size_t Length);
// Compares two codes in time that does not depend on where they differ.
bool CodesEqual(const uint8_t* Left, const uint8_t* Right);
// A fresh key from the system's random source; the simulated platform's settings carry it.
std::vector<uint8_t> MakeRandomKey(size_t Bytes = 32);

}  // namespace sim
