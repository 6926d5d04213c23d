// SPDX-License-Identifier: BSD-2-Clause-Patent
// The tool's text forms: variables as Name-GUID, GUIDs and their aliases, attribute names, hex,
// UTF-8 and UCS-2 names, time stamps, status names and the hexdump. Parsers throw a usage error
// that names what was wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "platform/uefi_types.h"

namespace tool {

// "EFI_NOT_FOUND", or the value as 0x followed by 16 hex digits when the status has no name.
std::string StatusText(EFI_STATUS Status);

// Upper-case 8-4-4-4-12 form.
std::string FormatGuid(const EFI_GUID& Guid);
// 8-4-4-4-12 hex in either case, or nothing.
std::optional<EFI_GUID> ParseGuid(const std::string& Text);
// A GUID or one of the well-known aliases ("global", ...); What names the argument in the error.
EFI_GUID ParseGuidOrAlias(const std::string& Text, const std::string& What);
// The aliases with their GUIDs, for the usage text.
std::string GuidAliasList();

// "Name-GUID" cut at the "-" before its last 36 characters, as efivarfs names a variable; nothing
// when Text is too short for a name, the "-" and a GUID, or has no "-" there.
struct NameGuidParts {
  std::string Name;
  std::string GuidText;
  std::optional<EFI_GUID> Guid;  // nothing when GuidText is no GUID
};
std::optional<NameGuidParts> SplitNameGuid(const std::string& Text);

struct VariableId {
  std::u16string Name;
  EFI_GUID Guid;
};
// "Name-GUID" (efivarfs order), or a bare name when GuidOption is given.
VariableId ParseVariableId(const std::string& Spec, const std::optional<std::string>& GuidOption);
std::string FormatVariableId(const std::u16string& Name, const EFI_GUID& Guid);

// UTF-8 to UCS-2 (characters beyond the basic plane become surrogate pairs); invalid UTF-8 or an
// embedded NUL is a usage error.
std::u16string Utf8ToUtf16(const std::string& Text, const std::string& What);
// Nothing when the name holds a lone surrogate, which UTF-8 cannot carry.
std::optional<std::string> Utf16ToUtf8(const std::u16string& Text);
// For text output: control, separator and direction characters, lone surrogates and the backslash
// shown as escapes ("\x0A", "\u{202E}", "\\"), so that a name cannot forge the lines around it.
std::string DisplayName(const std::u16string& Text);
// The same escapes for UTF-8 text from outside (file names, command lines, what a JSON or
// settings file holds); bytes that are not UTF-8 show as "\xNN".
std::string EscapeText(const std::string& Text);
// The same escapes for text whose backslashes are its own notation (a device path's text, an X.509
// name in RFC 2253): they stay, everything else is escaped.
std::string EscapeKeepingBackslashes(const std::string& Text);
// Text as a message quotes it: in double quotes, escaped as EscapeText escapes it.
std::string Quote(const std::string& Text);
// A message made of text already escaped, for the terminal: whatever would still drive it is
// escaped as EscapeText would, but backslashes and line breaks stay as they are.
std::string SafeForTerminal(const std::string& Text);

// Hex digits, optionally in whitespace-separated groups of whole bytes ("01 02", "0102").
std::vector<uint8_t> ParseHex(const std::string& Text, const std::string& What);
// "0x0000FFF4": an offset or a 32-bit field, as the dumps and messages show it.
std::string HexOffset(uint64_t Value);
// "0x5A": a byte field.
std::string HexByte(uint8_t Value);
// Lower-case hex digits, no separators.
std::string ToHex(const std::vector<uint8_t>& Bytes);
std::string ToHex(const void* Bytes, size_t Length);

// "NV,BS,RT" (names in any order and case) or a number ("0x7", "7").
uint32_t ParseAttributes(const std::string& Text);
// "NV,BS,RT", unknown bits appended in hex, "0" for none.
std::string FormatAttributes(uint32_t Attributes);
// The name of some bits of a field of flags.
struct BitName {
  const char* Name;
  uint32_t Bits;
};
// The names of those of Names whose bits are all set in Value, joined by commas, the other bits
// appended in hex; "0" for none.
std::string FormatBits(uint32_t Value, std::span<const BitName> Names);

// A decimal or 0x-prefixed number no larger than Maximum.
uint64_t ParseUnsigned(const std::string& Text, uint64_t Maximum, const std::string& What);

// 32 hex digits (the 16 bytes of an EFI_TIME, taken as they are) or "YYYY-MM-DDTHH:MM:SS[.fraction]",
// which must be a valid time.
EFI_TIME ParseTimeStamp(const std::string& Text, const std::string& What);
// Why the date and time of Time are not valid ("month 13", "day 29 of month 2"), or nothing: year
// 1900 to 9999, a day of its month, hour, minute, second and nanosecond in range. The time zone and
// daylight fields are not looked at.
std::optional<std::string> TimeProblem(const EFI_TIME& Time);
// "2024-05-01T12:00:00.000000000 tz 0 dl 0" for a plausible time, else the hex bytes.
std::string FormatTimeStamp(const EFI_TIME& Time);

// Offsets, 16 bytes a line in hex, and their printable ASCII.
void Hexdump(std::ostream& Out, const std::vector<uint8_t>& Bytes, const std::string& Indent = "");

}  // namespace tool
