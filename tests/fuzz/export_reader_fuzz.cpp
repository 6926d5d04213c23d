// SPDX-License-Identifier: BSD-2-Clause-Patent
// Fuzz target: the documents the tool reads from outside: an export file for import and a
// --platform settings object, from arbitrary text. The first byte picks which.
//
// Checked besides the sanitizers: a document is either refused with a usage error or read whole;
// a variable read from an export has a name of whole characters and no NUL.
#include <string>

#include "fuzz_support.h"
#include "tools/coprocvar/export_document.h"
#include "tools/coprocvar/json_input.h"
#include "tools/coprocvar/platform_settings.h"
#include "tools/coprocvar/tool_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const std::string Text(reinterpret_cast<const char*>(Data) + 1, Size - 1);
  try {
    if (Data[0] % 2 == 0) {
      for (const tool::PortableVariable& Variable : tool::ParseExportDocument(Text, "export")) {
        FUZZ_CHECK(!Variable.Id.Name.empty(), "an empty name");
        FUZZ_CHECK(Variable.Id.Name.find(u'\0') == std::u16string::npos, "a NUL in a name");
      }
    } else {
      tool::PlatformSettings Settings;
      tool::ApplySettings(tool::ParseJsonText(Text, "settings"), "settings", &Settings);
    }
  } catch (const tool::ToolError& Error) {
    FUZZ_CHECK(Error.Code() == tool::kExitUsage, Error.what());
  }
  return 0;
}
