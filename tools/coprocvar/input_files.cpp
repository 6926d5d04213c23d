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

constexpr size_t kChunk = 64 * 1024;
constexpr int kTemporaryAttempts = 100;

std::string Quoted(const std::string& Path) { return Path == "-" ? "standard input" : Quote(Path); }

[[noreturn]] void SystemError(const std::string& What, const std::string& Path, const char* Verb, int Error) {
  HostIoError(What + ": cannot " + Verb + " " + Quoted(Path) + ": " + std::strerror(Error));
}

}  // namespace

std::vector<uint8_t> ReadInputFile(const std::string& Path, uint64_t Limit, const std::string& What) {
  sim::HostDescriptor Owned;
  int Descriptor = STDIN_FILENO;
  if (Path != "-") {
    Owned = sim::HostDescriptor(::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!Owned.Valid()) SystemError(What, Path, "read", errno);
    Descriptor = Owned.Get();
  }
  struct stat Status {};
  if (::fstat(Descriptor, &Status) != 0) SystemError(What, Path, "read", errno);
  if (S_ISDIR(Status.st_mode)) HostIoError(What + ": " + Quoted(Path) + " is a folder, not a file");
  const std::string TooLarge =
      What + ": " + Quoted(Path) + " holds more than the " + std::to_string(Limit) + " bytes that can be used here";
  if (S_ISREG(Status.st_mode) && static_cast<uint64_t>(Status.st_size) > Limit) UsageError(TooLarge);
  // Devices and pipes tell no size: read one byte past the limit, and no further.
  std::vector<uint8_t> Bytes;
  for (;;) {
    const size_t Want = static_cast<size_t>(std::min<uint64_t>(kChunk, Limit + 1 - Bytes.size()));
    const size_t Had = Bytes.size();
    Bytes.resize(Had + Want);
    const ssize_t Got = ::read(Descriptor, Bytes.data() + Had, Want);
    if (Got < 0 && errno == EINTR) {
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
  const std::vector<uint8_t> Bytes = ReadInputFile(Path, Limit, What);
  return std::string(Bytes.begin(), Bytes.end());
}

void WriteOutputFile(const std::string& Path, const void* Bytes, size_t Count, const std::string& What) {
  if (Path == "-") {
    std::cout.write(static_cast<const char*>(Bytes), static_cast<std::streamsize>(Count));
    std::cout.flush();
    if (!std::cout) HostIoError(What + ": cannot write standard output");
    return;
  }
  const sim::HostDescriptor File(::open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644));
  if (!File.Valid()) SystemError(What, Path, "write", errno);
  const auto* Next = static_cast<const uint8_t*>(Bytes);
  size_t Left = Count;
  while (Left != 0) {
    const ssize_t Written = ::write(File.Get(), Next, Left);
    if (Written < 0 && errno == EINTR) continue;
    if (Written <= 0) SystemError(What, Path, "write", Written < 0 ? errno : EIO);
    Next += Written;
    Left -= static_cast<size_t>(Written);
  }
}

LineRead ReadBoundedLine(std::istream& In, size_t Limit, std::string* Line) {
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
  if (!Any) return LineRead::End;
  return TooLong ? LineRead::TooLong : LineRead::Line;
}

}  // namespace tool
