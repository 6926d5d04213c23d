// SPDX-License-Identifier: BSD-2-Clause-Patent
// export and import: every live variable with its attributes, (in JSON) its authentication fields,
// and its data, read and written through SmmVariableService, in the tool's JSON file, a folder as
// Linux's efivarfs shows variables, or the UEFI Shell's dmpstore file.
#include <algorithm>
#include <cstring>
#include <iostream>

#include "tools/coprocvar/commands.h"
#include "tools/coprocvar/dmpstore_file.h"
#include "tools/coprocvar/efivarfs_folder.h"
#include "tools/coprocvar/export_document.h"
#include "tools/coprocvar/input_files.h"
#include "tools/coprocvar/text_codec.h"
#include "tools/coprocvar/variable_ops.h"
#include "tools/coprocvar/write_hints.h"

namespace tool {
namespace {

using nlohmann::ordered_json;

// The largest export or dmpstore file that is read: every variable the stores can hold, at its
// largest, in hex.
constexpr uint64_t kLargestExportFile = 64u << 20;

// Json is the one format here that carries authentication fields. RunExport notes their loss for
// the other two, and RunImport passes what it reads from those two through DropUnstorable.
enum class TransferFormat { Json, Efivarfs, Dmpstore };

// Name points at a string literal, so nothing owns or frees it; it is also the "format" value in
// the export's result.
struct Transfer {
  TransferFormat Format;
  std::string Target;  // the file or folder
  const char* Name;    // for messages
};

// Picks the format from whichever argument is not empty. The returns below test one argument after
// another and end in JSON, so they rely on exactly one being set: with a JSON file and a dmpstore
// file both given, Chosen is 2 and the command ends in a usage error.
Transfer ChosenTransfer(const TransferArgs& Args, const std::string& Command) {
  const int Chosen = !Args.JsonFile.empty() + !Args.EfivarfsFolder.empty() + !Args.DmpstoreFile.empty();
  if (Chosen != 1) {
    UsageError(Command + " takes exactly one of " + (Command == "export" ? "-o FILE.json" : "FILE.json") +
               ", --efivarfs DIR and --dmpstore FILE");
  }
  if (!Args.EfivarfsFolder.empty()) return {TransferFormat::Efivarfs, Args.EfivarfsFolder, "efivarfs"};
  if (!Args.DmpstoreFile.empty()) return {TransferFormat::Dmpstore, Args.DmpstoreFile, "dmpstore"};
  return {TransferFormat::Json, Args.JsonFile, "JSON"};
}

// A time stamp that is present but all zero bytes counts as none, so a variable that merely has
// the field filled with zeros does not trigger the export's note about lost fields.
bool HasAuthenticationFields(const PortableVariable& Variable) {
  static const EFI_TIME kNoTime = {};
  return Variable.PubKeyIndex != 0 || Variable.MonotonicCount != 0 ||
         (Variable.TimeStamp && std::memcmp(&*Variable.TimeStamp, &kNoTime, sizeof(EFI_TIME)) != 0);
}

// FirstFailure becomes the result's "status" and Exit the process's exit code. They are kept apart
// because an entry left out for its claimed size has no EFI status: it changes Exit alone, so an
// export can show a success status and still exit with kExitDamagedStore.
struct LiveVariables {
  std::vector<PortableVariable> Variables;  // enumeration order
  EFI_STATUS FirstFailure = EFI_SUCCESS;
  int Exit = kExitSuccess;
};

// Every live variable, read through SmmVariableService with its authentication fields; failures
// are reported on standard error and left out.
LiveVariables ReadLiveVariables(ToolContext& Context) {
  const sim::VariableServiceClient Service = BootedService(Context);
  Context.Trace().Section("export");
  const Listing Listed = ListVariables(Service);
  LiveVariables Live;
  // A failed enumeration does not stop the export: the entries listed before the failure are still
  // read, and the failure stays in Exit unless a later one replaces it.
  Live.Exit = ReportStatus("export: enumeration", Listed.Status);
  Live.FirstFailure = Listed.Status;
  for (const ListedEntry& Entry : Listed.Variables) {
    // A record may claim any size; no variable the driver wrote holds more than its limit.
    if (Entry.Size >= kNameAndDataLimit) {
      std::cerr << "coprocvar: export: " << FormatVariableId(Entry.Name, Entry.Guid) << " claims " << Entry.Size
                << " bytes of data, more than a variable can hold (" << kNameAndDataLimit
                << " bytes of name and data): left out; see `coprocvar check`\n";
      // Exit holds the latest failure, unlike FirstFailure, which keeps the earliest.
      Live.Exit = kExitDamagedStore;
      continue;
    }
    // The buffer is as large as the enumeration said, but at least 1 byte, so an entry listed with
    // size 0 is not read with a zero-sized buffer. The final true asks for the authentication
    // fields as well.
    const sim::GetResult Got = Service.Get(Entry.Name, Entry.Guid, std::max<uint64_t>(Entry.Size, 1), true);
    if (Got.Status != EFI_SUCCESS) {
      Live.Exit = ReportStatus("export: get " + FormatVariableId(Entry.Name, Entry.Guid), Got.Status);
      if (Live.FirstFailure == EFI_SUCCESS) Live.FirstFailure = Got.Status;
      continue;
    }
    PortableVariable Variable;
    Variable.Id = VariableId{Entry.Name, Entry.Guid};
    Variable.Attributes = Got.Attributes;
    Variable.Data = Got.Data;
    Variable.PubKeyIndex = Got.PubKeyIndex;
    Variable.MonotonicCount = Got.MonotonicCount;
    Variable.TimeStamp = Got.TimeStamp;
    // The store comes from the listing, since the answer to Get is not asked for it.
    Variable.Store = Entry.Store;
    Live.Variables.push_back(std::move(Variable));
  }
  return Live;
}

// What an import of another system's variables cannot store here is skipped with its reason.
void DropUnstorable(std::vector<PortableVariable>* Variables, std::vector<std::string>* Skipped) {
  // Kept preserves the input order and replaces the whole vector at the end, so the elements moved
  // from inside the loop are not seen again.
  std::vector<PortableVariable> Kept;
  for (PortableVariable& Variable : *Variables) {
    // The decision rests on the name, GUID, attributes and data size; the data's content plays no
    // part.
    const std::optional<std::string> Reason = UnstorableReason(Variable.Id, Variable.Attributes, Variable.Data.size());
    if (Reason) {
      Skipped->push_back(FormatVariableId(Variable.Id.Name, Variable.Id.Guid) + ": " + *Reason);
      continue;
    }
    Kept.push_back(std::move(Variable));
  }
  *Variables = std::move(Kept);
}

}  // namespace

// Reads all live variables into memory first and then writes them in the chosen format. A variable
// that could not be read does not stop the others from being exported; it shows in the exit code.
int RunExport(ToolContext& Context, const TransferArgs& Args) {
  const Transfer Target = ChosenTransfer(Args, "export");
  // Done before the variables are read, so an unsuitable folder ends the command before any work
  // on the store.
  if (Target.Format == TransferFormat::Efivarfs) RequireEmptyFolder(Target.Target);
  const LiveVariables Live = ReadLiveVariables(Context);
  std::vector<std::string> LeftOut;
  if (Target.Format == TransferFormat::Json) {
    const std::string Text = EncodeExportDocument(Live.Variables);
    WriteOutputFile(Target.Target, Text.data(), Text.size(), "export");
    if (Target.Target == "-") return Context.Finish(Live.Exit);  // standard output holds the document alone
  } else {
    // Counts variables, not fields: one with both a key index and a time stamp adds 1.
    const size_t Dropped = static_cast<size_t>(
        std::count_if(Live.Variables.begin(), Live.Variables.end(), HasAuthenticationFields));
    if (Dropped != 0) {
      std::cerr << "coprocvar: note: " << Target.Name << " carries no authentication fields: those of " << Dropped
                << " variable" << (Dropped == 1 ? "" : "s") << " are not exported\n";
    }
    if (Target.Format == TransferFormat::Efivarfs) {
      LeftOut = WriteEfivarfsFolder(Target.Target, Live.Variables);
    } else {
      const std::vector<uint8_t> File = EncodeDmpstore(Live.Variables);
      WriteOutputFile(Target.Target, File.data(), File.size(), "export");
      // As with JSON, the result must not follow the file's bytes on standard output, so Emit is
      // skipped.
      if (Target.Target == "-") return Context.Finish(Live.Exit);
    }
  }
  for (const std::string& Item : LeftOut) std::cerr << "coprocvar: warning: left out " << Item << "\n";
  // LeftOut is filled by the efivarfs writer alone and holds one entry for each variable it did
  // not write: 12 read and 2 left out gives 10. Variables that ReadLiveVariables dropped are in
  // neither number.
  const size_t Exported = Live.Variables.size() - LeftOut.size();
  ordered_json Result;
  Result["status"] = StatusText(Live.FirstFailure);
  Result["format"] = Target.Name;
  Result[Target.Format == TransferFormat::Efivarfs ? "folder" : "file"] = Target.Target;
  Result["variables"] = Exported;
  Result["left_out"] = LeftOut;
  Context.Emit(Result, [&](std::ostream& Text) {
    Text << "exported " << Exported << " variables to " << Target.Target;
    if (!LeftOut.empty()) Text << " (" << LeftOut.size() << " left out)";
    Text << "\n";
  });
  return Context.Finish(Live.Exit);
}

// The input is parsed in full before the driver is asked for its service, so a malformed file ends
// the import with no variable set. After that the sets are independent: a failed one is reported,
// the next is still tried, and earlier ones are not undone.
int RunImport(ToolContext& Context, const TransferArgs& Args) {
  const Transfer Source = ChosenTransfer(Args, "import");
  std::vector<PortableVariable> Variables;
  std::vector<std::string> Skipped;
  if (Source.Format == TransferFormat::Json) {
    Variables = ParseExportDocument(ReadInputText(Source.Target, kLargestExportFile, "import"), "import " + Source.Target);
  } else if (Source.Format == TransferFormat::Dmpstore) {
    Variables = ParseDmpstore(ReadInputFile(Source.Target, kLargestExportFile, "import --dmpstore"),
                              "import --dmpstore " + Source.Target);
  } else {
    EfivarfsRead Read = ReadEfivarfsFolder(Source.Target);
    Variables = std::move(Read.Variables);
    Skipped = std::move(Read.Skipped);
  }
  // The JSON form is the tool's own, so its variables go to the driver as parsed and a refusal
  // shows in the item's status.
  if (Source.Format != TransferFormat::Json) DropUnstorable(&Variables, &Skipped);
  for (const std::string& Item : Skipped) std::cerr << "coprocvar: warning: skipped " << Item << "\n";

  ordered_json Result;
  Result["dry_run"] = Args.DryRun;
  Result["variables"] = ordered_json::array();
  Result["skipped"] = Skipped;
  int Exit = kExitSuccess;
  // Stays empty in a dry run. The loop tests it, so no set is made and the items get no "status"
  // key.
  std::optional<sim::VariableServiceClient> Service;
  if (!Args.DryRun) Service = BootedService(Context);
  for (const PortableVariable& Variable : Variables) {
    ordered_json Item;
    PutName(&Item, Variable.Id.Name);
    Item["guid"] = FormatGuid(Variable.Id.Guid);
    Item["attributes"] = Variable.Attributes;
    Item["size"] = Variable.Data.size();
    if (Service) {
      const std::string What = "import: set " + FormatVariableId(Variable.Id.Name, Variable.Id.Guid);
      Context.Trace().Section(What);
      sim::SetOptions Options;
      // Defer and Flush keep their defaults; an import sets just the authentication fields.
      Options.PubKeyIndex = Variable.PubKeyIndex;
      Options.MonotonicCount = Variable.MonotonicCount;
      Options.TimeStamp = Variable.TimeStamp;
      const EFI_STATUS Status = Service->Set(Variable.Id.Name, Variable.Id.Guid, Variable.Attributes, Variable.Data,
                                             Options).Status;
      Item["status"] = StatusText(Status);
      // One failure is enough to fix the exit code at kExitDriverError, and later successes do not
      // reset it.
      if (ReportStatus(What, Status) != kExitSuccess) Exit = kExitDriverError;
    }
    // Pushed once per variable, in order; the text output below pairs Variables[Index] with this
    // array by position.
    Result["variables"].push_back(Item);
  }
  Context.Emit(Result, [&](std::ostream& Out) {
    for (size_t Index = 0; Index < Variables.size(); ++Index) {
      const PortableVariable& Variable = Variables[Index];
      const ordered_json& Item = Result["variables"][Index];
      Out << (Args.DryRun ? "would set " : "set ") << FormatVariableId(Variable.Id.Name, Variable.Id.Guid) << " ("
          << FormatAttributes(Variable.Attributes) << ", " << Variable.Data.size() << " bytes)";
      if (Item.contains("status")) Out << ": " << Item["status"].get<std::string>();
      Out << "\n";
    }
    // Counts the variables attempted, those with a failed set included; skipped ones were removed
    // earlier and are counted apart.
    Out << Variables.size() << " variables" << (Args.DryRun ? " checked, nothing changed" : "");
    if (!Skipped.empty()) Out << ", " << Skipped.size() << " skipped";
    Out << "\n";
  });
  return Context.Finish(Exit);
}

}  // namespace tool
