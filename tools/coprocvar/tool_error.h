// SPDX-License-Identifier: BSD-2-Clause-Patent
// Exit codes of the coprocvar tool and the one exception that carries a failure to main().
#pragma once

#include <stdexcept>
#include <string>

namespace tool {

enum ExitCode : int {
  kExitSuccess = 0,
  kExitDriverError = 1,   // the driver returned an error status
  kExitUsage = 2,         // malformed arguments, settings or input files
  kExitDamagedStore = 3,  // the store files are damaged
  kExitHostIo = 4,        // a file or folder of the host could not be read or written
};

class ToolError : public std::runtime_error {
 public:
  ToolError(ExitCode Code, const std::string& Message) : std::runtime_error(Message), Code_(Code) {}
  ExitCode Code() const { return Code_; }

 private:
  ExitCode Code_;
};

[[noreturn]] inline void UsageError(const std::string& Message) { throw ToolError(kExitUsage, Message); }
[[noreturn]] inline void HostIoError(const std::string& Message) { throw ToolError(kExitHostIo, Message); }

}  // namespace tool
