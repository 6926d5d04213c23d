// export and import: every live variable with its attributes, authentication fields and data, in a
// JSON file, read and written through SmmVariableService.
#include <algorithm>
#include <iostream>

#include "tools/coprocvar/commands.h"
#include "tools/coprocvar/export_document.h"
#include "tools/coprocvar/input_files.h"
#include "tools/coprocvar/text_codec.h"
#include "tools/coprocvar/variable_ops.h"

namespace tool {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The largest export file that is read: every variable the stores can hold, at its largest, in hex.
constexpr uint64_t kLargestExportFile = 64u << 20;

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
    // A record may claim any size; no variable the driver wrote holds more than its limit.
    if (Entry.Size >= kNameAndDataLimit) {
      std::cerr << "coprocvar: export: " << FormatVariableId(Entry.Name, Entry.Guid) << " claims " << Entry.Size
                << " bytes of data, more than a variable can hold (" << kNameAndDataLimit
                << " bytes of name and data): left out; see `coprocvar check`\n";
      Exit = kExitDamagedStore;
      continue;
    }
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
  const std::string Text = Document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  WriteOutputFile(OutFile, Text.data(), Text.size(), "export");
  if (OutFile == "-") return Context.Finish(Exit);  // standard output holds the document alone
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
  const std::vector<ImportedVariable> Variables =
      ParseExportDocument(ReadInputText(InFile, kLargestExportFile, "import"), "import " + InFile);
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
    for (size_t Index = 0; Index < Variables.size(); ++Index) {
      const ImportedVariable& Variable = Variables[Index];
      const ordered_json& Item = Result["variables"][Index];
      Out << (DryRun ? "would set " : "set ") << FormatVariableId(Variable.Id.Name, Variable.Id.Guid) << " ("
          << FormatAttributes(Variable.Attributes) << ", " << Variable.Data.size() << " bytes)";
      if (Item.contains("status")) Out << ": " << Item["status"].get<std::string>();
      Out << "\n";
    }
    Out << Variables.size() << " variables" << (DryRun ? " checked, nothing changed" : "") << "\n";
  });
  return Context.Finish(Exit);
}

}  // namespace tool
