// SPDX-License-Identifier: BSD-2-Clause-Patent
// session: one boot of the driver, then a script of operations in JSON Lines, each answered by one
// line that echoes its "op" (and its "id", when it has one).
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>

#include "front_end/smi_commands.h"
#include "sim/memory_file_store.h"
#include "tools/coprocvar/commands.h"
#include "tools/coprocvar/input_files.h"
#include "tools/coprocvar/json_input.h"
#include "tools/coprocvar/text_codec.h"
#include "tools/coprocvar/variable_ops.h"

namespace tool {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Plays a script of JSON requests against one simulated machine. Run brings the machine up,
// answers with the boot status, then hands each line that is neither blank nor too long to
// HandleLine, which parses it, looks its op up in the handler table and merges what the handler
// produced into the answer. Handlers read their fields through a Request, which refuses bad ones
// before the operation is carried out. All of them work on the machine of the same ToolContext, so
// what one line changes is there for the next. A malformed line does not stop the script; it sets
// SawMalformed_, which decides the exit code at the end.
constexpr uint64_t kDefaultGetSize = 65536;
// The upper limit for the "size" of get and next, 16777216 bytes, since the script chooses that
// number freely.
constexpr uint64_t kLargestBuffer = 16u << 20;
constexpr uint64_t kDefaultNextSize = 1024;
constexpr uint64_t kDefaultOutBytes = 4096;
constexpr uint64_t kMostTicks = 1000000;
// Room for the largest request: an smi payload that fills the communication buffer, in hex.
constexpr size_t kLongestLine = 8u << 20;
// What a set request without "attributes" uses: the bits 1, 2 and 4, so 7.
constexpr uint32_t kDefaultAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// A line that is not a well-formed request: answered with "error", and the session ends with exit 2.
class MalformedLine : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The fields of one request, each read once with its type checked; unknown fields are refused.
class Request {
 public:
  // Refuses unknown fields on construction, before any field is read, so a misspelt optional field
  // cannot quietly fall back to its default. Only the key counts: an unknown field is refused even
  // when its value is null.
  Request(const json& Object, const std::string& Op, std::initializer_list<const char*> Allowed) : Object_(Object), Op_(Op) {
    std::set<std::string> Known(Allowed.begin(), Allowed.end());
    // HandleLine deals with these two, so handlers leave them out of their own lists.
    Known.insert({"op", "id"});
    for (const auto& [Key, Value] : Object_.items()) {
      if (Known.count(Key) == 0) throw MalformedLine("op " + Op_ + ": unknown field " + Quote(Key));
    }
  }

  // A field given as null counts as absent, so {"size": null} takes the default. The contains test
  // must come first: operator[] on a const json object has no defined result for a key that is not
  // there.
  bool Has(const char* Key) const { return Object_.contains(Key) && !Object_[Key].is_null(); }
  // Without a default the field is mandatory, and its absence ends in the MalformedLine that
  // Required throws. Guid follows the same rule.
  std::string Text(const char* Key, std::optional<std::string> Default = std::nullopt) const {
    if (!Has(Key)) return Required(Key, Default);
    return JsonText(Object_[Key], Where(Key));
  }
  // Maximum is applied to a value the request gives; a default is returned as it stands.
  uint64_t Number(const char* Key, std::optional<uint64_t> Default, uint64_t Maximum = UINT64_MAX) const {
    if (!Has(Key)) return Required(Key, Default);
    return JsonUnsigned(Object_[Key], Maximum, Where(Key));
  }
  bool Flag(const char* Key) const {
    if (!Has(Key)) return false;
    return JsonBoolean(Object_[Key], Where(Key));
  }
  // An absent field gives no bytes rather than an error, so a handler that has to tell absent from
  // empty must ask Has.
  std::vector<uint8_t> Hex(const char* Key) const {
    if (!Has(Key)) return {};
    return ParseHex(Text(Key), Where(Key));
  }
  EFI_GUID Guid(const char* Key, std::optional<EFI_GUID> Default = std::nullopt) const {
    if (!Has(Key)) return Required(Key, Default);
    return ParseGuidOrAlias(Text(Key), Where(Key));
  }
  // When the name is optional, an absent one becomes the empty string and takes the same
  // conversion as a given one.
  std::u16string Name(const char* Key, bool Required) const {
    return Utf8ToUtf16(Text(Key, Required ? std::nullopt : std::optional<std::string>("")), Where(Key));
  }
  // Does no check of its own: call it only after Has has returned true for the same key.
  const json& Raw(const char* Key) const { return Object_[Key]; }

 private:
  // T is deduced from Default, so callers pass on their typed optional; a bare std::nullopt here
  // would not compile.
  template <typename T>
  T Required(const char* Key, const std::optional<T>& Default) const {
    if (!Default) throw MalformedLine("op " + Op_ + " needs " + Quote(Key));
    return *Default;
  }
  std::string Where(const char* Key) const { return "op " + Op_ + ": " + Quote(Key); }

  // Refers to the line HandleLine has parsed. That object outlives the handler call, and a Request
  // must not be kept beyond it.
  const json& Object_;
  std::string Op_;
};

// The handlers in the table capture this, so a copied runner would still call into the one it was
// copied from. Use a runner where it was built, as RunSessionScript does.
class SessionRunner {
 public:
  SessionRunner(ToolContext& Context, std::ostream& Out) : Context_(Context), Out_(Out), Handlers_(BuildHandlers()) {}

  int Run(std::istream& In);

 private:
  using Handler = std::function<void(const json&, const std::string&, ordered_json*)>;

  void Answer(const ordered_json& Response) const {
    // An indent of -1 keeps the answer on one line, which the one-line-per-request format depends
    // on. With the replace handler, bytes that are not valid UTF-8 come out as U+FFFD; the default
    // handler would throw in the middle of answering.
    Out_ << Response.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    // Flushed per answer, so that a program driving the session through a pipe can wait for each
    // answer before it sends the next request.
    Out_.flush();
  }
  void HandleLine(const std::string& Line, size_t Number);
  ToolMachine& Machine() { return Context_.Machine(); }
  sim::VariableServiceClient Service() { return BootedService(Context_); }
  std::map<std::string, Handler> BuildHandlers();

  void Get(const json& Object, const std::string& Op, ordered_json* Out);
  void Set(const json& Object, const std::string& Op, ordered_json* Out);
  void Next(const json& Object, const std::string& Op, ordered_json* Out);
  void List(ordered_json* Out);
  void Smi(const json& Object, const std::string& Op, ordered_json* Out);
  void ClientLog(ordered_json* Out);
  void Files(ordered_json* Out);
  void ReadFile(const json& Object, const std::string& Op, ordered_json* Out);
  void Install(const json& Object, const std::string& Op, ordered_json* Out);
  void Restart(const json& Object, const std::string& Op, ordered_json* Out);
  void PowerOff(EFI_SLEEP_TYPE Type, ordered_json* Out);

  ToolContext& Context_;
  std::ostream& Out_;
  std::map<std::string, Handler> Handlers_;
  bool SawMalformed_ = false;
};

// Size and attributes are reported whatever the status; the data appears on success and is an
// empty string otherwise.
void SessionRunner::Get(const json& Object, const std::string& Op, ordered_json* Out) {
  const Request R(Object, Op, {"name", "guid", "size", "auth"});
  const std::u16string Name = R.Name("name", true);
  const EFI_GUID Guid = R.Guid("guid");
  const uint64_t Size = R.Number("size", kDefaultGetSize, kLargestBuffer);
  const bool Authenticated = R.Flag("auth");
  const sim::GetResult Got = Service().Get(Name, Guid, Size, Authenticated);
  (*Out)["status"] = StatusText(Got.Status);
  (*Out)["size"] = Got.DataSize;
  (*Out)["attributes"] = Got.Attributes;
  (*Out)["data"] = Got.Status == EFI_SUCCESS ? ToHex(Got.Data) : "";
  // The remaining three fields are answered only when the request asked for them with "auth".
  if (!Authenticated) return;
  (*Out)["pubkey_index"] = Got.PubKeyIndex;
  (*Out)["monotonic_count"] = Got.MonotonicCount;
  (*Out)["timestamp"] = ToHex(&Got.TimeStamp, sizeof(EFI_TIME));
}

void SessionRunner::Set(const json& Object, const std::string& Op, ordered_json* Out) {
  const Request R(Object, Op,
                  {"name", "guid", "attributes", "data", "defer", "flush", "pubkey_index", "monotonic_count",
                   "timestamp"});
  const std::u16string Name = R.Name("name", true);
  const EFI_GUID Guid = R.Guid("guid");
  // The maximum given to Number keeps the cast from cutting off bits; a larger value is refused
  // instead. The same holds for pubkey_index below.
  const uint32_t Attributes = static_cast<uint32_t>(R.Number("attributes", kDefaultAttributes, UINT32_MAX));
  // Leaving "data" out is the same as giving no bytes. In UEFI, setting a variable with no data,
  // and without the append attribute, deletes it.
  const std::vector<uint8_t> Data = R.Hex("data");
  sim::SetOptions Options;
  Options.Defer = R.Flag("defer");
  Options.Flush = R.Flag("flush");
  Options.PubKeyIndex = static_cast<uint32_t>(R.Number("pubkey_index", 0, UINT32_MAX));
  Options.MonotonicCount = R.Number("monotonic_count", 0);
  // Parsed only when given; otherwise Options keeps the time stamp it was constructed with.
  if (R.Has("timestamp")) Options.TimeStamp = ParseTimeStamp(R.Text("timestamp"), "op set: \"timestamp\"");
  const sim::SetResult Result = Service().Set(Name, Guid, Attributes, Data, Options);
  (*Out)["status"] = StatusText(Result.Status);
  (*Out)["deferred"] = Result.Deferred == 1;
}

// Neither name nor guid is mandatory, so a request with nothing but its op is complete. A script
// walks through the variables by putting the name and guid of one answer into its next request.
void SessionRunner::Next(const json& Object, const std::string& Op, ordered_json* Out) {
  const Request R(Object, Op, {"name", "guid", "size"});
  const std::u16string Name = R.Name("name", false);
  const EFI_GUID Guid = R.Guid("guid", EFI_GUID{});
  const uint64_t Size = R.Number("size", kDefaultNextSize, kLargestBuffer);
  const sim::NextResult Step = Service().Next(Name, Guid, Size);
  (*Out)["status"] = StatusText(Step.Status);
  (*Out)["size"] = Step.NameSize;
  // What the caller's buffers hold afterwards: the next name on success, the given one otherwise.
  PutName(Out, Step.Status == EFI_SUCCESS ? Step.Name : Name);
  (*Out)["guid"] = FormatGuid(Step.Guid);
  (*Out)["attributes"] = Step.Attributes;
}

// The keys of the listing become fields of the answer itself, beside op and id, rather than a
// nested object.
void SessionRunner::List(ordered_json* Out) { Out->update(ListingToJson(ListVariables(Service()), false)); }

void SessionRunner::Smi(const json& Object, const std::string& Op, ordered_json* Out) {
  const Request R(Object, Op, {"function", "payload", "payload_size", "out_bytes"});
  // Has no default, so an smi request must name its function.
  const uint64_t Function = R.Number("function", std::nullopt);
  const std::vector<uint8_t> Payload = R.Hex("payload");
  // What is left of the communication buffer once both headers are in it. The subtraction is
  // unsigned, so it relies on the buffer being at least as large as the two headers together.
  const size_t Room = Machine().Platform().Communication().Size - sim::SimPlatform::kCommunicateHeaderSize -
                      sizeof(SmiCommandHeader);
  const uint64_t PayloadSize = R.Number("payload_size", Payload.size(), Room);
  // The stated size may exceed the bytes given but not fall short of them: with the payload
  // "0102", a payload_size of 8 is accepted and one of 1 is refused.
  if (Payload.size() > PayloadSize) throw MalformedLine("op smi: the payload is longer than payload_size");
  const uint64_t OutBytes = R.Number("out_bytes", kDefaultOutBytes);
  const sim::AgentCall Call = Machine().Agent().Call(Function, Payload, PayloadSize);
  (*Out)["answered"] = Call.Answered;
  (*Out)["return_status"] = StatusText(Call.Status);
  // out_bytes limits only what is printed, not the call: of an answer of 10000 bytes, the default
  // shows the first 4096. Taking the smaller of the two also keeps ToHex within the payload when
  // out_bytes is larger.
  const size_t Shown = static_cast<size_t>(std::min<uint64_t>(OutBytes, Call.Payload.size()));
  (*Out)["payload"] = ToHex(Call.Payload.data(), Shown);
}

// Reports what the simulated client has recorded. The client is read through a const reference, so
// asking does not empty its log.
void SessionRunner::ClientLog(ordered_json* Out) {
  const sim::SimVariableClient& Client = Machine().Client();
  (*Out)["connects"] = Client.ConnectCalls();
  // Created as an array so that a log without deliveries prints [] and not null; the reports below
  // and the file list do likewise.
  ordered_json Deliveries = ordered_json::array();
  for (const sim::SimVariableClient::DeliveredVariable& Delivery : Client.Deliveries()) {
    ordered_json Item;
    PutName(&Item, Delivery.Name);
    Item["guid"] = FormatGuid(Delivery.VendorGuid);
    Item["data"] = ToHex(Delivery.Data);
    Item["attributes"] = Delivery.Attributes;
    Item["pubkey_index"] = Delivery.PubKeyIndex;
    Item["monotonic_count"] = Delivery.MonotonicCount;
    Item["timestamp"] = ToHex(&Delivery.TimeStamp, sizeof(EFI_TIME));
    Deliveries.push_back(Item);
  }
  (*Out)["deliveries"] = Deliveries;
  ordered_json Reports = ordered_json::array();
  for (const sim::SimVariableClient::FlushReport& Report : Client.FlushReports()) {
    Reports.push_back(ordered_json{{"handler_guid", FormatGuid(Report.HandlerGuid)}, {"status", StatusText(Report.Status)}});
  }
  (*Out)["flush_reports"] = Reports;
}

void SessionRunner::Files(ordered_json* Out) {
  const sim::FileStore& Store = Machine().Files().Inner();
  ordered_json List = ordered_json::array();
  for (const std::string& Name : Store.List()) {
    // A file whose size the store does not give is listed with size 0 rather than dropped.
    List.push_back(ordered_json{{"name", Name}, {"size", Store.Size(Name).value_or(0)}});
  }
  (*Out)["files"] = List;
}

// A missing file is an ordinary answer, with exists false and empty data, not an error.
void SessionRunner::ReadFile(const json& Object, const std::string& Op, ordered_json* Out) {
  const Request R(Object, Op, {"name"});
  const std::string Name = R.Text("name");
  const sim::FileStore& Store = Machine().Files().Inner();
  std::vector<uint8_t> Data;
  const std::optional<uint64_t> Size = Store.Size(Name);
  // Checked before the read, so an oversized file is never loaded. This ToolError carries
  // kExitHostIo, so HandleLine answers it as an error without counting the line as malformed.
  if (Size && *Size > sim::kMaxStoredFileSize) {
    throw ToolError(kExitHostIo, "op read_file: " + Quote(Name) + " holds " + std::to_string(*Size) +
                                     " bytes, more than any file of the store");
  }
  // Size is tested first, so it is dereferenced only when the store knows the file. A read that
  // fails is answered like a missing file.
  const bool Exists = Size && Store.Read(Name, 0, *Size, &Data) == sim::FileResult::Ok;
  (*Out)["exists"] = Exists;
  (*Out)["data"] = Exists ? ToHex(Data) : "";
}

void SessionRunner::Install(const json& Object, const std::string& Op, ordered_json* Out) {
  const Request R(Object, Op, {"protocol"});
  const std::string Protocol = R.Text("protocol");
  // This initial value is never answered: each branch below either replaces it or throws.
  EFI_STATUS Status = EFI_SUCCESS;
  if (Protocol == "client") {
    Status = Machine().InstallClient();
  } else if (Protocol == "message_auth") {
    Status = Machine().InstallMessageAuth();
  } else if (Protocol == "messaging") {
    Status = Machine().InstallMessaging();
  } else {
    throw MalformedLine("op install: \"protocol\" must be \"client\", \"message_auth\" or \"messaging\"");
  }
  (*Out)["status"] = StatusText(Status);
}

// Hibernation or shutdown: the entry SMI runs, SMRAM is lost, and the machine comes back on the same
// files, in the same phase, as a power button would have it.
void SessionRunner::PowerOff(EFI_SLEEP_TYPE Type, ordered_json* Out) {
  (*Out)["handlers"] = Machine().EnterSleep(Type);
  // Taken as a copy, so that Restart is not handed a reference into the machine it is restarting.
  const PlatformSettings Settings = Machine().Settings();
  (*Out)["status"] = StatusText(Machine().Restart(Settings));
}

// Unlike PowerOff, this restarts without entering a sleep state first.
void SessionRunner::Restart(const json& Object, const std::string& Op, ordered_json* Out) {
  const Request R(Object, Op, {"platform"});
  // Settings named here apply over the ones of the running machine; the others stay as they are.
  PlatformSettings Settings = Machine().Settings();
  // Changes only the local copy: if a setting is refused here, the exception leaves before Restart
  // and the running machine stays as it was.
  if (R.Has("platform")) ApplySettings(R.Raw("platform"), "op restart: \"platform\"", &Settings);
  (*Out)["status"] = StatusText(Machine().Restart(Settings));
}

// The table of ops: a new one needs an entry here, keyed by the exact "op" text. Each handler has
// to build a Request or call NoFields before it acts, since HandleLine does not check the other
// fields.
std::map<std::string, SessionRunner::Handler> SessionRunner::BuildHandlers() {
  // Builds a Request only for the check in its constructor and drops it. With an empty list,
  // {"op":"list","size":1} is refused before anything is listed.
  auto NoFields = [](const json& Object, const std::string& Op) { (void)Request(Object, Op, {}); };
  return {
      {"get", [this](const json& O, const std::string& Op, ordered_json* Out) { Get(O, Op, Out); }},
      {"set", [this](const json& O, const std::string& Op, ordered_json* Out) { Set(O, Op, Out); }},
      {"next", [this](const json& O, const std::string& Op, ordered_json* Out) { Next(O, Op, Out); }},
      {"list", [this, NoFields](const json& O, const std::string& Op, ordered_json* Out) {
         NoFields(O, Op);
         List(Out);
       }},
      {"query", [this, NoFields](const json& O, const std::string& Op, ordered_json* Out) {
         NoFields(O, Op);
         const sim::StorageUsage Usage = Service().Query();
         (*Out)["status"] = StatusText(Usage.Status);
         (*Out)["maximum"] = Usage.Maximum;
         (*Out)["used"] = Usage.Used;
         (*Out)["hardware_error"] = Usage.HardwareError;
       }},
      {"deferral_active", [this, NoFields](const json& O, const std::string& Op, ordered_json* Out) {
         NoFields(O, Op);
         (*Out)["value"] = Service().DeferralActive();
       }},
      {"smi", [this](const json& O, const std::string& Op, ordered_json* Out) { Smi(O, Op, Out); }},
      {"end_of_dxe", [this, NoFields](const json& O, const std::string& Op, ordered_json* Out) {
         NoFields(O, Op);
         (*Out)["status"] = StatusText(Machine().EndOfDxe());
       }},
      {"s3", [this, NoFields](const json& O, const std::string& Op, ordered_json* Out) {
         // Entering S3 is all this op does. The machine is not restarted, whereas s4 and s5 go
         // through PowerOff, which restarts it.
         NoFields(O, Op);
         (*Out)["handlers"] = Machine().EnterSleep(SxS3);
       }},
      {"s4", [this, NoFields](const json& O, const std::string& Op, ordered_json* Out) {
         NoFields(O, Op);
         PowerOff(SxS4, Out);
       }},
      {"s5", [this, NoFields](const json& O, const std::string& Op, ordered_json* Out) {
         NoFields(O, Op);
         PowerOff(SxS5, Out);
       }},
      {"ticks", [this](const json& O, const std::string& Op, ordered_json* Out) {
         // One tick unless "count" says otherwise. The limit of 1000000 also makes the value fit
         // size_t on a 32-bit host. flush_active is read after the ticks have fired, so it shows
         // the state they leave behind.
         const Request R(O, Op, {"count"});
         (*Out)["fired"] = Machine().FireTicks(static_cast<size_t>(R.Number("count", 1, kMostTicks)));
         (*Out)["flush_active"] = Machine().FlushActive();
       }},
      {"agent", [this, NoFields](const json& O, const std::string& Op, ordered_json* Out) {
         NoFields(O, Op);
         const sim::DrainResult Drain = Machine().Agent().Drain();
         (*Out)["status"] = StatusText(Drain.Status);
         (*Out)["messages"] = Drain.Messages;
       }},
      {"install", [this](const json& O, const std::string& Op, ordered_json* Out) { Install(O, Op, Out); }},
      {"client_log", [this, NoFields](const json& O, const std::string& Op, ordered_json* Out) {
         NoFields(O, Op);
         ClientLog(Out);
       }},
      {"files", [this, NoFields](const json& O, const std::string& Op, ordered_json* Out) {
         NoFields(O, Op);
         Files(Out);
       }},
      {"read_file", [this](const json& O, const std::string& Op, ordered_json* Out) { ReadFile(O, Op, Out); }},
      {"restart", [this](const json& O, const std::string& Op, ordered_json* Out) { Restart(O, Op, Out); }},
  };
}

// Each path that returns from here has given exactly one answer, which lets a reader pair answers
// with requests by order alone.
void SessionRunner::HandleLine(const std::string& Line, size_t Number) {
  ordered_json Response;
  json Object;
  try {
    // A line that does not parse has no op or id to echo, so its answer holds only "error".
    Object = ParseJsonText(Line, "line " + std::to_string(Number));
  } catch (const ToolError& Error) {
    SawMalformed_ = true;
    Answer(ordered_json{{"error", Error.what()}});
    return;
  }
  // The order of the tests matters: indexing a json value that is not an object by key throws, and
  // indexing an object by a missing key would insert it.
  if (!Object.is_object() || !Object.contains("op") || !Object["op"].is_string()) {
    SawMalformed_ = true;
    Answer(ordered_json{{"error", "line " + std::to_string(Number) + ": expected an object with an \"op\" string"}});
    return;
  }
  const std::string Op = Object["op"].get<std::string>();
  Response["op"] = Op;
  // Copied as it is, whatever its JSON type, and echoed in the error answers below as well.
  if (Object.contains("id")) Response["id"] = Object["id"];
  const auto Found = Handlers_.find(Op);
  if (Found == Handlers_.end()) {
    SawMalformed_ = true;
    Response["error"] = "line " + std::to_string(Number) + ": unknown op " + Quote(Op);
    Answer(Response);
    return;
  }
  Context_.Trace().Section("session line " + std::to_string(Number) + ": " + Op);
  // Kept apart from Response so that a handler that throws halfway leaves none of its fields in
  // the answer, which then holds op, id and error. Only the answer is discarded: what the handler
  // has already done to the machine remains.
  ordered_json Result;
  try {
    Found->second(Object, Op, &Result);
    Response.update(Result);
  } catch (const MalformedLine& Error) {
    SawMalformed_ = true;
    Response["error"] = Error.what();
  } catch (const ToolError& Error) {
    // Only a usage error makes the line malformed; the or keeps a mark set by an earlier line.
    SawMalformed_ = SawMalformed_ || Error.Code() == kExitUsage;
    Response["error"] = Error.what();
  } catch (const std::exception& Error) {
    // Any other standard exception is answered too, and the script goes on without the line
    // counting as malformed. This handler must stay last, since it would also catch the types
    // derived from std::exception.
    Response["error"] = Error.what();
  }
  // The trace is flushed before the answer, so whoever acts on the answer can already look up this
  // line in the trace.
  Context_.Trace().Flush();
  Answer(Response);
}

int SessionRunner::Run(std::istream& In) {
  // The comma operator guarantees the order: Machine() runs first, for its effect only, and the
  // boot status is asked for afterwards.
  const EFI_STATUS Boot = (Context_.Machine(), Context_.BootStatus());
  // A failed boot is reported here like any other status; the script is still read and run.
  Answer(ordered_json{{"op", "boot"}, {"status", StatusText(Boot)}});
  std::string Line;
  for (size_t Number = 1;; ++Number) {
    const LineRead Read = ReadBoundedLine(In, kLongestLine, &Line);
    if (Read == LineRead::End) break;
    if (Read == LineRead::TooLong) {
      SawMalformed_ = true;
      Answer(ordered_json{{"error", "line " + std::to_string(Number) + ": longer than " +
                                        std::to_string(kLongestLine) + " bytes"}});
      continue;
    }
    // Blank lines get no answer. The \r is there for scripts with Windows line ends, whose blank
    // lines still hold that character.
    if (Line.find_first_not_of(" \t\r") == std::string::npos) continue;
    HandleLine(Line, Number);
  }
  // The loop also ends when the stream breaks, so a read error has to be told from the plain end
  // of the script here.
  if (In.bad()) HostIoError("session: the script could not be read");
  return Context_.Finish(SawMalformed_ ? kExitUsage : kExitSuccess);
}

}  // namespace

// Standard input and script files both run through here. The streams are borrowed for the length
// of the call.
int RunSessionScript(ToolContext& Context, std::istream& In, std::ostream& Out) {
  Context.AnswerInJson();
  return SessionRunner(Context, Out).Run(In);
}

int RunSession(ToolContext& Context, const std::string& Script) {
  if (Script.empty() || Script == "-") return RunSessionScript(Context, std::cin, std::cout);
  std::error_code Error;
  // Tested before opening, because on Linux a folder can be opened as a stream and fails only when
  // read. With the error_code overload a missing path does not throw; it yields false, and the
  // failed open below reports it.
  if (std::filesystem::is_directory(Script, Error)) HostIoError("session: " + Quote(Script) + " is a folder, not a file");
  std::ifstream In(Script);
  // errno must be read right after the failed open, before another library call can change it.
  if (!In) HostIoError("session: cannot read " + Quote(Script) + ": " + std::strerror(errno));
  return RunSessionScript(Context, In, std::cout);
}

}  // namespace tool
