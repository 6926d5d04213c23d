// SPDX-License-Identifier: BSD-2-Clause-Patent
// What every command of one run shares: the global options, the platform settings, the trace, the
// store folder and, once booted, the machine with the driver on it.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/directory_file_store.h"
#include "tools/coprocvar/input_files.h"
#include "tools/coprocvar/json_stream.h"
#include "tools/coprocvar/platform_settings.h"
#include "tools/coprocvar/store_lock.h"
#include "tools/coprocvar/tool_error.h"
#include "tools/coprocvar/tool_machine.h"
#include "tools/coprocvar/trace.h"

namespace tool {

struct GlobalOptions {
  std::string Store = "./coprocvar-store";
  std::string Wait = "5";  // seconds to wait for another process's lock on the store folder
  std::string PlatformFile;
  std::string Phase = "boot";
  std::string TraceTarget;
  std::string Format = "text";
  bool ResetDamaged = false;
};

class ToolContext {
 public:
  // Loads the settings; nothing on disk changes yet.
  explicit ToolContext(const GlobalOptions& Options);
  ~ToolContext();

  const GlobalOptions& Options() const { return Options_; }
  const PlatformSettings& Settings() const { return Settings_; }
  const Tracer& Trace() const { return Trace_; }
  bool Json() const { return Options_.Format == "json"; }
  bool Runtime() const { return Options_.Phase == "runtime"; }
  std::filesystem::path StoreRoot() const { return Options_.Store; }
  // Only the commands that write variables in (set, import, session, mount) make a missing store folder.
  void AllowCreatingStore() { CreateStore_ = true; }
  // The runtime phase whatever --phase says (mount -o runtime); before the driver boots.
  void ChooseRuntime() { Options_.Phase = "runtime"; }
  // The command answers in JSON whatever --format says (session): a trace to "-" then goes to
  // standard error.
  void AnswerInJson() { AnswersInJson_ = true; }
  // The coprocessor's files in place of the store folder, which is then neither opened nor locked
  // (the fuzz targets run the tool's commands on files in memory).
  void UseFiles(std::shared_ptr<sim::FileStore> Files) { Injected_ = std::move(Files); }

  // Opens the store folder and locks it for this process alone (waiting at most --wait), clears
  // the temporary files of interrupted writes, refuses store files whose header the driver would
  // discard (unless --reset-damaged), opens the trace and boots the driver. Returns the machine;
  // a second call reuses it. The lock is held until the context goes.
  ToolMachine& Machine();
  // The store files for offline reading, under a lock shared with other readers.
  const sim::FileStore& OfflineFiles();
  // The files of another store folder (not --store), the same way; the lock is held until the
  // context goes.
  const sim::FileStore& OfflineFilesAt(const std::string& Folder);
  // The store folder for a driver that runs elsewhere (serve: the one in QEMU), locked for this
  // process alone as for a boot, its stale temporaries cleared and damaged stores refused, but no
  // driver booted here.
  sim::FileStore& ServedFiles();
  EFI_STATUS BootStatus() const { return BootStatus_; }

  // Prints the result: the JSON object, or the text the printer writes.
  void Emit(const nlohmann::ordered_json& Result, const std::function<void(std::ostream&)>& PrintText) const;
  // The same for a result too large to hold as one JSON value: WriteJson writes it as it is made.
  void EmitStream(const std::function<void(JsonStream&)>& WriteJson,
                  const std::function<void(std::ostream&)>& PrintText) const;
  // A host I/O failure seen by the coprocessor's file store overrides the command's exit code.
  int Finish(int ExitCode) const;

 private:
  // The trace file is checked before the store is locked, and made when the driver boots, so that
  // refused input leaves no file behind; it takes its name when the context goes.
  void OpenTrace();
  void RefuseDamagedStores(const sim::FileStore& Files) const;
  // The store for a driver: locked for this process, checked, observed.
  void OpenForDriver();
  // The store folder Path, locked in Mode; "no store at PATH" when it is missing and may not be made.
  std::shared_ptr<sim::DirectoryFileStore> OpenStore(const std::string& Path, LockMode Mode);

  GlobalOptions Options_;
  PlatformSettings Settings_;
  std::unique_ptr<OutputFile> TraceFile_;
  Tracer Trace_;
  bool CreateStore_ = false;
  bool AnswersInJson_ = false;
  std::chrono::milliseconds Wait_{0};
  std::vector<StoreLock> Locks_;
  std::shared_ptr<sim::DirectoryFileStore> Folder_;
  std::vector<std::shared_ptr<sim::DirectoryFileStore>> OtherFolders_;
  std::shared_ptr<sim::FileStore> Injected_;
  std::shared_ptr<ObservedFileStore> Files_;
  std::unique_ptr<ToolMachine> Machine_;
  EFI_STATUS BootStatus_ = EFI_SUCCESS;
};

// "coprocvar: <what>: <status name>" on standard error; the exit code for the status.
int ReportStatus(const std::string& What, EFI_STATUS Status);

}  // namespace tool
