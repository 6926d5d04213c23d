// SPDX-License-Identifier: BSD-2-Clause-Patent
// The coprocessor file store as files under a root folder: "NVS/VAR_007" is Root/NVS/VAR_007.
// Every name is reached through a SandboxedFolder, so a name that would leave the root, a symbolic
// link and anything but a regular file are refused. A write lands in place, as on the coprocessor's
// own store: its cost follows the bytes written, not the file (a reclaim writes a large critical
// store in thousands of chunks). A host process killed in the middle of one leaves it partly
// written, as a power cut leaves the coprocessor's; the driver's order of writes is made for that.
// Earlier versions replaced files through temporaries in Root/.partial, which
// RemoveStaleTemporaries clears.
#pragma once

#include <filesystem>
#include <string>

#include "sim/file_store.h"
#include "sim/sandboxed_folder.h"

namespace sim {

class DirectoryFileStore : public FileStore {
 public:
  // Creates the root folder when it is missing.
  explicit DirectoryFileStore(const std::filesystem::path& Root);
  // An opened folder; nothing is created in it before the first write.
  explicit DirectoryFileStore(SandboxedFolder Folder) : Folder_(std::move(Folder)) {}

  std::optional<uint64_t> Size(const std::string& Name) const override;
  FileResult Read(const std::string& Name, uint64_t Offset, uint64_t Count, std::vector<uint8_t>* Out) const override;
  FileResult Write(const std::string& Name, uint64_t Offset, const uint8_t* Data, uint64_t Count,
                   bool Truncate) override;
  std::vector<std::string> List() const override;
  std::string LastFailure() const override { return LastFailure_; }

  const std::filesystem::path& Root() const { return Folder_.Root(); }
  const SandboxedFolder& Folder() const { return Folder_; }
  // Removes what interrupted writes left in the folder of temporary files. Only while no other
  // process writes the folder (under the store lock), since a live write's file looks the same.
  size_t RemoveStaleTemporaries() const;

  // Relative segments of printable ASCII without "/" runs, "." or "..", not starting with "/", and
  // not naming the folder's own bookkeeping (the temporary files and the lock file).
  static bool IsAcceptableName(const std::string& Name);
  static constexpr const char* kPartialFolder = ".partial";
  static constexpr const char* kTemporaryPrefix = "write-";
  static constexpr const char* kLockFile = ".lock";

 private:
  // The result for a folder outcome, with its reason kept for LastFailure.
  FileResult Note(const FolderResult& Result) const;
  // A name the coprocessor's store refuses by its form, which carries no host reason.
  FileResult RefuseName() const {
    LastFailure_.clear();
    return FileResult::InvalidName;
  }

  SandboxedFolder Folder_;
  mutable std::string LastFailure_;
};

}  // namespace sim
