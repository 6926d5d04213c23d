// A store folder from an untrusted machine: links and special files planted where the store keeps
// its files are refused by every command that reads or writes there, nothing outside the folder is
// read or changed, stale temporaries go, and the critical store cannot be pointed at the general
// store's files.
#include <sys/stat.h>

#include <fstream>

#include "tool_runner.h"

namespace tooltest {
namespace {

namespace fs = std::filesystem;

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
  fs::path Outside;
};

TEST_F(ToolHostileFolder, LinksAndSpecialFilesAreRefusedByEveryCommand) {
  const struct {
    const char* Name;
    void (*Plant)(const fs::path& Store, const fs::path& Outside);
  } Plants[] = {
      {"critical file linked outside",
       [](const fs::path& S, const fs::path& O) {
         fs::remove(S / "critical/mrc_trg_data");
         fs::create_symlink(O / "secret", S / "critical/mrc_trg_data");
       }},
      {"index linked outside",
       [](const fs::path& S, const fs::path& O) {
         fs::remove(S / "NVS/INDEX");
         fs::create_symlink(O / "secret", S / "NVS/INDEX");
       }},
      {"data file linked outside",
       [](const fs::path& S, const fs::path& O) {
         fs::remove(S / "NVS/VAR_000");
         fs::create_symlink(O / "secret", S / "NVS/VAR_000");
       }},
      {"folder of the general store linked outside",
       [](const fs::path& S, const fs::path& O) {
         fs::copy(S / "NVS", O / "NVS");
         fs::remove_all(S / "NVS");
         fs::create_directory_symlink(O / "NVS", S / "NVS");
       }},
      {"data file is a FIFO",
       [](const fs::path& S, const fs::path&) {
         fs::remove(S / "NVS/VAR_000");
         ASSERT_EQ(mkfifo((S / "NVS/VAR_000").c_str(), 0600), 0);
       }},
      {"critical file is a folder",
       [](const fs::path& S, const fs::path&) {
         fs::remove(S / "critical/mrc_trg_data");
         fs::create_directory(S / "critical/mrc_trg_data");
       }},
  };
  const std::vector<std::vector<std::string>> Commands = {
      {"dump"}, {"check"}, {"list"}, {"get", "A", "--guid", "global"}, {"export", "-o", "-"},
      {"set", "B", "--guid", "global", "--hex", "0b"}, {"--reset-damaged", "info"}};
  for (const auto& Plant : Plants) {
    fs::remove_all(Store);
    fs::remove_all(Outside / "NVS");
    Ok({"set", kSetup, "--hex", "01 02"});
    Ok({"set", "A", "--guid", "global", "--hex", "0a"});
    Plant.Plant(Store, Outside);
    const FileSnapshot OutsideBefore = Snapshot(Outside);
    for (const auto& Command : Commands) {
      const ToolRun Run = Tool(Command);
      EXPECT_EQ(Run.Exit, 4) << Plant.Name << ": " << Command[0] << "\n" << Run.Err << Run.Out;
      EXPECT_NE(Run.Err.find("refused"), std::string::npos) << Plant.Name << ": " << Command[0] << "\n" << Run.Err;
      // Not one byte of the outside file shows as a header field or data.
      EXPECT_EQ(Run.Out.find("5A5A"), std::string::npos) << Plant.Name << ": " << Command[0];
      EXPECT_EQ(Run.Out.find("5a5a"), std::string::npos) << Plant.Name << ": " << Command[0];
      EXPECT_EQ(Run.Out.find("1515870810"), std::string::npos) << Plant.Name << ": " << Command[0];  // 0x5A5A5A5A
    }
    EXPECT_TRUE(FirstDifference(Snapshot(Outside), OutsideBefore).empty()) << Plant.Name;
  }
}

TEST_F(ToolHostileFolder, APlantedTemporaryFolderLinkTakesNoWriteOutside) {
  fs::remove_all(Store / ".partial");
  fs::create_directory_symlink(Outside, Store / ".partial");
  const ToolRun Run = Tool({"set", "B", "--guid", "global", "--hex", "0b"});
  EXPECT_EQ(Run.Exit, 4) << Run.Err;
  EXPECT_NE(Run.Err.find(".partial: a symbolic link (refused)"), std::string::npos) << Run.Err;
  EXPECT_EQ(Snapshot(Outside).size(), 1u) << "only the file that was there";
}

TEST_F(ToolHostileFolder, StaleTemporariesAreRemovedByTheNextWriterOnly) {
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

TEST_F(ToolHostileFolder, TheCriticalStoreCannotNameAFileOfTheGeneralStore) {
  const FileSnapshot Before = Snapshot(Store);
  for (const char* Name : {"NVS/INDEX", "NVS/VAR_000", "NVS/VAR_252", ".lock", ".partial/x", "../outside"}) {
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
