// SPDX-License-Identifier: BSD-2-Clause-Patent
// The coprocessor's file store, behind both the mailbox file service and the signed-message endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

enum class FileResult {
  Ok,
  NotFound,     // no such file
  InvalidName,  // a name the store refuses (for the directory store: one that would leave its root)
  IoError,      // the host could not read or write
};

class FileStore {
 public:
  virtual ~FileStore() = default;
  // The file's length, or nothing when it does not exist. A file emptied by a truncating write of
  // zero bytes still exists, with length 0.
  virtual std::optional<uint64_t> Size(const std::string& Name) const = 0;
  // Up to Count bytes from Offset (fewer at the end of the file, none past it).
  virtual FileResult Read(const std::string& Name, uint64_t Offset, uint64_t Count, std::vector<uint8_t>* Out) const = 0;
  // Writes Count bytes at Offset, creating the file when missing and filling any gap with zeros.
  // With Truncate the file ends right after the bytes written.
  virtual FileResult Write(const std::string& Name, uint64_t Offset, const uint8_t* Data, uint64_t Count,
                           bool Truncate) = 0;
  // Every file name, in sorted order.
  virtual std::vector<std::string> List() const = 0;
  // Why the last operation that was refused or failed on the host did so ("NVS/INDEX: a symbolic
  // link (refused)"); empty for stores that keep no reasons.
  virtual std::string LastFailure() const { return std::string(); }
};

}  // namespace sim
