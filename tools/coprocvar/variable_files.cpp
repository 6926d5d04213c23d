// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/coprocvar/variable_files.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <iostream>

extern "C" {
#include <efivar/efivar.h>
}

#include "tools/coprocvar/auth_payload.h"
#include "tools/coprocvar/commands.h"
#include "tools/coprocvar/efivarfs_folder.h"
#include "tools/coprocvar/variable_ops.h"
#include "tools/coprocvar/variable_write.h"

namespace tool {
namespace {

// The attribute bits a write may carry, as the kernel's efivarfs takes them (EFI_VARIABLE_MASK).
constexpr uint32_t kWritableAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                         EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD |
                                         EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                         EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_APPEND_WRITE;

// Linux's own variables of crash records, which it lets be removed.
constexpr EFI_GUID kLinuxCrashGuid = {0xCFC8FC79, 0xBE2E, 0x4DDC, {0x97, 0xF0, 0x9F, 0x98, 0xBF, 0xE2, 0x98, 0xA0}};

// The variables of the global GUID that the kernel lets be changed and removed without clearing
// the immutable flag first; a name ending in * stands for every name it begins.
constexpr const char* kRemovableGlobals[] = {"BootNext", "BootOrder",    "Boot*",         "DriverOrder", "Driver*",
                                             "ConIn",    "ConInDev",     "ConOut",        "ConOutDev",   "ErrOut",
                                             "ErrOutDev", "Lang",        "OsIndications", "PlatformLang", "Timeout"};

bool SameGuid(const EFI_GUID& A, const EFI_GUID& B) { return std::memcmp(&A, &B, sizeof(A)) == 0; }

bool RemovableByDefault(const VariableId& Variable) {
  if (SameGuid(Variable.Guid, kLinuxCrashGuid)) return true;
  if (std::memcmp(&Variable.Guid, &efi_guid_global, sizeof(EFI_GUID)) != 0) return false;
  const std::optional<std::string> Name = Utf16ToUtf8(Variable.Name);
  if (!Name) return false;
  for (const std::string Pattern : kRemovableGlobals) {
    const bool Prefix = Pattern.back() == '*';
    const std::string Stem = Prefix ? Pattern.substr(0, Pattern.size() - 1) : Pattern;
    if (Prefix ? Name->rfind(Stem, 0) == 0 : *Name == Stem) return true;
  }
  return false;
}

int ErrnoOf(EFI_STATUS Status) {
  if (!EFI_ERROR(Status)) return 0;
  if (Status == EFI_INVALID_PARAMETER) return -EINVAL;
  if (Status == EFI_OUT_OF_RESOURCES) return -ENOSPC;
  if (Status == EFI_WRITE_PROTECTED) return -EROFS;
  if (Status == EFI_SECURITY_VIOLATION) return -EACCES;
  if (Status == EFI_NOT_FOUND) return -ENOENT;
  return -EIO;
}

int Refused(const std::string& What, const std::string& Why, int Error) {
  std::cerr << "coprocvar: " << What << ": " << Why << "\n";
  return -Error;
}

}  // namespace

VariableFiles::VariableFiles(ToolContext& Context, const MountOptions& Options) : Context_(Context), Options_(Options) {}

int VariableFiles::Resolve(const std::string& Name, VariableId* Variable) const {
  std::string Reason;
  const std::optional<VariableId> Parsed = ParseEfivarfsFileName(Name, &Reason);
  if (!Parsed) return -ENOENT;
  *Variable = *Parsed;
  return 0;
}

int VariableFiles::HostChecked(size_t FailuresBefore, int Result) const {
  ObservedFileStore& Files = Context_.Machine().Files();
  if (Files.HostFailureCount() == FailuresBefore) return Result;
  std::cerr << "coprocvar: mount: host I/O error in the store folder: " << Files.LatestHostFailure() << "\n";
  return -EIO;
}

bool VariableFiles::Immutable(const VariableId& Variable) const {
  const auto Found = Immutable_.find(FormatVariableId(Variable.Name, Variable.Guid));
  return Found != Immutable_.end() ? Found->second : !RemovableByDefault(Variable);
}

int VariableFiles::ReadVariable(const VariableId& Variable, uint64_t* Size, std::vector<uint8_t>* Content) {
  const sim::VariableServiceClient Service = BootedService(Context_);
  const size_t Before = Context_.Machine().Files().HostFailureCount();
  const std::string What = "mount: get " + FormatVariableId(Variable.Name, Variable.Guid);
  Context_.Trace().Section(What);
  EFI_STATUS Status = EFI_SUCCESS;
  *Size = QueryDataSize(Service, Variable.Name, Variable.Guid, &Status);
  if (Status == EFI_NOT_FOUND) return HostChecked(Before, -ENOENT);
  if (Status != EFI_BUFFER_TOO_SMALL && Status != EFI_SUCCESS) {
    (void)ReportStatus(What, Status);
    return HostChecked(Before, -EIO);
  }
  if (Content == nullptr) return HostChecked(Before, 0);
  const sim::GetResult Got = Service.Get(Variable.Name, Variable.Guid, std::max<uint64_t>(*Size, 1));
  if (Got.Status != EFI_SUCCESS) {
    (void)ReportStatus(What, Got.Status);
    return HostChecked(Before, Got.Status == EFI_NOT_FOUND ? -ENOENT : -EIO);
  }
  Content->resize(kEfivarfsAttributesSize);
  std::memcpy(Content->data(), &Got.Attributes, kEfivarfsAttributesSize);
  Content->insert(Content->end(), Got.Data.begin(), Got.Data.end());
  *Size = Got.Data.size();
  return HostChecked(Before, 0);
}

int VariableFiles::Size(const std::string& Name, uint64_t* Bytes) {
  if (Created_.count(Name) != 0) {
    *Bytes = 0;
    return 0;
  }
  VariableId Variable;
  if (const int Error = Resolve(Name, &Variable)) return Error;
  uint64_t DataSize = 0;
  if (const int Error = ReadVariable(Variable, &DataSize, nullptr)) return Error;
  *Bytes = kEfivarfsAttributesSize + DataSize;
  return 0;
}

int VariableFiles::List(std::vector<std::string>* Names) {
  const sim::VariableServiceClient Service = BootedService(Context_);
  const size_t Before = Context_.Machine().Files().HostFailureCount();
  Context_.Trace().Section("mount: list");
  const Listing Listed = ListVariables(Service);
  if (EFI_ERROR(Listed.Status)) (void)ReportStatus("mount: list", Listed.Status);
  std::set<std::string> Shown;
  for (const ListedEntry& Entry : Listed.Variables) {
    std::string Reason;
    // A name that cannot be a file name (a "/", a lone surrogate) is not shown, as in an export.
    const std::optional<std::string> Name = EfivarfsFileName(VariableId{Entry.Name, Entry.Guid}, &Reason);
    if (!Name) continue;
    Names->push_back(*Name);
    Shown.insert(*Name);
  }
  for (const std::string& Name : Created_) {
    if (Shown.count(Name) == 0) Names->push_back(Name);
  }
  return HostChecked(Before, EFI_ERROR(Listed.Status) ? -EIO : 0);
}

int VariableFiles::Open(const std::string& Name, int Flags, uint64_t* Handle) {
  OpenFile File;
  File.Name = Name;
  File.Writable = (Flags & O_ACCMODE) != O_RDONLY;
  File.Append = (Flags & O_APPEND) != 0;
  if (const int Error = Resolve(Name, &File.Variable)) return Error;
  if (Created_.count(Name) == 0) {
    uint64_t DataSize = 0;
    if (const int Error = ReadVariable(File.Variable, &DataSize, &File.Content)) return Error;
  }
  if (File.Writable && Options_.ReadOnly) return -EROFS;
  if (File.Writable && Immutable(File.Variable)) return -EPERM;
  *Handle = NextHandle_++;
  Open_[*Handle] = std::move(File);
  return 0;
}

int VariableFiles::Create(const std::string& Name, int Flags, uint64_t* Handle) {
  if (Options_.ReadOnly) return -EROFS;
  VariableId Variable;
  if (Resolve(Name, &Variable) != 0) {
    return Refused("mount: create " + EscapeText(Name), "not a variable's file name: Name-GUID", EINVAL);
  }
  OpenFile File;
  File.Variable = Variable;
  File.Name = Name;
  File.Writable = true;
  File.Append = (Flags & O_APPEND) != 0;
  uint64_t DataSize = 0;
  const int Existing = ReadVariable(Variable, &DataSize, &File.Content);
  if (Existing == -ENOENT) {
    Created_.insert(Name);
  } else if (Existing != 0) {
    return Existing;
  }
  *Handle = NextHandle_++;
  Open_[*Handle] = std::move(File);
  return 0;
}

int VariableFiles::Read(uint64_t Handle, uint64_t Offset, size_t Count, std::vector<uint8_t>* Out) {
  const auto Found = Open_.find(Handle);
  if (Found == Open_.end()) return -EBADF;
  const std::vector<uint8_t>& Content = Found->second.Content;
  Out->clear();
  if (Offset < Content.size()) {
    const size_t Taken = static_cast<size_t>(std::min<uint64_t>(Count, Content.size() - Offset));
    Out->assign(Content.begin() + static_cast<std::ptrdiff_t>(Offset),
                Content.begin() + static_cast<std::ptrdiff_t>(Offset + Taken));
  }
  return 0;
}

int VariableFiles::Write(uint64_t Handle, uint64_t Offset, const uint8_t* Bytes, size_t Count) {
  const auto Found = Open_.find(Handle);
  if (Found == Open_.end()) return -EBADF;
  OpenFile& File = Found->second;
  if (!File.Writable) return -EBADF;
  // Each write is the whole file; one that goes on where this handle's last write ended (a writer
  // that writes in pieces) makes the file those pieces together.
  std::vector<uint8_t> Content;
  if (!File.Append && Offset != 0) {
    if (Offset != File.Written.size()) {
      return Refused("mount: write " + EscapeText(File.Name),
                     "a write at offset " + std::to_string(Offset) + ": a variable's file is written whole, from offset 0",
                     EINVAL);
    }
    Content = File.Written;
  }
  Content.insert(Content.end(), Bytes, Bytes + Count);
  if (const int Error = WriteFile(&File, Content)) return Error;
  File.Written = Content;
  return static_cast<int>(Count);
}

int VariableFiles::WriteFile(OpenFile* File, const std::vector<uint8_t>& Content) {
  const std::string What = "mount: set " + FormatVariableId(File->Variable.Name, File->Variable.Guid);
  if (Content.size() < kEfivarfsAttributesSize) {
    return Refused(What, std::to_string(Content.size()) + " bytes are fewer than the 4 of the attributes", EINVAL);
  }
  uint32_t Attributes = 0;
  std::memcpy(&Attributes, Content.data(), kEfivarfsAttributesSize);
  if ((Attributes & ~kWritableAttributes) != 0) {
    return Refused(What, "the attributes " + HexOffset(Attributes) + " hold bits that are no variable attribute",
                   EINVAL);
  }
  std::vector<uint8_t> Data(Content.begin() + kEfivarfsAttributesSize, Content.end());
  sim::SetOptions Options;
  Options.Defer = Options_.Defer || Options_.Flush;
  Options.Flush = Options_.Flush;
  if ((Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0) {
    // As the kernel hands it to firmware: the data of a time-based write is its payload.
    try {
      AuthPayload Payload = ParseAuthPayload(Data, What);
      Options.TimeStamp = Payload.TimeStamp;
      Data = std::move(Payload.Data);
    } catch (const ToolError& Error) {
      std::cerr << "coprocvar: " << Error.what() << "\n";
      return -EINVAL;
    }
    std::cerr << "coprocvar: note: " << What << ": the driver stores the payload's data with its time stamp, but "
              << "verifies no signature\n";
  }
  const size_t Before = Context_.Machine().Files().HostFailureCount();
  const WriteOutcome Outcome = ReportedWrite(Context_, File->Variable, Attributes, Data, Options, What);
  int Result = ErrnoOf(Outcome.Status);
  // Accepted, but the deferred write did not reach the files.
  if (Result == 0 && Outcome.Exit != kExitSuccess) Result = -EIO;
  Result = HostChecked(Before, Result);
  if (Result != 0) return Result;
  Created_.erase(File->Name);
  uint64_t DataSize = 0;
  File->Content.clear();
  const int Reread = ReadVariable(File->Variable, &DataSize, &File->Content);
  return Reread == -ENOENT ? 0 : Reread;  // a write of no data deletes
}

void VariableFiles::Release(uint64_t Handle) { Open_.erase(Handle); }

int VariableFiles::Unlink(const std::string& Name) {
  if (Options_.ReadOnly) return -EROFS;
  VariableId Variable;
  if (const int Error = Resolve(Name, &Variable)) return Error;
  uint64_t DataSize = 0;
  const bool Made = Created_.count(Name) != 0;
  if (!Made) {
    if (const int Error = ReadVariable(Variable, &DataSize, nullptr)) return Error;
  }
  if (Immutable(Variable)) return -EPERM;
  // A file made but never written holds no variable yet.
  if (Made) return Created_.erase(Name) != 0 ? 0 : -ENOENT;
  const std::string What = "mount: delete " + FormatVariableId(Variable.Name, Variable.Guid);
  sim::SetOptions Options;
  Options.Defer = Options_.Defer || Options_.Flush;
  Options.Flush = Options_.Flush;
  const size_t Before = Context_.Machine().Files().HostFailureCount();
  const WriteOutcome Outcome = ReportedWrite(Context_, Variable, 0, {}, Options, What);
  int Result = ErrnoOf(Outcome.Status);
  if (Result == 0 && Outcome.Exit != kExitSuccess) Result = -EIO;
  Result = HostChecked(Before, Result);
  // A file made again later starts with the flag the kernel gives a new file.
  if (Result == 0) Immutable_.erase(FormatVariableId(Variable.Name, Variable.Guid));
  return Result;
}

int VariableFiles::Truncate(const std::string& Name) {
  uint64_t Bytes = 0;
  if (const int Error = Size(Name, &Bytes)) return Error;
  if (Options_.ReadOnly) return -EROFS;
  VariableId Variable;
  if (const int Error = Resolve(Name, &Variable)) return Error;
  // efivarfs leaves the variable as it is: only a write changes it.
  return Immutable(Variable) ? -EPERM : 0;
}

int VariableFiles::GetFlags(const std::string& Name, uint32_t* Flags) {
  uint64_t Bytes = 0;
  if (const int Error = Size(Name, &Bytes)) return Error;
  VariableId Variable;
  if (const int Error = Resolve(Name, &Variable)) return Error;
  *Flags = Immutable(Variable) ? kImmutableFlag : 0;
  return 0;
}

int VariableFiles::SetFlags(const std::string& Name, uint32_t Flags) {
  uint64_t Bytes = 0;
  if (const int Error = Size(Name, &Bytes)) return Error;
  // As efivarfs: the immutable flag is the only one there is.
  if ((Flags & ~kImmutableFlag) != 0) return -EOPNOTSUPP;
  if (Options_.ReadOnly) return -EROFS;
  VariableId Variable;
  if (const int Error = Resolve(Name, &Variable)) return Error;
  Immutable_[FormatVariableId(Variable.Name, Variable.Guid)] = (Flags & kImmutableFlag) != 0;
  return 0;
}

int VariableFiles::Usage(uint64_t* Maximum, uint64_t* Used) {
  const sim::VariableServiceClient Service = BootedService(Context_);
  Context_.Trace().Section("mount: query");
  const sim::StorageUsage Usage = Service.Query();
  if (EFI_ERROR(Usage.Status)) {
    (void)ReportStatus("mount: query", Usage.Status);
    return -EIO;
  }
  *Maximum = Usage.Maximum;
  *Used = Usage.Used;
  return 0;
}

}  // namespace tool
