// SPDX-License-Identifier: BSD-2-Clause-Patent
// The tool's trace (--trace FILE|-): every bus access of the driver in the simulation's format,
// the messages on the mailbox and through CoprocMessagingProtocol, the coprocessor's file-store
// operations, and "# ..." lines that mark where each step of the run begins.
#pragma once

#include <ostream>
#include <string>

namespace tool {

class Tracer {
 public:
  // Out null: tracing is off and every call does nothing.
  explicit Tracer(std::ostream* Out = nullptr) : Out_(Out) {}
  bool Enabled() const { return Out_ != nullptr; }
  void Line(const std::string& Text) const {
    if (Out_ != nullptr) *Out_ << Text << '\n';
  }
  void Section(const std::string& Title) const { Line("# " + Title); }
  void Flush() const {
    if (Out_ != nullptr) Out_->flush();
  }

 private:
  std::ostream* Out_;
};

}  // namespace tool
