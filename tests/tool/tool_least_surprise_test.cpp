// SPDX-License-Identifier: BSD-2-Clause-Patent
// The tool says what the driver will do before it surprises: no store is made by a reader, names
// cannot forge output lines, writes that the driver turns into something else are refused or
// warned about, and a driver error comes with its likely reason.
#include <fstream>

#include "tool_runner.h"

namespace tooltest {
namespace {

// Checks what the tool says when a command would do something other than it seems to: reading a
// store that is not there, printing a name that holds control characters, writing data the driver
// would drop or replace, or meeting a driver error. Refusals are run through Tool or ToolOn and
// give a nonzero exit, while warnings are run through Ok, since the command still succeeds and
// only standard error tells of them. Steps within a test depend on their order, as later ones use
// the variables that earlier ones left.
class ToolLeastSurprise : public ToolTest {};

TEST_F(ToolLeastSurprise, OnlyWritersCreateAStore) {
  WriteBytes(Temp / "plain-file", {1});
  // Delete belongs here although it changes a store: it needs one that already exists.
  const std::vector<std::vector<std::string>> Readers = {
      {"check"}, {"dump"}, {"list"}, {"info"}, {"get", "A", "--guid", "global"}, {"delete", "A", "--guid", "global"},
      {"export", "-o", (Temp / "out.json").string()}};
  // A path with nothing at it and a path held by a regular file must give the same answer.
  for (const fs::path& Missing : {Temp / "missing", Temp / "plain-file"}) {
    for (const auto& Command : Readers) {
      const ToolRun Run = ToolOn(Missing, Command);
      EXPECT_EQ(Run.Exit, 4) << Command[0];
      EXPECT_NE(Run.Err.find("no store at " + Missing.string()), std::string::npos) << Run.Err;
      EXPECT_EQ(Run.Out.find("consistent"), std::string::npos);
    }
  }
  EXPECT_FALSE(fs::exists(Temp / "missing"));
  // Export has to notice the missing store before it creates its output file.
  EXPECT_FALSE(fs::exists(Temp / "out.json"));

  const fs::path Export = Temp / "export.json";
  std::ofstream(Export) << R"({"variables":[{"name":"A","guid":"global","attributes":7,"data":"01"}]})";
  EXPECT_EQ(ToolOn(Temp / "by-set", {"set", "A", "--guid", "global", "--hex", "01"}).Exit, 0);
  EXPECT_EQ(ToolOn(Temp / "by-import", {"import", Export.string()}).Exit, 0);
  // Empty input is enough: starting a session creates the store, without any set.
  EXPECT_EQ(ToolOn(Temp / "by-session", {"session"}, "").Exit, 0);
  for (const char* Made : {"by-set", "by-import", "by-session"}) EXPECT_TRUE(fs::is_directory(Temp / Made)) << Made;
}

TEST_F(ToolLeastSurprise, ControlCharactersInNamesAreEscapedInTextOutput) {
  // The text after the line break is laid out like a row of the list, so a name printed raw would
  // show up as a second variable. Here the break is a real character; in the raw string below it
  // is a JSON escape that decodes to the same name.
  const std::string Forged = "Evil\ngeneral   NV,BS,RT        1  Forged-" + kGlobal;
  ASSERT_EQ(Tool({"session"}, R"({"op":"set","name":"Evil\ngeneral   NV,BS,RT        1  Forged-)" + kGlobal +
                                  std::string(R"(","guid":"global","data":"01"})" "\n") +
                                  R"({"op":"set","name":"Back\\slash\u202e","guid":"global","data":"02"})" "\n")
                .Exit,
            0);
  const ToolRun Listed = Ok({"list"});
  EXPECT_EQ(Listed.Out.find("\nForged"), std::string::npos) << Listed.Out;
  EXPECT_NE(Listed.Out.find("Evil\\x0Ageneral"), std::string::npos) << Listed.Out;
  EXPECT_NE(Listed.Out.find("Back\\\\slash\\u{202E}-"), std::string::npos) << Listed.Out;
  // A line break let through from the name would make this 5.
  EXPECT_EQ(std::count(Listed.Out.begin(), Listed.Out.end(), '\n'), 4) << "header, two variables, count";
  const fs::path Export = Temp / "export.json";
  Ok({"export", "-o", Export.string()});
  for (const std::vector<std::string>& Command : std::vector<std::vector<std::string>>{
           {"dump"}, {"check"}, {"import", "--dry-run", Export.string()}}) {
    const ToolRun Run = Ok(Command);
    EXPECT_EQ(Run.Out.find("\ngeneral   NV"), std::string::npos) << Command[0] << "\n" << Run.Out;
  }
  // JSON carries the name as it is.
  EXPECT_EQ(Ok({"--format", "json", "list"}).Json()["variables"][0]["name"], Forged);
}

TEST_F(ToolLeastSurprise, WritesTheDriverWouldTurnIntoSomethingElseAreRefusedOrWarnedAbout) {
  Ok({"set", "A", "--guid", "global", "--hex", "01"});
  const FileSnapshot Before = Snapshot(Store);
  // In UEFI a write with no data deletes the variable, so a set with an empty value would quietly
  // remove A.
  const ToolRun Empty = Tool({"set", "A", "--guid", "global", "--hex", ""});
  EXPECT_EQ(Empty.Exit, 2);
  EXPECT_NE(Empty.Err.find("use `coprocvar delete`, or pass --allow-empty"), std::string::npos) << Empty.Err;
  // A name may carry its GUID at the end, as kSetup does; adding --guid as well would put a second
  // one after it.
  const ToolRun Twice = Tool({"set", "A-" + kGlobal, "--guid", "global", "--hex", "01"});
  EXPECT_EQ(Twice.Exit, 2);
  EXPECT_NE(Twice.Err.find("already ends in a GUID"), std::string::npos) << Twice.Err;
  EXPECT_TRUE(FirstDifference(Snapshot(Store), Before).empty());

  const ToolRun Appended = Ok({"set", "A", "--guid", "global", "--append", "--hex", "02"});
  EXPECT_NE(Appended.Err.find("replaces its data with APPEND_WRITE: it does not append"), std::string::npos)
      << Appended.Err;
  // The data went from 01 to 02, not to 0102.
  EXPECT_EQ(Ok({"--format", "json", "get", "A", "--guid", "global"}).Json()["data"], "02");
  // The same flags on a new variable must leave standard error empty, so the warning depends on
  // there being data to replace.
  EXPECT_EQ(Ok({"set", "New", "--guid", "global", "--append", "--hex", "02"}).Err, "") << "nothing to replace";
  const ToolRun NoStamp = Ok({"set", "B", "--guid", "global", "--hex", "01", "--monotonic-count", "5"});
  EXPECT_NE(NoStamp.Err.find("without --timestamp the driver ignores"), std::string::npos) << NoStamp.Err;
  // Ok requires exit 0: the command succeeds although nothing is kept, which leaves the warning as
  // the only sign.
  const ToolRun Dropped = Ok({"set", "D", "--guid", "BA57E015-65B3-4C3C-B274-659192F699E3", "--hex", "01"});
  EXPECT_NE(Dropped.Err.find("stores nothing"), std::string::npos) << Dropped.Err;

  Ok({"set", "A", "--guid", "global", "--allow-empty", "--hex", ""});
  EXPECT_EQ(Tool({"get", "A", "--guid", "global"}).Exit, 1) << "empty data deleted it, as asked";
}

TEST_F(ToolLeastSurprise, ADriverErrorComesWithItsLikelyReason) {
  Ok({"set", "A", "--guid", "global", "--hex", "01"});
  // The 64000 bytes of data (two hex digits each) stay below 65500 on their own; it takes the
  // 2000-character name as well to reach the limit.
  const std::string Long(2000, 'N');
  const struct {
    std::vector<std::string> Args;
    const char* Reason;
  } Cases[] = {
      {{"set", "A", "--guid", "global", "-a", "NV,BS", "--hex", "01"}, "exists with the attributes NV,BS,RT"},
      {{"set", "V", "--guid", "global", "-a", "BS,RT", "--hex", "01"}, "lack NV"},
      {{"set", Long, "--guid", "global", "--hex", std::string(2 * 64000, 'a')}, "reach the limit of 65500 bytes"},
      {{"delete", "Missing", "--guid", "global"}, "there is no such variable to delete"},
  };
  for (const auto& Case : Cases) {
    const ToolRun Run = Tool(Case.Args);
    // Output is cut short because one case carries a 2000-character name and 128000 hex digits.
    EXPECT_EQ(Run.Exit, 1) << Case.Args[1].substr(0, 10) << "\n" << Run.Err.substr(0, 500);
    const size_t Reason = Run.Err.find("likely reason: ");
    ASSERT_NE(Reason, std::string::npos) << Run.Err.substr(0, 500);
    // The search starts at the "likely reason: " label, so the same words earlier in the message
    // do not count.
    EXPECT_NE(Run.Err.find(Case.Reason, Reason), std::string::npos) << Run.Err.substr(0, 500);
  }

  // The general store's 253 data files: the 254th variable has none left.
  std::string Script;
  // A is already stored and the cases above added nothing, so 252 more make 253 and the next set
  // is the 254th.
  for (int Index = 0; Index < 252; ++Index) {
    Script += R"({"op":"set","name":"G)" + std::to_string(Index) + R"(","guid":"global","data":"01"})" "\n";
  }
  const ToolRun Filled = Ok({"session"}, Script);
  for (const json& Line : Filled.Lines()) EXPECT_EQ(Line["status"], "EFI_SUCCESS") << Line;
  const ToolRun Full = Tool({"set", "OneTooMany", "--guid", "global", "--hex", "01"});
  EXPECT_EQ(Full.Exit, 1);
  EXPECT_NE(Full.Err.find("EFI_OUT_OF_RESOURCES"), std::string::npos) << Full.Err;
  EXPECT_NE(Full.Err.find("holds at most 253 variables"), std::string::npos) << Full.Err;
}

}  // namespace
}  // namespace tooltest
