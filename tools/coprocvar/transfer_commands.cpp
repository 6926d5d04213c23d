// export and import: every live variable with its attributes, authentication fields and data, in a
// JSON file, read and written through SmmVariableService.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tools/coprocvar/commands.h"
#include "tools/coprocvar/text_codec.h"
#include "tools/coprocvar/variable_ops.h"

namespace tool {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr char kExportFormat[] = "coprocvar-export";
constexpr int kExportVersion = 1;

struct ImportedVariable {
  VariableId Id;
  uint32_t Attributes = 0;
  std::vector<uint8_t> Data;
  uint32_t PubKeyIndex = 0;
  uint64_t MonotonicCount = 0;
  std::optional<EFI_TIME> TimeStamp;
};

uint64_t JsonNumber(const json& Value, uint64_t Maximum, const std::string& What) {
  if (!Value.is_number_unsigned() && !(Value.is_number_integer() && Value.get<int64_t>() >= 0)) {
    UsageError(What + " must be a non-negative whole number");
  }
  if (Value.get<uint64_t>() > Maximum) UsageError(What + " must be at most " + std::to_string(Maximum));
  return Value.get<uint64_t>();
}

std::string JsonText(const json& Value, const std::string& What) {
  if (!Value.is_string()) UsageError(What + " must be a string");
  return Value.get<std::string>();
}

std::u16string NameFromHex(const std::string& Hex, const std::string& What) {
  const std::vector<uint8_t> Bytes = ParseHex(Hex, What);
  if (Bytes.empty() || Bytes.size() % 2 != 0) UsageError(What + " must hold whole UCS-2 characters");
  std::u16string Name(Bytes.size() / 2, u'\0');
  for (size_t Index = 0; Index < Name.size(); ++Index) {
    Name[Index] = static_cast<char16_t>(Bytes[2 * Index] | Bytes[2 * Index + 1] << 8);
    if (Name[Index] == 0) UsageError(What + " holds a NUL character");
  }
  return Name;
}

ImportedVariable ParseImported(const json& Item, const std::string& What) {
  if (!Item.is_object()) UsageError(What + " must be an object");
  static const char* const kKnown[] = {"name", "name_hex", "guid", "attributes", "attribute_names", "pubkey_index",
                                       "monotonic_count", "timestamp", "data", "size", "store"};
  for (const auto& [Key, Value] : Item.items()) {
    if (std::find(std::begin(kKnown), std::end(kKnown), Key) == std::end(kKnown)) {
      UsageError(What + ": unknown key \"" + Key + "\"");
    }
  }
  ImportedVariable Variable;
  if (Item.contains("name") == Item.contains("name_hex")) UsageError(What + " needs exactly one of name and name_hex");
  Variable.Id.Name = Item.contains("name") ? Utf8ToUtf16(JsonText(Item["name"], What + ".name"), What + ".name")
                                           : NameFromHex(JsonText(Item["name_hex"], What + ".name_hex"), What + ".name_hex");
  if (Variable.Id.Name.empty()) UsageError(What + ".name is empty");
  if (!Item.contains("guid")) UsageError(What + " has no guid");
  Variable.Id.Guid = ParseGuidOrAlias(JsonText(Item["guid"], What + ".guid"), What + ".guid");
  if (!Item.contains("attributes")) UsageError(What + " has no attributes");
  const json& Attributes = Item["attributes"];
  Variable.Attributes = Attributes.is_string() ? ParseAttributes(Attributes.get<std::string>())
                                               : static_cast<uint32_t>(JsonNumber(Attributes, UINT32_MAX,
                                                                                  What + ".attributes"));
  if (!Item.contains("data")) UsageError(What + " has no data");
  Variable.Data = ParseHex(JsonText(Item["data"], What + ".data"), What + ".data");
  if (Item.contains("pubkey_index")) {
    Variable.PubKeyIndex = static_cast<uint32_t>(JsonNumber(Item["pubkey_index"], UINT32_MAX, What + ".pubkey_index"));
  }
  if (Item.contains("monotonic_count")) {
    Variable.MonotonicCount = JsonNumber(Item["monotonic_count"], UINT64_MAX, What + ".monotonic_count");
  }
  if (Item.contains("timestamp") && !Item["timestamp"].is_null()) {
    Variable.TimeStamp = ParseTimeStamp(JsonText(Item["timestamp"], What + ".timestamp"), What + ".timestamp");
  }
  return Variable;
}

std::vector<ImportedVariable> LoadImportFile(const std::string& File) {
  std::ifstream In(File);
  if (!In) HostIoError("import: cannot read \"" + File + "\"");
  std::stringstream Content;
  Content << In.rdbuf();
  json Document;
  try {
    Document = json::parse(Content.str());
  } catch (const json::parse_error& Error) {
    UsageError("import " + File + ": not valid JSON: " + Error.what());
  }
  if (!Document.is_object() || !Document.contains("variables") || !Document["variables"].is_array()) {
    UsageError("import " + File + ": expected an object with a \"variables\" list (as export writes it)");
  }
  if (Document.contains("format") && Document["format"] != kExportFormat) {
    UsageError("import " + File + ": the format is not \"" + std::string(kExportFormat) + "\"");
  }
  std::vector<ImportedVariable> Variables;
  for (size_t Index = 0; Index < Document["variables"].size(); ++Index) {
    Variables.push_back(ParseImported(Document["variables"][Index], "variables[" + std::to_string(Index) + "]"));
  }
  return Variables;
}

}  // namespace

int RunExport(ToolContext& Context, const std::string& OutFile) {
  const sim::VariableServiceClient Service = BootedService(Context);
  Context.Trace().Section("export");
  const Listing Listed = ListVariables(Service);
  ordered_json Document;
  Document["format"] = kExportFormat;
  Document["version"] = kExportVersion;
  Document["variables"] = ordered_json::array();
  int Exit = ReportStatus("export: enumeration", Listed.Status);
  EFI_STATUS FirstFailure = Listed.Status;
  for (const ListedEntry& Entry : Listed.Variables) {
    const sim::GetResult Got = Service.Get(Entry.Name, Entry.Guid, std::max<uint64_t>(Entry.Size, 1), true);
    if (Got.Status != EFI_SUCCESS) {
      Exit = ReportStatus("export: get " + FormatVariableId(Entry.Name, Entry.Guid), Got.Status);
      if (FirstFailure == EFI_SUCCESS) FirstFailure = Got.Status;
      continue;
    }
    ordered_json Item;
    PutName(&Item, Entry.Name);
    Item["guid"] = FormatGuid(Entry.Guid);
    Item["attributes"] = Got.Attributes;
    Item["attribute_names"] = FormatAttributes(Got.Attributes);
    Item["store"] = Entry.Store;
    Item["pubkey_index"] = Got.PubKeyIndex;
    Item["monotonic_count"] = Got.MonotonicCount;
    Item["timestamp"] = ToHex(&Got.TimeStamp, sizeof(EFI_TIME));
    Item["size"] = Got.Data.size();
    Item["data"] = ToHex(Got.Data);
    Document["variables"].push_back(Item);
  }
  std::ofstream Out(OutFile, std::ios::trunc);
  Out << Document.dump(2) << "\n";
  if (!Out) HostIoError("export: cannot write \"" + OutFile + "\"");
  ordered_json Result;
  Result["status"] = StatusText(FirstFailure);
  Result["file"] = OutFile;
  Result["variables"] = Document["variables"].size();
  Context.Emit(Result, [&](std::ostream& Text) {
    Text << "exported " << Document["variables"].size() << " variables to " << OutFile << "\n";
  });
  return Context.Finish(Exit);
}

int RunImport(ToolContext& Context, const std::string& InFile, bool DryRun) {
  const std::vector<ImportedVariable> Variables = LoadImportFile(InFile);
  ordered_json Result;
  Result["dry_run"] = DryRun;
  Result["variables"] = ordered_json::array();
  int Exit = kExitSuccess;
  std::optional<sim::VariableServiceClient> Service;
  if (!DryRun) Service = BootedService(Context);
  for (const ImportedVariable& Variable : Variables) {
    ordered_json Item;
    PutName(&Item, Variable.Id.Name);
    Item["guid"] = FormatGuid(Variable.Id.Guid);
    Item["attributes"] = Variable.Attributes;
    Item["size"] = Variable.Data.size();
    if (Service) {
      const std::string What = "import: set " + FormatVariableId(Variable.Id.Name, Variable.Id.Guid);
      Context.Trace().Section(What);
      sim::SetOptions Options;
      Options.PubKeyIndex = Variable.PubKeyIndex;
      Options.MonotonicCount = Variable.MonotonicCount;
      Options.TimeStamp = Variable.TimeStamp;
      const EFI_STATUS Status = Service->Set(Variable.Id.Name, Variable.Id.Guid, Variable.Attributes, Variable.Data,
                                             Options).Status;
      Item["status"] = StatusText(Status);
      if (ReportStatus(What, Status) != kExitSuccess) Exit = kExitDriverError;
    }
    Result["variables"].push_back(Item);
  }
  Context.Emit(Result, [&](std::ostream& Out) {
    for (const ordered_json& Item : Result["variables"]) {
      Out << (DryRun ? "would set " : "set ") << Item.value("name", Item.value("name_hex", "")) << "-"
          << Item["guid"].get<std::string>() << " (" << FormatAttributes(Item["attributes"].get<uint32_t>()) << ", "
          << Item["size"] << " bytes)";
      if (Item.contains("status")) Out << ": " << Item["status"].get<std::string>();
      Out << "\n";
    }
    Out << Variables.size() << " variables" << (DryRun ? " checked, nothing changed" : "") << "\n";
  });
  return Context.Finish(Exit);
}

}  // namespace tool
