// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/coprocvar/tool_context.h"

#include <cerrno>
#include <cstring>
#include <iostream>

#include "sim/directory_file_store.h"
#include "store/store_loading.h"
#include "tools/coprocvar/store_decode.h"
#include "tools/coprocvar/text_codec.h"

namespace tool {
namespace {

// Carries one run of the tool from checked options to exit code. Offline reads take the store
// folder under a shared lock, while Machine and ServedFiles go through OpenForDriver, which locks
// it exclusively, refuses damaged stores, opens the trace and wraps the files so that host
// failures are remembered. Both routes meet in OpenStore, which keeps the locks until the context
// is destroyed. Results leave through Emit or EmitStream, and Finish has the last word on the exit
// code.
constexpr uint64_t kLongestWait = 24 * 60 * 60;  // seconds

}  // namespace

ToolContext::ToolContext(const GlobalOptions& Options) : Options_(Options) {
  if (Options_.Phase != "boot" && Options_.Phase != "runtime") UsageError("--phase must be boot or runtime");
  if (Options_.Format != "text" && Options_.Format != "json") UsageError("--format must be text or json");
  // The range check comes first, so the product stays small: "5" becomes 5000 ms in Wait_, and the
  // largest accepted value, 86400, becomes 86400000 ms.
  Wait_ = std::chrono::seconds(ParseUnsigned(Options_.Wait, kLongestWait, "--wait"));
  if (!Options_.PlatformFile.empty()) Settings_ = LoadSettingsFile(Options_.PlatformFile);
}

void ToolContext::OpenTrace() {
  if (Options_.TraceTarget == "-") {
    // Standard output then stays one JSON document (or JSON Lines) for whoever parses it.
    Trace_ = Tracer(Json() || AnswersInJson_ ? &std::cerr : &std::cout);
  } else if (!Options_.TraceTarget.empty()) {
    // The tracer writes to a stream that TraceFile_ owns, so the file object has to stay alive for
    // as long as Trace_ is used.
    TraceFile_ = std::make_unique<OutputFile>(Options_.TraceTarget, "--trace");
    Trace_ = Tracer(&TraceFile_->Stream());
  }
}

ToolContext::~ToolContext() {
  // The machine's trace hooks refer to the tracer; it goes first.
  Machine_.reset();
  // Flushed before Commit, so that the last lines are in the file when it takes its name.
  Trace_.Flush();
  if (!TraceFile_) return;
  try {
    TraceFile_->Commit();
  } catch (const ToolError& Error) {
    // A destructor must not let an exception out, as that would end the process, so a failed
    // commit is only reported here.
    std::cerr << "coprocvar: " << Error.what() << "\n";
  }
}

void ToolContext::RefuseDamagedStores(const sim::FileStore& Files) const {
  for (uint32_t Index = 0; Index < kStoreCount; ++Index) {
    // Decoded even with --reset-damaged: a planted link or device is refused before the driver
    // could follow it.
    const DecodedStore Store = DecodeStore(Files, Settings_, Index, false);
    if (Options_.ResetDamaged) continue;
    // Missing and zero-length files pass, since there is nothing in them to lose. A file with
    // content passes only with a valid header; a blank or corrupt one ends the run with exit code
    // 3.
    if (!Store.Present || !Store.FileSize || Store.Format == StoreFormatValid) continue;
    throw ToolError(kExitDamagedStore,
                    "the " + Store.Which + " store file " + Quote(Store.FileName) + " has a " +
                        (Store.Format == StoreFormatBlank ? "blank" : "corrupt") +
                        " header, and the driver would empty it at its start; see `coprocvar check`, or pass "
                        "--reset-damaged to let it");
  }
}

std::shared_ptr<sim::DirectoryFileStore> ToolContext::OpenStore(const std::string& Path, LockMode Mode) {
  std::string Reason;
  std::optional<sim::SandboxedFolder> Folder =
      CreateStore_ ? sim::SandboxedFolder::Create(Path, &Reason) : sim::SandboxedFolder::Open(Path, &Reason);
  if (!Folder) {
    if (CreateStore_) HostIoError("--store: cannot create the folder " + Path + ": " + Reason);
    HostIoError("no store at " + Path + ": " + Reason + " (only set, import and session create one)");
  }
  // The lock is taken through the folder before the folder is moved into the file store. Locks_ is
  // declared ahead of the folder members, so it is destroyed after them.
  Locks_.push_back(StoreLock::Acquire(*Folder, Mode, Wait_));
  return std::make_shared<sim::DirectoryFileStore>(std::move(*Folder));
}

// Injected files win over the folder. A folder that is already open, even one locked exclusively
// for a driver, is reused without a second lock.
const sim::FileStore& ToolContext::OfflineFiles() {
  if (Injected_) return *Injected_;
  if (!Folder_) Folder_ = OpenStore(Options_.Store, LockMode::Shared);
  return *Folder_;
}

const sim::FileStore& ToolContext::OfflineFilesAt(const std::string& Folder) {
  // Each call opens and locks afresh. The vector holds pointers, so references returned earlier
  // stay valid when it grows.
  OtherFolders_.push_back(OpenStore(Folder, LockMode::Shared));
  return *OtherFolders_.back();
}

void ToolContext::OpenForDriver() {
  std::shared_ptr<sim::FileStore> Files = Injected_;
  if (!Options_.TraceTarget.empty() && Options_.TraceTarget != "-") OutputFile::Check(Options_.TraceTarget, "--trace");
  if (!Files) {
    Folder_ = OpenStore(Options_.Store, LockMode::Exclusive);
    // No other process writes the folder now, so every temporary file left there is stale.
    (void)Folder_->RemoveStaleTemporaries();
    Files = Folder_;
  }
  // Runs before OpenTrace, so a refused store leaves no trace file behind.
  RefuseDamagedStores(*Files);
  OpenTrace();
  Files_ = std::make_shared<ObservedFileStore>(Files, &Trace_);
}

sim::FileStore& ToolContext::ServedFiles() {
  // Files_ doubles as the mark that the store is open; without this test a second call would ask
  // for the exclusive lock again.
  if (!Files_) OpenForDriver();
  return *Files_;
}

ToolMachine& ToolContext::Machine() {
  if (Machine_) return *Machine_;
  OpenForDriver();
  Machine_ = std::make_unique<ToolMachine>(Files_, &Trace_);
  Trace_.Section(std::string("boot (") + (Runtime() ? "runtime: End of DXE follows" : "before End of DXE") + ")");
  // A failed boot does not throw here: the machine is still returned, and the caller learns the
  // outcome from BootStatus.
  BootStatus_ = Machine_->Boot(Settings_, Runtime());
  return *Machine_;
}

void ToolContext::Emit(const nlohmann::ordered_json& Result,
                       const std::function<void(std::ostream&)>& PrintText) const {
  EmitStream([&](JsonStream& Out) { Out.Value(Result); }, PrintText);
}

void ToolContext::EmitStream(const std::function<void(JsonStream&)>& WriteJson,
                             const std::function<void(std::ostream&)>& PrintText) const {
  // The trace may share standard output with the result, so its lines are pushed out first to keep
  // the two in order.
  Trace_.Flush();
  if (Json()) {
    JsonStream Out(std::cout);
    WriteJson(Out);
    std::cout << "\n";
  } else {
    PrintText(std::cout);
  }
  std::cout.flush();
}

int ToolContext::Finish(int ExitCode) const {
  // Files_ is null when no driver store was opened, and the command's own code then passes
  // through.
  if (Files_ && Files_->FirstHostFailure()) {
    std::cerr << "coprocvar: host I/O error in the store folder: " << *Files_->FirstHostFailure() << "\n";
    return kExitHostIo;
  }
  return ExitCode;
}

// A warning is a non-zero status with the top bit clear: it is printed but still counts as
// success. Only a status with the top bit set gives exit code 1.
int ReportStatus(const std::string& What, EFI_STATUS Status) {
  if (Status == EFI_SUCCESS) return kExitSuccess;
  if (!EFI_ERROR(Status)) {
    std::cerr << "coprocvar: " << What << ": warning " << StatusText(Status) << "\n";
    return kExitSuccess;
  }
  std::cerr << "coprocvar: " << What << ": " << StatusText(Status) << "\n";
  return kExitDriverError;
}

}  // namespace tool
