// SPDX-License-Identifier: BSD-2-Clause-Patent
// The tool's trace (--trace FILE|-): every bus access of the driver in the simulation's format,
// the messages on the mailbox and through CoprocMessagingProtocol, the coprocessor's file-store
// operations, and "# ..." lines that mark where each step of the run begins.
//
// A run of identical lines (a wait polling a register or the messaging protocol for an answer that
// is not there yet) shows its first kShownRepeats repeats and then one line "repeated N more times",
// so a wait of any length adds a bounded number of lines; every other line is written as it comes.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace tool {

class Tracer {
 public:
  static constexpr uint64_t kShownRepeats = 16;

  // Out null: tracing is off and every call does nothing.
  explicit Tracer(std::ostream* Out = nullptr) : Out_(Out) {}
  bool Enabled() const { return Out_ != nullptr; }
  void Line(const std::string& Text) const {
    if (Out_ == nullptr) return;
    if (Text == Last_) {
      if (++Repeats_ <= kShownRepeats) *Out_ << Text << '\n';
      return;
    }
    EndRun();
    Last_ = Text;
    *Out_ << Text << '\n';
  }
  void Section(const std::string& Title) const { Line("# " + Title); }
  void Flush() const {
    if (Out_ == nullptr) return;
    EndRun();
    Last_.clear();
    Out_->flush();
  }

 private:
  // The summary of the repeats not shown.
  void EndRun() const {
    if (Repeats_ > kShownRepeats) *Out_ << "repeated " << Repeats_ - kShownRepeats << " more times\n";
    Repeats_ = 0;
  }

  std::ostream* Out_;
  mutable std::string Last_;
  mutable uint64_t Repeats_ = 0;
};

}  // namespace tool
