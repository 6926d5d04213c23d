// SPDX-License-Identifier: BSD-2-Clause-Patent
// A folder whose files are reached only through it. Every name is resolved from the folder's own
// descriptor one segment at a time, and no symbolic link is followed on the way or at the end; only
// folders lead on and only regular files are read or replaced. A folder from an untrusted machine
// can so neither steer a read or a write outside itself nor make the host read a device or a pipe.
// The folder itself may be reached through a link: that is the caller's own choice of path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// An owned file descriptor, closed when it goes.
class HostDescriptor {
 public:
  HostDescriptor() = default;
  explicit HostDescriptor(int Descriptor) : Descriptor_(Descriptor) {}
  ~HostDescriptor();
  HostDescriptor(HostDescriptor&& Other) noexcept : Descriptor_(Other.Release()) {}
  HostDescriptor& operator=(HostDescriptor&& Other) noexcept;
  HostDescriptor(const HostDescriptor&) = delete;
  HostDescriptor& operator=(const HostDescriptor&) = delete;

  int Get() const { return Descriptor_; }
  bool Valid() const { return Descriptor_ >= 0; }
  int Release();

 private:
  int Descriptor_ = -1;
};

enum class FolderOutcome {
  Ok,
  NotFound,  // the file, or a folder on its way, does not exist
  Refused,   // a symbolic link, or something that is not a regular file (or not a folder on the way)
  TooLarge,  // more bytes than the caller allows
  IoError,   // the host failed; Reason carries the system's words
};

struct FolderResult {
  FolderOutcome Outcome = FolderOutcome::Ok;
  std::string Reason;  // "NVS/INDEX: a symbolic link", "NVS/VAR_001: No space left on device"
  bool Ok() const { return Outcome == FolderOutcome::Ok; }
};

class SandboxedFolder {
 public:
  // The existing folder Root; nothing, with the system's reason, when it is missing or not a folder.
  static std::optional<SandboxedFolder> Open(const std::filesystem::path& Root, std::string* Reason);
  // Root, created first with its parents when it is missing.
  static std::optional<SandboxedFolder> Create(const std::filesystem::path& Root, std::string* Reason);

  const std::filesystem::path& Root() const { return Root_; }
  int Descriptor() const { return Descriptor_.Get(); }

  // The regular file Name ("NVS/INDEX"), opened for reading; the descriptor in *File, its length
  // in *Size.
  FolderResult OpenFile(const std::string& Name, HostDescriptor* File, uint64_t* Size) const;
  // The length of the regular file Name.
  FolderResult FileSize(const std::string& Name, uint64_t* Size) const;
  // Up to Count bytes at Offset of the regular file Name (fewer at its end).
  FolderResult ReadAt(const std::string& Name, uint64_t Offset, uint64_t Count, std::vector<uint8_t>* Out) const;
  // The whole regular file Name, refused as TooLarge when it holds more than Limit bytes.
  FolderResult ReadWhole(const std::string& Name, uint64_t Limit, std::vector<uint8_t>* Out) const;
  // Writes Count bytes at Offset of the regular file Name in place, creating it (and the folders on
  // the way) when missing; a gap reads as zeros, and with Truncate the file ends behind the bytes
  // written. Refused as TooLarge when the file holds, or the write would make it hold, more than
  // Limit bytes; nothing is written then.
  FolderResult WriteInPlace(const std::string& Name, uint64_t Offset, const uint8_t* Data, uint64_t Count,
                            bool Truncate, uint64_t Limit) const;
  // Removes every entry of the folder Scratch whose name starts with Prefix (a link is removed, not
  // followed; folders stay). Returns how many went.
  size_t RemoveEntries(const std::string& Scratch, const std::string& Prefix) const;
  // The folder Name, opened (and created first when Create is set); the descriptor in *Folder.
  FolderResult OpenFolder(const std::string& Name, bool Create, HostDescriptor* Folder) const;
  // Every regular file under the folder by its relative name, sorted; links and other kinds are
  // passed over, and so are the top-level entries named in Skip.
  std::vector<std::string> ListFiles(const std::vector<std::string>& Skip) const;

  // The names in the opened folder Folder (this one's Descriptor() or one opened through it), "."
  // and ".." left out, in byte order. Returns 0, or the system's error with *Names holding what was
  // read before it.
  static int ListEntries(int Folder, std::vector<std::string>* Names);
  // Writes the Size bytes at Data to the file Descriptor, again where a signal interrupts. Returns 0,
  // or the system's error (EIO when a write takes no byte).
  static int WriteAll(int Descriptor, const uint8_t* Data, size_t Size);

 private:
  SandboxedFolder(std::filesystem::path Root, HostDescriptor Descriptor)
      : Root_(std::move(Root)), Descriptor_(std::move(Descriptor)) {}
  // The folder holding the last segment of Name, and that segment.
  FolderResult OpenParent(const std::string& Name, bool Create, HostDescriptor* Parent, std::string* Leaf) const;
  // Up to Count bytes at Offset of the opened file Name, which held Size bytes when it was opened
  // (fewer at its end).
  static FolderResult ReadOpened(const std::string& Name, const HostDescriptor& File, uint64_t Size, uint64_t Offset,
                                 uint64_t Count, std::vector<uint8_t>* Out);

  std::filesystem::path Root_;
  HostDescriptor Descriptor_;
};

}  // namespace sim
