#include "tools/coprocvar/platform_settings.h"

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "tools/coprocvar/text_codec.h"
#include "tools/coprocvar/tool_error.h"

namespace tool {
namespace {

using nlohmann::json;

// A fixed default key keeps the signed messages of two runs comparable; any key works, since the
// host and the coprocessor of one run share it.
constexpr char kDefaultAuthKey[] = "coprocvar simulated platform key";

std::string Where(const std::string& What, const std::string& Key) { return What + ": \"" + Key + "\""; }

bool Boolean(const json& Value, const std::string& Name) {
  if (!Value.is_boolean()) UsageError(Name + " must be true or false");
  return Value.get<bool>();
}

uint64_t Number(const json& Value, uint64_t Maximum, const std::string& Name) {
  if (!Value.is_number_unsigned() && !(Value.is_number_integer() && Value.get<int64_t>() >= 0)) {
    UsageError(Name + " must be a non-negative whole number");
  }
  const uint64_t Number = Value.get<uint64_t>();
  if (Number > Maximum) UsageError(Name + " must be at most " + std::to_string(Maximum));
  return Number;
}

std::string Text(const json& Value, const std::string& Name) {
  if (!Value.is_string()) UsageError(Name + " must be a string");
  return Value.get<std::string>();
}

using Setter = std::function<void(const json&, const std::string&, PlatformSettings*)>;

const std::map<std::string, Setter>& Setters() {
  static const std::map<std::string, Setter> kSetters = {
      {"critical_store_size",
       [](const json& V, const std::string& N, PlatformSettings* S) {
         S->CriticalStoreSize = static_cast<uint32_t>(Number(V, UINT32_MAX, N));
       }},
      {"services_enabled",
       [](const json& V, const std::string& N, PlatformSettings* S) { S->ServicesEnabled = Boolean(V, N); }},
      {"services_suppressed",
       [](const json& V, const std::string& N, PlatformSettings* S) { S->ServicesSuppressed = Boolean(V, N); }},
      {"critical_file_name",
       [](const json& V, const std::string& N, PlatformSettings* S) {
         const std::string Name = Text(V, N);
         for (char Character : Name) {
           if (Character < 0x20 || Character > 0x7E) UsageError(N + " must be printable ASCII");
         }
         S->CriticalFileName = Name;
       }},
      {"handoff_mode",
       [](const json& V, const std::string& N, PlatformSettings* S) {
         if (V.is_null()) {
           S->HandoffMode.reset();
           return;
         }
         S->HandoffMode = static_cast<uint8_t>(Number(V, 0xFF, N + " (null or a byte)"));
       }},
      {"mode_override",
       [](const json& V, const std::string& N, PlatformSettings* S) { S->ModeOverride = Boolean(V, N); }},
      {"coprocessor_mode_bits",
       [](const json& V, const std::string& N, PlatformSettings* S) {
         S->CoprocessorModeBits = static_cast<uint32_t>(Number(V, 15, N));
       }},
      {"mailbox_depth",
       [](const json& V, const std::string& N, PlatformSettings* S) {
         S->MailboxDepth = static_cast<unsigned>(Number(V, 255, N));
       }},
      {"coprocessor_latency_us",
       [](const json& V, const std::string& N, PlatformSettings* S) {
         S->CoprocessorLatencyUs = Number(V, 3600ull * 1000000, N);
       }},
      {"transfer_buffer",
       [](const json& V, const std::string& N, PlatformSettings* S) { S->TransferBuffer = Boolean(V, N); }},
      {"transfer_buffer_token",
       [](const json& V, const std::string& N, PlatformSettings* S) {
         S->TransferBufferTokenInLowMemory = false;
         S->TransferBufferToken.reset();
         if (V.is_null()) return;
         if (V.is_string()) {
           if (V.get<std::string>() != "low-memory") UsageError(N + " must be null, a number or \"low-memory\"");
           S->TransferBufferTokenInLowMemory = true;
           return;
         }
         S->TransferBufferToken = static_cast<uint32_t>(Number(V, UINT32_MAX, N));
       }},
      {"periodic_intervals",
       [](const json& V, const std::string& N, PlatformSettings* S) {
         if (!V.is_array()) UsageError(N + " must be a list of numbers, longest first");
         std::vector<uint64_t> Intervals;
         for (const json& Interval : V) {
           Intervals.push_back(Number(Interval, UINT64_MAX, N + " entries"));
           if (Intervals.back() == 0) UsageError(N + " entries must not be 0 (0 ends the list)");
         }
         S->PeriodicIntervals = Intervals;
       }},
      {"message_auth",
       [](const json& V, const std::string& N, PlatformSettings* S) {
         const std::string Value = Text(V, N);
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
      {"messaging", [](const json& V, const std::string& N, PlatformSettings* S) { S->Messaging = Boolean(V, N); }},
      {"reply_echoes_auth_word",
       [](const json& V, const std::string& N, PlatformSettings* S) { S->ReplyEchoesAuthWord = Boolean(V, N); }},
      {"client", [](const json& V, const std::string& N, PlatformSettings* S) { S->Client = Boolean(V, N); }},
      {"auth_key",
       [](const json& V, const std::string& N, PlatformSettings* S) {
         std::vector<uint8_t> Key = ParseHex(Text(V, N), N);
         if (Key.empty()) UsageError(N + " must hold at least one byte");
         S->AuthKey = Key;
       }},
  };
  return kSetters;
}

}  // namespace

PlatformSettings::PlatformSettings() : AuthKey(kDefaultAuthKey, kDefaultAuthKey + sizeof(kDefaultAuthKey) - 1) {}

void ApplySettings(const json& Object, const std::string& What, PlatformSettings* Settings) {
  if (!Object.is_object()) UsageError(What + ": platform settings must be a JSON object");
  // All keys are checked before any is applied, so a refused object changes nothing.
  PlatformSettings Updated = *Settings;
  for (const auto& [Key, Value] : Object.items()) {
    const auto Found = Setters().find(Key);
    if (Found == Setters().end()) UsageError(What + ": unknown setting \"" + Key + "\"");
    Found->second(Value, Where(What, Key), &Updated);
  }
  *Settings = Updated;
}

PlatformSettings LoadSettingsFile(const std::string& File) {
  std::ifstream In(File);
  if (!In) HostIoError("--platform: cannot read \"" + File + "\"");
  std::stringstream Content;
  Content << In.rdbuf();
  if (In.bad()) HostIoError("--platform: cannot read \"" + File + "\"");
  json Object;
  try {
    Object = json::parse(Content.str());
  } catch (const json::parse_error& Error) {
    UsageError("--platform " + File + ": not valid JSON: " + Error.what());
  }
  PlatformSettings Settings;
  ApplySettings(Object, "--platform " + File, &Settings);
  return Settings;
}

}  // namespace tool
