// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/sandboxed_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fs = std::filesystem;

namespace sim {
namespace {

// Reads, writes, lists and removes files by relative name beneath one root folder that is held
// open as a descriptor. A name is split at its slashes and each folder is opened relative to the
// one before, without following links, so the walk goes down one real folder at a time. OpenParent
// finds the folder of a file, then OpenFile or WriteInPlace opens the last segment and checks on
// the open descriptor that it is a regular file before any byte moves. HostDescriptor closes what
// it owns on every way out, and failures come back as a FolderResult with the name and the reason.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Non-blocking, so that opening a planted FIFO returns at once and is refused after fstat.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
// Opened for reading and writing because on Linux a FIFO without a reader then opens instead of
// failing with ENXIO, and so reaches the fstat check that refuses it. O_CREAT is added where the
// file is opened.
constexpr int kWriteFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
// The process umask can take bits away from this mode and the next.
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0600;

FolderResult Failure(FolderOutcome Outcome, const std::string& Name, const std::string& Why) {
  return FolderResult{Outcome, Name + ": " + Why};
}

// Sorts errno values into outcomes: a missing entry is NotFound, the wrong kind of entry is
// Refused, and everything else is a host IoError with the system's text.
FolderResult SystemFailure(const std::string& Name, int Error) {
  if (Error == ENOENT) return Failure(FolderOutcome::NotFound, Name, "does not exist");
  // O_NOFOLLOW reports a link as ELOOP; O_DIRECTORY reports anything else as ENOTDIR.
  if (Error == ELOOP) return Failure(FolderOutcome::Refused, Name, "a symbolic link (refused)");
  if (Error == ENOTDIR) return Failure(FolderOutcome::Refused, Name, "not a folder (refused)");
  return Failure(FolderOutcome::IoError, Name, std::strerror(Error));
}

// A folder on the way that could not be opened: with O_DIRECTORY and O_NOFOLLOW together a link
// reports ENOTDIR like a file does, so the entry itself tells which it is.
FolderResult FolderFailure(int Parent, const std::string& Segment, const std::string& Name, int Error) {
  struct stat Status {};
  if ((Error == ENOTDIR || Error == ELOOP) && ::fstatat(Parent, Segment.c_str(), &Status, AT_SYMLINK_NOFOLLOW) == 0) {
    return Failure(FolderOutcome::Refused, Name,
                   S_ISLNK(Status.st_mode) ? "a symbolic link (refused)" : "not a folder (refused)");
  }
  // Reached for other errors, and also when the entry has vanished before it could be examined.
  return SystemFailure(Name, Error);
}

// A file that could not be opened for reading: a socket (and a device without its driver) answers
// ENXIO, which is no host failure but a kind of entry the folder refuses, so the entry itself tells.
FolderResult FileFailure(int Parent, const std::string& Leaf, const std::string& Name, int Error) {
  struct stat Status {};
  // ENOENT and ELOOP already say exactly what happened, so SystemFailure handles them without a
  // second look at the entry.
  if (Error != ENOENT && Error != ELOOP && ::fstatat(Parent, Leaf.c_str(), &Status, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISREG(Status.st_mode) && !S_ISLNK(Status.st_mode)) {
    return Failure(FolderOutcome::Refused, Name, S_ISDIR(Status.st_mode) ? "a folder, not a file (refused)"
                                                                           : "not a regular file (refused)");
  }
  return SystemFailure(Name, Error);
}

// Empty pieces are kept: "a//b" gives "a", "", "b" and "/a" gives "", "a". PlainSegment then
// refuses the empty one, which is how absolute names and doubled slashes are turned away.
std::vector<std::string> Segments(const std::string& Name) {
  std::vector<std::string> Parts;
  size_t Start = 0;
  for (;;) {
    const size_t Slash = Name.find('/', Start);
    Parts.push_back(Name.substr(Start, Slash == std::string::npos ? std::string::npos : Slash - Start));
    if (Slash == std::string::npos) return Parts;
    Start = Slash + 1;
  }
}

bool PlainSegment(const std::string& Segment) { return !Segment.empty() && Segment != "." && Segment != ".."; }

// A folder that cannot be listed, or not to its end, adds what could be read.
void ListInto(int Folder, const std::string& Prefix, const std::vector<std::string>& Skip,
              std::vector<std::string>* Names) {
  std::vector<std::string> Entries;
  (void)SandboxedFolder::ListEntries(Folder, &Entries);
  for (const std::string& Name : Entries) {
    // Skip applies to the top level only: skipping "tmp" hides that entry of the root but not
    // "a/tmp".
    if (Prefix.empty() && std::find(Skip.begin(), Skip.end(), Name) != Skip.end()) continue;
    struct stat Status {};
    // An entry may disappear between the listing and this call; it is then left out.
    if (::fstatat(Folder, Name.c_str(), &Status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Only regular files are listed and only real folders entered. Links, FIFOs, sockets and
    // devices match neither branch.
    if (S_ISREG(Status.st_mode)) {
      Names->push_back(Prefix + Name);
    } else if (S_ISDIR(Status.st_mode)) {
      // The flags refuse a link, so a folder replaced by one since fstatat is not entered. One
      // descriptor per level stays open during the recursion.
      const HostDescriptor Inner(::openat(Folder, Name.c_str(), kFolderFlags));
      if (Inner.Valid()) ListInto(Inner.Get(), Prefix + Name + "/", Skip, Names);
    }
  }
}

}  // namespace

HostDescriptor::~HostDescriptor() {
  if (Descriptor_ >= 0) ::close(Descriptor_);
}

// Without the self-assignment check the object would close its descriptor and then keep the closed
// number.
HostDescriptor& HostDescriptor::operator=(HostDescriptor&& Other) noexcept {
  if (this != &Other) {
    if (Descriptor_ >= 0) ::close(Descriptor_);
    Descriptor_ = Other.Release();
  }
  return *this;
}

// The caller takes over closing; the destructor sees -1 afterwards and does nothing.
int HostDescriptor::Release() {
  const int Descriptor = Descriptor_;
  Descriptor_ = -1;
  return Descriptor;
}

// The path is resolved once, here. Later operations start from the descriptor, so they stay with
// this folder even if the path is renamed or comes to point elsewhere.
std::optional<SandboxedFolder> SandboxedFolder::Open(const fs::path& Root, std::string* Reason) {
  // The root alone may be reached through a link: it is the path the caller chose.
  HostDescriptor Descriptor(::open(Root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!Descriptor.Valid()) {
    *Reason = errno == ENOTDIR ? std::string("not a folder") : std::strerror(errno);
    return std::nullopt;
  }
  return SandboxedFolder(Root, std::move(Descriptor));
}

std::optional<SandboxedFolder> SandboxedFolder::Create(const fs::path& Root, std::string* Reason) {
  std::error_code Error;
  // Folders that already exist are no error, so Create also opens an existing root.
  fs::create_directories(Root, Error);
  if (Error) {
    *Reason = Error.message();
    return std::nullopt;
  }
  return Open(Root, Reason);
}

// Walks Name one segment at a time, holding only the folder reached so far. Folder is set only
// when the whole walk succeeds. With Create, missing folders are made on the way and remain if a
// later segment fails.
FolderResult SandboxedFolder::OpenFolder(const std::string& Name, bool Create, HostDescriptor* Folder) const {
  // The walk starts from a copy because Current closes its descriptor at every step, and the
  // root's own must stay open.
  HostDescriptor Current(::dup(Descriptor_.Get()));
  if (!Current.Valid()) return SystemFailure(Name, errno);
  std::string Walked;
  for (const std::string& Segment : Segments(Name)) {
    Walked += (Walked.empty() ? "" : "/") + Segment;
    // O_NOFOLLOW stops links only; a ".." would still open the parent and could climb out of the
    // root.
    if (!PlainSegment(Segment)) return Failure(FolderOutcome::Refused, Name, "not a plain relative name");
    int Next = ::openat(Current.Get(), Segment.c_str(), kFolderFlags);
    if (Next < 0 && errno == ENOENT && Create) {
      // EEXIST means someone else made the entry since the failed open. The second open, with the
      // same flags, decides whether it is a folder.
      if (::mkdirat(Current.Get(), Segment.c_str(), kFolderMode) != 0 && errno != EEXIST) {
        return SystemFailure(Walked, errno);
      }
      Next = ::openat(Current.Get(), Segment.c_str(), kFolderFlags);
    }
    if (Next < 0) return FolderFailure(Current.Get(), Segment, Walked, errno);
    // The assignment closes the parent, so it has to come after FolderFailure, which still
    // examines the entry through it.
    Current = HostDescriptor(Next);
  }
  *Folder = std::move(Current);
  return {};
}

// For "a/b/c.bin" the parent is the folder "a/b" and the leaf "c.bin"; a name without a slash has
// the root as its parent.
FolderResult SandboxedFolder::OpenParent(const std::string& Name, bool Create, HostDescriptor* Parent,
                                         std::string* Leaf) const {
  const size_t Slash = Name.rfind('/');
  *Leaf = Slash == std::string::npos ? Name : Name.substr(Slash + 1);
  // Checked before any folder is opened, so with Create a name such as "a/b/" or "a/.." is refused
  // without making "a".
  if (!PlainSegment(*Leaf)) return Failure(FolderOutcome::Refused, Name, "not a plain relative name");
  if (Slash == std::string::npos) {
    *Parent = HostDescriptor(::dup(Descriptor_.Get()));
    return Parent->Valid() ? FolderResult{} : SystemFailure(Name, errno);
  }
  return OpenFolder(Name.substr(0, Slash), Create, Parent);
}

// File and Size are set only on success, and Size is the length at the moment of opening.
FolderResult SandboxedFolder::OpenFile(const std::string& Name, HostDescriptor* File, uint64_t* Size) const {
  HostDescriptor Parent;
  std::string Leaf;
  FolderResult Result = OpenParent(Name, false, &Parent, &Leaf);
  if (!Result.Ok()) return Result;
  HostDescriptor Opened(::openat(Parent.Get(), Leaf.c_str(), kFileFlags));
  if (!Opened.Valid()) return FileFailure(Parent.Get(), Leaf, Name, errno);
  struct stat Status {};
  // Asking the descriptor rather than the name ties the check to the very file that is read later.
  if (::fstat(Opened.Get(), &Status) != 0) return SystemFailure(Name, errno);
  if (!S_ISREG(Status.st_mode)) {
    return Failure(FolderOutcome::Refused, Name, S_ISDIR(Status.st_mode) ? "a folder, not a file (refused)"
                                                                          : "not a regular file (refused)");
  }
  *File = std::move(Opened);
  *Size = static_cast<uint64_t>(Status.st_size);
  return {};
}

FolderResult SandboxedFolder::FileSize(const std::string& Name, uint64_t* Size) const {
  HostDescriptor File;
  return OpenFile(Name, &File, Size);
}

FolderResult SandboxedFolder::ReadOpened(const std::string& Name, const HostDescriptor& File, uint64_t Size,
                                         uint64_t Offset, uint64_t Count, std::vector<uint8_t>* Out) {
  // Never more than the file held when it was opened, whatever the caller asks for.
  const uint64_t Wanted = Offset >= Size ? 0 : std::min(Count, Size - Offset);
  // With Size 100, Offset 90 and Count 50 this makes room for 10 bytes. An Offset at or past the
  // end gives an empty result and success, not an error.
  Out->assign(Wanted, 0);
  uint64_t Done = 0;
  while (Done < Wanted) {
    // A read may return less than asked, so the loop continues behind what has arrived.
    const ssize_t Got = ::pread(File.Get(), Out->data() + Done, Wanted - Done, static_cast<off_t>(Offset + Done));
    if (Got < 0 && errno == EINTR) continue;
    if (Got < 0) return SystemFailure(Name, errno);
    if (Got == 0) break;  // the file shrank meanwhile
    Done += static_cast<uint64_t>(Got);
  }
  // Cuts off the zeros that were never overwritten if the file ended early.
  Out->resize(Done);
  return {};
}

FolderResult SandboxedFolder::ReadAt(const std::string& Name, uint64_t Offset, uint64_t Count,
                                     std::vector<uint8_t>* Out) const {
  HostDescriptor File;
  uint64_t Size = 0;
  const FolderResult Result = OpenFile(Name, &File, &Size);
  if (!Result.Ok()) return Result;
  return ReadOpened(Name, File, Size, Offset, Count, Out);
}

FolderResult SandboxedFolder::ReadWhole(const std::string& Name, uint64_t Limit, std::vector<uint8_t>* Out) const {
  HostDescriptor File;
  uint64_t Size = 0;
  const FolderResult Result = OpenFile(Name, &File, &Size);
  if (!Result.Ok()) return Result;
  // An oversized file is refused before memory is set aside for it. Past this check Size is at
  // most Limit, so passing Limit as the count reads the whole file.
  if (Size > Limit) {
    return Failure(FolderOutcome::TooLarge, Name,
                   "holds " + std::to_string(Size) + " bytes, more than the " + std::to_string(Limit) + " allowed");
  }
  return ReadOpened(Name, File, Size, 0, Limit, Out);
}

// Writes straight into the existing file, so when a later step fails the bytes already written
// stay.
FolderResult SandboxedFolder::WriteInPlace(const std::string& Name, uint64_t Offset, const uint8_t* Data,
                                           uint64_t Count, bool Truncate, uint64_t Limit) const {
  // Written as a subtraction so that Offset + Count cannot overflow. With Limit 100 and Offset 60,
  // up to 40 bytes pass. It comes first so that an excessive write creates neither folder nor
  // file.
  if (Offset > Limit || Count > Limit - Offset) {
    return Failure(FolderOutcome::TooLarge, Name,
                   "a write past the " + std::to_string(Limit) + " bytes a file may hold");
  }
  HostDescriptor Parent;
  std::string Leaf;
  FolderResult Result = OpenParent(Name, true, &Parent, &Leaf);
  if (!Result.Ok()) return Result;
  // Non-blocking and without a controlling terminal, as for reading: whatever is planted there is
  // opened without waiting or side effects, and refused after fstat unless it is a regular file.
  HostDescriptor File(::openat(Parent.Get(), Leaf.c_str(), kWriteFlags | O_CREAT, kFileMode));
  if (!File.Valid()) {
    // Opening a folder for writing fails with EISDIR, so unlike in OpenFile this case shows up
    // before fstat.
    return errno == EISDIR ? Failure(FolderOutcome::Refused, Name, "a folder, not a file (refused)")
                           : SystemFailure(Name, errno);
  }
  struct stat Status {};
  if (::fstat(File.Get(), &Status) != 0) return SystemFailure(Name, errno);
  if (!S_ISREG(Status.st_mode)) return Failure(FolderOutcome::Refused, Name, "not a regular file (refused)");
  const uint64_t Size = static_cast<uint64_t>(Status.st_size);
  // Applies even if the write itself fits, or would truncate the file to an allowed size.
  if (Size > Limit) {
    return Failure(FolderOutcome::TooLarge, Name,
                   "holds " + std::to_string(Size) + " bytes, more than the " + std::to_string(Limit) + " allowed");
  }
  for (uint64_t Done = 0; Done < Count;) {
    const ssize_t Written = ::pwrite(File.Get(), Data + Done, Count - Done, static_cast<off_t>(Offset + Done));
    if (Written < 0 && errno == EINTR) continue;
    if (Written < 0) return SystemFailure(Name, errno);
    // Treated as an error, because retrying a write that makes no progress could loop forever.
    if (Written == 0) return SystemFailure(Name, EIO);
    Done += static_cast<uint64_t>(Written);
  }
  // An empty write past the end still makes the file that long, as the gap's zeros do.
  const uint64_t End = Offset + Count;
  // With Size 10, Offset 20 and Count 0 the loop above writes nothing, so the file has to be
  // extended to 20 here. A write that has bytes extends the file by itself.
  const bool Grows = Count == 0 && End > Size;
  // The cut is made at the end of the written range, after the data is down: 5 bytes at offset 0
  // leave a 5-byte file.
  if ((Truncate || Grows) && ::ftruncate(File.Get(), static_cast<off_t>(End)) != 0) return SystemFailure(Name, errno);
  // Closed by hand because close can report a late write error, which the destructor would drop.
  // Release keeps the destructor from closing the number a second time.
  if (::close(File.Release()) != 0) return SystemFailure(Name, errno);
  return {};
}

size_t SandboxedFolder::RemoveEntries(const std::string& Scratch, const std::string& Prefix) const {
  HostDescriptor Folder;
  // A folder that is missing or cannot be opened counts as having nothing to remove.
  if (!OpenFolder(Scratch, false, &Folder).Ok()) return 0;
  // What could be listed goes, also when the listing stopped early.
  std::vector<std::string> Entries;
  (void)ListEntries(Folder.Get(), &Entries);
  size_t Removed = 0;
  for (const std::string& Name : Entries) {
    // Searching backwards from position 0 can match only at the start of the name. Without flags
    // unlinkat removes no folders, and a link goes itself rather than its target; entries that
    // fail are not counted.
    if (Name.rfind(Prefix, 0) == 0) Removed += ::unlinkat(Folder.Get(), Name.c_str(), 0) == 0 ? 1 : 0;
  }
  return Removed;
}

std::vector<std::string> SandboxedFolder::ListFiles(const std::vector<std::string>& Skip) const {
  std::vector<std::string> Names;
  ListInto(Descriptor_.Get(), "", Skip, &Names);
  // The host lists entries in no particular order; sorting the full relative names makes the
  // result repeatable.
  std::sort(Names.begin(), Names.end());
  return Names;
}

// Returns 0 or an errno value. Names is filled and sorted with whatever was read, even when the
// listing broke off with an error.
int SandboxedFolder::ListEntries(int Folder, std::vector<std::string>* Names) {
  Names->clear();
  // fdopendir takes over the descriptor and closedir closes it, so the listing works on a copy and
  // Folder stays open for the caller.
  const int Own = ::dup(Folder);
  DIR* Listing = Own < 0 ? nullptr : ::fdopendir(Own);
  if (Listing == nullptr) {
    // Saved before close, which may overwrite errno. When fdopendir fails the copy still belongs
    // to this function.
    const int Error = errno;
    if (Own >= 0) ::close(Own);
    return Error;
  }
  // The copy shares its position with Folder, which an earlier listing may have left at the end.
  ::rewinddir(Listing);
  // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
  // the two apart.
  errno = 0;
  while (const dirent* Entry = ::readdir(Listing)) {
    const std::string Name = Entry->d_name;
    if (PlainSegment(Name)) Names->push_back(Name);
  }
  // Taken before closedir can change it.
  const int Error = errno;
  ::closedir(Listing);
  std::sort(Names->begin(), Names->end());
  return Error;
}

// Writes at the descriptor's current position, unlike the pwrite loop in WriteInPlace, and returns
// 0 or an errno value. After a failure part of the data may already be written.
int SandboxedFolder::WriteAll(int Descriptor, const uint8_t* Data, size_t Size) {
  size_t Done = 0;
  while (Done < Size) {
    const ssize_t Written = ::write(Descriptor, Data + Done, Size - Done);
    if (Written < 0 && errno == EINTR) continue;
    if (Written < 0) return errno;
    if (Written == 0) return EIO;
    Done += static_cast<size_t>(Written);
  }
  return 0;
}

}  // namespace sim
