// SPDX-License-Identifier: BSD-2-Clause-Patent
// Input crafted to break the tool's parsers: each gives exit 2 with a message, never a crash, and
// nothing already written is undone.
#include <fstream>

#include "tool_runner.h"

namespace tooltest {
namespace {

// Feeds malformed arguments, JSON documents, session lines and shortened store files to the tool
// and checks that it answers with the right exit code. Bad input goes through Tool, which leaves
// the exit code to the test, while Ok prepares the store. The first test compares the store with a
// snapshot after every case, and the second reads its own first variable back at the end of the
// same session.
class ToolHostileInput : public ToolTest {};

// 32 characters, no '-': taken for the hex form, but fewer than 16 bytes.
const std::string kHexAndSpaces = "00112233 44556677 8899aabb  ccdd";
// Parentheses matter here: with braces this would be a string of two characters, not of 32 spaces.
const std::string kOnlySpaces(32, ' ');

TEST_F(ToolHostileInput, MalformedNumbersTimeStampsAndDocumentsGiveExit2) {
  Ok({"set", "Kept", "--guid", "global", "--hex", "01"});
  const FileSnapshot Before = Snapshot(Store);
  // The brackets are balanced, so the document is well formed and only its depth can be the reason
  // to refuse it.
  const std::string Deep = std::string(100000, '[') + std::string(100000, ']');
  // The numbers fail for different reasons: 1e400 is past the largest double (about 1.8e308),
  // 65536.5 has a fraction, and 4294967295 fits in 32 bits but is above the allowed maximum.
  const struct {
    std::vector<std::string> Args;
    const char* Message;
  } Cases[] = {
      {{"set", "T", "--guid", "global", "--hex", "01", "--timestamp", kHexAndSpaces}, "is not 32 hex digits"},
      {{"set", "T", "--guid", "global", "--hex", "01", "--timestamp", kOnlySpaces}, "is not 32 hex digits"},
      {{"import", TextFile("huge-number.json", R"({"variables":[{"name":"A","guid":"global","attributes":1e400,"data":"01"}]})")},
       "not valid JSON"},
      {{"import", TextFile("stamp.json", R"({"variables":[{"name":"A","guid":"global","attributes":7,"data":"01","timestamp":")" +
                                           kOnlySpaces + "\"}]}")},
       "is not 32 hex digits"},
      {{"import", TextFile("deep.json", R"({"variables":)" + Deep + "}")}, "nested deeper than"},
      {{"--platform", TextFile("huge.json", R"({"critical_store_size": 1e400})"), "list"}, "not valid JSON"},
      {{"--platform", TextFile("float.json", R"({"critical_store_size": 65536.5})"), "list"}, "whole number"},
      {{"--platform", TextFile("big.json", R"({"critical_store_size": 4294967295})"), "list"}, "must be at most"},
  };
  // Before is never refreshed, so a write that slipped through in one case also fails the cases
  // after it.
  for (const auto& Case : Cases) {
    const ToolRun Run = Tool(Case.Args);
    EXPECT_EQ(Run.Exit, 2) << Case.Args[0] << " " << Case.Args[1] << "\n" << Run.Err;
    EXPECT_NE(Run.Err.find(Case.Message), std::string::npos) << Run.Err;
    EXPECT_TRUE(FirstDifference(Snapshot(Store), Before).empty()) << Case.Args[1];
  }
}

TEST_F(ToolHostileInput, SessionLinesThatBreakParsersAreAnsweredAndTheSessionGoesOn) {
  const std::string DeepId = R"({"op":"query","id":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  const ToolRun Run = Tool({"session"}, std::string(R"({"op":"set","name":"First","guid":"global","data":"01"})" "\n") +
                                            R"({"op":"get","name":"First","guid":"global","size":1e400})" "\n" +
                                            DeepId + "\n" +
                                            R"({"op":"set","name":"T","guid":"global","data":"01","timestamp":")" +
                                            kHexAndSpaces + "\"}\n" +
                                            R"({"op":"restart","platform":{"mailbox_depth":1e400}})" "\n" +
                                            R"({"op":"get","name":"First","guid":"global"})" "\n");
  // The last line succeeds, yet the refused lines before it still decide the exit code.
  EXPECT_EQ(Run.Exit, 2) << Run.Err;
  const std::vector<json> Lines = Run.Lines();
  // Six lines go in and seven come out: index 0 precedes the replies, 1 answers the first set, 2
  // to 5 the four bad lines, and 6 the final get. The size is asserted because the indexing below
  // would otherwise run past the end.
  ASSERT_EQ(Lines.size(), 7u) << Run.Out;
  EXPECT_EQ(Lines[1]["status"], "EFI_SUCCESS");
  for (size_t Index = 2; Index <= 5; ++Index) EXPECT_TRUE(Lines[Index].contains("error")) << Lines[Index];
  EXPECT_NE(Lines[3]["error"].get<std::string>().find("nested deeper"), std::string::npos);
  EXPECT_EQ(Lines[6]["data"], "01") << "what the session wrote before stays";
  EXPECT_FALSE(fs::exists(Store / "NVS/VAR_001")) << "the refused set wrote nothing";
}

TEST_F(ToolHostileInput, EmptyAndShortStoreFilesAreDecodedWithoutFault) {
  Ok({"set", kSetup, "--hex", "01"});
  Ok({"set", "A", "--guid", "global", "--hex", "02"});
  for (const size_t Length : {size_t{0}, size_t{1}, size_t{39}}) {
    std::vector<uint8_t> Critical = ReadBytes(Store / "critical/mrc_trg_data");
    Critical.resize(Length);
    WriteBytes(Store / "critical/mrc_trg_data", Critical);
    for (const char* Command : {"dump", "check"}) {
      const ToolRun Run = Tool({Command});
      // Exit 3 marks damage found in the store, as against exit 2 for malformed input.
      EXPECT_EQ(Run.Exit, 3) << Command << " " << Length << "\n" << Run.Err;
      EXPECT_NE(Run.Out.find("the header is"), std::string::npos) << Run.Out;
    }
    EXPECT_EQ(Tool({"list"}).Exit, 3) << "not handed to the driver, which would empty it";
  }
}

}  // namespace
}  // namespace tooltest
