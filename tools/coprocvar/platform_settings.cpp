// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/coprocvar/platform_settings.h"

#include <functional>
#include <map>

#include "sim/directory_file_store.h"
#include "sim/memory_file_store.h"
#include "tools/coprocvar/input_files.h"
#include "tools/coprocvar/json_input.h"
#include "tools/coprocvar/store_decode.h"
#include "tools/coprocvar/text_codec.h"
#include "tools/coprocvar/tool_error.h"

namespace tool {
namespace {

using nlohmann::json;

// A fixed default key keeps the signed messages of two runs comparable; any key works, since the
// host and the coprocessor of one run share it.
constexpr char kDefaultAuthKey[] = "coprocvar simulated platform key";
// 1u << 20 is 1,048,576 bytes, or 1 MiB.
constexpr uint64_t kLargestSettingsFile = 1u << 20;

// The critical store's own file: one the coprocessor's store accepts, and none that is, holds or
// lies under a file or folder of the general store, whose index or data the critical store would
// overwrite or put out of reach. The general store's folder belongs to it whole.
void CheckCriticalFileName(const std::string& Name, const std::string& What) {
  if (Name.empty()) return;  // no critical store
  if (!sim::DirectoryFileStore::IsAcceptableName(Name)) {
    UsageError(What + ": " + Quote(Name) + " is no file name the coprocessor's store accepts (printable ASCII, "
               "relative, no \".\" or \"..\" segments)");
  }
  const std::string GeneralFolder = std::string(kGeneralIndexName).substr(0, std::string(kGeneralIndexName).find('/'));
  if (Name == GeneralFolder || Name.rfind(GeneralFolder + "/", 0) == 0) {
    UsageError(What + ": " + Quote(Name) + " lies in the general store's folder " + GeneralFolder +
               " (its index NVS/INDEX and its data files NVS/VAR_nnn)");
  }
}

std::string Where(const std::string& What, const std::string& Key) { return What + ": " + Quote(Key); }

using Setter = std::function<void(const json&, const std::string&, PlatformSettings*)>;

// The table is built on the first call and shared from then on. It is also the list of known keys:
// a new setting needs an entry here, or ApplySettings refuses it.
const std::map<std::string, Setter>& Setters() {
  static const std::map<std::string, Setter> kSetters = {
      {"critical_store_size",
       [](const json& V, const std::string& N, PlatformSettings* S) {
         // No store file is larger than the coprocessor's store keeps, nor would its cache fit SMRAM.
         S->CriticalStoreSize = static_cast<uint32_t>(JsonUnsigned(V, sim::kMaxStoredFileSize, N));
       }},
      {"services_enabled",
       [](const json& V, const std::string& N, PlatformSettings* S) { S->ServicesEnabled = JsonBoolean(V, N); }},
      {"services_suppressed",
       [](const json& V, const std::string& N, PlatformSettings* S) { S->ServicesSuppressed = JsonBoolean(V, N); }},
      {"critical_file_name",
       [](const json& V, const std::string& N, PlatformSettings* S) {
         const std::string Name = JsonText(V, N);
         CheckCriticalFileName(Name, N);
         S->CriticalFileName = Name;
       }},
      {"handoff_mode",
       [](const json& V, const std::string& N, PlatformSettings* S) {
         // null clears the value, which differs from 0: a 0 is stored as a mode byte.
         if (V.is_null()) {
           S->HandoffMode.reset();
           return;
         }
         // The hint travels in the name, so 256 is refused with "(null or a byte) must be at most
         // 255".
         S->HandoffMode = static_cast<uint8_t>(JsonUnsigned(V, 0xFF, N + " (null or a byte)"));
       }},
      {"mode_override",
       [](const json& V, const std::string& N, PlatformSettings* S) { S->ModeOverride = JsonBoolean(V, N); }},
      {"coprocessor_mode_bits",
       [](const json& V, const std::string& N, PlatformSettings* S) {
         S->CoprocessorModeBits = static_cast<uint32_t>(JsonUnsigned(V, 15, N));
       }},
      {"mailbox_depth",
       [](const json& V, const std::string& N, PlatformSettings* S) {
         S->MailboxDepth = static_cast<unsigned>(JsonUnsigned(V, 255, N));
       }},
      {"coprocessor_latency_us",
       [](const json& V, const std::string& N, PlatformSettings* S) {
         // The limit is one hour, 3,600,000,000 microseconds. The ull suffix is needed because the
         // product does not fit a 32-bit int.
         S->CoprocessorLatencyUs = JsonUnsigned(V, 3600ull * 1000000, N);
       }},
      {"transfer_buffer",
       [](const json& V, const std::string& N, PlatformSettings* S) { S->TransferBuffer = JsonBoolean(V, N); }},
      {"transfer_buffer_token",
       [](const json& V, const std::string& N, PlatformSettings* S) {
         // Both fields are cleared first because the three forms exclude each other: a number
         // given after an earlier "low-memory" must leave the flag false. With null, both stay
         // cleared.
         S->TransferBufferTokenInLowMemory = false;
         S->TransferBufferToken.reset();
         if (V.is_null()) return;
         if (V.is_string()) {
           if (V.get<std::string>() != "low-memory") UsageError(N + " must be null, a number or \"low-memory\"");
           S->TransferBufferTokenInLowMemory = true;
           return;
         }
         S->TransferBufferToken = static_cast<uint32_t>(JsonUnsigned(V, UINT32_MAX, N));
       }},
      {"periodic_intervals",
       [](const json& V, const std::string& N, PlatformSettings* S) {
         if (!V.is_array()) UsageError(N + " must be a list of numbers, longest first");
         // The new list replaces the earlier one instead of adding to it, and an empty array gives
         // an empty list.
         std::vector<uint64_t> Intervals;
         for (const json& Interval : V) {
           Intervals.push_back(JsonUnsigned(Interval, UINT64_MAX, N + " entries"));
           if (Intervals.back() == 0) UsageError(N + " entries must not be 0 (0 ends the list)");
         }
         S->PeriodicIntervals = Intervals;
       }},
      {"message_auth",
       [](const json& V, const std::string& N, PlatformSettings* S) {
         // The words are matched exactly, so "Startup" with a capital is refused.
         const std::string Value = JsonText(V, N);
         if (Value == "startup") {
           S->MessageAuth = MessageAuthPresence::Startup;
         } else if (Value == "late") {
           S->MessageAuth = MessageAuthPresence::Late;
         } else if (Value == "absent") {
           S->MessageAuth = MessageAuthPresence::Absent;
         } else {
           UsageError(N + " must be \"startup\", \"late\" or \"absent\"");
         }
       }},
      {"messaging", [](const json& V, const std::string& N, PlatformSettings* S) { S->Messaging = JsonBoolean(V, N); }},
      {"reply_echoes_auth_word",
       [](const json& V, const std::string& N, PlatformSettings* S) { S->ReplyEchoesAuthWord = JsonBoolean(V, N); }},
      {"client", [](const json& V, const std::string& N, PlatformSettings* S) { S->Client = JsonBoolean(V, N); }},
      {"auth_key",
       [](const json& V, const std::string& N, PlatformSettings* S) {
         std::vector<uint8_t> Key = ParseHex(JsonText(V, N), N);
         // One byte is the only length rule; the given bytes replace the whole default key.
         if (Key.empty()) UsageError(N + " must hold at least one byte");
         S->AuthKey = Key;
       }},
  };
  return kSetters;
}

}  // namespace

// sizeof counts the literal's closing NUL, 33 bytes in all; the - 1 leaves it out, so the key is
// the 32 characters.
PlatformSettings::PlatformSettings() : AuthKey(kDefaultAuthKey, kDefaultAuthKey + sizeof(kDefaultAuthKey) - 1) {}

void ApplySettings(const json& Object, const std::string& What, PlatformSettings* Settings) {
  if (!Object.is_object()) UsageError(What + ": platform settings must be a JSON object");
  // All keys are checked before any is applied, so a refused object changes nothing.
  PlatformSettings Updated = *Settings;
  for (const auto& [Key, Value] : Object.items()) {
    const auto Found = Setters().find(Key);
    if (Found == Setters().end()) UsageError(What + ": unknown setting " + Quote(Key));
    Found->second(Value, Where(What, Key), &Updated);
  }
  *Settings = Updated;
}

PlatformSettings LoadSettingsFile(const std::string& File) {
  // ReadInputText quotes the path in its own messages and so gets the bare option name, while the
  // parser's messages need the file added. A File of "-" reads the settings from standard input.
  const json Object = ParseJsonText(ReadInputText(File, kLargestSettingsFile, "--platform"), "--platform " + File);
  PlatformSettings Settings;
  ApplySettings(Object, "--platform " + File, &Settings);
  return Settings;
}

}  // namespace tool
