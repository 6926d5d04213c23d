// SPDX-License-Identifier: BSD-2-Clause-Patent
// What the tool prints cannot drive the terminal that shows it: messages escape the JSON, settings
// and arguments they quote as names are escaped, and names show every invisible format character
// as an escape, so that two different variables never look alike.
#include <fstream>

#include "tool_runner.h"

namespace tooltest {
namespace {

class ToolTerminalSafety : public ToolTest {};

// ESC ] 2 ; ... BEL sets the terminal's title, ESC [ 2 J clears the screen.
const std::string kTitleAndClear = "\x1b]2;PWNED\x07\x1b[2J";
const std::string kTitleAndClearShown = "\\x1B]2;PWNED\\x07\\x1B[2J";

TEST_F(ToolTerminalSafety, MessagesEscapeTheTextTheyQuote) {
  const std::string Csi8Bit = "\x9b";  // the 8-bit CSI, and no UTF-8
  const struct {
    const char* Case;
    std::vector<std::string> Args;
    std::string Shown;
  } Cases[] = {
      {"a GUID of an import file",
       {"import", TextFile("guid.json", R"({"variables":[{"name":"A","guid":"\u001b]2;PWNED\u0007\u001b[2J",)"
                                    R"("attributes":7,"data":"01"}]})")},
       kTitleAndClearShown},
      {"a byte that is not UTF-8 in a settings file", {"--platform", TextFile("byte.json", "{\"" + Csi8Bit + "\": 1}"), "list"},
       "\\x9B"},
      {"an unknown setting", {"--platform", TextFile("key.json", R"({"\u001b]2;PWNED\u0007\u001b[2J": 1})"), "list"},
       kTitleAndClearShown},
      {"an attribute name of an import file",
       {"import", TextFile("attributes.json", R"({"variables":[{"name":"A","guid":"global",)"
                                          R"("attributes":"NV,\u001b[2J","data":"01"}]})")},
       "\\x1B[2J"},
      {"a --guid argument", {"get", "A", "--guid", kTitleAndClear}, kTitleAndClearShown},
      {"a variable argument", {"get", "A" + kTitleAndClear}, kTitleAndClearShown},
      {"a --hex argument", {"set", "A", "--guid", "global", "--hex", "0" + Csi8Bit}, "\\x9B"},
      {"a --timestamp argument", {"set", "A", "--guid", "global", "--hex", "01", "--timestamp", kTitleAndClear},
       kTitleAndClearShown},
      {"a store to dump", {"dump", kTitleAndClear}, kTitleAndClearShown},
      {"an argument that is not expected", {"list", kTitleAndClear}, kTitleAndClearShown},
      {"a --format value", {"--format", kTitleAndClear, "list"}, kTitleAndClearShown},
  };
  for (const auto& Case : Cases) {
    const ToolRun Run = Tool(Case.Args);
    EXPECT_EQ(Run.Exit, 2) << Case.Case << "\n" << Run.Err;
    EXPECT_EQ(TerminalHazard(Run.Err), "") << Case.Case << "\n" << Run.Err;
    EXPECT_NE(Run.Err.find(Case.Shown), std::string::npos) << Case.Case << "\n" << Run.Err;
  }
}

TEST_F(ToolTerminalSafety, EveryFormatCharacterOfANameShowsAsAnEscape) {
  // Eight variables that a terminal would all show as Boot0001: one invisible format character each.
  const struct {
    const char* Utf8;
    const char* Shown;
  } Marks[] = {
      {"\u061C", "\\u{061C}"}, {"\u200B", "\\u{200B}"}, {"\u200D", "\\u{200D}"}, {"\u2060", "\\u{2060}"},
      {"\u00AD", "\\u{00AD}"}, {"\u180E", "\\u{180E}"}, {"\uFFF9", "\\u{FFF9}"}, {"\U000E0041", "\\u{E0041}"},
  };
  std::vector<std::string> Names;
  for (const auto& Mark : Marks) {
    Names.push_back(std::string("Boot") + Mark.Utf8 + "0001-" + kGlobal);
    Ok({"set", Names.back(), "--hex", "01"});
  }
  fs::create_directories(Temp / "empty");
  std::vector<std::pair<std::string, std::string>> Outputs = {
      {"list", Ok({"list"}).Out},
      {"dump", Ok({"dump", "general"}).Out},
      {"diff", Tool({"diff", Store.string(), (Temp / "empty").string()}).Out},
  };
  for (const std::string& Name : Names) Outputs.emplace_back("get", Ok({"get", Name}).Out);
  for (const auto& [Command, Out] : Outputs) {
    EXPECT_EQ(TerminalHazard(Out), "") << Command << "\n" << Out;
    size_t Shown = 0;
    for (const auto& Mark : Marks) Shown += Out.find(std::string("Boot") + Mark.Shown + "0001") != std::string::npos;
    EXPECT_EQ(Shown, Command == "get" ? 1u : std::size(Marks)) << Command << "\n" << Out;
  }
}

}  // namespace
}  // namespace tooltest
