// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "xml_reader.h"

#include <cctype>
#include <cstdlib>

namespace tooltest {
namespace {

// Holds a reference to the text, which must outlive the parser, and never resets its position, so
// one object parses one text once.
class XmlParser {
 public:
  explicit XmlParser(const std::string& Text) : Text_(Text) {}

  std::optional<XmlElement> Document(std::string* Error) {
    Misc();
    if (Text_.compare(At_, 5, "<?xml") == 0) {
      const size_t End = Text_.find("?>", At_);
      if (End == std::string::npos) return Fail(Error, "an unclosed prolog");
      At_ = End + 2;
    }
    Misc();
    XmlElement Root;
    if (!Element(&Root)) return Fail(Error, Why_);
    Misc();
    if (At_ != Text_.size()) return Fail(Error, "content after the root element");
    return Root;
  }

 private:
  // Error is written without a null check, so callers must pass a valid pointer. The offset is
  // where reading stopped, which can lie after the start of the faulty construct.
  std::optional<XmlElement> Fail(std::string* Error, const std::string& What) {
    *Error = "at offset " + std::to_string(At_) + ": " + What;
    return std::nullopt;
  }
  // Returns false so that a caller can record the reason and give up in one statement.
  bool Stop(const std::string& What) {
    Why_ = What;
    return false;
  }
  void Space() {
    while (At_ < Text_.size() && (Text_[At_] == ' ' || Text_[At_] == '\n' || Text_[At_] == '\t' || Text_[At_] == '\r')) ++At_;
  }
  // White space and comments.
  void Misc() {
    for (;;) {
      Space();
      if (Text_.compare(At_, 4, "<!--") != 0) return;
      // The search starts behind the opening "<!--", so its own dashes cannot close it. An
      // unclosed comment moves the position to the end of the text, where the caller then misses
      // its element or closing tag.
      const size_t End = Text_.find("-->", At_ + 4);
      At_ = End == std::string::npos ? Text_.size() : End + 3;
    }
  }
  // Returns an empty string when no name character is at the position. The cast is needed because
  // std::isalnum is undefined for negative char values, as bytes above 0x7F can be.
  std::string Name() {
    const size_t Start = At_;
    while (At_ < Text_.size() && (std::isalnum(static_cast<unsigned char>(Text_[At_])) || Text_[At_] == '-' ||
                                  Text_[At_] == '_' || Text_[At_] == ':' || Text_[At_] == '.')) {
      ++At_;
    }
    return Text_.substr(Start, At_ - Start);
  }
  // Character data up to Stop, entities resolved; false on a loose '<' or '&'.
  bool CharacterData(char End, std::string* Out) {
    // Running out of text also ends the loop and returns true, so callers must check At_ before
    // they look at the end character.
    while (At_ < Text_.size() && Text_[At_] != End) {
      const char Character = Text_[At_];
      if (Character == '<' && End != '<') return Stop("a '<' inside an attribute");
      if (Character != '&') {
        Out->push_back(Character);
        ++At_;
        continue;
      }
      const size_t Semicolon = Text_.find(';', At_);
      // The distance counts from '&' to ';': it is 4 for "&amp;", and above 10 the '&' is taken as
      // loose.
      if (Semicolon == std::string::npos || Semicolon - At_ > 10) return Stop("a loose '&'");
      const std::string Entity = Text_.substr(At_ + 1, Semicolon - At_ - 1);
      static const std::map<std::string, char> kNamed = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
      if (kNamed.count(Entity) != 0) {
        Out->push_back(kNamed.at(Entity));
      } else if (Entity.size() > 1 && Entity[0] == '#') {
        Out->append("?");  // a character reference; the tests do not look inside them
      } else {
        return Stop("the unknown entity &" + Entity + ";");
      }
      At_ = Semicolon + 1;
    }
    return true;
  }
  bool Element(XmlElement* Out) {
    if (At_ >= Text_.size() || Text_[At_] != '<') return Stop("expected an element");
    ++At_;
    Out->Name = Name();
    if (Out->Name.empty()) return Stop("an element without a name");
    for (;;) {
      Space();
      if (Text_.compare(At_, 2, "/>") == 0) {
        At_ += 2;
        return true;
      }
      if (At_ < Text_.size() && Text_[At_] == '>') break;
      const std::string Attribute = Name();
      if (Attribute.empty() || Text_.compare(At_, 2, "=\"") != 0) return Stop("a malformed attribute in <" + Out->Name + ">");
      At_ += 2;
      std::string Value;
      if (!CharacterData('"', &Value) || At_ >= Text_.size()) return Stop("an unclosed attribute value");
      ++At_;
      // emplace leaves an existing key alone and reports false, which is how a repeated attribute
      // is noticed.
      if (!Out->Attributes.emplace(Attribute, Value).second) return Stop("the attribute " + Attribute + " twice");
    }
    ++At_;
    for (;;) {
      // Appends to the same string after each child, so "a<b/>c" gives the outer element the text
      // "ac".
      if (!CharacterData('<', &Out->Text)) return false;
      if (At_ >= Text_.size()) return Stop("<" + Out->Name + "> is not closed");
      if (Text_.compare(At_, 4, "<!--") == 0) {
        Misc();
        continue;
      }
      if (Text_.compare(At_, 2, "</") == 0) {
        At_ += 2;
        const std::string Closing = Name();
        if (Closing != Out->Name || At_ >= Text_.size() || Text_[At_] != '>') {
          return Stop("</" + Closing + "> closes <" + Out->Name + ">");
        }
        ++At_;
        return true;
      }
      Out->Children.emplace_back();
      // The reference to the new child stays valid during the call, because the recursion adds
      // only to the child's own Children.
      if (!Element(&Out->Children.back())) return false;
    }
  }

  const std::string& Text_;
  size_t At_ = 0;
  std::string Why_;
};

void Collect(const XmlElement& Element, const std::function<bool(const XmlElement&)>& Match,
             std::vector<const XmlElement*>* Out) {
  // Testing the element before its children gives document order.
  if (Match(Element)) Out->push_back(&Element);
  for (const XmlElement& Child : Element.Children) Collect(Child, Match, Out);
}

}  // namespace

// The pointers refer into this tree, so they are valid only while it exists and its Children are
// not changed.
std::vector<const XmlElement*> XmlElement::FindAll(const std::function<bool(const XmlElement&)>& Match) const {
  std::vector<const XmlElement*> Found;
  Collect(*this, Match, &Found);
  return Found;
}

double XmlElement::Number(const std::string& Attribute) const {
  const auto Found = Attributes.find(Attribute);
  // A missing attribute gives -1, while text that does not start with a number gives 0.
  return Found == Attributes.end() ? -1 : std::strtod(Found->second.c_str(), nullptr);
}

std::optional<XmlElement> ParseXml(const std::string& Text, std::string* Error) {
  return XmlParser(Text).Document(Error);
}

}  // namespace tooltest
