// The coprocessor file store as files under a root folder: "NVS/VAR_007" is Root/NVS/VAR_007.
// Names that would leave the root are refused, and every write replaces its file atomically
// (a temporary file in Root/.partial, then a rename), so a crashed host process never leaves a
// half-written file behind.
#pragma once

#include <filesystem>

#include "sim/file_store.h"

namespace sim {

class DirectoryFileStore : public FileStore {
 public:
  // Creates the root folder when it is missing.
  explicit DirectoryFileStore(std::filesystem::path Root);

  std::optional<uint64_t> Size(const std::string& Name) const override;
  FileResult Read(const std::string& Name, uint64_t Offset, uint64_t Count, std::vector<uint8_t>* Out) const override;
  FileResult Write(const std::string& Name, uint64_t Offset, const uint8_t* Data, uint64_t Count,
                   bool Truncate) override;
  std::vector<std::string> List() const override;

  const std::filesystem::path& Root() const { return Root_; }
  // Relative segments of printable ASCII without "/" runs, "." or "..", not starting with "/", and
  // not inside the folder of temporary files.
  static bool IsAcceptableName(const std::string& Name);
  static constexpr const char* kPartialFolder = ".partial";

 private:
  // The file's path, or nothing when the name is refused or a folder on the way is a symbolic link.
  std::optional<std::filesystem::path> PathOf(const std::string& Name) const;

  std::filesystem::path Root_;
};

}  // namespace sim
