// SPDX-License-Identifier: BSD-2-Clause-Patent
// A small, strict XML reader for the tests of the SVG pictures: one root element, tags that close
// in order, quoted attributes that appear once, the five entities and character references, no
// '<' or '&' loose in text, and nothing but the prolog, comments and white space around the root.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tooltest {

struct XmlElement {
  std::string Name;
  std::map<std::string, std::string> Attributes;  // values with their entities resolved
  std::vector<XmlElement> Children;
  std::string Text;  // the character data directly inside, entities resolved

  // The element and every element below it, in document order, that Match accepts.
  std::vector<const XmlElement*> FindAll(const std::function<bool(const XmlElement&)>& Match) const;
  double Number(const std::string& Attribute) const;
};

// The root element; nothing, with where and why in *Error, when Text is not well-formed.
std::optional<XmlElement> ParseXml(const std::string& Text, std::string* Error);

}  // namespace tooltest
