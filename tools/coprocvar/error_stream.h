// SPDX-License-Identifier: BSD-2-Clause-Patent
// Standard error as a terminal shows it: a message may still quote text that would drive the
// terminal (a control sequence, a byte that is not UTF-8, a format character), from a library's
// message or a path; on its way out every such character is escaped as names are (SafeForTerminal),
// while the backslashes and line breaks of the message itself stay.
#pragma once

#include <streambuf>
#include <string>

namespace tool {

class TerminalSafeErrors : public std::streambuf {
 public:
  // Takes over std::cerr for the object's life.
  TerminalSafeErrors();
  ~TerminalSafeErrors() override;
  TerminalSafeErrors(const TerminalSafeErrors&) = delete;
  TerminalSafeErrors& operator=(const TerminalSafeErrors&) = delete;

 protected:
  int_type overflow(int_type Character) override;
  std::streamsize xsputn(const char* Text, std::streamsize Count) override;
  int sync() override;

 private:
  // Passes on what is pending, up to a character that is not yet whole (unless Everything).
  void Forward(bool Everything);

  std::streambuf* Original_;
  std::string Pending_;
};

}  // namespace tool
