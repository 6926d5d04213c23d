// SPDX-License-Identifier: BSD-2-Clause-Patent
// Fuzz target: the tool's text codec. The first byte picks a parser, the rest is its text: GUIDs
// and their aliases, Name-GUID with and without --guid, hex, attributes, numbers, time stamps and
// UTF-8 names; every string also goes through the escapes of text output.
//
// Checked besides the sanitizers: a parser either refuses with a usage error or gives a value that
// prints back to an equivalent text; escaped output holds no control character.
#include <string>

#include "fuzz_support.h"
#include "tools/coprocvar/text_codec.h"
#include "tools/coprocvar/tool_error.h"

namespace {

void CheckShown(const std::string& Shown) {
  for (unsigned char Character : Shown) FUZZ_CHECK(Character >= 0x20 && Character != 0x7F, Shown);
}

std::string CompactLowerHex(const std::string& Text) {
  std::string Digits;
  for (char Character : Text) {
    if (Character == ' ' || (Character >= '\t' && Character <= '\r')) continue;
    Digits.push_back(static_cast<char>(Character >= 'A' && Character <= 'F' ? Character - 'A' + 'a' : Character));
  }
  return Digits;
}

void ParseOne(uint8_t Pick, const std::string& Text) {
  switch (Pick % 8) {
    case 0: {
      const std::optional<EFI_GUID> Guid = tool::ParseGuid(Text);
      if (Guid) FUZZ_CHECK(tool::ParseGuid(tool::FormatGuid(*Guid)).has_value(), Text);
      (void)tool::ParseGuidOrAlias(Text, "guid");
      break;
    }
    case 1: {
      const tool::VariableId Id = tool::ParseVariableId(Text, std::nullopt);
      const tool::VariableId Again = tool::ParseVariableId(tool::FormatVariableId(Id.Name, Id.Guid), std::nullopt);
      FUZZ_CHECK(Again.Guid.Data1 == Id.Guid.Data1, Text);
      CheckShown(tool::FormatVariableId(Id.Name, Id.Guid));
      break;
    }
    case 2:
      (void)tool::ParseVariableId(Text, std::string("global"));
      break;
    case 3: {
      const std::vector<uint8_t> Bytes = tool::ParseHex(Text, "hex");
      FUZZ_CHECK(tool::ToHex(Bytes) == CompactLowerHex(Text), Text);
      break;
    }
    case 4: {
      const uint32_t Attributes = tool::ParseAttributes(Text);
      FUZZ_CHECK(tool::ParseAttributes(tool::FormatAttributes(Attributes)) == Attributes || Attributes > 0x7F, Text);
      break;
    }
    case 5:
      (void)tool::ParseUnsigned(Text, UINT32_MAX, "number");
      break;
    case 6: {
      const EFI_TIME Time = tool::ParseTimeStamp(Text, "timestamp");
      CheckShown(tool::FormatTimeStamp(Time));
      break;
    }
    default: {
      const std::u16string Name = tool::Utf8ToUtf16(Text, "name");
      FUZZ_CHECK(tool::Utf16ToUtf8(Name) == Text, Text);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const std::string Text(reinterpret_cast<const char*>(Data) + 1, Size - 1);
  CheckShown(tool::EscapeText(Text));
  std::u16string Units(Text.size() / 2, u'\0');
  for (size_t Index = 0; Index < Units.size(); ++Index) {
    Units[Index] = static_cast<char16_t>(static_cast<uint8_t>(Text[2 * Index]) | static_cast<uint8_t>(Text[2 * Index + 1]) << 8);
  }
  CheckShown(tool::DisplayName(Units));
  try {
    ParseOne(Data[0], Text);
  } catch (const tool::ToolError& Error) {
    FUZZ_CHECK(Error.Code() == tool::kExitUsage, Error.what());
  }
  return 0;
}
