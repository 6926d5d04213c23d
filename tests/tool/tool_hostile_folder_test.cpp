// SPDX-License-Identifier: BSD-2-Clause-Patent
// A store folder from an untrusted machine: links and special files planted where the store keeps
// its files are refused by every command that reads or writes there, nothing outside the folder is
// read or changed, stale temporaries go, and the critical store cannot be pointed at the general
// store's files.
#include <sys/stat.h>

#include <fstream>

#include "tool_runner.h"

namespace tooltest {
namespace {

// Plants links, a FIFO and a folder at paths inside a store, runs the tool on it, and checks the
// exit code, the message and the files on both sides. SetUp writes one variable with kSetup and
// one named A, then puts 64 bytes of 0x5A in Outside. Snapshots from before and after the commands
// are compared, so a write through a link shows even when the exit code is right. Exit 4 marks a
// refused store here, exit 2 a refused setting.
class ToolHostileFolder : public ToolTest {
 protected:
  void SetUp() override {
    Ok({"set", kSetup, "--hex", "01 02"});
    Ok({"set", "A", "--guid", "global", "--hex", "0a"});
    Outside = Temp / "outside";
    fs::create_directories(Outside);
    // Bytes that would pass for a store header's fields if they were decoded.
    WriteBytes(Outside / "secret", std::vector<uint8_t>(64, 0x5A));
  }
  // Where each planted link leads. It holds one file after SetUp, and the .partial test counts on
  // that number.
  fs::path Outside;
};

TEST_F(ToolHostileFolder, LinksAndSpecialFilesAreRefusedByEveryCommand) {
  enum class Planted { LinkOutside, FolderLinkOutside, Fifo, Folder, Socket };
  const struct {
    const char* File;
    Planted Kind;
  } Plants[] = {
      {"critical/mrc_trg_data", Planted::LinkOutside}, {"NVS/INDEX", Planted::LinkOutside},
      {"NVS/VAR_000", Planted::LinkOutside},           {"NVS", Planted::FolderLinkOutside},
      {"NVS/VAR_000", Planted::Fifo},                  {"critical/mrc_trg_data", Planted::Folder},
      {"NVS/INDEX", Planted::Socket},                  {"NVS/VAR_000", Planted::Socket},
  };
  const std::vector<std::vector<std::string>> Commands = {
      {"dump"}, {"check"}, {"list"}, {"get", "A", "--guid", "global"}, {"export", "-o", "-"},
      {"set", "B", "--guid", "global", "--hex", "0b"}, {"--reset-damaged", "info"}, {"dump", "--svg", "-"},
      {"export", "--dmpstore", "-"}, {"diff", Store.string(), Store.string()}};
  for (const auto& Plant : Plants) {
    fs::remove_all(Store);
    fs::remove_all(Outside / "NVS");
    Ok({"set", kSetup, "--hex", "01 02"});
    Ok({"set", "A", "--guid", "global", "--hex", "0a"});
    const fs::path Path = Store / Plant.File;
    if (Plant.Kind == Planted::FolderLinkOutside) fs::copy(Path, Outside / Plant.File);
    fs::remove_all(Path);
    switch (Plant.Kind) {
      case Planted::LinkOutside:
        fs::create_symlink(Outside / "secret", Path);
        break;
      case Planted::FolderLinkOutside:
        fs::create_directory_symlink(Outside / Plant.File, Path);
        break;
      case Planted::Fifo:
        ASSERT_EQ(mkfifo(Path.c_str(), 0600), 0);
        break;
      case Planted::Folder:
        fs::create_directory(Path);
        break;
      case Planted::Socket:
        ASSERT_TRUE(MakeSocket(Path)) << Path;
        break;
    }
    const std::string Name = std::string(Plant.File) + " as case " + std::to_string(static_cast<int>(Plant.Kind));
    const FileSnapshot OutsideBefore = Snapshot(Outside);
    for (const auto& Command : Commands) {
      const ToolRun Run = Tool(Command);
      EXPECT_EQ(Run.Exit, 4) << Name << ": " << Command[0] << "\n" << Run.Err << Run.Out;
      EXPECT_NE(Run.Err.find("refused"), std::string::npos) << Name << ": " << Command[0] << "\n" << Run.Err;
      // Not one byte of the outside file shows as a header field or data.
      EXPECT_EQ(Run.Out.find("5A5A"), std::string::npos) << Name << ": " << Command[0];
      EXPECT_EQ(Run.Out.find("5a5a"), std::string::npos) << Name << ": " << Command[0];
      EXPECT_EQ(Run.Out.find("1515870810"), std::string::npos) << Name << ": " << Command[0];  // 0x5A5A5A5A
    }
    EXPECT_TRUE(FirstDifference(Snapshot(Outside), OutsideBefore).empty()) << Name;
  }
}

TEST_F(ToolHostileFolder, APlantedTemporaryFolderLinkTakesNoWriteOutside) {
  fs::remove_all(Store / ".partial");
  fs::create_directory_symlink(Outside, Store / ".partial");
  // Writes land in place; the folder of old temporaries is only cleared, and a link there is not
  // followed.
  Ok({"set", "B", "--guid", "global", "--hex", "0b"});
  EXPECT_EQ(Snapshot(Outside).size(), 1u) << "only the file that was there";
  EXPECT_EQ(Ok({"--format", "json", "get", "B", "--guid", "global"}).Json()["data"], "0b");
}

TEST_F(ToolHostileFolder, StaleTemporariesAreRemovedByTheNextWriterOnly) {
  // As an earlier version, which wrote through temporary files, left them.
  fs::create_directories(Store / ".partial");
  WriteBytes(Store / ".partial/write-12345-1-0", {1, 2, 3});
  WriteBytes(Store / ".partial/write-abandoned", {4});
  fs::create_symlink(Outside / "secret", Store / ".partial/write-link");
  Ok({"check"});
  EXPECT_EQ(std::distance(fs::directory_iterator(Store / ".partial"), fs::directory_iterator()), 3)
      << "a reader leaves them: a writer may be at work";
  Ok({"get", "A", "--guid", "global"});
  EXPECT_TRUE(fs::is_empty(Store / ".partial"));
  EXPECT_EQ(ReadBytes(Outside / "secret").size(), 64u) << "the link went, not what it points at";
}

TEST_F(ToolHostileFolder, TheCriticalStoreCannotNameAFileOrFolderOfTheGeneralStore) {
  const FileSnapshot Before = Snapshot(Store);
  // The general store's files, its folder, what would lie under one of its files, and what would
  // share its folder.
  for (const char* Name : {"NVS/INDEX", "NVS/VAR_000", "NVS/VAR_252", ".lock", ".partial/x", "../outside", "NVS",
                           "NVS/INDEX/x", "NVS/VAR_007/y", "NVS/critical"}) {
    const fs::path Settings = Temp / "settings.json";
    std::ofstream(Settings) << R"({"critical_file_name": ")" << Name << R"("})";
    const ToolRun Run = Tool({"--platform", Settings.string(), "set", kSetup, "--hex", "03"});
    EXPECT_EQ(Run.Exit, 2) << Name << "\n" << Run.Err;
    EXPECT_NE(Run.Err.find("critical_file_name"), std::string::npos) << Run.Err;
    EXPECT_TRUE(FirstDifference(Snapshot(Store), Before).empty()) << Name;
  }
  const ToolRun Session = Tool({"session"}, R"({"op":"restart","platform":{"critical_file_name":"NVS/INDEX"}})" "\n");
  EXPECT_EQ(Session.Exit, 2);
  EXPECT_TRUE(FirstDifference(Snapshot(Store), Before).empty());
}

}  // namespace
}  // namespace tooltest
