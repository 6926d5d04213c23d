// SPDX-License-Identifier: BSD-2-Clause-Patent
// The buffer of an output stream that hands what is written to a sink a block at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <streambuf>
#include <utility>

namespace tool {

class BlockBuffer : public std::streambuf {
 public:
  // Sink takes each block; false fails the stream's flush.
  explicit BlockBuffer(std::function<bool(const char*, size_t)> Sink) : Sink_(std::move(Sink)) {
    setp(Block_, Block_ + sizeof(Block_));
  }

 protected:
  int_type overflow(int_type Character) override;
  int sync() override;

 private:
  std::function<bool(const char*, size_t)> Sink_;
  char Block_[64 * 1024];
};

}  // namespace tool
