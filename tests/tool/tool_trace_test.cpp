// SPDX-License-Identifier: BSD-2-Clause-Patent
// --trace: the register conversation and the messages of one read, as the tool prints them.
#include <algorithm>
#include <sstream>

#include "tool_runner.h"

namespace tooltest {
namespace {

// The trace lines after the "# <Section>" marker, up to the next marker or the end of the trace.
std::vector<std::string> SectionLines(const std::string& Trace, const std::string& Section) {
  std::vector<std::string> Lines;
  std::istringstream In(Trace);
  std::string Line;
  bool Inside = false;
  while (std::getline(In, Line)) {
    if (Line.rfind("# ", 0) == 0) {
      Inside = Line == "# " + Section;
      continue;
    }
    if (Inside) Lines.push_back(Line);
  }
  return Lines;
}

std::vector<std::string> Matching(const std::vector<std::string>& Lines, const std::string& Prefix) {
  std::vector<std::string> Found;
  for (const std::string& Line : Lines) {
    if (Line.rfind(Prefix, 0) == 0) Found.push_back(Line);
  }
  return Found;
}

class ToolTrace : public ToolTest {};

TEST_F(ToolTrace, AGetShowsItsMailboxConversation) {
  Ok({"set", "Traced", "--guid", "global", "--hex", "0a 0b 0c"});
  const ToolRun Run = Ok({"--trace", "-", "get", "Traced", "--guid", "global"});
  const std::vector<std::string> Read = SectionLines(Run.Out, "get Traced-8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
  ASSERT_FALSE(Read.empty()) << Run.Out;

  // The operating-mode gate: register 0x40 of 00:0F.0 through configuration mechanism 1.
  EXPECT_FALSE(Matching(Read, "io-write 0x0CF8 4 0x80007840").empty());
  EXPECT_FALSE(Matching(Read, "io-read 0x0CFC 4 0x00000245").empty());
  // Locating the mailbox: identifier and BAR0 in memory-mapped configuration space.
  EXPECT_FALSE(Matching(Read, "pci-read 00:0F.0/0x002 2 0x7E70").empty());
  EXPECT_FALSE(Matching(Read, "pci-read 00:0F.0/0x010 4 0xFE100000").empty());

  // The read request: one fragment of 45 bytes, its header word and 12 message words.
  const std::vector<std::string> Written = Matching(Read, "mmio-write 0x00000000FE100000 4 ");
  ASSERT_EQ(Written.size(), 13u) << Run.Out;
  EXPECT_EQ(Written[0], "mmio-write 0x00000000FE100000 4 0x802D0007");
  EXPECT_EQ(Written[1], "mmio-write 0x00000000FE100000 4 0x00000C0A");  // group 0x0A, command read 0x0C
  const std::vector<std::string> Request = Matching(Read, "mailbox-request ");
  ASSERT_EQ(Request.size(), 1u);
  EXPECT_EQ(Request[0].rfind("mailbox-request client 7 host 0 length 45 0a0c00004e56532f5641525f303030", 0), 0u)
      << Request[0];

  // The response words popped from the coprocessor's read window: header, status word, count.
  const std::vector<std::string> Response = Matching(Read, "mmio-read 0x00000000FE100008 4 ");
  ASSERT_EQ(Response.size(), 3u) << Run.Out;
  EXPECT_EQ(Response[0], "mmio-read 0x00000000FE100008 4 0x80080007");
  EXPECT_EQ(Response[1], "mmio-read 0x00000000FE100008 4 0x00008C0A");
  EXPECT_EQ(Response[2], "mmio-read 0x00000000FE100008 4 0x00000003");
  EXPECT_EQ(Matching(Read, "mailbox-response length 8 0a8c000003000000").size(), 1u);

  // The command's own output follows the trace.
  EXPECT_NE(Run.Out.find("|...|"), std::string::npos);
}

TEST_F(ToolTrace, AfterEndOfDxeAReadIsASignedMessageAndTheTraceCanGoToAFile) {
  Ok({"set", "Signed", "--guid", "global", "--hex", "01"});
  const fs::path File = Temp / "trace.txt";
  const ToolRun Run = Ok({"--phase", "runtime", "--trace", File.string(), "get", "Signed", "--guid", "global"});
  EXPECT_EQ(Run.Out.find("mmio-"), std::string::npos) << "the trace went to the file";
  const std::vector<uint8_t> Bytes = ReadBytes(File);
  const std::string Trace(Bytes.begin(), Bytes.end());
  const std::vector<std::string> Read = SectionLines(Trace, "get Signed-8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
  const std::vector<std::string> Sent = Matching(Read, "message-send length 68 ");
  ASSERT_EQ(Sent.size(), 1u) << Trace;
  // Command byte 0x02 (READ) at offset 32, after the 32-byte code.
  EXPECT_EQ(Sent[0].substr(std::string("message-send length 68 ").size() + 64, 2), "02");
  EXPECT_EQ(Matching(Read, "message-receive length 41 ").size(), 1u);
  EXPECT_TRUE(Matching(Read, "mmio-write 0x00000000FE100000").empty()) << "no mailbox traffic after End of DXE";
}

TEST_F(ToolTrace, AWaitOfAnyLengthShowsItsFirstPollsAndThenTheirCount) {
  Ok({"set", "Slow", "--guid", "global", "--hex", "01"});
  const fs::path Platform = Temp / "slow.json";
  const std::string Slow = R"({"coprocessor_latency_us": 200000})";
  WriteBytes(Platform, std::vector<uint8_t>(Slow.begin(), Slow.end()));
  const ToolRun Run = Ok({"--platform", Platform.string(), "--trace", "-", "get", "Slow", "--guid", "global"});
  const std::vector<std::string> Read = SectionLines(Run.Out, "get Slow-8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
  ASSERT_FALSE(Read.empty()) << Run.Out;
  // About 200 polls of the coprocessor's control register, one a millisecond, while the answer is
  // on its way: the first 16 repeats as they came, then the count of the rest.
  constexpr size_t kShown = 16;
  const std::vector<std::string> Counts = Matching(Read, "repeated ");
  ASSERT_EQ(Counts.size(), 1u) << Run.Out;
  const size_t At = static_cast<size_t>(std::find(Read.begin(), Read.end(), Counts[0]) - Read.begin());
  ASSERT_GT(At, kShown);
  for (size_t Index = At - kShown - 1; Index < At; ++Index) {
    EXPECT_EQ(Read[Index], Read[At - 1]) << Index;
  }
  EXPECT_EQ(Read[At - 1].rfind("mmio-read 0x00000000FE10000C 4 ", 0), 0u) << Read[At - 1];
  EXPECT_NE(Read[At - kShown - 2], Read[At - 1]) << "a run shows its first line and 16 repeats";
  EXPECT_GT(std::stoul(Counts[0].substr(std::string("repeated ").size())), 150u) << Counts[0];
  EXPECT_LT(Read.size(), 200u) << "the trace of one slow read grew with its wait";
}

}  // namespace
}  // namespace tooltest
