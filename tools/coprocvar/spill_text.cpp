// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/coprocvar/spill_text.h"

#include <cerrno>
#include <cstring>

#include "tools/coprocvar/tool_error.h"

namespace tool {
namespace {

// Up to this much stays in memory: a picture of an ordinary store never touches the disk.
constexpr size_t kLargestInMemory = 1u << 20;
constexpr size_t kReadBlock = 64 * 1024;

}  // namespace

SpillText::~SpillText() {
  if (File_ != nullptr) std::fclose(File_);
}

// Called from the stream, which would swallow an exception: a failure is kept for ReadBack.
void SpillText::Append(const char* Bytes, size_t Count) {
  if (Error_ != 0) return;
  if (File_ == nullptr && Memory_.size() + Count <= kLargestInMemory) {
    Memory_.append(Bytes, Count);
    return;
  }
  if (File_ == nullptr) {
    File_ = std::tmpfile();
    if (File_ == nullptr) {
      Error_ = errno;
      return;
    }
    const std::string Kept = std::move(Memory_);
    Memory_.clear();
    Append(Kept.data(), Kept.size());
  }
  if (std::fwrite(Bytes, 1, Count, File_) != Count) Error_ = errno != 0 ? errno : EIO;
}

void SpillText::ReadBack(const std::function<void(std::string_view)>& Chunk) {
  Stream_.flush();
  if (Error_ != 0) HostIoError(std::string("cannot keep a large output in a temporary file: ") + std::strerror(Error_));
  if (File_ == nullptr) {
    Chunk(Memory_);
    return;
  }
  std::rewind(File_);
  std::string Block(kReadBlock, '\0');
  for (size_t Got = std::fread(Block.data(), 1, Block.size(), File_); Got != 0;
       Got = std::fread(Block.data(), 1, Block.size(), File_)) {
    Chunk(std::string_view(Block.data(), Got));
  }
  if (std::ferror(File_)) HostIoError("cannot read back the temporary file of a large output");
}

}  // namespace tool
