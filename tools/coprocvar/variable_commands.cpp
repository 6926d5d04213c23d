// SPDX-License-Identifier: BSD-2-Clause-Patent
// list, get, set, delete and info: one boot of the driver on the store folder, one call of
// SmmVariableService, as another SMM driver makes it.
#include <algorithm>
#include <array>
#include <cstdio>
#include <iostream>

#include "store/store_format.h"
#include "store/store_loading.h"
#include "tools/coprocvar/auth_payload.h"
#include "tools/coprocvar/commands.h"
#include "tools/coprocvar/input_files.h"
#include "tools/coprocvar/packed_fields.h"
#include "tools/coprocvar/text_codec.h"
#include "tools/coprocvar/variable_ops.h"
#include "tools/coprocvar/variable_views.h"
#include "tools/coprocvar/variable_write.h"

namespace tool {
namespace {

using nlohmann::ordered_json;

// Upper bound for get's --size, 16 MiB, so a mistyped size cannot ask for an enormous buffer.
constexpr uint64_t kLargestGetBuffer = 16u << 20;

VariableId ParseVariable(const VariableArgs& Args) { return ParseVariableId(Args.Spec, Args.Guid); }

// The most a payload's certificate may take besides the data: a PKCS#7 signature with its chain.
constexpr uint64_t kLargestCertificate = 64u << 10;

// The data of an authenticated write and its time stamp, which goes into Options; with a note that
// nothing here checks the signature.
std::vector<uint8_t> AuthPayloadData(const std::string& Path, sim::SetOptions* Options) {
  // The read limit is the sum of the parts' largest sizes: the fixed header, 65,536 bytes of
  // certificate and the most data a variable can hold. A larger file is refused before it is
  // parsed.
  const std::vector<uint8_t> Bytes =
      ReadInputFile(Path, sizeof(VariableAuthentication2) + kLargestCertificate + kNameAndDataLimit, "--auth-payload");
  const AuthPayload Payload = ParseAuthPayload(Bytes, "--auth-payload " + Path);
  // The time stamp leaves through Options while the data is the return value, so the caller must
  // hand this same Options to the write.
  Options->TimeStamp = Payload.TimeStamp;
  std::cerr << "coprocvar: note: the driver stores the payload's data with its time stamp "
            << FormatTimeStamp(Payload.TimeStamp) << ", but verifies no signature (" << Payload.CertificateLength
            << " bytes of certificate skipped)\n";
  return Payload.Data;
}

// Turns the one given source into the bytes to write. Sources are counted with has_value, not by
// content, so an empty --hex string is a valid source that yields no data; RunSet then decides
// whether an empty write is allowed.
std::vector<uint8_t> SetData(const SetArgs& Args, sim::SetOptions* Options) {
  const int Sources = Args.Hex.has_value() + Args.Ascii.has_value() + Args.Utf16.has_value() + Args.File.has_value() +
                      Args.AuthPayload.has_value();
  if (Sources != 1) {
    UsageError("set takes its data from exactly one of --hex, --ascii, --utf16, --file and --auth-payload");
  }
  if (Args.Hex) return ParseHex(*Args.Hex, "--hex");
  // The argument's bytes as they stand, with no terminating zero added.
  if (Args.Ascii) return std::vector<uint8_t>(Args.Ascii->begin(), Args.Ascii->end());
  if (Args.Utf16) {
    const std::u16string Text = Utf8ToUtf16(*Args.Utf16, "--utf16");
    std::vector<uint8_t> Bytes;
    for (char16_t Unit : Text) {
      // Low byte first, as UEFI stores CHAR16: "A" (0x0041) becomes 41 00 and the euro sign
      // (0x20AC) becomes AC 20. No terminating zero is added, so a variable that needs one must
      // have it in its data.
      Bytes.push_back(static_cast<uint8_t>(Unit & 0xFF));
      Bytes.push_back(static_cast<uint8_t>(Unit >> 8));
    }
    return Bytes;
  }
  if (Args.AuthPayload) {
    // Options may already hold the --timestamp value at this point, and AuthPayloadData would
    // silently replace it.
    if (Args.TimeStamp) UsageError("--auth-payload carries its own time stamp: leave out --timestamp");
    return AuthPayloadData(*Args.AuthPayload, Options);
  }
  // Never more than a variable can hold, so /dev/zero or a huge file is refused, not read whole.
  return ReadInputFile(*Args.File, kNameAndDataLimit, "--file");
}

// "deferred", "flush" and "agent" are present only for some writes. Result is const, and the JSON
// library's const operator[] requires the key to exist, so each is tested with contains before it
// is read.
void PrintWriteResult(std::ostream& Out, const std::string& What, const ordered_json& Result) {
  Out << What << ": " << Result["status"].get<std::string>();
  if (Result.contains("deferred") && Result["deferred"] == true) Out << ", deferred";
  Out << "\n";
  if (Result.contains("flush")) {
    const ordered_json& Flush = Result["flush"];
    Out << "  periodic flush: " << Flush["ticks"] << " ticks" << (Flush["finished"] == true ? "" : ", not finished");
    if (Flush.contains("report_status")) Out << ", flush report " << Flush["report_status"].get<std::string>();
    Out << "\n";
  }
  if (Result.contains("agent")) {
    Out << "  agent: " << Result["agent"]["messages"] << " queued messages delivered, "
        << Result["agent"]["status"].get<std::string>() << "\n";
  }
}

// The common end of set and delete: ReportedWrite performs the write and returns both the JSON
// result and the exit code, and the text form is printed from that same JSON, so the two outputs
// cannot disagree.
int RunWrite(ToolContext& Context, const VariableId& Variable, uint32_t Attributes, const std::vector<uint8_t>& Data,
             const sim::SetOptions& Options, const std::string& Verb) {
  const std::string What = Verb + " " + FormatVariableId(Variable.Name, Variable.Guid);
  const WriteOutcome Outcome = ReportedWrite(Context, Variable, Attributes, Data, Options, What);
  Context.Emit(Outcome.Result, [&](std::ostream& Out) { PrintWriteResult(Out, What, Outcome.Result); });
  return Context.Finish(Outcome.Exit);
}

}  // namespace

// The way the reading commands, import and export reach the driver. It throws instead of returning
// an unusable client, so callers need no check of their own. ToolMachine::Service would fail as
// well, but the error raised here also gives the entry status, which tells why nothing was
// installed.
sim::VariableServiceClient BootedService(ToolContext& Context) {
  ToolMachine& Machine = Context.Machine();
  if (!Machine.ServiceInstalled()) {
    throw ToolError(kExitDriverError, "the driver installed no SmmVariableService (entry status " +
                                          StatusText(Context.BootStatus()) + "; is its configuration gate closed?)");
  }
  return Machine.Service();
}

// The view of each listed variable that has one, read through GetVariable; nothing for the others.
std::vector<std::optional<VariableView>> ListedViews(ToolContext& Context, const sim::VariableServiceClient& Service,
                                                     const Listing& Listed) {
  std::vector<std::optional<VariableView>> Views;
  for (const ListedEntry& Entry : Listed.Variables) {
    // Added before any continue, so Views always has one element per listed entry and RunList can
    // match them by index. An entry without a view keeps the empty optional.
    Views.emplace_back();
    if (!HasView(Entry.Name, Entry.Guid)) continue;
    Context.Trace().Section("read " + FormatVariableId(Entry.Name, Entry.Guid) + " to decode it");
    const sim::GetResult Got = Service.Get(Entry.Name, Entry.Guid, std::max<uint64_t>(Entry.Size, 1));
    if (Got.Status != EFI_SUCCESS) {
      // A failed read becomes a view that carries the error, so one unreadable variable does not
      // stop the decoding of the rest. It does not change the exit code, which RunList takes from
      // the enumeration.
      VariableView Unread;
      Unread.Json = ordered_json{{"error", "not read: " + StatusText(Got.Status)}};
      Unread.Summary = "not read: " + StatusText(Got.Status);
      Views.back() = Unread;
      continue;
    }
    Views.back() = ViewVariable(Entry.Name, Entry.Guid, Got.Data);
  }
  return Views;
}

// Prints what was enumerated even if the enumeration ended in an error; that error then decides
// the exit code.
int RunList(ToolContext& Context, const ListArgs& Args) {
  const sim::VariableServiceClient Service = BootedService(Context);
  Context.Trace().Section("list");
  const Listing Listed = ListVariables(Service);
  ordered_json Result = ListingToJson(Listed, true);
  std::vector<std::optional<VariableView>> Views;
  if (Args.Decode) Views = ListedViews(Context, Service, Listed);
  // Bounded by Views, not by the listing: without Args.Decode it is empty and no "decoded" key is
  // added. With it, each entry gets the key, null where there is no view.
  for (size_t Index = 0; Index < Views.size(); ++Index) {
    Result["variables"][Index]["decoded"] = Views[Index] ? Views[Index]->Json : ordered_json(nullptr);
  }
  Context.Emit(Result, [&](std::ostream& Out) {
    // Each column as wide as its widest entry, so that any attributes or size keep the rows aligned.
    std::vector<std::array<std::string, 3>> Rows = {{"STORE", "ATTRIBUTES", "SIZE"}};
    // The header occupies row 0, so variable N is in row N + 1; the printing loop subtracts 1
    // again to find its name and view.
    for (const ListedEntry& Entry : Listed.Variables) {
      Rows.push_back({Entry.Store, FormatAttributes(Entry.Attributes), std::to_string(Entry.Size)});
    }
    std::array<size_t, 3> Widths = {};
    for (const auto& Row : Rows) {
      for (size_t Column = 0; Column < Row.size(); ++Column) Widths[Column] = std::max(Widths[Column], Row[Column].size());
    }
    // Where the variable names begin: the 4 is one space after the store, one after the attributes
    // and two after the size. With widths 8, 10 and 4 the names start after 26 characters and a
    // decoded summary after 28.
    const size_t VariableColumn = Widths[0] + Widths[1] + Widths[2] + 4;
    for (size_t Index = 0; Index < Rows.size(); ++Index) {
      const auto& Row = Rows[Index];
      // Store and attributes are padded on the right, size on the left, so the digits line up. No
      // subtraction can wrap, because each width is the largest length in its column, header
      // included.
      Out << Row[0] << std::string(Widths[0] - Row[0].size() + 1, ' ') << Row[1]
          << std::string(Widths[1] - Row[1].size() + 1, ' ') << std::string(Widths[2] - Row[2].size(), ' ') << Row[2]
          << "  "
          << (Index == 0 ? "VARIABLE" : FormatVariableId(Listed.Variables[Index - 1].Name, Listed.Variables[Index - 1].Guid))
          << "\n";
      // A decoded value goes under its variable's name.
      if (Index != 0 && Index - 1 < Views.size() && Views[Index - 1]) {
        Out << std::string(VariableColumn + 2, ' ') << Views[Index - 1]->Summary << "\n";
      }
    }
    Out << Listed.Variables.size() << " variable" << (Listed.Variables.size() == 1 ? "" : "s") << "\n";
  });
  return Context.Finish(ReportStatus("list", Listed.Status));
}

// The variable and size are parsed before the driver is asked for its service, so a usage error
// ends the command without a read.
int RunGet(ToolContext& Context, const GetArgs& Args) {
  const VariableId Variable = ParseVariable(Args.Variable);
  const uint64_t Size = ParseUnsigned(Args.Size, kLargestGetBuffer, "--size");
  const sim::VariableServiceClient Service = BootedService(Context);
  const std::string What = "get " + FormatVariableId(Variable.Name, Variable.Guid);
  Context.Trace().Section(What);
  const sim::GetResult Got = Service.Get(Variable.Name, Variable.Guid, Size, Args.Authenticated);
  const bool Success = Got.Status == EFI_SUCCESS;

  ordered_json Result;
  Result["status"] = StatusText(Got.Status);
  PutName(&Result, Variable.Name);
  Result["guid"] = FormatGuid(Variable.Guid);
  Result["attributes"] = Got.Attributes;
  Result["attribute_names"] = FormatAttributes(Got.Attributes);
  // When the buffer was too small this is the size the variable needs, not a number of bytes
  // returned; the text form prints it as "needs".
  Result["size"] = Got.DataSize;
  // Worked out from the name and GUID, not from the driver's answer, so it is filled in even when
  // the read fails.
  Result["store"] = StoreOf(Variable.Name, Variable.Guid);
  if (Args.Authenticated) {
    Result["pubkey_index"] = Got.PubKeyIndex;
    Result["monotonic_count"] = Got.MonotonicCount;
    // The JSON form keeps the raw EFI_TIME bytes in hex; the text form below shows the formatted
    // time.
    Result["timestamp"] = ToHex(&Got.TimeStamp, sizeof(EFI_TIME));
  }
  // The data goes to one place: into the JSON when no output file is named, otherwise into the
  // file alone.
  if (Success && Args.OutFile.empty()) Result["data"] = ToHex(Got.Data);
  std::optional<VariableView> View;
  if (Success && Args.Decode) View = ViewVariable(Variable.Name, Variable.Guid, Got.Data);
  // The key is present whenever decoding was asked for, and null if the read failed or the
  // variable has no view.
  if (Args.Decode) Result["decoded"] = View ? View->Json : ordered_json(nullptr);
  if (Success && !Args.OutFile.empty()) {
    WriteOutputFile(Args.OutFile, Got.Data.data(), Got.Data.size(), "--out");
    // Standard output then holds the data alone.
    if (Args.OutFile == "-") return Context.Finish(ReportStatus(What, Got.Status));
    Result["out"] = Args.OutFile;
  }
  Context.Emit(Result, [&](std::ostream& Out) {
    Out << FormatVariableId(Variable.Name, Variable.Guid) << "\n";
    Out << "  status      " << StatusText(Got.Status) << "\n";
    if (Got.Status == EFI_BUFFER_TOO_SMALL) Out << "  needs       " << Got.DataSize << " bytes\n";
    // A failed read has no attributes or data worth showing, so the text form ends at the status
    // and any needed size.
    if (!Success) return;
    char Attributes[16];
    // "0x", eight digits and the terminating zero take 11 of the 16 bytes.
    std::snprintf(Attributes, sizeof(Attributes), "0x%08X", Got.Attributes);
    Out << "  attributes  " << FormatAttributes(Got.Attributes) << " (" << Attributes << ")\n";
    Out << "  store       " << Result["store"].get<std::string>() << "\n";
    Out << "  size        " << Got.DataSize << "\n";
    if (Args.Authenticated) {
      Out << "  monotonic   " << Got.MonotonicCount << "\n"
          << "  pubkey      " << Got.PubKeyIndex << "\n"
          << "  timestamp   " << FormatTimeStamp(Got.TimeStamp) << "\n";
    }
    if (!Args.OutFile.empty()) {
      Out << "  written to  " << Args.OutFile << "\n";
      return;
    }
    if (View) {
      for (const std::string& Line : View->Lines) Out << "  " << Line << "\n";
      // A view marked malformed does not replace the raw bytes: its lines are printed and the
      // hexdump follows, so the data can still be examined.
      if (!View->Malformed) return;
    }
    Hexdump(Out, Got.Data, "  ");
  });
  const int Exit = ReportStatus(What, Got.Status);
  if (Got.Status == EFI_VOLUME_CORRUPTED) {
    std::cerr << "coprocvar: its file does not hold the data its record gives (a write cut off, or a file from "
                 "elsewhere): `coprocvar check` names it, and the next write of the variable mends it\n";
  }
  return Context.Finish(Exit);
}

// Builds the attributes and options, then the data, and hands all of it to RunWrite. The order
// matters for the time stamp: SetData runs after --timestamp is parsed, so that it can refuse the
// option next to an authenticated payload or fill in the payload's own time.
int RunSet(ToolContext& Context, const SetArgs& Args) {
  const VariableId Variable = ParseVariable(Args.Variable);
  // An authenticated write is time-based by its nature; other attributes may still be given.
  uint32_t Attributes = ParseAttributes(Args.Attributes.value_or(Args.AuthPayload ? "NV,BS,RT,TA" : "NV,BS,RT"));
  // Added to whatever attributes were given, so the append bit need not be written out in the
  // attribute list.
  if (Args.Append) Attributes |= EFI_VARIABLE_APPEND_WRITE;
  sim::SetOptions Options;
  Options.Defer = Args.Defer;
  Options.Flush = Args.Flush;
  Options.MonotonicCount = ParseUnsigned(Args.MonotonicCount, UINT64_MAX, "--monotonic-count");
  Options.PubKeyIndex = static_cast<uint32_t>(ParseUnsigned(Args.PubKeyIndex, UINT32_MAX, "--pubkey-index"));
  if (Args.TimeStamp) Options.TimeStamp = ParseTimeStamp(*Args.TimeStamp, "--timestamp");
  const std::vector<uint8_t> Data = SetData(Args, &Options);
  // Reached by an empty string or an empty file. SetVariable treats a write without data as a
  // deletion, so a set that would remove the variable has to be asked for explicitly.
  if (Data.empty() && !Args.AllowEmpty) {
    UsageError("set with no data deletes the variable: use `coprocvar delete`, or pass --allow-empty to write it "
               "that way");
  }
  return RunWrite(Context, Variable, Attributes, Data, Options, "set");
}

int RunDelete(ToolContext& Context, const DeleteArgs& Args) {
  const VariableId Variable = ParseVariable(Args.Variable);
  sim::SetOptions Options;
  Options.Defer = Args.Defer;
  Options.Flush = Args.Flush;
  // Zero attributes and no data are how SetVariable is told to delete.
  return RunWrite(Context, Variable, 0, {}, Options, "delete");
}

// Combines two sources: the storage query made through the service, and the driver's own store
// table read directly from memory. The table is filled by the driver, so BootedService has to come
// first.
int RunInfo(ToolContext& Context) {
  const sim::VariableServiceClient Service = BootedService(Context);
  Context.Trace().Section("info");
  const sim::StorageUsage Usage = Service.Query();
  ordered_json Result;
  Result["status"] = StatusText(Usage.Status);
  Result["maximum"] = Usage.Maximum;
  Result["used"] = Usage.Used;
  Result["hardware_error"] = Usage.HardwareError;
  Result["deferral_active"] = Service.DeferralActive();
  Result["phase"] = Context.Runtime() ? "runtime" : "boot";
  ordered_json Stores = ordered_json::array();
  for (uint32_t Index = 0; Index < kStoreCount; ++Index) {
    // A slot may be null; the tests below then report the store as neither present nor loaded and
    // add no further keys.
    const StoreDescriptor* Descriptor = gStoreTable.Stores[Index];
    ordered_json Store;
    Store["store"] = Index == kCriticalStore ? "critical" : "general";
    Store["present"] = Descriptor != nullptr && Descriptor->Present != 0;
    Store["loaded"] = Descriptor != nullptr && Descriptor->Loaded != 0;
    if (Descriptor != nullptr && Descriptor->Present != 0) {
      // A null name becomes an empty string, because constructing std::string from a null pointer
      // is undefined.
      Store["file"] = Descriptor->FileName != nullptr ? std::string(Descriptor->FileName) : std::string();
      Store["store_size"] = ByValue(Descriptor->StoreSize);
    }
    if (Descriptor != nullptr && Descriptor->Loaded != 0) {
      // The cache is read as a store header only once Loaded is set; before that it need not hold
      // one.
      const auto* Header = reinterpret_cast<const StoreHeader*>(Descriptor->Cache);
      Store["size"] = ByValue(Header->Size);
      Store["data_area_size"] = ByValue(Header->DataAreaSize);
      Store["record_count"] = ByValue(Header->RecordCount);
      Store["record_area_size"] = ByValue(Header->RecordAreaSize);
    }
    Stores.push_back(Store);
  }
  Result["stores"] = Stores;
  Context.Emit(Result, [&](std::ostream& Out) {
    Out << "storage query     " << Result["status"].get<std::string>() << ": maximum " << Usage.Maximum << ", used "
        << Usage.Used << ", hardware error records " << Usage.HardwareError << "\n";
    Out << "deferral          " << (Service.DeferralActive() ? "active" : "not active") << "\n";
    Out << "phase             " << (Context.Runtime() ? "runtime (signed messages)" : "boot (mailbox)") << "\n";
    for (const ordered_json& Store : Stores) {
      char Label[24];
      // "critical store" is 14 characters, padded to 18 to line up with the labels above; with the
      // terminating zero it fits in the 24 bytes.
      std::snprintf(Label, sizeof(Label), "%-18s", (Store["store"].get<std::string>() + " store").c_str());
      Out << Label;
      // "file" and "store_size" exist only for a present store, so this continue must come before
      // they are read from the const object.
      if (Store["present"] != true) {
        Out << "not present\n";
        continue;
      }
      Out << "\"" << Store["file"].get<std::string>() << "\", store size " << Store["store_size"] << ", "
          << (Store["loaded"] == true ? "loaded" : "not loaded") << "\n";
      // The same rule for the header fields, which were added only for a loaded store.
      if (Store["loaded"] != true) continue;
      Out << "                  header size " << Store["size"] << ", data area " << Store["data_area_size"]
          << ", records " << Store["record_count"] << ", record area " << Store["record_area_size"] << "\n";
    }
  });
  // The exit code follows the storage query alone; a store that is absent or not loaded is shown
  // but is not counted as a failure.
  return Context.Finish(ReportStatus("info", Usage.Status));
}

}  // namespace tool
