// SPDX-License-Identifier: BSD-2-Clause-Patent
// A JSON document written as it is made, member by member and element by element, in the very
// bytes nlohmann's dump(2) gives the whole document: a report of a large store never holds more
// than one of its elements as a JSON value.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tool {

class JsonStream {
 public:
  explicit JsonStream(std::ostream& Out) : Out_(Out) {}

  // An object or array, as the whole document, a member (after Key) or an element.
  void BeginObject() { Begin('{'); }
  void EndObject() { End('}'); }
  void BeginArray() { Begin('['); }
  void EndArray() { End(']'); }
  // The name of the next member of the open object.
  void Key(const std::string& Name);
  // A whole value, as the document, a member (after Key) or an element.
  void Value(const nlohmann::ordered_json& Item);
  // Key and Value at once.
  void Member(const std::string& Name, const nlohmann::ordered_json& Item) {
    Key(Name);
    Value(Item);
  }

 private:
  void Begin(char Open);
  void End(char Close);
  // Before a value: the separator and indentation an element needs; nothing after a key.
  void Place();
  void Indent(size_t Depth);

  std::ostream& Out_;
  std::vector<bool> Empty_;  // one per open object or array: nothing written in it yet
  bool AfterKey_ = false;
};

}  // namespace tool
