// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/coprocvar/export_document.h"

#include <algorithm>

#include "tools/coprocvar/json_input.h"
#include "tools/coprocvar/text_codec.h"
#include "tools/coprocvar/tool_error.h"
#include "tools/coprocvar/variable_ops.h"

namespace tool {
namespace {

using nlohmann::json;

// Writes variables as a JSON document and reads such a document back. EncodeExportDocument builds
// one object per variable, with binary values as hex text; ParseExportDocument checks the outer
// object and passes each list item to ParseImported, which validates it and fills a
// PortableVariable, using NameFromHex for names given as raw bytes. The first problem ends the
// import with a usage error that names the place, so the caller gets either the whole list or
// nothing. The helpers take that place as What.
std::u16string NameFromHex(const std::string& Hex, const std::string& What) {
  const std::vector<uint8_t> Bytes = ParseHex(Hex, What);
  if (Bytes.empty() || Bytes.size() % 2 != 0) UsageError(What + " must hold whole UCS-2 characters");
  std::u16string Name(Bytes.size() / 2, u'\0');
  for (size_t Index = 0; Index < Name.size(); ++Index) {
    // Each character is stored low byte first: the bytes 42 00 give 0x0042, "B". Four bytes
    // therefore make a name of two characters.
    Name[Index] = static_cast<char16_t>(Bytes[2 * Index] | Bytes[2 * Index + 1] << 8);
    // UEFI names end at the first NUL, so a NUL inside one would cut it short.
    if (Name[Index] == 0) UsageError(What + " holds a NUL character");
  }
  return Name;
}

PortableVariable ParseImported(const json& Item, const std::string& What) {
  if (!Item.is_object()) UsageError(What + " must be an object");
  // The keys attribute_names, size and store are accepted because the export writes them, but
  // nothing below reads them: editing them in a document has no effect on the import.
  static const char* const kKnown[] = {"name", "name_hex", "guid", "attributes", "attribute_names", "pubkey_index",
                                       "monotonic_count", "timestamp", "data", "size", "store"};
  for (const auto& [Key, Value] : Item.items()) {
    // An unknown key is an error and not ignored, so a misspelled optional key such as "timestmp"
    // cannot silently lose its value.
    if (std::find(std::begin(kKnown), std::end(kKnown), Key) == std::end(kKnown)) {
      UsageError(What + ": unknown key " + Quote(Key));
    }
  }
  PortableVariable Variable;
  // Equal answers mean that both keys are there or neither is, and both cases are refused.
  if (Item.contains("name") == Item.contains("name_hex")) UsageError(What + " needs exactly one of name and name_hex");
  Variable.Id.Name = Item.contains("name") ? Utf8ToUtf16(JsonText(Item["name"], What + ".name"), What + ".name")
                                           : NameFromHex(JsonText(Item["name_hex"], What + ".name_hex"), What + ".name_hex");
  if (Variable.Id.Name.empty()) UsageError(What + ".name is empty");
  // Presence is tested before each access, because operator[] on a const json object must not be
  // used with a missing key.
  if (!Item.contains("guid")) UsageError(What + " has no guid");
  Variable.Id.Guid = ParseGuidOrAlias(JsonText(Item["guid"], What + ".guid"), What + ".guid");
  if (!Item.contains("attributes")) UsageError(What + " has no attributes");
  const json& Attributes = Item["attributes"];
  // The export writes a number; a document written by hand may give text instead, which
  // ParseAttributes reads. A number has to fit 32 bits, which makes the cast lossless.
  Variable.Attributes = Attributes.is_string() ? ParseAttributes(Attributes.get<std::string>())
                                               : static_cast<uint32_t>(JsonUnsigned(Attributes, UINT32_MAX,
                                                                                  What + ".attributes"));
  if (!Item.contains("data")) UsageError(What + " has no data");
  Variable.Data = ParseHex(JsonText(Item["data"], What + ".data"), What + ".data");
  // This key and the two after it are optional; without them the fields keep the defaults of
  // PortableVariable.
  if (Item.contains("pubkey_index")) {
    Variable.PubKeyIndex = static_cast<uint32_t>(JsonUnsigned(Item["pubkey_index"], UINT32_MAX, What + ".pubkey_index"));
  }
  if (Item.contains("monotonic_count")) {
    Variable.MonotonicCount = JsonUnsigned(Item["monotonic_count"], UINT64_MAX, What + ".monotonic_count");
  }
  // The export writes null for a variable without a timestamp, so null counts the same as a
  // missing key.
  if (Item.contains("timestamp") && !Item["timestamp"].is_null()) {
    Variable.TimeStamp = ParseTimeStamp(JsonText(Item["timestamp"], What + ".timestamp"), What + ".timestamp");
  }
  return Variable;
}

}  // namespace

std::string EncodeExportDocument(const std::vector<PortableVariable>& Variables) {
  // ordered_json keeps the keys in the order they are added here, where plain json would sort them
  // by name.
  nlohmann::ordered_json Document;
  Document["format"] = kExportFormat;
  Document["version"] = kExportVersion;
  Document["variables"] = nlohmann::ordered_json::array();
  for (const PortableVariable& Variable : Variables) {
    nlohmann::ordered_json Item;
    PutName(&Item, Variable.Id.Name);
    Item["guid"] = FormatGuid(Variable.Id.Guid);
    Item["attributes"] = Variable.Attributes;
    Item["attribute_names"] = FormatAttributes(Variable.Attributes);
    Item["store"] = Variable.Store;
    Item["pubkey_index"] = Variable.PubKeyIndex;
    Item["monotonic_count"] = Variable.MonotonicCount;
    // The timestamp goes out as the raw bytes of its EFI_TIME in hex, not as a readable date.
    Item["timestamp"] = Variable.TimeStamp ? nlohmann::ordered_json(ToHex(&*Variable.TimeStamp, sizeof(EFI_TIME)))
                                           : nlohmann::ordered_json(nullptr);
    Item["size"] = Variable.Data.size();
    Item["data"] = ToHex(Variable.Data);
    Document["variables"].push_back(Item);
  }
  // Indented by two spaces. The replace handler puts U+FFFD in place of invalid UTF-8, where the
  // default handler would throw and lose the whole export.
  return Document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::vector<PortableVariable> ParseExportDocument(const std::string& Text, const std::string& What) {
  const json Document = ParseJsonText(Text, What);
  if (!Document.is_object() || !Document.contains("variables") || !Document["variables"].is_array()) {
    UsageError(What + ": expected an object with a \"variables\" list (as export writes it)");
  }
  // The format is compared only when present, so a handwritten document may leave it out.
  if (Document.contains("format") && Document["format"] != kExportFormat) {
    UsageError(What + ": the format is not \"" + std::string(kExportFormat) + "\"");
  }
  std::vector<PortableVariable> Variables;
  for (size_t Index = 0; Index < Document["variables"].size(); ++Index) {
    // The index in the message counts from 0: a fault in the third item is reported for
    // variables[2].
    Variables.push_back(ParseImported(Document["variables"][Index], "variables[" + std::to_string(Index) + "]"));
  }
  return Variables;
}

}  // namespace tool
