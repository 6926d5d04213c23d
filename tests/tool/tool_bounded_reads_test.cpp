// SPDX-License-Identifier: BSD-2-Clause-Patent
// Files far larger than the format allows, and inputs that never end: every command reads at most
// what it can use and refuses the rest with a message, in bounded memory.
#include <unistd.h>

#include <cstring>

#include "sim/asan_poison.h"
#include "tool_runner.h"

namespace tooltest {
namespace {

// The 64-bit literal keeps products such as 8 * kGiB from overflowing.
constexpr uint64_t kGiB = 1ull << 30;
// Byte offset of the first record in NVS/INDEX; with kDataSizeOffset added, that record's DataSize
// is at byte 52.
constexpr size_t kFirstRecord = 40;
constexpr size_t kDataSizeOffset = 12;  // in a record

// Growing a file with truncate leaves a hole that reads as zeros. A failed ASSERT returns from
// this helper only, so the calling test goes on, with the failure recorded.
void Extend(const fs::path& File, uint64_t Size) { ASSERT_EQ(truncate(File.c_str(), static_cast<off_t>(Size)), 0); }

// The most a single command of the tool may take, on any store it accepts.
constexpr uint64_t kToolMemoryGoalKiB = 64 * 1024;
constexpr uint32_t kLargestCriticalStore = 16u << 20;

// A critical store image of Size bytes holding as many records as fit: each the smallest a variable
// has (the name "A"), live, of its own GUID and with one byte of data below the record area. None
// is a variable of the critical list, so each has a finding too.
std::vector<uint8_t> CrowdedCriticalStore(uint32_t Size, uint32_t* Count) {
  constexpr uint32_t kRecordBytes = 40;  // fixed header, name and NUL, aligned
  const uint32_t Records = (Size - 41) / (kRecordBytes + 1);
  // The signature of the plain store.
  std::vector<uint8_t> Image = {0x16, 0x36, 0xCF, 0xDD, 0x75, 0x32, 0x64, 0x41,
                                0x98, 0xB6, 0xFE, 0x85, 0x70, 0x7F, 0xFE, 0x7D};
  PutLittleEndian(&Image, 40ull + Records * (kRecordBytes + 1), 4);  // Size
  PutLittleEndian(&Image, 0xFE5A0001, 4);                            // Reserved1, Reserved2, Format, State
  PutLittleEndian(&Image, Records, 4);                               // DataAreaSize
  PutLittleEndian(&Image, Records, 4);                               // RecordCount
  PutLittleEndian(&Image, uint64_t{Records} * kRecordBytes, 4);      // RecordAreaSize
  PutLittleEndian(&Image, 44, 4);                                    // Reserved3
  for (uint32_t Index = 0; Index < Records; ++Index) {
    PutLittleEndian(&Image, 0x3F0055AA, 4);                // StartId, Reserved, State live
    PutLittleEndian(&Image, 7, 4);                         // NV, BS, RT
    PutLittleEndian(&Image, 4, 4);                         // NameSize
    PutLittleEndian(&Image, 1, 4);                         // DataSize
    PutLittleEndian(&Image, Size - 2 - Index, 4);          // DataOffset, from the top down
    PutLittleEndian(&Image, Index, 4);                     // the GUID
    PutLittleEndian(&Image, 0x56781234, 4);
    PutLittleEndian(&Image, 0, 8);
    PutLittleEndian(&Image, 0x0041, 4);                    // "A"
  }
  Image.resize(Size, 0x5A);
  *Count = Records;
  return Image;
}

// The crowded store beside Image changed so that a diff finds every kind of difference at scale: the
// records of odd index under another GUID (only in A and only in B), those of even index with other data.
std::vector<uint8_t> CrowdedStoreToCompare(std::vector<uint8_t> Image, uint32_t Records) {
  constexpr size_t kRecordBytes = 40;
  constexpr size_t kGuidSecondHalf = 24;  // in a record: its GUID's Data2 and Data3
  const size_t Size = Image.size();
  for (uint32_t Index = 0; Index < Records; ++Index) {
    if (Index % 2 == 0) {
      Image[Size - 2 - Index] ^= 0xFF;
    } else {
      Image[kFirstRecord + Index * kRecordBytes + kGuidSecondHalf] ^= 0xFF;
    }
  }
  return Image;
}

class ToolBoundedMemory : public ToolTest {
 protected:
  // The crowded critical store of Size bytes in Store, and the platform file that gives that size.
  uint32_t PlantCrowdedStore(uint32_t Size) {
    uint32_t Records = 0;
    fs::create_directories(Store / "critical");
    fs::create_directories(Store / "NVS");
    WriteBytes(Store / "critical/mrc_trg_data", CrowdedCriticalStore(Size, &Records));
    Platform = TextFile("platform.json", "{\"critical_store_size\": " + std::to_string(Size) + "}");
    return Records;
  }
  // Beside the crowded store of Size bytes, the folder of the store it is compared with.
  fs::path PlantStoreToCompare(uint32_t Size, uint32_t Records) const {
    const fs::path Folder = Temp / "compared";
    fs::create_directories(Folder / "critical");
    fs::create_directories(Folder / "NVS");
    uint32_t Unused = 0;
    WriteBytes(Folder / "critical/mrc_trg_data", CrowdedStoreToCompare(CrowdedCriticalStore(Size, &Unused), Records));
    return Folder;
  }
  // The tool on Store with its standard output thrown away: a dump of the crowded store is hundreds
  // of megabytes, which this test need not hold.
  ToolRun Discarding(const std::vector<std::string>& Args) const {
    std::vector<std::string> Words = {"sh", "-c", "exec \"$0\" \"$@\" >/dev/null", COPROCVAR_TOOL_PATH,
                                      "--store", Store.string(), "--platform", Platform};
    Words.insert(Words.end(), Args.begin(), Args.end());
    return Program(Words);
  }

  std::string Platform;
};

TEST_F(ToolBoundedMemory, TheMostCrowdedLargestStoreIsReportedWithinTheBound) {
#ifdef SIM_ASAN
  GTEST_SKIP() << "under AddressSanitizer the resident set counts its shadow memory and the quarantine of freed "
                  "blocks, several times what the tool keeps; the release and default builds measure the bound";
#else
  const uint32_t Records = PlantCrowdedStore(kLargestCriticalStore);
  ASSERT_GT(Records, 400000u);
  const std::string Picture = (Temp / "store.svg").string();
  for (const std::vector<std::string>& Command : std::vector<std::vector<std::string>>{
           {"dump"}, {"--format", "json", "dump"}, {"dump", "--all-records"}, {"check"}, {"--format", "json", "check"},
           {"dump", "--svg", Picture}, {"dump", "--svg", "-"}}) {
    std::string Shown;
    for (const std::string& Word : Command) Shown += " " + Word;
    const ToolRun Run = Discarding(Command);
    EXPECT_EQ(Run.Exit, 0) << Shown << "\n" << Run.Err;
    EXPECT_EQ(Run.Err, "") << Shown;
    EXPECT_LT(Run.PeakMemoryKiB, kToolMemoryGoalKiB) << Shown;
  }
  const std::string Compared = PlantStoreToCompare(kLargestCriticalStore, Records).string();
  for (const std::vector<std::string>& Command : std::vector<std::vector<std::string>>{
           {"diff", Store.string(), Store.string()}, {"diff", Store.string(), Compared},
           {"--format", "json", "diff", Store.string(), Compared}}) {
    std::string Shown;
    for (const std::string& Word : Command) Shown += " " + Word;
    const ToolRun Run = Discarding(Command);
    EXPECT_EQ(Run.Exit, Command.back() == Compared ? 1 : 0) << Shown << "\n" << Run.Err;
    EXPECT_EQ(Run.Err, "") << Shown;
    EXPECT_LT(Run.PeakMemoryKiB, kToolMemoryGoalKiB) << Shown;
  }
#endif
}

// The reports are written as they are made, in the bytes the whole document would have had.
TEST_F(ToolBoundedMemory, AStreamedReportIsTheDocumentItShows) {
  const uint32_t Records = PlantCrowdedStore(64 * 1024);
  for (const std::vector<std::string>& Command :
       std::vector<std::vector<std::string>>{{"dump"}, {"dump", "--all-records"}, {"dump", "general"}, {"check"}}) {
    std::vector<std::string> Words = {"--platform", Platform, "--format", "json"};
    Words.insert(Words.end(), Command.begin(), Command.end());
    const ToolRun Run = Ok(Words);
    // Parsed keeping the order of the members, to be dumped whole again.
    const nlohmann::ordered_json Document = nlohmann::ordered_json::parse(Run.Out);
    EXPECT_EQ(Run.Out, Document.dump(2) + "\n") << Command.back();
    if (Command.size() == 1 && Command[0] == "dump") {
      EXPECT_EQ(Document["stores"][0]["records"].size(), Records);
      EXPECT_EQ(Document["stores"][0]["findings"].size(), Records);
    }
  }
  const ToolRun Diff =
      Tool({"--platform", Platform, "--format", "json", "diff", Store.string(),
            PlantStoreToCompare(64 * 1024, Records).string()});
  EXPECT_EQ(Diff.Exit, 1) << Diff.Err;
  const nlohmann::ordered_json Document = nlohmann::ordered_json::parse(Diff.Out);
  EXPECT_EQ(Diff.Out, Document.dump(2) + "\n");
  EXPECT_EQ(Document["only_in_a"].size() + Document["different"].size(), Records);
}

class ToolBoundedReads : public ToolTest {};

TEST_F(ToolBoundedReads, HugeStoreFilesAreRefusedWithoutBeingReadWhole) {
  Ok({"set", kSetup, "--hex", "01 02 03"});
  Ok({"set", "Small", "--guid", "global", "--hex", "0a0b0c"});
  const FileSnapshot Before = Snapshot(Store);
  Extend(Store / "critical/mrc_trg_data", 8 * kGiB);  // sparse: costs no disk

  for (const std::vector<std::string>& Command :
       std::vector<std::vector<std::string>>{{"check"}, {"dump", "critical"}}) {
    const ToolRun Run = Tool(Command);
    EXPECT_EQ(Run.Exit, 3) << Command[0] << "\n" << Run.Err << Run.Out;
    EXPECT_LT(Run.PeakMemoryKiB, kMemoryBoundKiB) << Command[0];
  }
  // The driver leaves such a store unloaded; the general store still serves.
  const ToolRun Listed = Tool({"--format", "json", "list"});
  EXPECT_EQ(Listed.Exit, 0) << Listed.Err;
  EXPECT_EQ(Listed.Json()["variables"].size(), 1u);
  EXPECT_LT(Listed.PeakMemoryKiB, kMemoryBoundKiB);
  EXPECT_NE(Tool({"check"}).Out.find("holds 8589934592 bytes, more than the store size 65536"), std::string::npos);

  // A data file far longer than its variable: the driver reads one byte past the 3 its record gives
  // and reports the variable damaged, and check names it; neither reads the file whole.
  fs::remove(Store / "critical/mrc_trg_data");
  WriteBytes(Store / "critical/mrc_trg_data", Before.at("critical/mrc_trg_data"));
  Extend(Store / "NVS/VAR_000", 2 * kGiB);
  const ToolRun Get = Tool({"--format", "json", "get", "Small", "--guid", "global"});
  EXPECT_EQ(Get.Exit, 1) << Get.Out;
  EXPECT_NE(Get.Err.find("EFI_VOLUME_CORRUPTED"), std::string::npos) << Get.Err;
  EXPECT_NE(Get.Err.find("`coprocvar check` names it"), std::string::npos) << Get.Err;
  EXPECT_LT(Get.PeakMemoryKiB, kMemoryBoundKiB);
  const ToolRun Check = Tool({"check"});
  EXPECT_EQ(Check.Exit, 3);
  EXPECT_NE(Check.Out.find("holds 2147483648 bytes, but DataSize is 3"), std::string::npos) << Check.Out;
}

TEST_F(ToolBoundedReads, ExportRefusesARecordThatClaimsGigabytes) {
  // Huge has to be set first, since the patch below goes to the first record of the index.
  Ok({"set", "Huge", "--guid", "global", "--hex", "01"});
  Ok({"set", "Fine", "--guid", "global", "--hex", "02"});
  std::vector<uint8_t> Index = ReadBytes(Store / "NVS/INDEX");
  // 0xFFFFFFF0 is the 4294967280 of the message; allocating what the record claims would break the
  // memory bound.
  const uint32_t Claimed = 0xFFFFFFF0;
  std::memcpy(Index.data() + kFirstRecord + kDataSizeOffset, &Claimed, sizeof(Claimed));
  WriteBytes(Store / "NVS/INDEX", Index);

  const fs::path Export = Temp / "export.json";
  const ToolRun Run = Tool({"export", "-o", Export.string()});
  // Exit 3 does not mean that no file was written: the export goes on past the bad record, and its
  // output must still be whole JSON.
  EXPECT_EQ(Run.Exit, 3) << Run.Err;
  EXPECT_NE(Run.Err.find("Huge-" + kGlobal + " claims 4294967280 bytes"), std::string::npos) << Run.Err;
  EXPECT_LT(Run.PeakMemoryKiB, kMemoryBoundKiB);
  const std::vector<uint8_t> Written = ReadBytes(Export);
  const json Exported = json::parse(std::string(Written.begin(), Written.end()));
  ASSERT_EQ(Exported["variables"].size(), 1u) << "the sound variable is still exported";
  EXPECT_EQ(Exported["variables"][0]["name"], "Fine");
}

TEST_F(ToolBoundedReads, InputFilesAreReadUpToWhatCanBeUsed) {
  Ok({"set", "Kept", "--guid", "global", "--hex", "01"});
  const FileSnapshot Before = Snapshot(Store);
  // One byte more than the 65500 that a variable's data may have.
  WriteBytes(Temp / "too-big.bin", std::vector<uint8_t>(65501, 0x11));
  // truncate does not create a file, so an empty one is written first.
  WriteBytes(Temp / "huge.json", {});
  Extend(Temp / "huge.json", 2 * kGiB);
  fs::create_directories(Temp / "a-folder");
  // Exit 2 stands for content that is too long, exit 4 for a path that the host cannot read as a
  // file. /dev/zero has no end and reports no useful size, so only a limit on the bytes read can
  // stop those runs.
  const struct {
    std::vector<std::string> Args;
    int Exit;
    const char* Message;
  } Cases[] = {
      {{"set", "X", "--guid", "global", "--file", "/dev/zero"}, 2, "holds more than the 65500 bytes"},
      {{"set", "X", "--guid", "global", "--file", (Temp / "too-big.bin").string()}, 2, "holds more than the 65500"},
      {{"set", "X", "--guid", "global", "--file", (Temp / "a-folder").string()}, 4, "is a folder, not a file"},
      {{"import", (Temp / "huge.json").string()}, 2, "holds more than"},
      {{"import", (Temp / "a-folder").string()}, 4, "is a folder"},
      {{"--platform", "/dev/zero", "list"}, 2, "holds more than"},
      {{"--platform", (Temp / "a-folder").string(), "list"}, 4, "is a folder"},
      {{"session", (Temp / "a-folder").string()}, 4, "is a folder"},
  };
  for (const auto& Case : Cases) {
    const ToolRun Run = Tool(Case.Args);
    EXPECT_EQ(Run.Exit, Case.Exit) << Case.Args.back() << "\n" << Run.Err;
    EXPECT_NE(Run.Err.find(Case.Message), std::string::npos) << Run.Err;
    EXPECT_LT(Run.PeakMemoryKiB, kMemoryBoundKiB) << Case.Args.back();
    // Compared after each case, so a change to the store is blamed on the command that made it.
    EXPECT_TRUE(FirstDifference(Snapshot(Store), Before).empty()) << Case.Args.back();
  }
  // A session line that never ends is answered as too long, and the session goes on.
  const ToolRun Long = Tool({"session"}, std::string(9u << 20, ' ') + "x\n" + R"({"op":"deferral_active"})" "\n");
  // The line is 9 * 2^20 = 9437184 spaces and an x. The exit code keeps the failure although the
  // operation after it succeeds.
  EXPECT_EQ(Long.Exit, 2);
  const std::vector<json> Lines = Long.Lines();
  // The session prints one line before its answers, so Lines[1] answers the long line and Lines[2]
  // the deferral_active operation.
  ASSERT_EQ(Lines.size(), 3u);
  EXPECT_NE(Lines[1]["error"].get<std::string>().find("longer than"), std::string::npos);
  EXPECT_EQ(Lines[2]["value"], true);
}

}  // namespace
}  // namespace tooltest
