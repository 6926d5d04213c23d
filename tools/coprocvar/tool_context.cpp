#include "tools/coprocvar/tool_context.h"

#include <iostream>
#include <system_error>

#include "sim/directory_file_store.h"
#include "store/store_loading.h"
#include "tools/coprocvar/store_decode.h"
#include "tools/coprocvar/text_codec.h"

namespace tool {

ToolContext::ToolContext(const GlobalOptions& Options) : Options_(Options) {
  if (Options_.Phase != "boot" && Options_.Phase != "runtime") UsageError("--phase must be boot or runtime");
  if (Options_.Format != "text" && Options_.Format != "json") UsageError("--format must be text or json");
  if (!Options_.PlatformFile.empty()) Settings_ = LoadSettingsFile(Options_.PlatformFile);
}

void ToolContext::OpenTrace() {
  if (Options_.TraceTarget == "-") {
    Trace_ = Tracer(&std::cout);
  } else if (!Options_.TraceTarget.empty()) {
    TraceFile_.open(Options_.TraceTarget, std::ios::out | std::ios::trunc);
    if (!TraceFile_) HostIoError("--trace: cannot write \"" + Options_.TraceTarget + "\"");
    Trace_ = Tracer(&TraceFile_);
  }
}

ToolContext::~ToolContext() {
  // The machine's trace hooks refer to the tracer; it goes first.
  Machine_.reset();
  Trace_.Flush();
}

void ToolContext::RefuseDamagedStores() const {
  if (Options_.ResetDamaged) return;
  for (uint32_t Index = 0; Index < kStoreCount; ++Index) {
    const DecodedStore Store = DecodeStore(StoreRoot(), Settings_, Index, false);
    if (!Store.Present || !Store.FileSize || Store.Format == StoreFormatValid) continue;
    throw ToolError(kExitDamagedStore,
                    "the " + Store.Which + " store file \"" + Store.FileName + "\" has a " +
                        (Store.Format == StoreFormatBlank ? "blank" : "corrupt") +
                        " header, and the driver would empty it at its start; see `coprocvar check`, or pass "
                        "--reset-damaged to let it");
  }
}

ToolMachine& ToolContext::Machine() {
  if (Machine_) return *Machine_;
  OpenTrace();
  std::error_code Error;
  std::filesystem::create_directories(StoreRoot(), Error);
  if (Error || !std::filesystem::is_directory(StoreRoot(), Error)) {
    HostIoError("--store: cannot create the folder \"" + Options_.Store + "\"");
  }
  RefuseDamagedStores();
  std::shared_ptr<sim::DirectoryFileStore> Folder;
  try {
    Folder = std::make_shared<sim::DirectoryFileStore>(StoreRoot());
  } catch (const std::filesystem::filesystem_error& Failure) {
    HostIoError("--store: " + std::string(Failure.what()));
  }
  Files_ = std::make_shared<ObservedFileStore>(Folder, &Trace_);
  Machine_ = std::make_unique<ToolMachine>(Files_, &Trace_);
  Trace_.Section(std::string("boot (") + (Runtime() ? "runtime: End of DXE follows" : "before End of DXE") + ")");
  BootStatus_ = Machine_->Boot(Settings_, Runtime());
  return *Machine_;
}

void ToolContext::Emit(const nlohmann::ordered_json& Result,
                       const std::function<void(std::ostream&)>& PrintText) const {
  Trace_.Flush();
  if (Json()) {
    std::cout << Result.dump(2) << "\n";
  } else {
    PrintText(std::cout);
  }
  std::cout.flush();
}

int ToolContext::Finish(int ExitCode) const {
  if (Files_ && Files_->FirstHostFailure()) {
    std::cerr << "coprocvar: host I/O error in the store folder: " << *Files_->FirstHostFailure() << " failed\n";
    return kExitHostIo;
  }
  return ExitCode;
}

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
