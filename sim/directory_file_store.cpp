#include "sim/directory_file_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "sim/memory_file_store.h"

namespace fs = std::filesystem;

namespace sim {
namespace {

bool LoadFile(const fs::path& Path, std::vector<uint8_t>* Content) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) return false;
  Content->assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  return !In.bad();
}

bool WriteAll(int Descriptor, const std::vector<uint8_t>& Content) {
  size_t Done = 0;
  while (Done < Content.size()) {
    const ssize_t Written = ::write(Descriptor, Content.data() + Done, Content.size() - Done);
    if (Written < 0 && errno == EINTR) continue;
    if (Written <= 0) return false;
    Done += static_cast<size_t>(Written);
  }
  return true;
}

}  // namespace

DirectoryFileStore::DirectoryFileStore(fs::path Root) : Root_(std::move(Root)) {
  fs::create_directories(Root_ / kPartialFolder);
}

bool DirectoryFileStore::IsAcceptableName(const std::string& Name) {
  if (Name.empty() || Name.front() == '/' || Name.back() == '/') return false;
  for (char Character : Name) {
    if (Character < 0x21 || Character > 0x7E || Character == '\\') return false;
  }
  size_t Start = 0;
  for (;;) {
    const size_t Slash = Name.find('/', Start);
    const std::string Segment = Name.substr(Start, Slash == std::string::npos ? std::string::npos : Slash - Start);
    if (Segment.empty() || Segment == "." || Segment == "..") return false;
    if (Start == 0 && Segment == kPartialFolder) return false;
    if (Slash == std::string::npos) return true;
    Start = Slash + 1;
  }
}

std::optional<fs::path> DirectoryFileStore::PathOf(const std::string& Name) const {
  if (!IsAcceptableName(Name)) return std::nullopt;
  const fs::path Path = Root_ / fs::path(Name);
  // A symbolic link on the way could lead out of the root.
  fs::path Walk = Root_;
  for (const fs::path& Segment : fs::path(Name)) {
    Walk /= Segment;
    std::error_code Error;
    if (fs::is_symlink(fs::symlink_status(Walk, Error))) return std::nullopt;
  }
  return Path;
}

std::optional<uint64_t> DirectoryFileStore::Size(const std::string& Name) const {
  const std::optional<fs::path> Path = PathOf(Name);
  if (!Path) return std::nullopt;
  std::error_code Error;
  if (!fs::is_regular_file(*Path, Error)) return std::nullopt;
  const uintmax_t Bytes = fs::file_size(*Path, Error);
  if (Error) return std::nullopt;
  return Bytes;
}

FileResult DirectoryFileStore::Read(const std::string& Name, uint64_t Offset, uint64_t Count,
                                    std::vector<uint8_t>* Out) const {
  const std::optional<fs::path> Path = PathOf(Name);
  if (!Path) return FileResult::InvalidName;
  std::error_code Error;
  if (!fs::is_regular_file(*Path, Error)) return FileResult::NotFound;
  std::vector<uint8_t> Content;
  if (!LoadFile(*Path, &Content)) return FileResult::IoError;
  SliceForRead(Content, Offset, Count, Out);
  return FileResult::Ok;
}

FileResult DirectoryFileStore::Write(const std::string& Name, uint64_t Offset, const uint8_t* Data, uint64_t Count,
                                     bool Truncate) {
  const std::optional<fs::path> Path = PathOf(Name);
  if (!Path) return FileResult::InvalidName;
  std::error_code Error;
  std::vector<uint8_t> Content;
  if (fs::is_regular_file(*Path, Error) && !LoadFile(*Path, &Content)) return FileResult::IoError;
  if (fs::exists(*Path, Error) && !fs::is_regular_file(*Path, Error)) return FileResult::IoError;
  const FileResult Applied = ApplyWrite(&Content, Offset, Data, Count, Truncate);
  if (Applied != FileResult::Ok) return Applied;

  fs::create_directories(Path->parent_path(), Error);
  if (Error) return FileResult::IoError;
  std::string Temporary = (Root_ / kPartialFolder / "write-XXXXXX").string();
  const int Descriptor = ::mkstemp(Temporary.data());
  if (Descriptor < 0) return FileResult::IoError;
  const bool Written = WriteAll(Descriptor, Content);
  const bool Closed = ::close(Descriptor) == 0;
  if (!Written || !Closed || ::rename(Temporary.c_str(), Path->c_str()) != 0) {
    ::unlink(Temporary.c_str());
    return FileResult::IoError;
  }
  return FileResult::Ok;
}

std::vector<std::string> DirectoryFileStore::List() const {
  std::vector<std::string> Names;
  std::error_code Error;
  fs::recursive_directory_iterator It(Root_, Error), End;
  for (; !Error && It != End; It.increment(Error)) {
    if (It->path().filename() == kPartialFolder && It.depth() == 0) {
      It.disable_recursion_pending();
      continue;
    }
    if (!It->is_regular_file(Error)) continue;
    Names.push_back(fs::relative(It->path(), Root_, Error).generic_string());
  }
  std::sort(Names.begin(), Names.end());
  return Names;
}

}  // namespace sim
