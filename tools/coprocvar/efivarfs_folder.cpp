// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/coprocvar/efivarfs_folder.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "sim/sandboxed_folder.h"
#include "tools/coprocvar/text_codec.h"
#include "tools/coprocvar/tool_error.h"
#include "tools/coprocvar/variable_ops.h"

namespace tool {
namespace {

// Turns variables into files and back, one file for each variable, named Name-guid. Reading lists
// the folder, parses each file name, reads the file up to a limit and splits its bytes; an entry
// that does not fit is noted with its reason and the loop goes on, while a failing host call ends
// the whole read. Writing takes the same steps backwards, into a folder that has to be empty. Both
// directions reuse one Reason string, which the name and content helpers set when they return
// nothing. The code relies on HostIoError and UsageError not returning.
constexpr mode_t kFileMode = 0644;

std::string Lower(std::string Text) {
  // The parameter is unsigned because std::tolower is undefined for the negative values a plain
  // char can hold.
  std::transform(Text.begin(), Text.end(), Text.begin(), [](unsigned char C) { return std::tolower(C); });
  return Text;
}

// The entries of an opened folder, "." and ".." left out, in byte order.
std::vector<std::string> FolderEntries(const sim::SandboxedFolder& Folder, const std::string& Path) {
  std::vector<std::string> Names;
  // ListEntries hands back the error number as its result, so strerror gets that and not errno.
  const int Error = sim::SandboxedFolder::ListEntries(Folder.Descriptor(), &Names);
  if (Error != 0) HostIoError("--efivarfs: cannot list " + Quote(Path) + ": " + std::strerror(Error));
  return Names;
}

void WriteNewFile(const sim::SandboxedFolder& Folder, const std::string& Name, const std::vector<uint8_t>& Content,
                  const std::string& Path) {
  // O_EXCL with O_NOFOLLOW: a link or file planted meanwhile is refused, never written through.
  const sim::HostDescriptor File(
      ::openat(Folder.Descriptor(), Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (!File.Valid()) {
    // Taken before the message is built, because the string work in between may change errno.
    const int Error = errno;
    HostIoError("--efivarfs: cannot create " + EscapeText(Name) + " in " + Quote(Path) + ": " + std::strerror(Error));
  }
  const int Error = sim::SandboxedFolder::WriteAll(File.Get(), Content.data(), Content.size());
  if (Error != 0) HostIoError("--efivarfs: cannot write " + EscapeText(Name) + ": " + std::strerror(Error));
}

// Shared by the early check and the export itself, so both refuse the same folders. Hidden entries
// count too, as FolderEntries leaves out just "." and "..".
void RefuseFilledFolder(const sim::SandboxedFolder& Folder, const std::string& Path) {
  if (!FolderEntries(Folder, Path).empty()) {
    UsageError("--efivarfs: the folder " + Quote(Path) + " is not empty: export into a new or empty folder");
  }
}

}  // namespace

std::optional<std::string> EfivarfsFileName(const VariableId& Variable, std::string* Reason) {
  const std::optional<std::string> Name = Utf16ToUtf8(Variable.Name);
  if (!Name) {
    *Reason = "the name holds a lone surrogate, which a file name in UTF-8 cannot carry";
    return std::nullopt;
  }
  if (Name->find('/') != std::string::npos) {
    *Reason = "the name holds a /, which a file name cannot";
    return std::nullopt;
  }
  // Lower is applied to the GUID alone: variable names are case-sensitive, so changing their case
  // would name another variable.
  const std::string FileName = *Name + "-" + Lower(FormatGuid(Variable.Guid));
  // The limit counts UTF-8 bytes, not characters. The dash and a 36-character GUID take 37 of the
  // 255, which leaves 218 for the name.
  if (FileName.size() > kLongestFileName) {
    *Reason = "Name-guid takes " + std::to_string(FileName.size()) + " bytes, more than the " +
              std::to_string(kLongestFileName) + " of a file name";
    return std::nullopt;
  }
  return FileName;
}

std::optional<VariableId> ParseEfivarfsFileName(const std::string& FileName, std::string* Reason) {
  const std::optional<NameGuidParts> Parts = SplitNameGuid(FileName);
  if (!Parts || !Parts->Guid) {
    *Reason = "not a variable's file: the name does not end in -GUID after a name";
    return std::nullopt;
  }
  // Utf8ToUtf16 reports a bad name by throwing ToolError. Caught here, it becomes a reason, so one
  // odd file name costs one entry and not the whole folder.
  try {
    return VariableId{Utf8ToUtf16(Parts->Name, "the name"), *Parts->Guid};
  } catch (const ToolError& Error) {
    *Reason = Error.what();
    return std::nullopt;
  }
}

std::optional<PortableVariable> ParseEfivarfsContent(const VariableId& Variable, const std::vector<uint8_t>& Content,
                                                     std::string* Reason) {
  // Exactly 4 bytes pass this check and give a variable with empty data; the check also keeps the
  // copy and the iterator arithmetic below inside Content.
  if (Content.size() < kEfivarfsAttributesSize) {
    *Reason = "holds " + std::to_string(Content.size()) + " bytes, fewer than the 4 of the attributes";
    return std::nullopt;
  }
  PortableVariable Parsed;
  Parsed.Id = Variable;
  // The copy takes the bytes in host order, which matches the file on a little-endian host: 07 00
  // 00 00 61 62 gives the attributes 7 and the data 61 62.
  std::memcpy(&Parsed.Attributes, Content.data(), kEfivarfsAttributesSize);
  Parsed.Data.assign(Content.begin() + kEfivarfsAttributesSize, Content.end());
  return Parsed;
}

EfivarfsRead ReadEfivarfsFolder(const std::filesystem::path& Root) {
  std::string Reason;
  const std::optional<sim::SandboxedFolder> Folder = sim::SandboxedFolder::Open(Root, &Reason);
  if (!Folder) HostIoError("--efivarfs: cannot open the folder " + Quote(Root.string()) + ": " + Reason);
  EfivarfsRead Read;
  uint64_t Total = 0;
  for (const std::string& Name : FolderEntries(*Folder, Root.string())) {
    const std::string Shown = EscapeText(Name);
    const std::optional<VariableId> Variable = ParseEfivarfsFileName(Name, &Reason);
    if (!Variable) {
      Read.Skipped.push_back(Shown + ": " + Reason);
      continue;
    }
    std::vector<uint8_t> Content;
    // The limit is the attributes plus the most that a name and its data may take together, so a
    // huge file is not loaded whole.
    const sim::FolderResult Result = Folder->ReadWhole(Name, kEfivarfsAttributesSize + kNameAndDataLimit, &Content);
    // Only an I/O error ends the read; the other outcomes concern this one entry and are listed as
    // skipped.
    if (Result.Outcome == sim::FolderOutcome::IoError) HostIoError("--efivarfs: " + EscapeText(Result.Reason));
    if (!Result.Ok()) {
      // The reason starts with the name itself.
      Read.Skipped.push_back(EscapeText(Result.Reason));
      continue;
    }
    // Counted before the content is parsed, so files that are then skipped as too short add to the
    // total as well. A total of exactly kLargestEfivarfsFolder still passes.
    Total += Content.size();
    if (Total > kLargestEfivarfsFolder) {
      UsageError("--efivarfs: the files of " + Quote(Root.string()) + " hold more than the " +
                 std::to_string(kLargestEfivarfsFolder) + " bytes that are read of a folder, far more than the stores "
                 "can hold");
    }
    std::optional<PortableVariable> Parsed = ParseEfivarfsContent(*Variable, Content, &Reason);
    if (!Parsed) {
      Read.Skipped.push_back(Shown + ": " + Reason);
      continue;
    }
    Read.Variables.push_back(std::move(*Parsed));
  }
  return Read;
}

void RequireEmptyFolder(const std::filesystem::path& Root) {
  std::error_code Missing;
  // The overload with an error code does not throw; it yields false for a missing folder and also
  // when the lookup itself fails, and creating the folder is then left to WriteEfivarfsFolder.
  if (!std::filesystem::exists(Root, Missing)) return;
  std::string Reason;
  const std::optional<sim::SandboxedFolder> Folder = sim::SandboxedFolder::Open(Root, &Reason);
  if (!Folder) HostIoError("--efivarfs: cannot open the folder " + Quote(Root.string()) + ": " + Reason);
  RefuseFilledFolder(*Folder, Root.string());
}

std::vector<std::string> WriteEfivarfsFolder(const std::filesystem::path& Root,
                                             const std::vector<PortableVariable>& Variables) {
  std::string Reason;
  const std::optional<sim::SandboxedFolder> Folder = sim::SandboxedFolder::Create(Root, &Reason);
  if (!Folder) HostIoError("--efivarfs: cannot create the folder " + Quote(Root.string()) + ": " + Reason);
  // Checked again even after RequireEmptyFolder, since the folder may have been filled in the
  // meantime.
  RefuseFilledFolder(*Folder, Root.string());
  std::vector<std::string> LeftOut;
  for (const PortableVariable& Variable : Variables) {
    const std::optional<std::string> Name = EfivarfsFileName(Variable.Id, &Reason);
    // A variable without a usable file name is reported to the caller and does not stop the others
    // from being written.
    if (!Name) {
      LeftOut.push_back(FormatVariableId(Variable.Id.Name, Variable.Id.Guid) + ": " + Reason);
      continue;
    }
    // Starts as 4 bytes for the attributes, and the data is appended behind them: 3 bytes of data
    // make a file of 7.
    std::vector<uint8_t> Content(kEfivarfsAttributesSize);
    std::memcpy(Content.data(), &Variable.Attributes, kEfivarfsAttributesSize);
    Content.insert(Content.end(), Variable.Data.begin(), Variable.Data.end());
    WriteNewFile(*Folder, *Name, Content, Root.string());
  }
  return LeftOut;
}

}  // namespace tool
