// SPDX-License-Identifier: BSD-2-Clause-Patent
// dump and check: the store files decoded offline, and damage found before the driver meets it.
#include "tool_runner.h"

namespace tooltest {
namespace {

// The name and vendor GUID in one word, the form in which the commands here also take a variable.
const std::string kMemoryBootData = "MemoryBootData-B0767CBC-4705-4D35-8866-17A9B85E3843";
// The store header takes the first 40 bytes of a file and the records follow it.
constexpr size_t kFirstRecord = 40;
// The state is byte 3 of a record, so the first record's state is at 40 + 3 = 43 in the file.
constexpr size_t kStateOffset = 3;

// The helpers are public because the damage functions in CheckFindsDamage call them through a
// ToolStoreFiles pointer, which protected members would not allow.
class ToolStoreFiles : public ToolTest {
 public:
  fs::path Critical() const { return Store / "critical/mrc_trg_data"; }
  // Returns the first store of the JSON output, so Which should name a single one. A damaged store
  // still gives output but exits with 3, which the caller then has to expect.
  json Dump(const std::string& Which, int ExpectedExit = 0) {
    const ToolRun Run = Tool({"--format", "json", "dump", Which});
    EXPECT_EQ(Run.Exit, ExpectedExit) << Run.Err;
    return Run.Json()["stores"][0];
  }
  // Changes one byte and keeps the length, so a test damages exactly one field. An offset past the
  // end fails the test and writes nothing.
  void Patch(const fs::path& File, size_t Offset, uint8_t Value) {
    std::vector<uint8_t> Bytes = ReadBytes(File);
    ASSERT_LT(Offset, Bytes.size());
    Bytes[Offset] = Value;
    WriteBytes(File, Bytes);
  }
};

TEST_F(ToolStoreFiles, DumpShowsYieldingAndDeletedRecordsAndTheCriticalMap) {
  Ok({"set", kSetup, "--hex", "01 02 03 04 05 06 07 08"});      // 8 bytes: x odd, a gap of 3 above it
  Ok({"set", kMemoryConfig, "--hex", "aa bb cc"});              // deleted below
  Ok({"set", kMemoryBootData, "--hex", "11 22"});
  Ok({"delete", kMemoryConfig});
  // A record that yields to a live twin: never written by the driver, but honoured when read.
  Patch(Critical(), kFirstRecord + kStateOffset, 0x3E);

  const json Critical = Dump("critical");
  // The deleted record is still counted: deleting changes its state and leaves the record in its
  // place.
  ASSERT_EQ(Critical["records"].size(), 3u);
  const struct {
    uint64_t Offset;
    int State;
    const char* Name;
    const char* StateName;
    uint64_t DataOffset;
    uint64_t DataSize;
  } Expected[] = {
      // Store size 65536, the data bottom starting at 65535: x = bottom - size, the block at x - ((-x - 2) mod 4).
      {40, 0x3E, "Setup", "yielding", 65524, 8},         // x 65527, gap 3
      {116, 0x3D, "MemoryConfig", "deleted", 65520, 3},  // x 65521, gap 1
      {208, 0x3F, "MemoryBootData", "live", 65518, 2},   // x 65518, gap 0
  };
  for (size_t Index = 0; Index < 3; ++Index) {
    const json& Record = Critical["records"][Index];
    EXPECT_EQ(Record["offset"], Expected[Index].Offset) << Index;
    EXPECT_EQ(Record["state"], Expected[Index].State) << Index;
    EXPECT_EQ(Record["state_name"], Expected[Index].StateName) << Index;
    EXPECT_EQ(Record["name"], Expected[Index].Name) << Index;
    EXPECT_EQ(Record["data_offset"], Expected[Index].DataOffset) << Index;
    EXPECT_EQ(Record["data_size"], Expected[Index].DataSize) << Index;
    EXPECT_EQ(Record["reached"], true);
  }
  EXPECT_EQ(Critical["header"]["record_count"], 3);
  // The 17 bytes are the data 8 + 3 + 2 and the gaps 3 + 1 + 0. The deleted record's bytes are
  // still included.
  EXPECT_EQ(Critical["header"]["data_area_size"], 65535 - 65518);
  // A yielding record alone does not count as damage.
  EXPECT_EQ(Critical["damaged"], false);

  // The map covers the image without holes: header, records, free space, data blocks with their
  // gaps, and the last byte.
  std::vector<std::string> Kinds;
  // Where the next span has to start. Each span must begin exactly where the one before it ended,
  // which rules out both holes and overlaps.
  uint64_t Next = 0;
  for (const json& Span : Critical["map"]) {
    EXPECT_EQ(Span["start"], Next) << Span;
    Next = Span["end"];
    Kinds.push_back(Span["kind"]);
  }
  EXPECT_EQ(Next, 65536u);
  // Data blocks are laid from the end downwards, so in rising order they come newest first:
  // MemoryBootData without a gap, MemoryConfig with 1 byte, Setup with 3.
  EXPECT_EQ(Kinds, (std::vector<std::string>{"header", "records", "free", "data", "data", "gap", "data", "gap",
                                             "last-byte"}));

  // The driver agrees: the yielding record is the variable, the deleted one is gone.
  EXPECT_EQ(Ok({"--format", "json", "get", kSetup}).Json()["data"], "0102030405060708");
  EXPECT_EQ(Tool({"get", kMemoryConfig}).Exit, 1);

  const ToolRun Text = Ok({"dump", "critical"});
  for (const char* Word : {"yielding", "deleted", "live", "map of the image", "free", "gap", "last-byte"}) {
    EXPECT_NE(Text.Out.find(Word), std::string::npos) << Word << "\n" << Text.Out;
  }
}

TEST_F(ToolStoreFiles, DumpOfTheGeneralStoreShowsDataFilesOfDeletedRecords) {
  Ok({"set", "Gone", "--guid", "global", "--hex", "01 02"});
  Ok({"set", "Kept", "--guid", "global", "--hex", "03"});
  Ok({"delete", "Gone", "--guid", "global"});
  const json General = Dump("general");
  ASSERT_EQ(General["records"].size(), 2u);
  EXPECT_EQ(General["records"][0]["state_name"], "deleted");
  EXPECT_EQ(General["records"][0]["data_file"], "NVS/VAR_000");
  // The deleted variable's data file stays but is emptied, so the dump lists it with size 0.
  EXPECT_EQ(General["records"][0]["data_file_size"], 0);
  EXPECT_EQ(General["records"][1]["data_file"], "NVS/VAR_001");
  EXPECT_EQ(General["records"][1]["data_file_size"], 1);
  // Only the live byte of Kept is counted. The critical store, in contrast, still counts the data
  // of deleted records.
  EXPECT_EQ(General["header"]["data_area_size"], 1);
}

TEST_F(ToolStoreFiles, CheckFindsDamage) {
  // Each case damages a fresh store and names the text that check must print. A's data is in
  // NVS/VAR_000 and B's in NVS/VAR_001. INDEX holds two records, the second at 108, which is the
  // 0x6C in the last finding.
  const struct {
    const char* Name;
    std::function<void(ToolStoreFiles*)> Damage;
    const char* Finding;
  } Cases[] = {
      {"damaged header", [](ToolStoreFiles* T) { T->Patch(T->Critical(), 22, 0x00); }, "the header is corrupt"},
      {"missing data file", [](ToolStoreFiles* T) { fs::remove(T->Store / "NVS/VAR_001"); },
       "data file NVS/VAR_001 is missing"},
      {"data file of the wrong size",
       [](ToolStoreFiles* T) {
         std::vector<uint8_t> Bytes = ReadBytes(T->Store / "NVS/VAR_000");
         Bytes.push_back(0xEE);
         WriteBytes(T->Store / "NVS/VAR_000", Bytes);
       },
       "holds 3 bytes, but DataSize is 2"},
      {"record count",
       [](ToolStoreFiles* T) { T->Patch(T->Store / "NVS/INDEX", 28, 5); }, "RecordCount is 5, but the walk visits 2"},
      {"broken record start",
       [](ToolStoreFiles* T) { T->Patch(T->Store / "NVS/INDEX", 108, 0x00); }, "the record walk stops at 0x0000006C"},
  };
  for (const auto& Case : Cases) {
    // The damage of one case must not show up in the next.
    fs::remove_all(Store);
    Ok({"set", kSetup, "--hex", "01"});
    Ok({"set", "A", "--guid", "global", "--hex", "0102"});
    Ok({"set", "B", "--guid", "global", "--hex", "03"});
    // The store has to pass before it is damaged, or the finding could have another cause.
    ASSERT_EQ(Ok({"check"}).Out.find("DAMAGE"), std::string::npos) << Case.Name;

    Case.Damage(this);
    const ToolRun Check = Tool({"check"});
    EXPECT_EQ(Check.Exit, 3) << Case.Name << "\n" << Check.Out;
    EXPECT_NE(Check.Out.find(Case.Finding), std::string::npos) << Case.Name << "\n" << Check.Out;
    const ToolRun Json = Tool({"--format", "json", "check"});
    EXPECT_EQ(Json.Exit, 3) << Case.Name;
    EXPECT_EQ(Json.Json()["damaged"], true) << Case.Name;
    // Dump exits with 3 as well, so both commands signal the damage to a script.
    EXPECT_EQ(Tool({"dump"}).Exit, 3) << Case.Name;
  }
}

TEST_F(ToolStoreFiles, ADamagedHeaderIsNotHandedToTheDriverUnlessAsked) {
  Ok({"set", kSetup, "--hex", "01"});
  Patch(Critical(), 23, 0x00);
  const std::vector<uint8_t> Damaged = ReadBytes(Critical());
  const ToolRun Refused = Tool({"list"});
  EXPECT_EQ(Refused.Exit, 3);
  EXPECT_NE(Refused.Err.find("--reset-damaged"), std::string::npos) << Refused.Err;
  // The refused run must leave the file byte for byte as it was, so that the choice to reset stays
  // with the user.
  EXPECT_EQ(ReadBytes(Critical()), Damaged);

  // Let through, the driver starts the critical store afresh: a 40-byte empty image.
  Ok({"--reset-damaged", "list"});
  // 40 bytes is the header alone: Setup is gone, which is the price of the option.
  EXPECT_EQ(ReadBytes(Critical()).size(), 40u);
  EXPECT_EQ(Ok({"check"}).Exit, 0);
}

TEST_F(ToolStoreFiles, AllRecordsShowsWhatTheWalkCannotReach) {
  Ok({"set", "A", "--guid", "global", "--hex", "01"});
  Ok({"set", "B", "--guid", "global", "--hex", "02"});
  Patch(Store / "NVS/INDEX", kFirstRecord, 0x00);  // the first StartId: the walk ends at once
  // Both records are still in the file, but the walk stops at the first and lists nothing.
  EXPECT_EQ(Dump("general", 3)["records"].size(), 0u);
  const ToolRun Run = Tool({"--format", "json", "dump", "general", "--all-records"});
  EXPECT_EQ(Run.Exit, 3);
  const json Records = Run.Json()["stores"][0]["records"];
  // A is not listed even now, because its own start mark is the one that was overwritten. B has an
  // intact mark and is found without the walk, so it is marked as not reached.
  ASSERT_EQ(Records.size(), 1u);
  EXPECT_EQ(Records[0]["name"], "B");
  EXPECT_EQ(Records[0]["reached"], false);
}

}  // namespace
}  // namespace tooltest
