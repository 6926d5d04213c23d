// SPDX-License-Identifier: BSD-2-Clause-Patent
// The coprocessor file store kept in memory, for tests: inspectable, seedable, with write faults.
#pragma once

#include <cstddef>
#include <map>
#include <memory>

#include "sim/file_store.h"

namespace sim {

// Files beyond this size are refused (IoError), as a full store would: a wild offset from the
// driver must not make the host allocate gigabytes.
constexpr uint64_t kMaxStoredFileSize = 16u << 20;

class MemoryFileStore : public FileStore {
 public:
  std::optional<uint64_t> Size(const std::string& Name) const override;
  FileResult Read(const std::string& Name, uint64_t Offset, uint64_t Count, std::vector<uint8_t>* Out) const override;
  FileResult Write(const std::string& Name, uint64_t Offset, const uint8_t* Data, uint64_t Count,
                   bool Truncate) override;
  std::vector<std::string> List() const override;

  void Put(const std::string& Name, std::vector<uint8_t> Content);
  const std::vector<uint8_t>* Find(const std::string& Name) const;
  bool Remove(const std::string& Name) { return Files_.erase(Name) != 0; }
  // The Nth write from now fails with IoError and changes nothing (1 = the next one); 0 disarms.
  void FailWriteNumber(size_t N) { FailWriteAt_ = N == 0 ? 0 : Writes_ + N; }
  size_t WriteCount() const { return Writes_; }

 private:
  // A copy of the store shares the contents until one side writes a file, which then gets its own:
  // snapshots and restores of a machine copy their file store, and most files are only read between
  // them.
  std::map<std::string, std::shared_ptr<std::vector<uint8_t>>> Files_;
  size_t Writes_ = 0;
  size_t FailWriteAt_ = 0;
};

}  // namespace sim
