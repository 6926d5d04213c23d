// SPDX-License-Identifier: BSD-2-Clause-Patent
// The coprocessor's in-memory file store with a power switch: power goes off after a chosen number of
// writes, optionally in the middle of the next one, and from then on no write lands. Tests copy what
// the files hold at that point onto a fresh machine to see what a restart finds.
#pragma once

#include <cstdint>
#include <string>

#include "sim/memory_file_store.h"

namespace sim {

class PowerCutFileStore : public MemoryFileStore {
 public:
  // The next Writes writes land whole. The one after them lands only its first TearBytes bytes
  // (0: nothing), without its truncation, which a write only does once all its bytes are down; that
  // write and every later one report IoError.
  void CutPowerAfter(size_t Writes, uint64_t TearBytes = 0);
  bool PowerLost() const { return PowerLost_; }
  // Writes that landed whole since the store was made.
  size_t WritesLanded() const { return Landed_; }
  // The write the power cut interrupted, as "name @offset xcount" (empty while power is on).
  const std::string& InterruptedWrite() const { return Interrupted_; }
  // Its file, offset and byte count (empty and zero while power is on).
  const std::string& InterruptedFile() const { return InterruptedFile_; }
  uint64_t InterruptedOffset() const { return InterruptedOffset_; }
  uint64_t InterruptedCount() const { return InterruptedCount_; }

  FileResult Write(const std::string& Name, uint64_t Offset, const uint8_t* Data, uint64_t Count,
                   bool Truncate) override;

 private:
  bool Armed_ = false;
  bool PowerLost_ = false;
  size_t Remaining_ = 0;
  uint64_t TearBytes_ = 0;
  size_t Landed_ = 0;
  std::string Interrupted_;
  std::string InterruptedFile_;
  uint64_t InterruptedOffset_ = 0;
  uint64_t InterruptedCount_ = 0;
};

}  // namespace sim
