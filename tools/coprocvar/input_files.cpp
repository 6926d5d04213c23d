// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/coprocvar/input_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "sim/sandboxed_folder.h"
#include "tools/coprocvar/text_codec.h"
#include "tools/coprocvar/tool_error.h"

namespace tool {
namespace {

// One read asks for at most this much, so memory grows with what arrives and not with the limit a
// caller allows.
constexpr size_t kChunk = 64 * 1024;
constexpr int kTemporaryAttempts = 100;

// "-" comes out as words, since in a message it would look like a file of that name.
std::string Quoted(const std::string& Path) { return Path == "-" ? "standard input" : Quote(Path); }

// Error is passed by value because building the message may itself change errno.
[[noreturn]] void SystemError(const std::string& What, const std::string& Path, const char* Verb, int Error) {
  HostIoError(What + ": cannot " + Verb + " " + Quoted(Path) + ": " + std::strerror(Error));
}

}  // namespace

std::vector<uint8_t> ReadInputFile(const std::string& Path, uint64_t Limit, const std::string& What) {
  // Owned stays empty for "-": standard input was not opened here and is only borrowed.
  sim::HostDescriptor Owned;
  int Descriptor = STDIN_FILENO;
  if (Path != "-") {
    Owned = sim::HostDescriptor(::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!Owned.Valid()) SystemError(What, Path, "read", errno);
    Descriptor = Owned.Get();
  }
  // The checks look at the open descriptor and not at the path, so they describe the very file
  // that is read below.
  struct stat Status {};
  if (::fstat(Descriptor, &Status) != 0) SystemError(What, Path, "read", errno);
  if (S_ISDIR(Status.st_mode)) HostIoError(What + ": " + Quoted(Path) + " is a folder, not a file");
  const std::string TooLarge =
      What + ": " + Quoted(Path) + " holds more than the " + std::to_string(Limit) + " bytes that can be used here";
  // st_size means a length only for a regular file; one that grows after this check is still
  // stopped by the loop.
  if (S_ISREG(Status.st_mode) && static_cast<uint64_t>(Status.st_size) > Limit) UsageError(TooLarge);
  // Devices and pipes tell no size: read one byte past the limit, and no further.
  std::vector<uint8_t> Bytes;
  for (;;) {
    // Want is never 0, because a size above Limit has already left the loop, so a read of 0 bytes
    // can only mean the end. With Limit 10, the first read asks for 11 bytes; if 10 arrive, the
    // next asks for 1, and getting that byte proves the input too large.
    const size_t Want = static_cast<size_t>(std::min<uint64_t>(kChunk, Limit + 1 - Bytes.size()));
    const size_t Had = Bytes.size();
    Bytes.resize(Had + Want);
    const ssize_t Got = ::read(Descriptor, Bytes.data() + Had, Want);
    if (Got < 0 && errno == EINTR) {
      // Drops the room added for the interrupted read, which delivered nothing.
      Bytes.resize(Had);
      continue;
    }
    if (Got < 0) SystemError(What, Path, "read", errno);
    Bytes.resize(Had + static_cast<size_t>(Got));
    if (Got == 0) return Bytes;
    if (Bytes.size() > Limit) UsageError(TooLarge);
  }
}

std::string ReadInputText(const std::string& Path, uint64_t Limit, const std::string& What) {
  // The bytes are copied as they are, NULs included, with no change of encoding or line ends.
  const std::vector<uint8_t> Bytes = ReadInputFile(Path, Limit, What);
  return std::string(Bytes.begin(), Bytes.end());
}

void WriteOutputFile(const std::string& Path, const void* Bytes, size_t Count, const std::string& What) {
  WriteOutputStream(Path, What, [&](std::ostream& Out) {
    Out.write(static_cast<const char*>(Bytes), static_cast<std::streamsize>(Count));
  });
}

void WriteOutputStream(const std::string& Path, const std::string& What, const std::function<void(std::ostream&)>& Write) {
  if (Path == "-") {
    Write(std::cout);
    // Buffered output may fail only when it is flushed, so the stream's state is tested after
    // this.
    std::cout.flush();
    if (!std::cout) HostIoError(What + ": cannot write standard output");
    return;
  }
  OutputFile File(Path, What);
  // If Write throws, Commit() is skipped and the destructor of File removes the temporary file,
  // leaving Path as it was.
  Write(File.Stream());
  File.Commit();
}

void OutputFile::Check(const std::string& Path, const std::string& What) {
  struct stat Status {};
  // lstat does not follow a link, so a link is seen as itself. ENOENT is the one failure accepted:
  // the file is new.
  if (::lstat(Path.c_str(), &Status) == 0) {
    const char* Refusal = S_ISLNK(Status.st_mode)   ? "a symbolic link (refused)"
                          : S_ISDIR(Status.st_mode) ? "a folder, not a file (refused)"
                          : !S_ISREG(Status.st_mode) ? "not a regular file (refused)"
                                                     : nullptr;
    if (Refusal != nullptr) {
      HostIoError(What + ": " + Quote(Path) + " is " + Refusal + ": the output is written to a new file and renamed "
                  "into place, never through what is there");
    }
  } else if (errno != ENOENT) {
    SystemError(What, Path, "write", errno);
  }
  const std::string Folder = std::filesystem::path(Path).parent_path().string();
  // Creating and renaming an entry needs write and search permission on the folder, whatever the
  // mode of the old file. A bare name such as "out.json" has no parent part and means ".".
  if (::access(Folder.empty() ? "." : Folder.c_str(), W_OK | X_OK) != 0) SystemError(What, Path, "write", errno);
}

OutputFile::OutputFile(const std::string& Path, const std::string& What) : Path_(Path), What_(What) {
  Check(Path, What);
  const std::filesystem::path Parts(Path);
  const std::string Folder = Parts.parent_path().string();
  Leaf_ = Parts.filename().string();
  // Later steps name files relative to this descriptor, so the temporary file and the final name
  // stay in one folder even if the path is changed meanwhile.
  Folder_ = sim::HostDescriptor(::open(Folder.empty() ? "." : Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!Folder_.Valid()) SystemError(What, Path, "write", errno);
  struct stat Status {};
  if (::fstatat(Folder_.Get(), Leaf_.c_str(), &Status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(Status.st_mode)) {
    // Drops the file type and keeps the permission bits: 0100640 becomes 0640. Without an old file
    // Mode_ stays empty, and the new one keeps 0666 less the umask.
    Mode_ = Status.st_mode & 07777;
  }
  // Hidden, and named after this process, so that two writers of one folder never meet.
  static unsigned Count = 0;
  for (int Attempt = 0; Attempt < kTemporaryAttempts && !File_.Valid(); ++Attempt) {
    // For "out.json" in process 4242 the first name is ".out.json.coprocvar-4242-1".
    Temporary_ = "." + Leaf_ + ".coprocvar-" + std::to_string(::getpid()) + "-" + std::to_string(++Count);
    File_ = sim::HostDescriptor(
        ::openat(Folder_.Get(), Temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    // Only a name already taken is worth another attempt.
    if (!File_.Valid() && errno != EEXIST) break;
  }
  if (!File_.Valid()) SystemError(What, Path, "write", errno);
}

OutputFile::~OutputFile() {
  // File_ is valid only until Commit() releases it, so a committed file is not touched here.
  if (File_.Valid()) ::unlinkat(Folder_.Get(), Temporary_.c_str(), 0);
}

bool OutputFile::WriteBlock(const char* Bytes, size_t Count) {
  const int Error = sim::SandboxedFolder::WriteAll(File_.Get(), reinterpret_cast<const uint8_t*>(Bytes), Count);
  // Only the first error is kept, as later ones may merely follow from it.
  if (Error != 0 && StreamError_ == 0) StreamError_ = Error;
  return Error == 0;
}

void OutputFile::Commit() {
  // The flush precedes the test so that a failure in the last buffered bytes is recorded too.
  Stream_.flush();
  if (StreamError_ != 0) SystemError(What_, Path_, "write", StreamError_);
  // The mode is set before the rename, so the file never appears at Path with other permissions.
  if (Mode_ && ::fchmod(File_.Get(), *Mode_) != 0) SystemError(What_, Path_, "write", errno);
  // Some file systems report a failed write only at close. From here the destructor no longer
  // cleans up, so the failure branch does.
  const bool Closed = ::close(File_.Release()) == 0;
  if (!Closed || ::renameat(Folder_.Get(), Temporary_.c_str(), Folder_.Get(), Leaf_.c_str()) != 0) {
    // Saved before unlinkat, which may overwrite errno.
    const int Error = errno;
    ::unlinkat(Folder_.Get(), Temporary_.c_str(), 0);
    SystemError(What_, Path_, "write", Error);
  }
}

LineRead ReadBoundedLine(std::istream& In, size_t Limit, std::string* Line) {
  // A too long line leaves its first Limit bytes here: with Limit 3, "abcd" gives "abc" and
  // TooLong.
  Line->clear();
  bool Any = false;
  bool TooLong = false;
  for (int Character = In.get(); Character != std::char_traits<char>::eof(); Character = In.get()) {
    Any = true;
    if (Character == '\n') return TooLong ? LineRead::TooLong : LineRead::Line;
    if (Line->size() < Limit) {
      Line->push_back(static_cast<char>(Character));
    } else {
      TooLong = true;
    }
  }
  // End means nothing at all was read; a last line without a newline still counts as a line.
  if (!Any) return LineRead::End;
  return TooLong ? LineRead::TooLong : LineRead::Line;
}

}  // namespace tool
