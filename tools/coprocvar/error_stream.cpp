// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/coprocvar/error_stream.h"

#include <iostream>

#include "tools/coprocvar/text_codec.h"

namespace tool {
namespace {

// Where the last character of Text would end when it started a UTF-8 sequence that is cut short;
// Text.size() when it ends on a whole character (or on bytes that are no UTF-8 at all).
size_t WholeCharactersEnd(const std::string& Text) {
  constexpr size_t kLongestSequence = 4;
  for (size_t Back = 1; Back < kLongestSequence && Back <= Text.size(); ++Back) {
    const unsigned char Byte = static_cast<unsigned char>(Text[Text.size() - Back]);
    if ((Byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back for the lead
    const size_t Length = (Byte & 0xE0) == 0xC0 ? 2 : (Byte & 0xF0) == 0xE0 ? 3 : (Byte & 0xF8) == 0xF0 ? 4 : 1;
    return Length > Back ? Text.size() - Back : Text.size();
  }
  return Text.size();
}

}  // namespace

TerminalSafeErrors::TerminalSafeErrors() : Original_(std::cerr.rdbuf(this)) {}

TerminalSafeErrors::~TerminalSafeErrors() {
  Forward(true);
  std::cerr.rdbuf(Original_);
}

TerminalSafeErrors::int_type TerminalSafeErrors::overflow(int_type Character) {
  if (!traits_type::eq_int_type(Character, traits_type::eof())) Pending_.push_back(traits_type::to_char_type(Character));
  return traits_type::not_eof(Character);
}

std::streamsize TerminalSafeErrors::xsputn(const char* Text, std::streamsize Count) {
  Pending_.append(Text, static_cast<size_t>(Count));
  return Count;
}

int TerminalSafeErrors::sync() {
  Forward(false);
  return Original_->pubsync();
}

void TerminalSafeErrors::Forward(bool Everything) {
  const size_t End = Everything ? Pending_.size() : WholeCharactersEnd(Pending_);
  if (End == 0) return;
  const std::string Shown = SafeForTerminal(Pending_.substr(0, End));
  Original_->sputn(Shown.data(), static_cast<std::streamsize>(Shown.size()));
  Pending_.erase(0, End);
}

}  // namespace tool
