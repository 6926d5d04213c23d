// SPDX-License-Identifier: BSD-2-Clause-Patent
// Many coprocvar processes on one store folder: one boots the driver at a time, readers share, a
// process that cannot get the folder waits --wait seconds and then names the holder; and writes
// from several processes at once all land.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "tool_runner.h"

namespace tooltest {
namespace {

class ToolStoreLock : public ToolTest {
 protected:
  // This test process takes the store's lock, as another coprocvar process would.
  int HoldLock(int Operation) {
    const int File = open((Store / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(File, 0);
    EXPECT_EQ(flock(File, Operation), 0);
    return File;
  }
};

TEST_F(ToolStoreLock, AHeldLockMakesOthersWaitThenExit4NamingTheHolder) {
  Ok({"set", "Kept", "--guid", "global", "--hex", "01"});
  const FileSnapshot Before = Snapshot(Store);
  const std::string Holder = "pid " + std::to_string(getpid());

  const int Exclusive = HoldLock(LOCK_EX);
  const struct {
    std::vector<std::string> Args;
  } Refused[] = {
      {{"--wait", "0", "list"}},
      {{"--wait", "0", "set", "New", "--guid", "global", "--hex", "02"}},
      {{"--wait", "0", "session"}},
      {{"--wait", "0", "dump"}},  // a reader waits for a writer too
      {{"--wait", "1", "check"}},
      {{"--wait", "0", "diff", Temp.string(), Store.string()}},  // each of the two folders is locked
  };
  for (const auto& Case : Refused) {
    const ToolRun Run = Tool(Case.Args);
    EXPECT_EQ(Run.Exit, 4) << Case.Args[2] << "\n" << Run.Err;
    EXPECT_NE(Run.Err.find("is in use by " + Holder), std::string::npos) << Run.Err;
    EXPECT_NE(Run.Err.find("--wait"), std::string::npos) << Run.Err;
  }
  EXPECT_TRUE(FirstDifference(Snapshot(Store), Before).empty());

  // Let go while a writer waits: it goes on as soon as the lock is free.
  std::thread Release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    close(Exclusive);
  });
  const ToolRun Waited = Tool({"--wait", "30", "set", "New", "--guid", "global", "--hex", "02"});
  Release.join();
  EXPECT_EQ(Waited.Exit, 0) << Waited.Err;

  // Readers share: a held shared lock lets dump and check through, but no writer.
  const int Shared = HoldLock(LOCK_SH);
  EXPECT_EQ(Tool({"--wait", "0", "check"}).Exit, 0);
  EXPECT_EQ(Tool({"--wait", "0", "dump", "general"}).Exit, 0);
  EXPECT_EQ(Tool({"--wait", "0", "diff", Store.string(), Store.string()}).Exit, 0);
  const ToolRun Writer = Tool({"--wait", "0", "delete", "New", "--guid", "global"});
  EXPECT_EQ(Writer.Exit, 4) << Writer.Err;
  EXPECT_NE(Writer.Err.find(Holder), std::string::npos) << Writer.Err;
  close(Shared);
  EXPECT_EQ(Tool({"--wait", "x", "list"}).Exit, 2);
}

TEST_F(ToolStoreLock, ASessionHoldsTheFolderForAsLongAsItRuns) {
  Ok({"set", "Kept", "--guid", "global", "--hex", "01"});
  int Input[2];
  ASSERT_EQ(pipe(Input), 0);
  const pid_t Session = fork();
  if (Session == 0) {
    dup2(Input[0], 0);
    close(Input[1]);
    const int Null = open("/dev/null", O_WRONLY);
    dup2(Null, 1);
    execl(COPROCVAR_TOOL_PATH, COPROCVAR_TOOL_PATH, "--store", Store.c_str(), "session", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(Input[0]);
  // The session has booted once a command finds the folder taken by it.
  ToolRun Refused;
  for (int Attempt = 0; Attempt < 1500; ++Attempt) {  // 30 s at most, for a loaded machine
    Refused = Tool({"--wait", "0", "list"});
    if (Refused.Exit == 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(Refused.Exit, 4);
  EXPECT_NE(Refused.Err.find("pid " + std::to_string(Session) + " ("), std::string::npos) << Refused.Err;
  EXPECT_NE(Refused.Err.find("session"), std::string::npos) << Refused.Err;
  close(Input[1]);  // the script ends, and with it the session
  int Status = 0;
  ASSERT_EQ(waitpid(Session, &Status, 0), Session);
  EXPECT_EQ(Ok({"--wait", "0", "list"}).Exit, 0);
}

TEST_F(ToolStoreLock, FourProcessesWritingFiftyVariablesEachLoseNothing) {
  constexpr int kProcesses = 4;
  constexpr int kWritesEach = 50;
  std::vector<pid_t> Writers;
  for (int Process = 0; Process < kProcesses; ++Process) {
    const pid_t Writer = fork();
    if (Writer == 0) {
      // Each writer notes the variables whose set it saw reported done.
      std::ofstream Done(Temp / ("done-" + std::to_string(Process)));
      for (int Write = 0; Write < kWritesEach; ++Write) {
        char Name[16], Data[16];
        std::snprintf(Name, sizeof(Name), "P%dW%d", Process, Write);
        std::snprintf(Data, sizeof(Data), "%02x%02x", Process, Write);
        const ToolRun Run = Tool({"--wait", "300", "set", Name, "--guid", "global", "--hex", Data});
        if (Run.Exit == 0) Done << Name << " " << Data << "\n";
      }
      Done.close();
      _exit(0);
    }
    Writers.push_back(Writer);
  }
  for (const pid_t Writer : Writers) {
    int Status = 0;
    ASSERT_EQ(waitpid(Writer, &Status, 0), Writer);
  }

  std::map<std::string, std::string> Reported;
  for (int Process = 0; Process < kProcesses; ++Process) {
    std::ifstream Done(Temp / ("done-" + std::to_string(Process)));
    std::string Name, Data;
    while (Done >> Name >> Data) Reported[Name] = Data;
  }
  EXPECT_EQ(Reported.size(), static_cast<size_t>(kProcesses * kWritesEach)) << "every set reported done";

  // Every write reported done reads back with its own data, each variable with a data file of its own.
  const json Listed = Ok({"--format", "json", "list"}).Json();
  EXPECT_EQ(Listed["variables"].size(), Reported.size());
  const ToolRun Session = Ok({"session"}, [&] {
    std::string Script;
    for (const auto& [Name, Data] : Reported) Script += R"({"op":"get","guid":"global","name":")" + Name + "\"}\n";
    return Script;
  }());
  const std::vector<json> Answers = Session.Lines();
  ASSERT_EQ(Answers.size(), Reported.size() + 1);
  size_t Line = 1;
  for (const auto& [Name, Data] : Reported) {
    EXPECT_EQ(Answers[Line]["status"], "EFI_SUCCESS") << Name;
    EXPECT_EQ(Answers[Line]["data"], Data) << Name;
    ++Line;
  }
  const json General = Ok({"--format", "json", "dump", "general"}).Json()["stores"][0];
  std::set<std::string> DataFiles;
  for (const json& Record : General["records"]) DataFiles.insert(Record["data_file"].get<std::string>());
  EXPECT_EQ(DataFiles.size(), Reported.size());
  const ToolRun Check = Ok({"check"});
  EXPECT_EQ(Check.Out.find("DAMAGE"), std::string::npos) << Check.Out;
  EXPECT_FALSE(fs::exists(Store / ".partial")) << "no temporary file is made";
}

}  // namespace
}  // namespace tooltest
