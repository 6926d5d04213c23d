// SPDX-License-Identifier: BSD-2-Clause-Patent
// The coprocessor's file store as the tool runs it: a folder on disk, with every operation the
// coprocessor carries out on it written to the trace, and the first host I/O failure kept, so that
// the tool can tell a failing disk (exit 4) from a driver that reports an error (exit 1).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "sim/file_store.h"
#include "tools/coprocvar/trace.h"

namespace tool {

class ObservedFileStore : public sim::FileStore {
 public:
  ObservedFileStore(std::shared_ptr<sim::FileStore> Inner, const Tracer* Trace);

  std::optional<uint64_t> Size(const std::string& Name) const override;
  sim::FileResult Read(const std::string& Name, uint64_t Offset, uint64_t Count,
                       std::vector<uint8_t>* Out) const override;
  sim::FileResult Write(const std::string& Name, uint64_t Offset, const uint8_t* Data, uint64_t Count,
                        bool Truncate) override;
  std::vector<std::string> List() const override;
  std::string LastFailure() const override;

  // The folder itself, for reads that are no coprocessor operation (not traced).
  const sim::FileStore& Inner() const { return *Inner_; }
  // "write NVS/VAR_003 failed: No space left on device" for the first operation the host failed or
  // the folder refused, or nothing.
  const std::optional<std::string>& FirstHostFailure() const { return FirstHostFailure_; }
  // How many operations the host failed so far, and the last of them: a mount tells each call's own.
  size_t HostFailureCount() const { return HostFailureCount_; }
  const std::string& LatestHostFailure() const { return LatestHostFailure_; }

 private:
  void Note(sim::FileResult Result, const std::string& Operation) const;

  std::shared_ptr<sim::FileStore> Inner_;
  const Tracer* Trace_;
  mutable std::optional<std::string> FirstHostFailure_;
  mutable size_t HostFailureCount_ = 0;
  mutable std::string LatestHostFailure_;
};

}  // namespace tool
