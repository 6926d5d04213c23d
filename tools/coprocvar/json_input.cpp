// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/coprocvar/json_input.h"

#include "tools/coprocvar/text_codec.h"
#include "tools/coprocvar/tool_error.h"

namespace tool {
namespace {

// The deepest nesting of arrays and objects in Text, strings skipped; malformed text is left to
// the parser to name.
size_t NestingDepth(const std::string& Text) {
  // Depth counts the brackets open now, Deepest the most at once: [{"a":"]"}] gives 2, since the
  // bracket in the string is skipped.
  size_t Depth = 0, Deepest = 0;
  bool InString = false, Escaped = false;
  for (char Character : Text) {
    if (InString) {
      if (Escaped) {
        // The character after a backslash is passed over, so \" does not end the string.
        Escaped = false;
      } else if (Character == '\\') {
        Escaped = true;
      } else if (Character == '"') {
        InString = false;
      }
      continue;
    }
    if (Character == '"') {
      InString = true;
    } else if (Character == '[' || Character == '{') {
      Deepest = std::max(Deepest, ++Depth);
    } else if ((Character == ']' || Character == '}') && Depth != 0) {
      // Depth is unsigned; a stray closing bracket at 0 would wrap it to a huge number.
      --Depth;
    }
  }
  return Deepest;
}

}  // namespace

nlohmann::json ParseJsonText(const std::string& Text, const std::string& What) {
  // Counted before parsing, so that an overly deep document is never built: 32 levels pass, 33 do
  // not.
  if (NestingDepth(Text) > kDeepestJson) {
    UsageError(What + ": not valid JSON here: nested deeper than " + std::to_string(kDeepestJson) + " levels");
  }
  try {
    return nlohmann::json::parse(Text);
  } catch (const nlohmann::json::exception& Error) {
    // The parser's message quotes the bytes it stopped at, as they are.
    UsageError(What + ": not valid JSON: " + EscapeText(Error.what()));
  }
}

uint64_t JsonUnsigned(const nlohmann::json& Value, uint64_t Maximum, const std::string& What) {
  // The library has separate signed and unsigned integer types, and both are taken when not
  // negative. 5 passes; -1 fails, and so does 5.0, which is a floating-point value.
  if (!Value.is_number_unsigned() && !(Value.is_number_integer() && Value.get<int64_t>() >= 0)) {
    UsageError(What + " must be a non-negative whole number");
  }
  const uint64_t Number = Value.get<uint64_t>();
  if (Number > Maximum) UsageError(What + " must be at most " + std::to_string(Maximum));
  return Number;
}

std::string JsonText(const nlohmann::json& Value, const std::string& What) {
  // Tested first, because get() on another type would throw the library's own exception.
  if (!Value.is_string()) UsageError(What + " must be a string");
  return Value.get<std::string>();
}

bool JsonBoolean(const nlohmann::json& Value, const std::string& What) {
  if (!Value.is_boolean()) UsageError(What + " must be true or false");
  return Value.get<bool>();
}

}  // namespace tool
