// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/coprocvar/variable_views.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

extern "C" {
#include <efivar/efivar.h>
}

#include "tools/coprocvar/load_option.h"
#include "tools/coprocvar/signature_lists.h"
#include "tools/coprocvar/text_codec.h"
#include "tools/coprocvar/variable_ops.h"

namespace tool {
namespace {

using nlohmann::ordered_json;

constexpr uint16_t kWaitForKey = 0xFFFF;  // Timeout: wait until a key is pressed

VariableView Malformed(const std::string& Kind, const std::string& Reason) {
  VariableView View;
  View.Malformed = true;
  View.Json = ordered_json{{"kind", Kind}, {"error", Reason}};
  View.Summary = Kind + ", malformed: " + Reason;
  View.Lines = {Kind + ": malformed: " + Reason + "; the value as it is:"};
  return View;
}

VariableView Shown(const std::string& Kind, ordered_json Fields, const std::string& Summary,
                   const std::vector<std::string>& Details) {
  VariableView View;
  View.Json = ordered_json{{"kind", Kind}};
  View.Json.update(Fields);
  View.Summary = Summary;
  View.Lines.push_back(Kind);
  for (const std::string& Line : Details) View.Lines.push_back("  " + Line);
  return View;
}

uint16_t Read16(const std::vector<uint8_t>& Data, size_t At) {
  return static_cast<uint16_t>(Data[At] | Data[At + 1] << 8);
}

std::string OptionName(const std::string& Prefix, uint16_t Number) {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "%04X", Number);
  return Prefix + Text;
}

std::string Plural(size_t Count, const std::string& One, const std::string& Many) {
  return std::to_string(Count) + " " + (Count == 1 ? One : Many);
}

VariableView LoadOptionView(const std::vector<uint8_t>& Data) {
  std::string Reason;
  const std::optional<LoadOption> Option = ParseLoadOption(Data, &Reason);
  if (!Option) return Malformed("load option", Reason);
  ordered_json Fields;
  Fields["attributes"] = Option->Attributes;
  Fields["attribute_names"] = LoadOptionAttributeNames(Option->Attributes);
  PutName(&Fields, Option->Description, "description");
  Fields["device_path"] = Option->DevicePath;
  Fields["optional_data"] = ToHex(Option->OptionalData);
  const std::string Description = DisplayName(Option->Description);
  // The device path's text has backslashes of its own (File(\EFI\...)): they stay.
  const std::string Path = EscapeKeepingBackslashes(Option->DevicePath);
  std::vector<std::string> Details = {
      "attributes   " + LoadOptionAttributeNames(Option->Attributes) + " (" + HexOffset(Option->Attributes) + ")",
      "description  " + Description,
      "device path  " + Path,
  };
  if (!Option->OptionalData.empty()) {
    Details.push_back("optional     " + Plural(Option->OptionalData.size(), "byte", "bytes") + ": " +
                      ToHex(Option->OptionalData));
  }
  return Shown("load option", Fields,
               LoadOptionAttributeNames(Option->Attributes) + " \"" + Description + "\" " + Path, Details);
}

// BootOrder and its kind: the options' numbers, two bytes each.
VariableView OrderView(const std::string& Prefix, const std::vector<uint8_t>& Data) {
  if (Data.size() % 2 != 0) {
    return Malformed("option order", Plural(Data.size(), "byte is", "bytes are") + " no whole number of 2-byte option numbers");
  }
  std::vector<std::string> Options;
  for (size_t At = 0; At < Data.size(); At += 2) Options.push_back(OptionName(Prefix, Read16(Data, At)));
  std::string Joined;
  for (const std::string& Option : Options) {
    if (!Joined.empty()) Joined += ", ";
    Joined += Option;
  }
  if (Joined.empty()) Joined = "none";
  return Shown("option order", ordered_json{{"options", Options}}, Joined, {"options      " + Joined});
}

// BootCurrent and BootNext: one option's number.
VariableView OptionView(const std::vector<uint8_t>& Data) {
  if (Data.size() != 2) return Malformed("option", Plural(Data.size(), "byte", "bytes") + ", where an option number takes 2");
  const std::string Option = OptionName("Boot", Read16(Data, 0));
  return Shown("option", ordered_json{{"option", Option}}, Option, {"option       " + Option});
}

VariableView TimeoutView(const std::vector<uint8_t>& Data) {
  if (Data.size() != 2) return Malformed("timeout", Plural(Data.size(), "byte", "bytes") + ", where the timeout takes 2");
  const uint16_t Seconds = Read16(Data, 0);
  const std::string Text = Seconds == kWaitForKey ? "0xFFFF: wait for a key" : Plural(Seconds, "second", "seconds");
  return Shown("timeout", ordered_json{{"seconds", Seconds}}, Text, {"timeout      " + Text});
}

// PlatformLang (an RFC 4646 tag, "en-US") and Lang (ISO 639-2 letters, "eng"): ASCII, ended by a
// NUL or by the end of the value.
VariableView LanguageView(const std::vector<uint8_t>& Data, size_t Letters) {
  std::string Language;
  for (size_t At = 0; At < Data.size(); ++At) {
    const uint8_t Byte = Data[At];
    if (Byte == 0 && At + 1 == Data.size()) break;
    if (Byte <= 0x20 || Byte >= 0x7F) {
      return Malformed("language", "byte " + HexByte(Byte) + " at offset " + std::to_string(At) +
                                       " is no printable ASCII character");
    }
    Language.push_back(static_cast<char>(Byte));
  }
  if (Language.empty()) return Malformed("language", "it names no language");
  if (Letters != 0 && Language.size() != Letters) {
    return Malformed("language", "\"" + Language + "\" is no code of " + std::to_string(Letters) + " letters");
  }
  return Shown("language", ordered_json{{"language", Language}}, Language, {"language     " + Language});
}

VariableView FlagView(const std::vector<uint8_t>& Data) {
  if (Data.size() != 1) return Malformed("flag", Plural(Data.size(), "byte", "bytes") + ", where the flag takes 1");
  if (Data[0] > 1) return Malformed("flag", "the value " + std::to_string(Data[0]) + " is neither 0 nor 1");
  const std::string Text = Data[0] == 1 ? "1 (on)" : "0 (off)";
  return Shown("flag", ordered_json{{"value", Data[0]}}, Text, {"value        " + Text});
}

std::string TypeText(const SignatureList& List) {
  return (List.TypeName.empty() ? std::string("unknown type") : List.TypeName) + " (" + FormatGuid(List.Type) + ")";
}

ordered_json EntryJson(const SignatureEntry& Entry) {
  ordered_json Json{{"owner", FormatGuid(Entry.Owner)}};
  if (Entry.Cert) {
    Json["certificate"] = ordered_json{{"subject", Entry.Cert->Subject},     {"issuer", Entry.Cert->Issuer},
                                       {"serial", Entry.Cert->Serial},       {"not_before", Entry.Cert->NotBefore},
                                       {"not_after", Entry.Cert->NotAfter}, {"sha256", Entry.Cert->Sha256}};
    return Json;
  }
  if (!Entry.Problem.empty()) Json["error"] = Entry.Problem;
  Json["data"] = ToHex(Entry.Data);
  return Json;
}

void EntryLines(const SignatureEntry& Entry, size_t Index, std::vector<std::string>* Lines) {
  const std::string Head = "  #" + std::to_string(Index) + " owner " + FormatGuid(Entry.Owner);
  if (Entry.Cert) {
    Lines->push_back(Head);
    // RFC 2253 escapes with backslashes of its own: they stay.
    Lines->push_back("       subject  " + EscapeKeepingBackslashes(Entry.Cert->Subject));
    Lines->push_back("       issuer   " + EscapeKeepingBackslashes(Entry.Cert->Issuer));
    Lines->push_back("       serial   " + Entry.Cert->Serial);
    Lines->push_back("       valid    " + Entry.Cert->NotBefore + " to " + Entry.Cert->NotAfter);
    Lines->push_back("       sha256   " + Entry.Cert->Sha256);
    return;
  }
  if (!Entry.Problem.empty()) {
    Lines->push_back(Head + ": " + Entry.Problem + "; its " + Plural(Entry.Data.size(), "byte", "bytes") + ":");
    Lines->push_back("       " + ToHex(Entry.Data));
    return;
  }
  Lines->push_back(Head + " " + ToHex(Entry.Data));
}

VariableView SignatureListsView(const std::vector<uint8_t>& Data) {
  std::string Reason;
  const std::optional<std::vector<SignatureList>> Lists = ParseSignatureLists(Data, &Reason);
  if (!Lists) return Malformed("signature lists", Reason);
  ordered_json Json = ordered_json::array();
  std::vector<std::string> Details;
  std::map<std::string, size_t> Counts;  // entries by type, for the summary
  for (size_t Index = 0; Index < Lists->size(); ++Index) {
    const SignatureList& List = (*Lists)[Index];
    ordered_json Item{{"offset", List.Offset}, {"type", FormatGuid(List.Type)}, {"type_name", List.TypeName},
                      {"header", ToHex(List.Header)}, {"entries", ordered_json::array()}};
    Details.push_back("list " + std::to_string(Index) + " at " + HexOffset(List.Offset) + ": " + TypeText(List) +
                      ", " + Plural(List.Entries.size(), "entry", "entries"));
    for (size_t Entry = 0; Entry < List.Entries.size(); ++Entry) {
      Item["entries"].push_back(EntryJson(List.Entries[Entry]));
      EntryLines(List.Entries[Entry], Entry, &Details);
    }
    Counts[List.TypeName.empty() ? FormatGuid(List.Type) : List.TypeName] += List.Entries.size();
    Json.push_back(Item);
  }
  std::string Summary = Plural(Lists->size(), "list", "lists");
  std::string Separator = ": ";
  for (const auto& [Type, Count] : Counts) {
    Summary += Separator + std::to_string(Count) + " " + Type;
    Separator = ", ";
  }
  return Shown("signature lists", ordered_json{{"lists", Json}}, Summary, Details);
}

using Viewer = std::function<VariableView(const std::vector<uint8_t>&)>;

// Boot0001: the prefix and four upper-case hex digits, as UEFI names its options.
bool IsNumberedOption(const std::string& Name, const std::string& Prefix) {
  if (Name.size() != Prefix.size() + 4 || Name.compare(0, Prefix.size(), Prefix) != 0) return false;
  return std::all_of(Name.begin() + static_cast<std::ptrdiff_t>(Prefix.size()), Name.end(),
                     [](char C) { return (C >= '0' && C <= '9') || (C >= 'A' && C <= 'F'); });
}

std::optional<Viewer> GlobalViewer(const std::string& Name) {
  static const std::map<std::string, Viewer> kNamed = {
      {"BootOrder", [](const auto& Data) { return OrderView("Boot", Data); }},
      {"DriverOrder", [](const auto& Data) { return OrderView("Driver", Data); }},
      {"SysPrepOrder", [](const auto& Data) { return OrderView("SysPrep", Data); }},
      {"BootCurrent", OptionView},
      {"BootNext", OptionView},
      {"Timeout", TimeoutView},
      {"PlatformLang", [](const auto& Data) { return LanguageView(Data, 0); }},
      {"Lang", [](const auto& Data) { return LanguageView(Data, 3); }},
      {"SecureBoot", FlagView},
      {"SetupMode", FlagView},
      {"AuditMode", FlagView},
      {"DeployedMode", FlagView},
      {"PK", SignatureListsView},
      {"KEK", SignatureListsView},
  };
  const auto Found = kNamed.find(Name);
  if (Found != kNamed.end()) return Found->second;
  for (const char* Prefix : {"Boot", "Driver", "SysPrep"}) {
    if (IsNumberedOption(Name, Prefix)) return Viewer(LoadOptionView);
  }
  return std::nullopt;
}

std::optional<Viewer> FindViewer(const std::u16string& Name, const EFI_GUID& Guid) {
  // Every well-known name is ASCII.
  std::string Ascii;
  for (char16_t Unit : Name) {
    if (Unit == 0 || Unit > 0x7E) return std::nullopt;
    Ascii.push_back(static_cast<char>(Unit));
  }
  if (std::memcmp(&Guid, &efi_guid_global, sizeof(Guid)) == 0) return GlobalViewer(Ascii);
  if (std::memcmp(&Guid, &efi_guid_security, sizeof(Guid)) == 0 &&
      (Ascii == "db" || Ascii == "dbx" || Ascii == "dbt" || Ascii == "dbr")) {
    return Viewer(SignatureListsView);
  }
  return std::nullopt;
}

}  // namespace

bool HasView(const std::u16string& Name, const EFI_GUID& Guid) { return FindViewer(Name, Guid).has_value(); }

std::optional<VariableView> ViewVariable(const std::u16string& Name, const EFI_GUID& Guid,
                                         const std::vector<uint8_t>& Data) {
  const std::optional<Viewer> View = FindViewer(Name, Guid);
  if (!View) return std::nullopt;
  return (*View)(Data);
}

}  // namespace tool
