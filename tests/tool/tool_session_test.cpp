// SPDX-License-Identifier: BSD-2-Clause-Patent
// coprocvar session: one boot, a JSON Lines script, one answer a line.
#include "tool_runner.h"

namespace tooltest {
namespace {

// Ends every line with a newline, the last one included.
std::string Script(const std::vector<std::string>& Lines) {
  std::string Text;
  for (const std::string& Line : Lines) Text += Line + "\n";
  return Text;
}

// The whole script is handed over at once and the answers are read after the tool has ended. Two
// Session calls in one test are separate processes on the same store, so only what reached the
// files passes from one to the next.
class ToolSession : public ToolTest {
 protected:
  // Runs the script and checks the answers' shape: the boot line, then one line per request,
  // echoing its op.
  std::vector<json> Session(const std::vector<std::string>& Requests, int ExpectedExit = 0,
                            const std::vector<std::string>& Global = {}) {
    // Global options such as --phase have to come before the word "session".
    std::vector<std::string> Args = Global;
    Args.push_back("session");
    const ToolRun Run = Tool(Args, Script(Requests));
    EXPECT_EQ(Run.Exit, ExpectedExit) << Run.Err << Run.Out;
    std::vector<json> Lines = Run.Lines();
    EXPECT_EQ(Lines.size(), Requests.size() + 1) << Run.Out;
    // Without this return, Lines[0] and the erase below would touch an empty vector.
    if (Lines.empty()) return Lines;
    EXPECT_EQ(Lines[0], (json{{"op", "boot"}, {"status", "EFI_SUCCESS"}}));
    // With the boot line gone, answer N belongs to request N, and the tests index both alike.
    Lines.erase(Lines.begin());
    // Bounded by the shorter list, so a session that ended early is reported by the size check
    // above and not by an access past the end.
    for (size_t Index = 0; Index < std::min(Lines.size(), Requests.size()); ++Index) {
      // Parses without exceptions. A line that is not JSON, is no object or has no op gives
      // nothing to compare, so its echo is not checked.
      const json Request = json::parse(Requests[Index], nullptr, false);
      if (!Request.is_discarded() && Request.is_object() && Request.contains("op")) {
        EXPECT_EQ(Lines[Index]["op"], Request["op"]) << Requests[Index];
      }
    }
    return Lines;
  }
};

// A write made without --defer behind a deferred one is on the files when it answers, the deferred one
// too, with no agent; an S5 entry carries what is still queued before the machine goes off.
TEST_F(ToolSession, NoWriteWaitsForAnAgentThatNeverComes) {
  // B is written without "defer" while A is still queued, and the restart then drops everything
  // that is only in memory. Both reads after it must therefore come from the files.
  const std::vector<json> Answers = Session(
      {
          R"({"op":"set","name":"A","guid":"global","data":"aa","defer":true})",
          R"({"op":"set","name":"B","guid":"global","data":"bb"})",
          R"({"op":"restart"})",
          R"({"op":"get","name":"A","guid":"global"})",
          R"({"op":"get","name":"B","guid":"global"})",
          R"({"op":"set","name":"C","guid":"global","data":"cc","defer":true,"flush":true})",
          R"({"op":"ticks","count":1})",
          R"({"op":"s5"})",
          R"({"op":"get","name":"C","guid":"global"})",
      },
      0, {"--phase", "runtime"});
  // A fatal check, because the lines below index up to 8.
  ASSERT_EQ(Answers.size(), 9u);
  EXPECT_EQ(Answers[0]["deferred"], true);
  EXPECT_EQ(Answers[1], (json{{"op", "set"}, {"status", "EFI_SUCCESS"}, {"deferred", false}}));
  // No agent op ran before the restart, so A got to the files ahead of it through B's write.
  EXPECT_EQ(Answers[3]["data"], "aa");
  EXPECT_EQ(Answers[4]["data"], "bb");
  // One tick is not enough to finish C's flush, so the S5 entry still finds work to do.
  EXPECT_EQ(Answers[6]["flush_active"], true);
  EXPECT_EQ(Answers[7], (json{{"op", "s5"}, {"handlers", 1}, {"status", "EFI_SUCCESS"}}));
  EXPECT_EQ(Answers[8]["status"], "EFI_SUCCESS");
  EXPECT_EQ(Answers[8]["data"], "cc");
}

// Follows one deferred write from the queue to the files. The "files" op is asked before and after
// the agent, and the later reads repeat after a restart, where the queue can no longer supply the
// value.
TEST_F(ToolSession, DeferredWriteWaitsInTheQueueUntilTheAgentCarriesIt) {
  const std::vector<json> Answers = Session({
      R"({"op":"end_of_dxe"})",
      R"({"op":"deferral_active"})",
      R"({"op":"set","name":"Queued","guid":"global","attributes":7,"data":"c0ffee","defer":true})",
      R"({"op":"files"})",
      R"({"op":"smi","function":1,"payload_size":8})",
      R"({"op":"agent"})",
      R"({"op":"files"})",
      R"({"op":"read_file","name":"NVS/VAR_000"})",
      R"({"op":"get","name":"Queued","guid":"8BE4DF61-93CA-11D2-AA0D-00E098032B8C","auth":true})",
      R"({"op":"restart"})",
      R"({"op":"get","name":"Queued","guid":"global","size":2})",
      R"({"op":"list"})",
  });
  ASSERT_EQ(Answers.size(), 12u);
  EXPECT_EQ(Answers[0]["status"], "EFI_SUCCESS");
  EXPECT_EQ(Answers[1]["value"], true);
  EXPECT_EQ(Answers[2], (json{{"op", "set"}, {"status", "EFI_SUCCESS"}, {"deferred", true}}));
  // Nothing reached the coprocessor's files yet: no data file, the index still empty.
  for (const json& File : Answers[3]["files"]) EXPECT_NE(File["name"], "NVS/VAR_000");
  EXPECT_EQ(Answers[4]["return_status"], "EFI_SUCCESS");
  // The payload is an 8-byte number, lowest byte first: ad fc 14 is 0x14FCAD, which is 1375405.
  EXPECT_EQ(Answers[4]["payload"], "adfc140000000000");  // 1375405, the queue capacity
  // Data write and index write: two signed messages.
  EXPECT_EQ(Answers[5], (json{{"op", "agent"}, {"status", "EFI_SUCCESS"}, {"messages", 2}}));
  // The data file holds the bare value, without a header of its own.
  EXPECT_EQ(Answers[7]["data"], "c0ffee");
  // The variable was set under the short name "global" and is read here by the full GUID, so both
  // must name the same vendor.
  EXPECT_EQ(Answers[8]["status"], "EFI_SUCCESS");
  EXPECT_EQ(Answers[8]["data"], "c0ffee");
  EXPECT_EQ(Answers[8]["size"], 3);
  EXPECT_EQ(Answers[8]["pubkey_index"], 0);
  EXPECT_EQ(Answers[9]["status"], "EFI_SUCCESS");
  // The buffer of 2 is smaller than the 3 bytes stored, so the call fails but still reports the
  // size needed.
  EXPECT_EQ(Answers[10]["status"], "EFI_BUFFER_TOO_SMALL");
  EXPECT_EQ(Answers[10]["size"], 3);
  ASSERT_EQ(Answers[11]["variables"].size(), 1u);
  EXPECT_EQ(Answers[11]["variables"][0],
            (json{{"name", "Queued"}, {"guid", "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"}, {"attributes", 7},
                  {"size", 3}, {"store", "general"}}));
}

// Splits the ticks into two calls to catch the flush halfway. A flush of two messages takes four
// ticks: the first call uses three, and the second stops after one more although 100 were allowed.
TEST_F(ToolSession, FlushRunsOnTicksAndTellsTheClient) {
  const std::vector<json> Answers = Session({
      R"({"op":"end_of_dxe"})",
      R"({"op":"set","name":"Flushed","guid":"global","data":"01","defer":true,"flush":true})",
      R"({"op":"ticks","count":3})",
      R"({"op":"ticks","count":100})",
      R"({"op":"client_log"})",
      R"({"op":"read_file","name":"NVS/VAR_000"})",
  });
  ASSERT_EQ(Answers.size(), 6u);
  EXPECT_EQ(Answers[1]["deferred"], true);
  // All three ticks did work and the flush is still active, as the reply to the second message has
  // not been taken.
  EXPECT_EQ(Answers[2], (json{{"op", "ticks"}, {"fired", 3}, {"flush_active", true}}));
  // Two messages: sent on ticks 1 and 3, replies taken on ticks 2 and 4.
  EXPECT_EQ(Answers[3], (json{{"op", "ticks"}, {"fired", 1}, {"flush_active", false}}));
  // The client connects once and gets one report for the whole flush, not one for each message.
  EXPECT_EQ(Answers[4]["connects"], 1);
  EXPECT_EQ(Answers[4]["flush_reports"],
            (json::array({{{"handler_guid", "5D5EDE0B-5D93-4AAE-A8EC-0841D05385C4"}, {"status", "EFI_SUCCESS"}}})));
  EXPECT_EQ(Answers[5]["data"], "01");
}

// The order of the lines matters: the notice is asked for before it is ready, the mode is set to
// 2, a deferred write is refused, S3 entry puts the mode back, and only then does the notice come
// out.
TEST_F(ToolSession, RawSmiCallsAndTheAgentModeWarning) {
  const std::vector<json> Answers = Session({
      R"({"op":"smi","function":7})",
      R"({"op":"smi","function":8})",
      R"({"op":"smi","function":1,"payload_size":7})",
      R"({"op":"smi","function":7,"payload_size":1375414})",  // past the queue image and its count
      R"({"op":"smi","function":4,"payload_size":41})",
      R"({"op":"smi","function":6,"payload":"02000000"})",
      R"({"op":"set","name":"W","guid":"global","data":"01","defer":true})",
      R"({"op":"s3"})",
      R"({"op":"set","name":"W","guid":"global","data":"01","defer":true})",
      R"({"op":"smi","function":4,"payload_size":41,"out_bytes":41})",
  });
  ASSERT_EQ(Answers.size(), 10u);
  EXPECT_EQ(Answers[0]["return_status"], "EFI_SUCCESS");
  EXPECT_EQ(Answers[1]["return_status"], "EFI_UNSUPPORTED");
  // Function 1 returns an 8-byte number, so 7 bytes are too few. The same call with 8 succeeds in
  // the queue test above.
  EXPECT_EQ(Answers[2]["return_status"], "EFI_INVALID_PARAMETER");
  // The size is 9 more than the queue capacity of 1375405. Such a call gets no answer at all, so
  // there is no return status to compare.
  EXPECT_EQ(Answers[3]["answered"], false);
  EXPECT_EQ(Answers[4]["return_status"], "EFI_NOT_READY");
  // The payload 02000000 is the number 2, lowest byte first: agent mode 2.
  EXPECT_EQ(Answers[5]["return_status"], "EFI_SUCCESS");
  // Agent mode 2 refuses deferred writes with the driver's own warning, which has no name.
  EXPECT_EQ(Answers[6], (json{{"op", "set"}, {"status", "0x400000002B3E53BA"}, {"deferred", false}}));
  EXPECT_EQ(Answers[7]["handlers"], 1);
  // The same deferred write that was refused before S3 entry is now accepted, so the mode no
  // longer blocks it.
  EXPECT_EQ(Answers[8]["deferred"], true);
  // The notice is signed now; agent mode 0 after S3 entry follows it at payload offset 37.
  const std::string Notice = Answers[9]["payload"];
  EXPECT_EQ(Answers[9]["return_status"], "EFI_SUCCESS");
  // 41 bytes make 82 hex digits. A byte offset doubles in the text: byte 32 is at digit 64, bytes
  // 33 to 36 start at digit 66 and the mode at byte 37 starts at digit 74.
  ASSERT_EQ(Notice.size(), 82u);
  EXPECT_EQ(Notice.substr(64, 2), "0a");
  EXPECT_NE(Notice.substr(66, 8), "00000000");
  EXPECT_EQ(Notice.substr(74), "00000000");
}

// Calls the tool directly, so the boot line stays at index 0 and Lines[N] answers the Nth request,
// counted from 1. Requests 2 to 8 are the bad ones.
TEST_F(ToolSession, MalformedLinesAreAnsweredAndTheSessionGoesOn) {
  ToolRun Run = Tool({"session"}, Script({
                                      R"({"op":"set","name":"A","guid":"global","data":"0a"})",
                                      R"(not json at all)",
                                      R"([1,2])",
                                      R"({"op":"teleport"})",
                                      R"({"op":"get","name":"A"})",
                                      R"({"op":"get","name":"A","guid":"global","sise":4})",
                                      R"({"op":"set","name":"B","guid":"global","data":"abc"})",
                                      R"({"op":"restart","platform":{"warp_drive":true}})",
                                      R"({"op":"get","name":"A","guid":"global","id":17})",
                                  }));
  // One bad line is enough for a nonzero exit at the end, although the session answered every
  // request.
  EXPECT_EQ(Run.Exit, 2);
  const std::vector<json> Lines = Run.Lines();
  ASSERT_EQ(Lines.size(), 10u) << Run.Out;
  EXPECT_EQ(Lines[1]["status"], "EFI_SUCCESS");
  // A refused line carries "error" and no "status", so a script can tell a request that never ran
  // from a call the driver failed.
  for (size_t Index = 2; Index <= 8; ++Index) {
    EXPECT_TRUE(Lines[Index].contains("error")) << Lines[Index];
    EXPECT_FALSE(Lines[Index].contains("status")) << Lines[Index];
  }
  EXPECT_NE(Lines[5]["error"].get<std::string>().find("needs \"guid\""), std::string::npos);
  EXPECT_NE(Lines[6]["error"].get<std::string>().find("unknown field \"sise\""), std::string::npos);
  // "abc" has three digits and cannot be split into bytes.
  EXPECT_NE(Lines[7]["error"].get<std::string>().find("odd number"), std::string::npos);
  EXPECT_NE(Lines[8]["error"].get<std::string>().find("unknown setting"), std::string::npos);
  // The last request still finds A after the refused restart, and its id comes back in the answer
  // so that a caller can match the two.
  EXPECT_EQ(Lines[9], (json{{"op", "get"}, {"id", 17}, {"status", "EFI_SUCCESS"}, {"size", 1}, {"attributes", 7},
                            {"data", "0a"}}));
  // A, as the first variable, has NVS/VAR_000, so B would have taken the next number.
  EXPECT_FALSE(fs::exists(Store / "NVS/VAR_001")) << "the refused set of B wrote nothing";
}

TEST_F(ToolSession, RestartTakesNewSettingsOnTheSameFiles) {
  const std::vector<json> Answers = Session({
      R"({"op":"set","name":"Setup","guid":"setup","data":"01"})",
      R"({"op":"restart","platform":{"critical_file_name":""}})",
      R"({"op":"get","name":"Setup","guid":"setup"})",
      R"({"op":"restart","platform":{"critical_file_name":"critical/mrc_trg_data"}})",
      R"({"op":"get","name":"Setup","guid":"setup"})",
  });
  ASSERT_EQ(Answers.size(), 5u);
  // Without the critical store the variable is looked up in the general store, where it is not.
  EXPECT_EQ(Answers[2]["status"], "EFI_NOT_FOUND");
  // The value is back once the file name is set again, so the boot without the critical store did
  // not touch its file.
  EXPECT_EQ(Answers[4]["data"], "01");
}

// Repeats a pair of hex digits: Hex("a1", 3000) is 3000 bytes in 6000 digits. Values filled with
// one byte make a mix of old and new easy to see.
std::string Hex(const std::string& Pair, size_t Bytes) {
  std::string Text;
  for (size_t Index = 0; Index < Bytes; ++Index) Text += Pair;
  return Text;
}

// Builds the line by plain joining, without escaping, so the arguments must not contain quotes or
// backslashes. Deferred adds "flush" as well as "defer", so that ticks alone can carry the write.
std::string SetLine(const std::string& Name, const std::string& Guid, const std::string& Data, bool Deferred) {
  return R"({"op":"set","name":")" + Name + R"(","guid":")" + Guid + R"(","data":")" + Data + "\"" +
         (Deferred ? R"(,"defer":true,"flush":true})" : "}");
}

// A restart between the messages of a flushed update leaves neither value: the update reads as
// damaged (the data file holds fewer bytes than the record's new size), or, for a critical variable
// whose data is rewritten where it lies, not at all; never as a success with bytes of both. `check`
// names the damaged one until a write mends it.
TEST_F(ToolSession, AFlushCutBetweenItsMessagesLeavesNoValueThatReadsAsASuccess) {
  // The update grows A from 3000 to 5000 bytes, so a cut between the messages shows up as a
  // difference in length. The write before it is not deferred and gives the files a complete old
  // value.
  const std::vector<json> General = Session({SetLine("A", "global", Hex("a1", 3000), false),
                                             SetLine("A", "global", Hex("b2", 5000), true),
                                             R"({"op":"ticks","count":3})", R"({"op":"restart"})",
                                             R"({"op":"get","name":"A","guid":"global","size":0})",
                                             R"({"op":"get","name":"A","guid":"global"})"},
                                            0, {"--phase", "runtime"});
  ASSERT_EQ(General.size(), 6u);
  // A read with size 0 still gets the ordinary too-small answer. Only a read that asks for the
  // data reports the damage.
  EXPECT_EQ(General[4]["status"], "EFI_BUFFER_TOO_SMALL");
  // The failure text is cut to 200 characters, since an answer with data would print thousands of
  // digits.
  EXPECT_EQ(General[5]["status"], "EFI_VOLUME_CORRUPTED") << General[5].dump().substr(0, 200);
  // Runs as a new process on the files the session left, so it sees what a next boot would see.
  const ToolRun Damaged = Tool({"check"});
  EXPECT_EQ(Damaged.Exit, 3) << Damaged.Out;
  EXPECT_NE(Damaged.Out.find("A-" + kGlobal + ": its data file NVS/VAR_000 holds"), std::string::npos) << Damaged.Out;

  // Old and new value are both 3000 bytes, so a comparison of lengths could not reveal a mix here.
  // The expected result is a variable that is not found.
  const std::vector<json> Critical = Session({SetLine("Setup", "setup", Hex("c3", 3000), false),
                                              SetLine("Setup", "setup", Hex("d4", 3000), true),
                                              R"({"op":"ticks","count":2})", R"({"op":"restart"})",
                                              R"({"op":"get","name":"Setup","guid":"setup"})"},
                                             0, {"--phase", "runtime"});
  ASSERT_EQ(Critical.size(), 5u);
  EXPECT_EQ(Critical[4]["status"], "EFI_NOT_FOUND") << Critical[4].dump().substr(0, 200);

  // Works on the same damaged store. The writes are not deferred, so each is on the files when it
  // answers, and A even shrinks to 10 bytes to show that the old length does not linger.
  const std::vector<json> Mended = Session({SetLine("A", "global", Hex("e5", 10), false),
                                            R"({"op":"get","name":"A","guid":"global"})",
                                            SetLine("Setup", "setup", Hex("f6", 3000), false),
                                            R"({"op":"get","name":"Setup","guid":"setup","size":0})"},
                                           0, {"--phase", "runtime"});
  ASSERT_EQ(Mended.size(), 4u);
  EXPECT_EQ(Mended[1]["data"], Hex("e5", 10));
  // Asked with size 0, the answer gives the length without returning all 3000 bytes.
  EXPECT_EQ(Mended[3]["size"], 3000);
  EXPECT_EQ(Ok({"check"}).Out.find("DAMAGE"), std::string::npos);
}

}  // namespace
}  // namespace tooltest
