// SPDX-License-Identifier: BSD-2-Clause-Patent
// The booted driver's variables as Linux's efivarfs shows them (/sys/firmware/efi/efivars): the
// file system behind `coprocvar mount`, apart from FUSE itself. One file a variable, named
// Name-guid, holding the 4 attribute bytes and then the data. A read is GetVariable; a write is
// SetVariable of the whole file, as the kernel's efivarfs makes every write() the whole file; a new
// file is a new variable once written; unlink deletes; the listing is the enumeration.
//
// Where the standard tools rely on the kernel's behaviour, it is the kernel's: the immutable flag
// (FS_IMMUTABLE_FL) is kept per variable for the mount's life, set on every variable but those the
// kernel lets be removed (Boot####, BootOrder, Timeout ... of the global GUID), and libefivar clears
// it before a write or delete; O_TRUNC and truncate(2) leave the variable as it is; a write that the
// driver refuses leaves the variable as it was. Every operation answers 0 (or a count) or a negative
// errno: EINVAL for a malformed write or a name that is not Name-GUID, ENOSPC when the store has no
// room, EPERM for an immutable file, EROFS on a read-only mount, EIO for any other driver or host
// failure, each failure also named on standard error.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim/variable_service_client.h"
#include "tools/coprocvar/text_codec.h"
#include "tools/coprocvar/tool_context.h"

namespace tool {

struct MountOptions {
  bool Defer = false;     // every write asks for deferral (carried to the files before it returns)
  bool Flush = false;     // and for the periodic flush
  bool ReadOnly = false;  // no write, create, delete or flag change
};

// The immutable flag as FS_IOC_GETFLAGS and FS_IOC_SETFLAGS carry it.
inline constexpr uint32_t kImmutableFlag = 0x00000010;  // FS_IMMUTABLE_FL

class VariableFiles {
 public:
  VariableFiles(ToolContext& Context, const MountOptions& Options);

  // Name is a file name of the mount's one folder, "Boot0001-8be4df61-...".
  int Size(const std::string& Name, uint64_t* Bytes);
  int List(std::vector<std::string>* Names);
  // An existing variable's file; Flags as open(2) takes them.
  int Open(const std::string& Name, int Flags, uint64_t* Handle);
  // A new file, which becomes a variable with its first write.
  int Create(const std::string& Name, int Flags, uint64_t* Handle);
  int Read(uint64_t Handle, uint64_t Offset, size_t Count, std::vector<uint8_t>* Out);
  // Count, or a negative errno.
  int Write(uint64_t Handle, uint64_t Offset, const uint8_t* Bytes, size_t Count);
  void Release(uint64_t Handle);
  int Unlink(const std::string& Name);
  int Truncate(const std::string& Name);
  int GetFlags(const std::string& Name, uint32_t* Flags);
  int SetFlags(const std::string& Name, uint32_t Flags);
  // QueryVariableInfo's maximum and used bytes.
  int Usage(uint64_t* Maximum, uint64_t* Used);

 private:
  struct OpenFile {
    VariableId Variable;
    std::string Name;
    bool Writable = false;
    bool Append = false;                // O_APPEND: every write is the whole file, wherever it lands
    std::vector<uint8_t> Content;       // what a read sees: attributes and data when opened or written
    std::vector<uint8_t> Written;       // the whole file this handle wrote so far
  };

  // The variable a file name names, or a negative errno.
  int Resolve(const std::string& Name, VariableId* Variable) const;
  // The variable's size (-ENOENT when it does not exist) and, when Content is given, its file.
  int ReadVariable(const VariableId& Variable, uint64_t* Size, std::vector<uint8_t>* Content);
  // SetVariable of a whole file; 0 or a negative errno.
  int WriteFile(OpenFile* File, const std::vector<uint8_t>& Content);
  bool Immutable(const VariableId& Variable) const;
  // A failure the host had in this call, named on standard error: -EIO; otherwise Result.
  int HostChecked(size_t FailuresBefore, int Result) const;

  ToolContext& Context_;
  MountOptions Options_;
  std::map<uint64_t, OpenFile> Open_;
  uint64_t NextHandle_ = 1;
  std::set<std::string> Created_;          // files made but not yet written, by name
  std::map<std::string, bool> Immutable_;  // by FormatVariableId, where it differs from the default
};

}  // namespace tool
