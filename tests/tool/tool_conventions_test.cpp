// SPDX-License-Identifier: BSD-2-Clause-Patent
// Conventions a command-line user already has: --version, "-" for standard input and output,
// aligned columns, the system's reason for a host failure, and a trace that repeats from run to run
// and keeps out of JSON output.
#include <sstream>

#include "tool_runner.h"

namespace tooltest {
namespace {

// Each test runs the tool through the ToolTest helpers and judges it by exit code, standard output
// and standard error. Steps within a test build on one another: a set fills the store that a later
// list, export or get reads. Where two stores are compared, ToolOn names the folder to work on
// instead of the fixture's own.
class ToolConventions : public ToolTest {};

TEST_F(ToolConventions, VersionAndDashForStandardInputAndOutput) {
  const ToolRun Version = Tool({"--version"});
  EXPECT_EQ(Version.Exit, 0);
  EXPECT_EQ(Version.Out.rfind("coprocvar ", 0), 0u) << Version.Out;

  // The length 4 is given because the first byte is NUL: built from the bare literal, the string
  // would be empty. The newline byte would expose any text-mode translation on the way in or out.
  const std::string Binary("\x00\xff\x0a\x80", 4);
  Ok({"set", "Piped", "--guid", "global", "--file", "-"}, Binary);
  EXPECT_EQ(Ok({"get", "Piped", "--guid", "global", "--out", "-"}).Out, Binary);

  const ToolRun Exported = Ok({"export", "-o", "-"});
  EXPECT_EQ(json::parse(Exported.Out)["variables"][0]["data"], "00ff0a80");
  const ToolRun Imported = ToolOn(Temp / "copy", {"import", "-"}, Exported.Out);
  EXPECT_EQ(Imported.Exit, 0) << Imported.Err;
  EXPECT_TRUE(FirstDifference(Snapshot(Temp / "copy"), Snapshot(Store)).empty());
}

TEST_F(ToolConventions, ListColumnsStayAligned) {
  Ok({"set", "Short", "--guid", "global", "--hex", "01"});
  // Two hex digits make one byte, so this size prints as 12345, five digits against the single
  // digit of Short, and the longer attribute list stretches that column too.
  Ok({"set", "Wide", "--guid", "global", "-a", "NV,BS,RT,HR", "--hex", std::string(2 * 12345, 'b')});
  Ok({"set", kSetup, "--hex", "0102"});
  const ToolRun Listed = Ok({"list"});
  std::vector<std::string> Rows;
  std::istringstream In(Listed.Out);
  for (std::string Line; std::getline(In, Line);) Rows.push_back(Line);
  // Row 0 is the heading and rows 1 to 3 are the variables in the order of Names; the fifth line
  // is counted but not looked at.
  ASSERT_EQ(Rows.size(), 5u) << Listed.Out;
  // Every variable starts under VARIABLE, and every size ends where SIZE ends.
  const size_t Variable = Rows[0].find("VARIABLE");
  const size_t Attributes = Rows[0].find("ATTRIBUTES");
  const char* Names[] = {"Setup-", "Short-", "Wide-"};
  for (size_t Row = 1; Row <= 3; ++Row) {
    EXPECT_EQ(Rows[Row].find(Names[Row - 1]), Variable) << Listed.Out;
    // Of the three characters before the name, the first must be a digit, whether the size is 1 or
    // 12345.
    EXPECT_EQ(Rows[Row].substr(Variable - 3, 3).find_first_of("0123456789"), 0u) << Listed.Out;
    EXPECT_EQ(Rows[Row].find_first_of("N"), Attributes) << Listed.Out;
  }
}

TEST_F(ToolConventions, HostFailuresCarryTheSystemsReason) {
  Ok({"set", "X", "--guid", "global", "--hex", "01"});
  const struct {
    std::vector<std::string> Args;
    const char* Reason;
  } Cases[] = {
      {{"get", "X", "--guid", "global", "--out", (Temp / "no/such/folder/x").string()}, "No such file or directory"},
      {{"set", "X", "--guid", "global", "--file", (Temp / "missing.bin").string()}, "No such file or directory"},
      {{"--platform", (Temp / "missing.json").string(), "list"}, "No such file or directory"},
      {{"--trace", (Temp / "no/such/trace").string(), "list"}, "No such file or directory"},
  };
  for (const auto& Case : Cases) {
    const ToolRun Run = Tool(Case.Args);
    EXPECT_EQ(Run.Exit, 4) << Run.Err;
    EXPECT_NE(Run.Err.find(Case.Reason), std::string::npos) << Run.Err;
  }
}

TEST_F(ToolConventions, TracesRepeatAndKeepOutOfJson) {
  const auto Traced = [&](const fs::path& Folder) {
    // The two runs differ in nothing but the folder, so a folder name, clock time or process id in
    // the trace would break the comparison.
    const ToolRun Run = ToolOn(Folder, {"--phase", "runtime", "--trace", "-", "set", "T", "--guid", "global", "--hex",
                                        "0102", "--defer", "--flush"});
    EXPECT_EQ(Run.Exit, 0) << Run.Err;
    return Run.Out;
  };
  const std::string First = Traced(Temp / "one"), Second = Traced(Temp / "two");
  EXPECT_NE(First.find("message-send"), std::string::npos);
  EXPECT_EQ(First, Second) << "two identical runs, two identical traces";
  const auto Boot = [&](const fs::path& Folder) {
    return ToolOn(Folder, {"--trace", "-", "get", "T", "--guid", "global"}).Out;
  };
  EXPECT_EQ(Boot(Temp / "one"), Boot(Temp / "two"));

  // The trace target is "-" as before, but with JSON output the trace is expected on standard
  // error, so that standard output parses as one document.
  const ToolRun Json = Ok({"--format", "json", "--trace", "-", "set", "J", "--guid", "global", "--hex", "01"});
  EXPECT_EQ(json::parse(Json.Out)["status"], "EFI_SUCCESS");
  EXPECT_NE(Json.Err.find("mmio-write"), std::string::npos);
  const ToolRun Session = Ok({"--trace", "-", "session"}, R"({"op":"get","name":"J","guid":"global"})" "\n");
  EXPECT_EQ(Session.Lines().size(), 2u);
  EXPECT_NE(Session.Err.find("# session line 1: get"), std::string::npos);
}

}  // namespace
}  // namespace tooltest
