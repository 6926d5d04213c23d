// SPDX-License-Identifier: BSD-2-Clause-Patent
// The coprocvar binary on a store folder: variables written, read, listed and deleted across
// separate runs, export and import, the platform settings, and input it must refuse untouched.
#include <fstream>

#include "tool_runner.h"

namespace tooltest {
namespace {


// Runs that should succeed go through Ok, here and in the helpers; a test that expects a failing
// exit code calls Tool directly and inspects the result itself.
class ToolVariables : public ToolTest {
 protected:
  // Extra goes after the variable name, so callers can add options of get itself, such as --guid
  // or --auth; options that precede the command, such as --platform, cannot be passed this way.
  json Get(const std::string& Variable, const std::vector<std::string>& Extra = {}) {
    std::vector<std::string> Args = {"--format", "json", "get", Variable};
    Args.insert(Args.end(), Extra.begin(), Extra.end());
    return Ok(Args).Json();
  }
  json List() { return Ok({"--format", "json", "list"}).Json(); }
};

TEST_F(ToolVariables, SetGetListDeleteRoundTripAcrossRuns) {
  const fs::path DataFile = Temp / "blob.bin";
  WriteBytes(DataFile, {0x00, 0xFF, 0x10, 0x80, 0x7F});
  Ok({"set", kSetup, "--hex", "01 02 03 04"});
  Ok({"set", kMemoryConfig, "-a", "NV,BS", "--file", DataFile.string()});
  Ok({"set", "Lang", "--guid", "global", "--ascii", "en-US"});
  Ok({"set", "Title-" + kGlobal, "--utf16", "Hi"});
  // After End of DXE the write travels as signed messages; a boot-phase run reads it back.
  Ok({"--phase", "runtime", "set", "Late", "--guid", "global", "-a", "0x7", "--hex", "aabb"});

  // The rows serve twice: they are looked up by name, and then compared by index with the listing.
  // They must therefore stay in enumeration order, critical variables before general ones and each
  // group in the order it was set above. Data is lower-case hex without spaces: "Hi" as UTF-16 is
  // 48006900, two little-endian units with no terminator. Setup was set without -a and expects
  // 0x7, while NV,BS gives 0x3.
  const struct {
    std::string Variable;
    std::string Data;
    uint32_t Attributes;
    std::string Store;
  } Expected[] = {
      {kSetup, "01020304", 0x7, "critical"},
      {kMemoryConfig, "00ff10807f", 0x3, "critical"},
      {"Lang-" + kGlobal, "656e2d5553", 0x7, "general"},
      {"Title-" + kGlobal, "48006900", 0x7, "general"},
      {"Late-" + kGlobal, "aabb", 0x7, "general"},
  };
  for (const auto& Case : Expected) {
    const json Read = Get(Case.Variable);
    EXPECT_EQ(Read["status"], "EFI_SUCCESS") << Case.Variable;
    EXPECT_EQ(Read["data"], Case.Data) << Case.Variable;
    EXPECT_EQ(Read["attributes"], Case.Attributes) << Case.Variable;
    EXPECT_EQ(Read["store"], Case.Store) << Case.Variable;
  }

  // Enumeration order: the critical store first, each store in record order.
  const json Listed = List();
  // This has to be an ASSERT, because the loop below indexes the array up to 4 and must not run on
  // a shorter list.
  ASSERT_EQ(Listed["variables"].size(), 5u);
  for (size_t Index = 0; Index < 5; ++Index) {
    const json& Item = Listed["variables"][Index];
    EXPECT_EQ(Item["name"].get<std::string>() + "-" + Item["guid"].get<std::string>(), Expected[Index].Variable);
    // Two hex digits stand for one byte: "656e2d5553" has 10 digits, so the listed size of Lang is
    // 5.
    EXPECT_EQ(Item["size"], Expected[Index].Data.size() / 2);
    EXPECT_EQ(Item["store"], Expected[Index].Store);
  }

  // A critical variable that changes its size is deleted, the store compacted, and added again.
  Ok({"set", kSetup, "--hex", "09 08 07 06 05 04"});
  EXPECT_EQ(Get(kSetup)["data"], "090807060504");
  const fs::path Raw = Temp / "raw.bin";
  // With --out the file holds the bare value, so it is compared as bytes and not as hex text.
  Ok({"get", kSetup, "--out", Raw.string()});
  EXPECT_EQ(ReadBytes(Raw), (std::vector<uint8_t>{9, 8, 7, 6, 5, 4}));

  Ok({"delete", "Lang", "--guid", "global"});
  const ToolRun Missing = Tool({"get", "Lang-" + kGlobal});
  EXPECT_EQ(Missing.Exit, 1);
  EXPECT_NE(Missing.Err.find("EFI_NOT_FOUND"), std::string::npos) << Missing.Err;
  // Five variables less Lang; giving Setup a new size must not have left a second entry for it.
  EXPECT_EQ(List()["variables"].size(), 4u);
  // The deleted general variable leaves its data file empty.
  EXPECT_TRUE(ReadBytes(Store / "NVS/VAR_000").empty());
}

TEST_F(ToolVariables, GuidsAreReadInEitherCaseAndPrintedInUpperCase) {
  // The write takes name and GUID joined in one argument, the read takes them apart through
  // --guid, so this also shows that both forms reach the same variable.
  Ok({"set", "Mixed-8be4df61-93ca-11d2-aa0d-00e098032b8c", "--hex", "01"});
  const json Read = Get("Mixed", {"--guid", "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"});
  EXPECT_EQ(Read["guid"], kGlobal);
  EXPECT_EQ(Read["data"], "01");
}

TEST_F(ToolVariables, AGetWithTooSmallABufferReportsTheSizeNeeded) {
  Ok({"set", "Big", "--guid", "global", "--hex", "0102030405"});
  // The value has five bytes and the buffer offered has four. The run fails, yet it still prints
  // its JSON, with the size a caller needs for a second try; the status appears on both output
  // streams.
  const ToolRun Small = Tool({"--format", "json", "get", "Big", "--guid", "global", "--size", "4"});
  EXPECT_EQ(Small.Exit, 1);
  EXPECT_EQ(Small.Json()["status"], "EFI_BUFFER_TOO_SMALL");
  EXPECT_EQ(Small.Json()["size"], 5);
  EXPECT_NE(Small.Err.find("EFI_BUFFER_TOO_SMALL"), std::string::npos);
}

TEST_F(ToolVariables, AuthenticationFieldsAreStoredAndReadBack) {
  // The count needs more than 32 bits: cut to 32 it would read back as 0x22334455 and fail the
  // comparison below.
  Ok({"set", "Signed", "--guid", "global", "--hex", "01", "--monotonic-count", "0x1122334455", "--pubkey-index", "7",
      "--timestamp", "2024-05-01T12:30:45.5"});
  const json Read = Get("Signed", {"--guid", "global", "--auth"});
  EXPECT_EQ(Read["monotonic_count"], 0x1122334455ull);
  EXPECT_EQ(Read["pubkey_index"], 7);
  // Year 2024 = 0x07E8, May 1st, 12:30:45, 500000000 ns = 0x1DCD6500.
  EXPECT_EQ(Read["timestamp"], "e80705010c1e2d000065cd1d00000000");
}

TEST_F(ToolVariables, ExportThenImportIntoAFreshFolderGivesIdenticalStoreFiles) {
  // Each variable is set once and none is deleted, so the source store holds no leftovers of
  // earlier values that the imported copy would have to reproduce byte for byte.
  Ok({"set", kSetup, "--hex", "01 02 03"});
  Ok({"set", kMemoryConfig, "--hex", "aa bb cc dd ee ff 00 11 22"});
  Ok({"set", "Lang", "--guid", "global", "--ascii", "en-US"});
  // Here the timestamp is given as 32 hex digits, the form in which get prints it: e807 is the
  // year 2024 in little-endian order, then 05 is May and 01 the first. The option takes this form
  // as well as the ISO one.
  Ok({"set", "Auth", "--guid", "global", "-a", "NV,BS,RT,TA", "--hex", "5a", "--monotonic-count", "99",
      "--pubkey-index", "3", "--timestamp", "e8070501000000000000000000000000"});
  Ok({"set", "Hw", "--guid", "global", "-a", "NV,BS,RT,HR", "--hex", "0000"});
  const fs::path Export = Temp / "export.json";
  Ok({"export", "-o", Export.string()});

  const fs::path Fresh = Temp / "fresh";
  // The dry run has to come before the real import, since the check after it relies on the folder
  // not existing yet.
  const ToolRun DryRun = ToolOn(Fresh, {"import", Export.string(), "--dry-run"});
  EXPECT_EQ(DryRun.Exit, 0) << DryRun.Err;
  EXPECT_FALSE(fs::exists(Fresh)) << "a dry run changes nothing";

  const ToolRun Imported = ToolOn(Fresh, {"import", Export.string()});
  ASSERT_EQ(Imported.Exit, 0) << Imported.Err;
  // FirstDifference returns an empty string for equal snapshots, and otherwise text that serves as
  // the failure message.
  const std::string Difference = FirstDifference(Snapshot(Fresh), Snapshot(Store));
  EXPECT_TRUE(Difference.empty()) << Difference;
}

TEST_F(ToolVariables, MalformedInputIsRefusedWithExit2AndChangesNoFile) {
  Ok({"set", "Kept", "--guid", "global", "--hex", "01"});
  // Taken after one variable is stored, so that damage to existing content would show as well as
  // added files.
  const FileSnapshot Before = Snapshot(Store);
  const fs::path Settings = Temp / "settings.json";
  std::ofstream(Settings) << R"({"critical_store_size": 65536, "flash_size": 4})";
  const fs::path BadImport = Temp / "bad.json";
  // Entry A is valid and only B has an odd digit count. An import that wrote entries as it read
  // them would store A before failing, and the snapshot comparison would catch it.
  std::ofstream(BadImport) << R"({"variables": [{"name": "A", "guid": "global", "attributes": 7, "data": "01"},
                                                 {"name": "B", "guid": "global", "attributes": 7, "data": "0"}]})";

  // The first two cases differ in kind: a last group of 11 digits does not have the shape of a
  // GUID, so no Name-GUID split is found, while a G among 12 characters has the right length but
  // is no hex digit. "01 023" counts as five digits, the space being ignored.
  const struct {
    std::vector<std::string> Args;
    std::string Message;
  } Cases[] = {
      {{"set", "Foo-8BE4DF61-93CA-11D2-AA0D-00E098032B8", "--hex", "01"}, "expected Name-GUID"},
      {{"set", "Foo-8BE4DF61-93CA-11D2-AA0D-00E098032B8G", "--hex", "01"}, "not a GUID"},
      {{"get", "Foo", "--guid", "nonsense"}, "not a GUID"},
      {{"set", "Foo", "--guid", "global", "--hex", "01 023"}, "odd number of hex digits"},
      {{"set", "Foo", "--guid", "global", "--hex", "zz"}, "is not hex"},
      {{"set", "Foo", "--guid", "global", "-a", "NV,BS,XY", "--hex", "01"}, "unknown attribute name \"XY\""},
      {{"--platform", Settings.string(), "set", "Foo", "--guid", "global", "--hex", "01"},
       "unknown setting \"flash_size\""},
      {{"set", "Foo", "--guid", "global"}, "exactly one of --hex"},
      {{"set", "Foo", "--guid", "global", "--hex", "01", "--timestamp", "yesterday"}, "--timestamp"},
      {{"import", BadImport.string()}, "odd number of hex digits"},
      {{"--phase", "later", "list"}, "--phase"},
      {{"--trace", (Temp / "trace.txt").string(), "get", "Foo", "--guid", "bad"}, "not a GUID"},
      {{"frobnicate"}, ""},
  };
  for (const auto& Case : Cases) {
    const ToolRun Run = Tool(Case.Args);
    std::string Command;
    for (const std::string& Arg : Case.Args) Command += " " + Arg;
    EXPECT_EQ(Run.Exit, 2) << Command << "\n" << Run.Err;
    EXPECT_NE(Run.Err.find(Case.Message), std::string::npos) << Command << "\n" << Run.Err;
    // Compared after every command and not once at the end, so a change is reported with the
    // command that caused it.
    const std::string Difference = FirstDifference(Snapshot(Store), Before);
    EXPECT_TRUE(Difference.empty()) << Command << ": " << Difference;
  }
  // One case above combines --trace with a bad GUID, so arguments must be checked before the trace
  // file is opened.
  EXPECT_FALSE(fs::exists(Temp / "trace.txt")) << "refused input opens no trace file";
  EXPECT_FALSE(fs::exists(Temp / "never")) << "refused input creates no store folder";
  // This is the first run on that folder. The bad GUID has to be refused before the folder is
  // created, which the check that follows confirms.
  EXPECT_EQ(ToolOn(Temp / "never", {"set", "Foo", "--guid", "bad", "--hex", "01"}).Exit, 2);
  EXPECT_FALSE(fs::exists(Temp / "never"));
}

// Exit code 4 stands for files and folders the host cannot provide, as opposed to 2 for malformed
// input and 1 for a status returned by the variable services.
TEST_F(ToolVariables, HostFailuresExitWith4) {
  WriteBytes(Temp / "plain-file", {1});
  const ToolRun NotAFolder = ToolOn(Temp / "plain-file", {"list"});
  EXPECT_EQ(NotAFolder.Exit, 4) << NotAFolder.Err;
  // X must exist, so that the read itself succeeds and only writing to the missing output folder
  // can fail; otherwise the run could end with EFI_NOT_FOUND and exit code 1.
  Ok({"set", "X", "--guid", "global", "--hex", "01"});
  const ToolRun NoOutFolder = Tool({"get", "X", "--guid", "global", "--out", (Temp / "no/such/folder/x").string()});
  EXPECT_EQ(NoOutFolder.Exit, 4) << NoOutFolder.Err;
  EXPECT_EQ(Tool({"set", "X", "--guid", "global", "--file", (Temp / "missing.bin").string()}).Exit, 4);
  EXPECT_EQ(Tool({"--platform", (Temp / "missing.json").string(), "list"}).Exit, 4);
}

TEST_F(ToolVariables, PlatformSettingsReachTheDriver) {
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before the path is handed to a run of the tool.
  const auto Settings = [&](const std::string& Name, const std::string& Json) {
    const fs::path Path = Temp / Name;
    std::ofstream(Path) << Json;
    return Path.string();
  };
  // No critical store: the critical list goes to the general store.
  const std::string NoCritical = Settings("no-critical.json", R"({"critical_file_name": ""})");
  Ok({"--platform", NoCritical, "set", kSetup, "--hex", "01"});
  // Settings apply to a single run, so the read must name the same file as the write.
  EXPECT_EQ(Ok({"--platform", NoCritical, "--format", "json", "get", kSetup}).Json()["store"], "general");
  EXPECT_FALSE(fs::exists(Store / "critical/mrc_trg_data"));

  const std::string Closed = Settings("closed.json", R"({"services_enabled": false})");
  const ToolRun Gate = Tool({"--platform", Closed, "list"});
  // The settings file itself is well-formed, so this is exit code 1 and not 2.
  EXPECT_EQ(Gate.Exit, 1);
  EXPECT_NE(Gate.Err.find("no SmmVariableService"), std::string::npos) << Gate.Err;

  const std::string NoDeferral = Settings("mode2.json", R"({"handoff_mode": 2})");
  EXPECT_EQ(Ok({"--platform", NoDeferral, "--format", "json", "info"}).Json()["deferral_active"], false);
  // The same query with default settings is the control: it shows that handoff_mode made the
  // difference.
  EXPECT_EQ(Ok({"--format", "json", "info"}).Json()["deferral_active"], true);

  // A coprocessor in another operating mode refuses every immediate file operation.
  const std::string Busy = Settings("busy.json", R"({"coprocessor_mode_bits": 1})");
  const ToolRun Refused = Tool({"--platform", Busy, "set", "Y", "--guid", "global", "--hex", "01"});
  EXPECT_EQ(Refused.Exit, 1);
  // Only the prefix is checked, so any EFI error status passes.
  EXPECT_NE(Refused.Err.find("EFI_"), std::string::npos);
}

}  // namespace
}  // namespace tooltest
