// SPDX-License-Identifier: BSD-2-Clause-Patent
// Files the tool writes on request (--svg, --out, -o, --dmpstore, --trace) are written through a
// temporary file in their folder and renamed into place: a planted link is refused, never written
// through, a special file is refused, and a file with a second name keeps its old bytes there.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tool_runner.h"

namespace tooltest {
namespace {

class ToolOutputFiles : public ToolTest {
 protected:
  void SetUp() override {
    Ok({"set", "A", "--guid", "global", "--hex", "0a0b"});
    Outside = Temp / "outside";
    WriteBytes(Outside, std::vector<uint8_t>(64, 0x5A));
  }

  // The command that writes its output to Target.
  static std::vector<std::vector<std::string>> Writers(const fs::path& Target) {
    const std::string File = Target.string();
    return {{"dump", "--svg", File},       {"get", "A", "--guid", "global", "--out", File}, {"export", "-o", File},
            {"export", "--dmpstore", File}, {"--trace", File, "list"}};
  }

  fs::path Outside;
};

TEST_F(ToolOutputFiles, ALinkOrASpecialFileIsRefusedAndNothingIsWrittenThrough) {
  const fs::path Target = Temp / "output";
  enum class Planted { Link, Fifo, Folder };
  for (const Planted Kind : {Planted::Link, Planted::Fifo, Planted::Folder}) {
    for (const std::vector<std::string>& Command : Writers(Target)) {
      fs::remove_all(Target);
      int Reader = -1;
      switch (Kind) {
        case Planted::Link:
          fs::create_symlink(Outside, Target);
          break;
        case Planted::Fifo:
          ASSERT_EQ(mkfifo(Target.c_str(), 0600), 0);
          // A reader, so that a write through the FIFO would not block but land.
          Reader = open(Target.c_str(), O_RDONLY | O_NONBLOCK);
          ASSERT_GE(Reader, 0);
          break;
        case Planted::Folder:
          fs::create_directory(Target);
          break;
      }
      const ToolRun Run = Tool(Command);
      const std::string Case = Command[0] + " " + Command[1] + " into case " + std::to_string(static_cast<int>(Kind));
      EXPECT_EQ(Run.Exit, 4) << Case << "\n" << Run.Err;
      EXPECT_NE(Run.Err.find(Kind == Planted::Link     ? "a symbolic link (refused)"
                             : Kind == Planted::Fifo   ? "not a regular file (refused)"
                                                       : "a folder, not a file (refused)"),
                std::string::npos)
          << Case << "\n" << Run.Err;
      EXPECT_EQ(ReadBytes(Outside), std::vector<uint8_t>(64, 0x5A)) << Case;
      if (Kind == Planted::Link) {
        EXPECT_TRUE(fs::is_symlink(Target)) << Case;
      }
      if (Reader >= 0) {
        char Byte = 0;
        EXPECT_LE(read(Reader, &Byte, 1), 0) << Case << ": nothing went through the FIFO";
        close(Reader);
      }
    }
  }
}

TEST_F(ToolOutputFiles, AFileWithASecondNameIsReplacedNotTruncatedInPlace) {
  const fs::path Target = Temp / "output";
  for (const std::vector<std::string>& Command : Writers(Target)) {
    fs::remove_all(Target);
    fs::create_hard_link(Outside, Target);
    const ToolRun Run = Tool(Command);
    EXPECT_EQ(Run.Exit, 0) << Command[0] << "\n" << Run.Err;
    EXPECT_EQ(ReadBytes(Outside), std::vector<uint8_t>(64, 0x5A)) << Command[0] << ": the other name keeps its bytes";
    EXPECT_NE(ReadBytes(Target), std::vector<uint8_t>(64, 0x5A)) << Command[0];
    EXPECT_FALSE(ReadBytes(Target).empty()) << Command[0];
    EXPECT_EQ(fs::hard_link_count(Outside), 1u) << Command[0];
  }
  // Nothing of the temporary files stays behind.
  std::vector<std::string> Left;
  for (const fs::directory_entry& Entry : fs::directory_iterator(Temp)) Left.push_back(Entry.path().filename());
  std::sort(Left.begin(), Left.end());
  EXPECT_EQ(Left, (std::vector<std::string>{"output", "outside", "store"}));
}

TEST_F(ToolOutputFiles, ATraceFileIsCheckedBeforeTheStoreLockIsTaken) {
  const fs::path Target = Temp / "trace";
  fs::create_symlink(Outside, Target);
  const int Lock = open((Store / ".lock").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(Lock, 0);
  ASSERT_EQ(flock(Lock, LOCK_EX), 0);
  const ToolRun Run = Tool({"--wait", "0", "--trace", Target.string(), "list"});
  close(Lock);
  EXPECT_EQ(Run.Exit, 4) << Run.Err;
  EXPECT_NE(Run.Err.find("--trace"), std::string::npos) << Run.Err;
  EXPECT_NE(Run.Err.find("a symbolic link (refused)"), std::string::npos) << Run.Err;
  EXPECT_EQ(Run.Err.find("in use"), std::string::npos) << "refused before waiting for the store: " << Run.Err;
}

}  // namespace
}  // namespace tooltest
