// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/directory_file_store.h"

#include <stdexcept>

#include "sim/memory_file_store.h"

namespace fs = std::filesystem;

namespace sim {
namespace {

// Keeps the coprocessor's files in a host folder, reached through a SandboxedFolder. Size, Read
// and Write first test the form of the name, then pass the folder's result to Note, which turns it
// into a FileResult and stores any reason in LastFailure_. That text is shared by all three, so
// read it before the next call replaces it. A constructor cannot return a failure, so a root that
// cannot be created is thrown with the folder's reason.
SandboxedFolder CreatedFolder(const fs::path& Root) {
  std::string Reason;
  std::optional<SandboxedFolder> Folder = SandboxedFolder::Create(Root, &Reason);
  if (!Folder) throw std::runtime_error("the store folder " + Root.string() + ": " + Reason);
  return std::move(*Folder);
}

}  // namespace

DirectoryFileStore::DirectoryFileStore(const fs::path& Root) : Folder_(CreatedFolder(Root)) {}

bool DirectoryFileStore::IsAcceptableName(const std::string& Name) {
  if (Name.empty() || Name.front() == '/' || Name.back() == '/') return false;
  for (char Character : Name) {
    // Where char is signed, bytes above 0x7F are negative and fail the lower bound; elsewhere they
    // fail the upper one.
    if (Character < 0x21 || Character > 0x7E || Character == '\\') return false;
  }
  size_t Start = 0;
  // For "NVS/VAR_007" the first pass takes "NVS" and moves Start to 4, the second takes "VAR_007"
  // and finds no further slash. In "A//B" the second segment is empty, so the name is refused.
  for (;;) {
    const size_t Slash = Name.find('/', Start);
    const std::string Segment = Name.substr(Start, Slash == std::string::npos ? std::string::npos : Slash - Start);
    if (Segment.empty() || Segment == "." || Segment == "..") return false;
    // Reserved at the root only: ".lock" is refused, "NVS/.lock" passes.
    if (Start == 0 && (Segment == kPartialFolder || Segment == kLockFile)) return false;
    if (Slash == std::string::npos) return true;
    Start = Slash + 1;
  }
}

FileResult DirectoryFileStore::Note(const FolderResult& Result) const {
  // Cleared first, so Ok and NotFound leave no reason from an earlier call.
  LastFailure_.clear();
  switch (Result.Outcome) {
    case FolderOutcome::Ok:
      return FileResult::Ok;
    case FolderOutcome::NotFound:
      return FileResult::NotFound;
    case FolderOutcome::Refused:
      LastFailure_ = Result.Reason;
      return FileResult::InvalidName;
    case FolderOutcome::TooLarge:
    case FolderOutcome::IoError:
      break;
  }
  LastFailure_ = Result.Reason;
  return FileResult::IoError;
}

std::optional<uint64_t> DirectoryFileStore::Size(const std::string& Name) const {
  if (!IsAcceptableName(Name)) {
    (void)RefuseName();
    return std::nullopt;
  }
  uint64_t Bytes = 0;
  if (Note(Folder_.FileSize(Name, &Bytes)) != FileResult::Ok) return std::nullopt;
  return Bytes;
}

FileResult DirectoryFileStore::Read(const std::string& Name, uint64_t Offset, uint64_t Count,
                                    std::vector<uint8_t>* Out) const {
  if (!IsAcceptableName(Name)) return RefuseName();
  return Note(Folder_.ReadAt(Name, Offset, Count, Out));
}

FileResult DirectoryFileStore::Write(const std::string& Name, uint64_t Offset, const uint8_t* Data, uint64_t Count,
                                     bool Truncate) {
  if (!IsAcceptableName(Name)) return RefuseName();
  if (Count != 0 && Data == nullptr) return FileResult::IoError;
  return Note(Folder_.WriteInPlace(Name, Offset, Data, Count, Truncate, kMaxStoredFileSize));
}

std::vector<std::string> DirectoryFileStore::List() const { return Folder_.ListFiles({kPartialFolder, kLockFile}); }

size_t DirectoryFileStore::RemoveStaleTemporaries() const {
  return Folder_.RemoveEntries(kPartialFolder, kTemporaryPrefix);
}

}  // namespace sim
