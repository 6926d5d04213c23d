// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/coprocvar/text_codec.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/status_names.h"
#include "sim/sim_platform.h"
#include "tools/coprocvar/tool_error.h"

namespace tool {
namespace {

struct GuidAlias {
  const char* Name;
  EFI_GUID Guid;
};

// ParseGuidOrAlias compares these names exactly, case included, before it tries the text as a
// GUID. GuidAliasList prints them in this order.
constexpr GuidAlias kGuidAliases[] = {
    {"global", {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}}},
    {"image-security", {0xD719B2CB, 0x3D3A, 0x4596, {0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F}}},
    {"setup", {0xA04A27F4, 0xDF00, 0x4D42, {0xB5, 0x52, 0x39, 0x51, 0x13, 0x02, 0x11, 0x3D}}},
    {"memory", {0xB0767CBC, 0x4705, 0x4D35, {0x88, 0x66, 0x17, 0xA9, 0xB8, 0x5E, 0x38, 0x43}}},
};

constexpr BitName kAttributeNames[] = {
    {"NV", EFI_VARIABLE_NON_VOLATILE},
    {"BS", EFI_VARIABLE_BOOTSERVICE_ACCESS},
    {"RT", EFI_VARIABLE_RUNTIME_ACCESS},
    {"HR", EFI_VARIABLE_HARDWARE_ERROR_RECORD},
    {"AW", EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS},
    {"TA", EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS},
    {"AP", EFI_VARIABLE_APPEND_WRITE},
};

// 32 hex digits and 4 hyphens.
constexpr size_t kGuidTextLength = 36;

int HexValue(char Character) {
  if (Character >= '0' && Character <= '9') return Character - '0';
  if (Character >= 'a' && Character <= 'f') return Character - 'a' + 10;
  if (Character >= 'A' && Character <= 'F') return Character - 'A' + 10;
  return -1;
}

std::string Upper(std::string Text) {
  std::transform(Text.begin(), Text.end(), Text.begin(), [](unsigned char C) { return std::toupper(C); });
  return Text;
}

// Returns one part more than there are separators, empty parts included: "a,,b" gives three parts
// and an empty text gives one empty part.
std::vector<std::string> Split(const std::string& Text, char Separator) {
  std::vector<std::string> Parts;
  size_t Start = 0;
  for (;;) {
    const size_t End = Text.find(Separator, Start);
    Parts.push_back(Text.substr(Start, End == std::string::npos ? std::string::npos : End - Start));
    if (End == std::string::npos) return Parts;
    Start = End + 1;
  }
}

// Encodes without checking, so callers must keep surrogates out. The bits are cut into groups of
// six from the low end: 0x20AC becomes E2 82 AC.
void AppendUtf8(std::string* Out, uint32_t CodePoint) {
  if (CodePoint < 0x80) {
    Out->push_back(static_cast<char>(CodePoint));
  } else if (CodePoint < 0x800) {
    Out->push_back(static_cast<char>(0xC0 | CodePoint >> 6));
    Out->push_back(static_cast<char>(0x80 | (CodePoint & 0x3F)));
  } else if (CodePoint < 0x10000) {
    Out->push_back(static_cast<char>(0xE0 | CodePoint >> 12));
    Out->push_back(static_cast<char>(0x80 | ((CodePoint >> 6) & 0x3F)));
    Out->push_back(static_cast<char>(0x80 | (CodePoint & 0x3F)));
  } else {
    Out->push_back(static_cast<char>(0xF0 | CodePoint >> 18));
    Out->push_back(static_cast<char>(0x80 | ((CodePoint >> 12) & 0x3F)));
    Out->push_back(static_cast<char>(0x80 | ((CodePoint >> 6) & 0x3F)));
    Out->push_back(static_cast<char>(0x80 | (CodePoint & 0x3F)));
  }
}

// The length of the well-formed UTF-8 sequence at Index and its code point, or 0 when there is none.
size_t DecodeUtf8(const std::string& Text, size_t Index, uint32_t* CodePoint) {
  const unsigned char Lead = static_cast<unsigned char>(Text[Index]);
  const size_t Length = Lead < 0x80 ? 1 : (Lead & 0xE0) == 0xC0 ? 2 : (Lead & 0xF0) == 0xE0 ? 3
                                      : (Lead & 0xF8) == 0xF0   ? 4
                                                                : 0;
  if (Length == 0 || Index + Length > Text.size()) return 0;
  // The mask strips the length bits from the lead byte: 0x1F remains for two bytes, 0x0F for three
  // and 0x07 for four. A single byte is taken whole, as the shift would cut its value bits too.
  uint32_t Value = Length == 1 ? Lead : Lead & (0x7F >> Length);
  for (size_t Follow = 1; Follow < Length; ++Follow) {
    const unsigned char Byte = static_cast<unsigned char>(Text[Index + Follow]);
    if ((Byte & 0xC0) != 0x80) return 0;
    Value = Value << 6 | (Byte & 0x3F);
  }
  // The smallest code point that needs each length, indexed by length. It rejects overlong forms:
  // C0 80 decodes to 0, below the 0x80 that two bytes must reach. The output parameter is written
  // only once these tests pass.
  const uint32_t Smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (Value < Smallest[Length] || Value > 0x10FFFF || (Value >= 0xD800 && Value <= 0xDFFF)) return 0;
  *CodePoint = Value;
  return Length;
}

// The format characters (Unicode category Cf): invisible, yet they change what is shown around
// them or make two different names look alike.
struct CodePointRange {
  uint32_t First, Last;
};
constexpr CodePointRange kFormatCharacters[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

// Characters that would change what a terminal shows around them: controls, line and paragraph
// separators, format characters (direction marks and overrides, joiners, the byte-order mark, tag
// characters), and lone surrogates.
bool Invisible(uint32_t CodePoint) {
  if (CodePoint < 0x20 || (CodePoint >= 0x7F && CodePoint <= 0x9F) || CodePoint == 0x2028 || CodePoint == 0x2029 ||
      (CodePoint >= 0xD800 && CodePoint <= 0xDFFF)) {
    return true;
  }
  // Most text is ASCII and Latin-1, below every format character: no need to search the table.
  if (CodePoint < kFormatCharacters[0].First) return false;
  return std::any_of(std::begin(kFormatCharacters), std::end(kFormatCharacters),
                     [&](const CodePointRange& Range) { return CodePoint >= Range.First && CodePoint <= Range.Last; });
}

// One character as text output shows it: itself, or an escape ("\x0A", "\u{202E}", "\\").
void AppendShown(std::string* Out, uint32_t CodePoint) {
  char Escape[16];
  // Doubling a real backslash keeps it distinct from one that begins an escape: the four typed
  // characters \x0A are shown as \\x0A, a line feed as \x0A.
  if (CodePoint == '\\') {
    Out->append("\\\\");
  } else if (CodePoint < 0x80 && Invisible(CodePoint)) {
    std::snprintf(Escape, sizeof(Escape), "\\x%02X", CodePoint);
    Out->append(Escape);
  } else if (Invisible(CodePoint)) {
    std::snprintf(Escape, sizeof(Escape), "\\u{%04X}", CodePoint);
    Out->append(Escape);
  } else {
    AppendUtf8(Out, CodePoint);
  }
}

// UTF-8 as text output shows it: every character that would drive the terminal as its escape, a
// byte that is not UTF-8 as "\xNN". Backslashes are doubled unless KeepBackslashes, line breaks
// escaped unless KeepLineBreaks.
std::string ShowText(const std::string& Text, bool KeepBackslashes, bool KeepLineBreaks) {
  std::string Out;
  size_t Index = 0;
  while (Index < Text.size()) {
    uint32_t CodePoint = 0;
    const size_t Length = DecodeUtf8(Text, Index, &CodePoint);
    if (Length == 0) {
      char Escape[8];
      std::snprintf(Escape, sizeof(Escape), "\\x%02X", static_cast<unsigned char>(Text[Index]));
      Out.append(Escape);
      ++Index;
      continue;
    }
    if ((KeepBackslashes && CodePoint == '\\') || (KeepLineBreaks && CodePoint == '\n')) {
      Out.push_back(static_cast<char>(CodePoint));
    } else {
      AppendShown(&Out, CodePoint);
    }
    Index += Length;
  }
  return Out;
}

// UTF-16 to UTF-8. Shown: every character as text output shows it, a lone surrogate as its escape;
// otherwise a lone surrogate, which UTF-8 cannot carry, ends the conversion.
std::optional<std::string> ConvertUtf16(const std::u16string& Text, bool Shown) {
  std::string Out;
  for (size_t Index = 0; Index < Text.size(); ++Index) {
    uint32_t CodePoint = Text[Index];
    const bool High = CodePoint >= 0xD800 && CodePoint <= 0xDBFF;
    if (High && Index + 1 < Text.size() && Text[Index + 1] >= 0xDC00 && Text[Index + 1] <= 0xDFFF) {
      // Joins a surrogate pair and steps over its low half. D83D DE00 gives 0x10000 + (0x3D << 10)
      // + 0x200 = 0x1F600.
      CodePoint = 0x10000 + ((CodePoint - 0xD800) << 10) + (Text[++Index] - 0xDC00);
    } else if (!Shown && CodePoint >= 0xD800 && CodePoint <= 0xDFFF) {
      return std::nullopt;
    }
    if (Shown) {
      AppendShown(&Out, CodePoint);
    } else {
      AppendUtf8(&Out, CodePoint);
    }
  }
  return Out;
}

bool LeapYear(unsigned Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

}  // namespace

// A status without a known name is shown as 16 hex digits, so its high bits stay visible.
std::string StatusText(EFI_STATUS Status) {
  const char* Name = StatusName(Status);
  if (Name != nullptr) return Name;
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%016" PRIX64, static_cast<uint64_t>(Status));
  return Text;
}

std::string FormatGuid(const EFI_GUID& Guid) { return sim::GuidToString(Guid); }

// Accepts only the 8-4-4-4-12 form, in either letter case and without braces. Any other text gives
// an empty optional.
std::optional<EFI_GUID> ParseGuid(const std::string& Text) {
  if (Text.size() != kGuidTextLength) return std::nullopt;
  const std::vector<std::string> Groups = Split(Text, '-');
  const size_t Widths[] = {8, 4, 4, 4, 12};
  if (Groups.size() != 5) return std::nullopt;
  std::vector<uint8_t> Digits;  // the 32 digits as 16 bytes, in text order
  for (size_t Group = 0; Group < Groups.size(); ++Group) {
    if (Groups[Group].size() != Widths[Group]) return std::nullopt;
    for (size_t Index = 0; Index < Groups[Group].size(); Index += 2) {
      const int HighNibble = HexValue(Groups[Group][Index]);
      // Reading the second digit stays inside the group, because the group's length was just
      // checked and all the widths are even.
      const int LowNibble = HexValue(Groups[Group][Index + 1]);
      if (HighNibble < 0 || LowNibble < 0) return std::nullopt;
      Digits.push_back(static_cast<uint8_t>(HighNibble << 4 | LowNibble));
    }
  }
  EFI_GUID Guid{};
  // The first three fields are built by shifts from the most significant digit down, so the result
  // does not depend on the host's byte order: 8B E4 DF 61 becomes 0x8BE4DF61. The last eight bytes
  // keep their text order.
  Guid.Data1 = static_cast<uint32_t>(Digits[0]) << 24 | static_cast<uint32_t>(Digits[1]) << 16 |
               static_cast<uint32_t>(Digits[2]) << 8 | Digits[3];
  Guid.Data2 = static_cast<uint16_t>(Digits[4] << 8 | Digits[5]);
  Guid.Data3 = static_cast<uint16_t>(Digits[6] << 8 | Digits[7]);
  std::copy(Digits.begin() + 8, Digits.end(), Guid.Data4);
  return Guid;
}

EFI_GUID ParseGuidOrAlias(const std::string& Text, const std::string& What) {
  for (const GuidAlias& Alias : kGuidAliases) {
    if (Text == Alias.Name) return Alias.Guid;
  }
  const std::optional<EFI_GUID> Guid = ParseGuid(Text);
  if (!Guid) {
    UsageError(What + ": " + Quote(Text) + " is not a GUID (8-4-4-4-12 hex digits) nor an alias (" + GuidAliasList() +
               ")");
  }
  return *Guid;
}

std::string GuidAliasList() {
  std::string List;
  for (const GuidAlias& Alias : kGuidAliases) {
    if (!List.empty()) List += ", ";
    List += Alias.Name;
  }
  return List;
}

// Splits by counting back from the end, since a name may itself contain hyphens. At least one name
// character is required, hence the minimum of 38. When the hyphen is in place but the tail is not
// a GUID, Parts is still returned with Guid empty, so that ParseVariableId can quote the bad tail.
std::optional<NameGuidParts> SplitNameGuid(const std::string& Text) {
  if (Text.size() < kGuidTextLength + 2 || Text[Text.size() - kGuidTextLength - 1] != '-') return std::nullopt;
  NameGuidParts Parts;
  Parts.Name = Text.substr(0, Text.size() - kGuidTextLength - 1);
  Parts.GuidText = Text.substr(Text.size() - kGuidTextLength);
  Parts.Guid = ParseGuid(Parts.GuidText);
  return Parts;
}

VariableId ParseVariableId(const std::string& Spec, const std::optional<std::string>& GuidOption) {
  const std::optional<NameGuidParts> Parts = SplitNameGuid(Spec);
  if (GuidOption) {
    if (Spec.empty()) UsageError("variable: the name is empty");
    if (Parts && Parts->Guid) {
      UsageError("variable " + Quote(Spec) + " already ends in a GUID: give Name-GUID, or a bare name with --guid");
    }
    return VariableId{Utf8ToUtf16(Spec, "variable name"), ParseGuidOrAlias(*GuidOption, "--guid")};
  }
  if (!Parts) {
    UsageError("variable " + Quote(Spec) + ": expected Name-GUID (Setup-A04A27F4-DF00-4D42-B552-39511302113D), or a "
               "name with --guid");
  }
  if (!Parts->Guid) {
    UsageError("variable " + Quote(Spec) + ": " + Quote(Parts->GuidText) + " is not a GUID (8-4-4-4-12 hex digits)");
  }
  return VariableId{Utf8ToUtf16(Parts->Name, "variable name"), *Parts->Guid};
}

// Meant for display: the name is escaped, and ParseVariableId does not undo escapes, so a name
// with a backslash does not come back unchanged.
std::string FormatVariableId(const std::u16string& Name, const EFI_GUID& Guid) {
  return DisplayName(Name) + "-" + FormatGuid(Guid);
}

std::u16string Utf8ToUtf16(const std::string& Text, const std::string& What) {
  std::u16string Out;
  size_t Index = 0;
  while (Index < Text.size()) {
    uint32_t CodePoint = 0;
    const size_t Length = DecodeUtf8(Text, Index, &CodePoint);
    if (Length == 0) UsageError(What + ": not valid UTF-8");
    // A NUL decodes as valid UTF-8, so it needs its own test.
    if (CodePoint == 0) UsageError(What + ": holds a NUL character");
    // Code points above the 16-bit range become a surrogate pair. For 0x1F600 the remainder is
    // 0xF600, whose upper part 0x3D gives D83D and whose low ten bits, 0x200, give DE00.
    if (CodePoint >= 0x10000) {
      Out.push_back(static_cast<char16_t>(0xD800 + ((CodePoint - 0x10000) >> 10)));
      Out.push_back(static_cast<char16_t>(0xDC00 + ((CodePoint - 0x10000) & 0x3FF)));
    } else {
      Out.push_back(static_cast<char16_t>(CodePoint));
    }
    Index += Length;
  }
  return Out;
}

// The result is empty when the name holds a lone surrogate; callers must check it before use.
std::optional<std::string> Utf16ToUtf8(const std::u16string& Text) { return ConvertUtf16(Text, false); }

// The dereference always finds a value, because the converter gives up only when Shown is false.
std::string DisplayName(const std::u16string& Text) { return *ConvertUtf16(Text, true); }

std::string EscapeText(const std::string& Text) { return ShowText(Text, false, false); }

std::string EscapeKeepingBackslashes(const std::string& Text) { return ShowText(Text, true, false); }

std::string SafeForTerminal(const std::string& Text) { return ShowText(Text, true, true); }

std::string Quote(const std::string& Text) {
  // Appended piece by piece: GCC 12 at -O3 warns falsely about "literal" + std::string.
  std::string Quoted(1, '"');
  Quoted.append(EscapeText(Text)).push_back('"');
  return Quoted;
}

std::vector<uint8_t> ParseHex(const std::string& Text, const std::string& What) {
  std::vector<uint8_t> Bytes;
  size_t Index = 0;
  while (Index < Text.size()) {
    if (std::isspace(static_cast<unsigned char>(Text[Index]))) {
      ++Index;
      continue;
    }
    size_t End = Index;
    while (End < Text.size() && !std::isspace(static_cast<unsigned char>(Text[End]))) ++End;
    const std::string Group = Text.substr(Index, End - Index);
    if (Group.size() % 2 != 0) UsageError(What + ": " + Quote(Group) + " has an odd number of hex digits");
    for (size_t Digit = 0; Digit < Group.size(); Digit += 2) {
      const int HighNibble = HexValue(Group[Digit]);
      const int LowNibble = HexValue(Group[Digit + 1]);
      if (HighNibble < 0 || LowNibble < 0) UsageError(What + ": " + Quote(Group) + " is not hex");
      Bytes.push_back(static_cast<uint8_t>(HighNibble << 4 | LowNibble));
    }
    Index = End;
  }
  return Bytes;
}

// Eight digits is a minimum, so larger offsets widen the text. DrawFindings in the SVG code fills
// a missing offset with 11 blanks, matching '@' and these ten characters; a change of width here
// must be carried over there.
std::string HexOffset(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%08" PRIX64, Value);
  return Text;
}

std::string HexByte(uint8_t Value) {
  char Text[8];
  std::snprintf(Text, sizeof(Text), "0x%02X", Value);
  return Text;
}

std::string ToHex(const void* Bytes, size_t Length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string Text;
  Text.reserve(Length * 2);
  const auto* Byte = static_cast<const uint8_t*>(Bytes);
  for (size_t Index = 0; Index < Length; ++Index) {
    Text.push_back(kDigits[Byte[Index] >> 4]);
    Text.push_back(kDigits[Byte[Index] & 0xF]);
  }
  return Text;
}

std::string ToHex(const std::vector<uint8_t>& Bytes) { return ToHex(Bytes.data(), Bytes.size()); }

uint32_t ParseAttributes(const std::string& Text) {
  if (!Text.empty() && std::isdigit(static_cast<unsigned char>(Text[0]))) {
    return static_cast<uint32_t>(ParseUnsigned(Text, UINT32_MAX, "attributes"));
  }
  uint32_t Attributes = 0;
  for (const std::string& Part : Split(Text, ',')) {
    const std::string Name = Upper(Part);
    const auto* Match = std::find_if(std::begin(kAttributeNames), std::end(kAttributeNames),
                                     [&](const BitName& Entry) { return Name == Entry.Name; });
    if (Match == std::end(kAttributeNames)) {
      UsageError("attributes: unknown attribute name " + Quote(Part) + " (known: NV,BS,RT,HR,AW,TA,AP, or a number)");
    }
    Attributes |= Match->Bits;
  }
  return Attributes;
}

std::string FormatAttributes(uint32_t Attributes) { return FormatBits(Attributes, kAttributeNames); }

std::string FormatBits(uint32_t Value, std::span<const BitName> Names) {
  std::string Text;
  uint32_t Rest = Value;
  for (const BitName& Entry : Names) {
    if ((Value & Entry.Bits) != Entry.Bits) continue;
    if (!Text.empty()) Text += ",";
    Text += Entry.Name;
    Rest &= ~Entry.Bits;
  }
  if (Rest != 0) {
    char Number[16];
    std::snprintf(Number, sizeof(Number), "0x%" PRIX32, Rest);
    if (!Text.empty()) Text += ",";
    Text += Number;
  }
  return Text.empty() ? "0" : Text;
}

uint64_t ParseUnsigned(const std::string& Text, uint64_t Maximum, const std::string& What) {
  const bool Hex = Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
  const std::string Digits = Hex ? Text.substr(2) : Text;
  if (Digits.empty()) UsageError(What + ": " + Quote(Text) + " is not a number");
  uint64_t Value = 0;
  for (char Character : Digits) {
    const int Digit = Hex ? HexValue(Character) : (Character >= '0' && Character <= '9' ? Character - '0' : -1);
    if (Digit < 0) UsageError(What + ": " + Quote(Text) + " is not a number");
    const uint64_t Base = Hex ? 16 : 10;
    if (Value > (UINT64_MAX - static_cast<uint64_t>(Digit)) / Base) UsageError(What + ": " + Quote(Text) + " is too large");
    Value = Value * Base + static_cast<uint64_t>(Digit);
  }
  if (Value > Maximum) UsageError(What + ": " + Text + " is larger than " + std::to_string(Maximum));
  return Value;
}

EFI_TIME ParseTimeStamp(const std::string& Text, const std::string& What) {
  EFI_TIME Time{};
  if (Text.size() == 2 * sizeof(EFI_TIME) && Text.find('-') == std::string::npos) {
    const std::vector<uint8_t> Bytes = ParseHex(Text, What);
    if (Bytes.size() != sizeof(Time)) UsageError(What + ": " + Quote(Text) + " is not 32 hex digits");
    std::memcpy(&Time, Bytes.data(), sizeof(Time));
    return Time;
  }
  unsigned Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  int Consumed = 0;
  if (std::sscanf(Text.c_str(), "%4u-%2u-%2uT%2u:%2u:%2u%n", &Year, &Month, &Day, &Hour, &Minute, &Second,
                  &Consumed) != 6) {
    UsageError(What + ": " + Quote(Text) + " is neither 32 hex digits nor YYYY-MM-DDTHH:MM:SS[.fraction]");
  }
  Time.Year = static_cast<uint16_t>(Year);
  Time.Month = static_cast<uint8_t>(Month);
  Time.Day = static_cast<uint8_t>(Day);
  Time.Hour = static_cast<uint8_t>(Hour);
  Time.Minute = static_cast<uint8_t>(Minute);
  Time.Second = static_cast<uint8_t>(Second);
  std::string Fraction = Text.substr(static_cast<size_t>(Consumed));
  if (!Fraction.empty()) {
    if (Fraction[0] != '.' || Fraction.size() < 2 || Fraction.size() > 10 ||
        !std::all_of(Fraction.begin() + 1, Fraction.end(), [](unsigned char C) { return std::isdigit(C); })) {
      UsageError(What + ": " + Quote(Text) + " has a malformed fraction of a second");
    }
    Fraction = Fraction.substr(1);
    Fraction.resize(9, '0');
    Time.Nanosecond = static_cast<uint32_t>(std::stoul(Fraction));
  }
  if (const std::optional<std::string> Problem = TimeProblem(Time)) {
    UsageError(What + ": " + Quote(Text) + " is not a valid time: " + *Problem);
  }
  return Time;
}

std::optional<std::string> TimeProblem(const EFI_TIME& Time) {
  static constexpr unsigned kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (Time.Year < 1900 || Time.Year > 9999) return "year " + std::to_string(Time.Year);
  if (Time.Month < 1 || Time.Month > 12) return "month " + std::to_string(Time.Month);
  const unsigned Days = kDaysInMonth[Time.Month - 1] + (Time.Month == 2 && LeapYear(Time.Year) ? 1 : 0);
  if (Time.Day < 1 || Time.Day > Days) {
    return "day " + std::to_string(Time.Day) + " of month " + std::to_string(Time.Month);
  }
  if (Time.Hour > 23) return "hour " + std::to_string(Time.Hour);
  if (Time.Minute > 59) return "minute " + std::to_string(Time.Minute);
  if (Time.Second > 59) return "second " + std::to_string(Time.Second);
  if (Time.Nanosecond > 999999999u) return "nanosecond " + std::to_string(Time.Nanosecond);
  return std::nullopt;
}

std::string FormatTimeStamp(const EFI_TIME& Time) {
  const EFI_TIME Zero{};
  if (std::memcmp(&Time, &Zero, sizeof(Time)) == 0) return "none (all zero)";
  if (TimeProblem(Time)) return ToHex(&Time, sizeof(Time));
  char Text[64];
  std::snprintf(Text, sizeof(Text), "%04u-%02u-%02uT%02u:%02u:%02u.%09u", Time.Year, Time.Month, Time.Day, Time.Hour,
                Time.Minute, Time.Second, Time.Nanosecond);
  std::string Result = Text;
  if (Time.TimeZone != 0 || Time.Daylight != 0) {
    Result += " zone " + std::to_string(Time.TimeZone) + " daylight " + std::to_string(Time.Daylight);
  }
  return Result;
}

void Hexdump(std::ostream& Out, const std::vector<uint8_t>& Bytes, const std::string& Indent) {
  constexpr size_t kPerLine = 16;
  for (size_t Line = 0; Line < Bytes.size(); Line += kPerLine) {
    // A line needs 8 offset digits, 2 blanks, 16 times 3 characters for the bytes and 1 for the
    // middle gap, 59 in all. The buffer has room even for a 16-digit offset; a larger kPerLine
    // would need it rechecked.
    char Text[96];
    int Used = std::snprintf(Text, sizeof(Text), "%08zx  ", Line);
    std::string Ascii;
    for (size_t Index = 0; Index < kPerLine; ++Index) {
      if (Line + Index < Bytes.size()) {
        const uint8_t Byte = Bytes[Line + Index];
        Used += std::snprintf(Text + Used, sizeof(Text) - static_cast<size_t>(Used), "%02x ", Byte);
        Ascii.push_back(Byte >= 0x20 && Byte < 0x7F ? static_cast<char>(Byte) : '.');
      } else {
        // Blanks stand in for absent bytes so that the character column of a short last line stays
        // aligned with those above.
        Used += std::snprintf(Text + Used, sizeof(Text) - static_cast<size_t>(Used), "   ");
      }
      if (Index == 7) Used += std::snprintf(Text + Used, sizeof(Text) - static_cast<size_t>(Used), " ");
    }
    Out << Indent << Text << " |" << Ascii << "|\n";
  }
}

}  // namespace tool
