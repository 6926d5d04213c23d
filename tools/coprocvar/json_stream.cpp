// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/coprocvar/json_stream.h"

namespace tool {
namespace {

constexpr size_t kIndent = 2;

// Names from a store file need not be UTF-8; what is not shows as U+FFFD rather than failing.
std::string Dumped(const nlohmann::ordered_json& Item) {
  return Item.dump(kIndent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void JsonStream::Indent(size_t Depth) { Out_ << std::string(Depth * kIndent, ' '); }

void JsonStream::Place() {
  if (AfterKey_) {
    AfterKey_ = false;
    return;
  }
  if (Empty_.empty()) return;
  Out_ << (Empty_.back() ? "\n" : ",\n");
  Empty_.back() = false;
  Indent(Empty_.size());
}

void JsonStream::Key(const std::string& Name) {
  Place();
  Out_ << Dumped(nlohmann::ordered_json(Name)) << ": ";
  AfterKey_ = true;
}

void JsonStream::Value(const nlohmann::ordered_json& Item) {
  Place();
  const std::string Text = Dumped(Item);
  // A value deeper in the document is indented by its depth; JSON text holds no newline of its
  // own but those of the layout.
  const std::string Margin(Empty_.size() * kIndent, ' ');
  size_t From = 0;
  for (size_t Newline = Text.find('\n'); Newline != std::string::npos; Newline = Text.find('\n', From)) {
    Out_.write(Text.data() + From, static_cast<std::streamsize>(Newline + 1 - From));
    Out_ << Margin;
    From = Newline + 1;
  }
  Out_.write(Text.data() + From, static_cast<std::streamsize>(Text.size() - From));
}

void JsonStream::Begin(char Open) {
  Place();
  Out_ << Open;
  Empty_.push_back(true);
}

void JsonStream::End(char Close) {
  const bool WasEmpty = Empty_.back();
  Empty_.pop_back();
  if (!WasEmpty) {
    Out_ << "\n";
    Indent(Empty_.size());
  }
  Out_ << Close;
}

}  // namespace tool
