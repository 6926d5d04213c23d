// SPDX-License-Identifier: BSD-2-Clause-Patent
// Text written now and read back once later, kept in memory while it is small and in an unnamed
// temporary file once it is not: the picture of a crowded store is hundreds of megabytes, laid out
// row by row before any of it can be written.
#pragma once

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "tools/coprocvar/block_buffer.h"

namespace tool {

class SpillText {
 public:
  SpillText() = default;
  ~SpillText();
  SpillText(const SpillText&) = delete;
  SpillText& operator=(const SpillText&) = delete;

  std::ostream& Stream() { return Stream_; }
  // Calls Chunk with everything written, in pieces, in order; a host I/O error when the temporary
  // file failed.
  void ReadBack(const std::function<void(std::string_view)>& Chunk);

 private:
  void Append(const char* Bytes, size_t Count);

  std::string Memory_;
  std::FILE* File_ = nullptr;
  int Error_ = 0;  // the first failure to keep the text, reported by ReadBack
  BlockBuffer Buffer_{[this](const char* Bytes, size_t Count) {
    Append(Bytes, Count);
    return true;
  }};
  std::ostream Stream_{&Buffer_};
};

}  // namespace tool
