// SPDX-License-Identifier: BSD-2-Clause-Patent
// The settings of the simulated platform that the tool boots the driver on (--platform FILE, or the
// "platform" object of a session's restart). Every key has a default; an unknown key is an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tool {

enum class MessageAuthPresence { Startup, Late, Absent };

struct PlatformSettings {
  uint32_t CriticalStoreSize = 65536;  // token 0x10000226
  bool ServicesEnabled = true;         // token 0x10000227
  bool ServicesSuppressed = false;     // token 0x10000225
  std::string CriticalFileName = "critical/mrc_trg_data";  // empty: the critical store is not present
  std::optional<uint8_t> HandoffMode;  // hand-off block 79E5F681 with this mode byte
  bool ModeOverride = false;           // hand-off block 7E4B2ACB present
  uint32_t CoprocessorModeBits = 0;    // bits 16..19 of configuration register 0x40
  unsigned MailboxDepth = 128;         // words of each mailbox circular buffer
  uint64_t CoprocessorLatencyUs = 0;   // from a complete request to its answer, mailbox and messages alike
  bool TransferBuffer = true;          // the 16 boot-services pages of the direct path can be had
  std::optional<uint32_t> TransferBufferToken;  // token 0x80000039
  bool TransferBufferTokenInLowMemory = false;  // token 0x80000039 points at 64 KiB of memory below 4 GiB
  std::vector<uint64_t> PeriodicIntervals = {640000, 320000, 160000};  // 100-ns units, longest first
  MessageAuthPresence MessageAuth = MessageAuthPresence::Startup;
  bool Messaging = true;  // CoprocMessagingProtocol present at End of DXE
  bool ReplyEchoesAuthWord = true;  // the coprocessor's replies repeat their request's AuthWord
  bool Client = true;     // VariableClientProtocol installed right after the driver's entry
  std::vector<uint8_t> AuthKey;  // the key the host and the coprocessor share

  PlatformSettings();
};

// Applies the keys of Object over Settings; What names the source in error messages. Unknown keys,
// wrong types and values out of range are usage errors.
void ApplySettings(const nlohmann::json& Object, const std::string& What, PlatformSettings* Settings);
// Defaults, then the JSON object in File (usage error when malformed, host I/O error when unreadable).
PlatformSettings LoadSettingsFile(const std::string& File);

}  // namespace tool
