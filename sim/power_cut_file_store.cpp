// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/power_cut_file_store.h"

#include <algorithm>

namespace sim {

// Simulates a power cut at a chosen write: arming starts a countdown, Write passes calls to the
// in-memory store until it reaches zero, and the next call is torn and noted.
void PowerCutFileStore::CutPowerAfter(size_t Writes, uint64_t TearBytes) {
  Armed_ = true;
  Remaining_ = Writes;
  TearBytes_ = TearBytes;
}

FileResult PowerCutFileStore::Write(const std::string& Name, uint64_t Offset, const uint8_t* Data, uint64_t Count,
                                    bool Truncate) {
  if (PowerLost_) return FileResult::IoError;
  if (Armed_ && Remaining_ == 0) {
    PowerLost_ = true;
    Interrupted_ = Name + " @" + std::to_string(Offset) + " x" + std::to_string(Count) + (Truncate ? " truncate" : "");
    InterruptedFile_ = Name;
    InterruptedOffset_ = Offset;
    InterruptedCount_ = Count;
    // With TearBytes 100 and Count 40 all 40 bytes land, yet the write still reports IoError.
    const uint64_t Prefix = std::min(TearBytes_, Count);
    if (Prefix != 0) (void)MemoryFileStore::Write(Name, Offset, Data, Prefix, false);
    return FileResult::IoError;
  }
  const FileResult Result = MemoryFileStore::Write(Name, Offset, Data, Count, Truncate);
  if (Result == FileResult::Ok) ++Landed_;
  // A write the store itself refused also uses up the countdown, though it does not count as
  // landed.
  if (Armed_) --Remaining_;
  return Result;
}

}  // namespace sim
