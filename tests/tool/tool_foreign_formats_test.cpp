// SPDX-License-Identifier: BSD-2-Clause-Patent
// Variables in the formats of the systems people already have: folders as Linux's efivarfs shows
// them, read and written by the real efivar where it is installed, and the UEFI Shell's dmpstore
// file, byte for byte. Round trips into a fresh folder read back the same variables; hostile or
// foreign input is skipped or refused with its reason.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "tool_runner.h"

namespace tooltest {
namespace {

// These GUIDs are in lower case because the expected file names and efivar's listing are compared
// as exact text. The order differs between the two: a file is NAME-GUID, while efivar takes and
// lists GUID-NAME.
const std::string kGlobalLower = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
const std::string kSetupLower = "a04a27f4-df00-4d42-b552-39511302113d";

// The CRC32 of the UEFI boot services, bit by bit: checked against its standard check value below.
uint32_t BitwiseCrc32(const std::vector<uint8_t>& Bytes) {
  // This is the reflected form of the CRC: it starts from all ones, consumes the lowest bit first
  // and is inverted at the end.
  uint32_t Crc = 0xFFFFFFFF;
  for (uint8_t Byte : Bytes) {
    Crc ^= Byte;
    // The subtraction turns the lowest bit into a mask: 0u - 1 is all ones, so the polynomial is
    // applied, and 0u - 0 is zero, so the step is a plain shift.
    for (int Bit = 0; Bit < 8; ++Bit) Crc = (Crc >> 1) ^ (0xEDB88320 & (0u - (Crc & 1)));
  }
  return ~Crc;
}

// A name in UCS-2 with its NUL.
std::vector<uint8_t> Ucs2(const std::string& Name) {
  std::vector<uint8_t> Bytes;
  // Each character becomes its own byte and a zero high byte, which is right for ASCII names
  // alone. "Setup" gives 10 bytes here and 12 with the NUL.
  for (char Character : Name) Bytes.insert(Bytes.end(), {static_cast<uint8_t>(Character), 0});
  Bytes.insert(Bytes.end(), {0, 0});
  return Bytes;
}

// One variable of a dmpstore file, built from its fields: sizes, name, GUID, attributes, data, then
// the CRC32 of all of them.
std::vector<uint8_t> DmpstoreRecord(const std::vector<uint8_t>& Name, const std::vector<uint8_t>& Guid,
                                    uint32_t Attributes, const std::vector<uint8_t>& Data) {
  std::vector<uint8_t> Record;
  // The name size counts bytes, including the NUL, not characters: 8 for "Bad". Name is taken as
  // raw bytes so that the tests can build malformed names under a matching CRC.
  PutLittleEndian(&Record, static_cast<uint32_t>(Name.size()), 4);
  PutLittleEndian(&Record, static_cast<uint32_t>(Data.size()), 4);
  Record.insert(Record.end(), Name.begin(), Name.end());
  Record.insert(Record.end(), Guid.begin(), Guid.end());
  PutLittleEndian(&Record, Attributes, 4);
  Record.insert(Record.end(), Data.begin(), Data.end());
  // The CRC is computed as an argument, before the call appends anything, so it covers the fields
  // above and not itself. A record is 32 bytes plus its name and data.
  PutLittleEndian(&Record, BitwiseCrc32(Record), 4);
  return Record;
}

// The GUIDs as the 16 bytes of an EFI_GUID.
const std::vector<uint8_t> kSetupGuidBytes = {0xF4, 0x27, 0x4A, 0xA0, 0x00, 0xDF, 0x42, 0x4D,
                                              0xB5, 0x52, 0x39, 0x51, 0x13, 0x02, 0x11, 0x3D};
const std::vector<uint8_t> kGlobalGuidBytes = {0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11,
                                               0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};

// The tests fill the store through the tool, or plant files by hand, then compare what the tool
// exports or imports with bytes built here or with what efivar reports. Diff is used where two
// stores should agree.
class ToolForeignFormats : public ToolTest {
 protected:
  // Variables in both stores, with and without authentication fields.
  void FillStore() {
    // No attributes are given here, and the exports below expect 7 (NV,BS,RT) for such a variable.
    // The round trip test counts on exactly five variables from this function, so a change here
    // must be made there too.
    Ok({"set", kSetup, "--hex", "01 02 03"});
    Ok({"set", kMemoryConfig, "-a", "NV,BS", "--hex", "aa bb cc dd"});
    Ok({"set", "Lang", "--guid", "global", "--ascii", "en-US"});
    Ok({"set", "Boot0001", "--guid", "global", "--hex", "09 00 00 00 2c 00"});
    // HR is the bit 0x08, so the four attributes add up to 0x0F in the exported file.
    Ok({"set", "Hw", "--guid", "global", "-a", "NV,BS,RT,HR", "--hex", "00 11"});
  }
  ToolRun Efivar(const fs::path& Folder, const std::vector<std::string>& Args) const {
    std::vector<std::string> Words = {"efivar"};
    Words.insert(Words.end(), Args.begin(), Args.end());
    // The variable redirects efivar from the system's own efivarfs to the test's folder. The
    // closing slash is needed because efivar puts the file name directly after this path.
    return Program(Words, {"EFIVARFS_PATH=" + Folder.string() + "/"});
  }
  json Diff(const fs::path& A, const fs::path& B, int ExpectedExit) const {
    // The exit code carries the result as well as the JSON: the round trip test passes 1 for
    // stores that differ.
    const ToolRun Run = Tool({"--format", "json", "diff", A.string(), B.string()});
    EXPECT_EQ(Run.Exit, ExpectedExit) << Run.Err << Run.Out;
    return Run.Json();
  }
};

TEST_F(ToolForeignFormats, EfivarfsExportHasOneFilePerVariableThatEfivarReads) {
  FillStore();
  const fs::path Folder = Temp / "efivars";
  Ok({"export", "--efivarfs", Folder.string()});
  const FileSnapshot Files = Snapshot(Folder);
  // Each file is the attributes as four little-endian bytes, then the data with nothing after it:
  // "en-US" is five bytes, without a NUL.
  const FileSnapshot Expected = {
      {"Setup-" + kSetupLower, {0x07, 0, 0, 0, 0x01, 0x02, 0x03}},
      {"MemoryConfig-b0767cbc-4705-4d35-8866-17a9b85e3843", {0x03, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD}},
      {"Lang-" + kGlobalLower, {0x07, 0, 0, 0, 'e', 'n', '-', 'U', 'S'}},
      {"Boot0001-" + kGlobalLower, {0x07, 0, 0, 0, 0x09, 0, 0, 0, 0x2C, 0}},
      {"Hw-" + kGlobalLower, {0x0F, 0, 0, 0, 0x00, 0x11}},
  };
  const std::string Difference = FirstDifference(Files, Expected);
  EXPECT_TRUE(Difference.empty()) << Difference;

  // The skip comes after the byte comparison, so the layout is still checked on a machine without
  // efivar.
  if (!Installed("efivar")) GTEST_SKIP() << "efivar is not installed";
  const ToolRun Listed = Efivar(Folder, {"-l"});
  EXPECT_EQ(Listed.Exit, 0) << Listed.Err;
  // The last item is spelled as a std::string because a braced list in a range-for needs one
  // common type for its elements. Searching with the newline makes sure that the name ends there.
  for (const std::string& Variable : {kSetupLower + "-Setup", kGlobalLower + "-Lang", kGlobalLower + "-Boot0001",
                                      kGlobalLower + "-Hw", std::string("b0767cbc-4705-4d35-8866-17a9b85e3843-MemoryConfig")}) {
    EXPECT_NE(Listed.Out.find(Variable + "\n"), std::string::npos) << Variable << "\n" << Listed.Out;
  }
  const ToolRun Printed = Efivar(Folder, {"-p", "-n", kGlobalLower + "-Lang"});
  EXPECT_EQ(Printed.Exit, 0) << Printed.Err;
  // These bytes are "en-US" in hexadecimal, so the data begins after the four attribute bytes. The
  // text checked next is efivar's name for the RT bit.
  EXPECT_NE(Printed.Out.find("65 6e 2d 55 53"), std::string::npos) << Printed.Out;
  EXPECT_NE(Printed.Out.find("Runtime Service Access"), std::string::npos) << Printed.Out;
}

TEST_F(ToolForeignFormats, AVariableThatEfivarWritesImportsAndReadsBack) {
  if (!Installed("efivar")) GTEST_SKIP() << "efivar is not installed";
  const fs::path Folder = Temp / "efivars";
  fs::create_directories(Folder);
  WriteBytes(Temp / "value.bin", {0xC0, 0xFF, 0xEE});
  // The type 7 is the attributes NV, BS and RT, which are expected back below. The value file is
  // named relative to the working directory, so this relies on Program running efivar in Temp.
  const ToolRun Written = Efivar(Folder, {"-w", "-t", "7", "-n", kGlobalLower + "-Written", "-f", "value.bin"});
  ASSERT_EQ(Written.Exit, 0) << Written.Err;
  Ok({"import", "--efivarfs", Folder.string()});
  const json Read = Ok({"--format", "json", "get", "Written", "--guid", "global"}).Json();
  EXPECT_EQ(Read["data"], "c0ffee");
  EXPECT_EQ(Read["attributes"], 7);
}

TEST_F(ToolForeignFormats, RoundTripsIntoAFreshFolderReadBackTheSameVariables) {
  FillStore();
  // The time stamp is what neither format carries: the variable comes back without it.
  Ok({"set", "Timed", "--guid", "global", "-a", "NV,BS,RT,TA", "--hex", "5a", "--timestamp", "2024-05-01T12:00:00"});
  const struct {
    std::string Format;
    std::string Target;
  } Formats[] = {{"--efivarfs", "efivars"}, {"--dmpstore", "variables.dmp"}};
  for (const auto& Format : Formats) {
    // Each format gets a fresh store of its own, so variables left by the first import cannot hide
    // a loss in the second.
    const fs::path Target = Temp / Format.Target, Fresh = Temp / ("fresh" + Format.Target);
    const ToolRun Exported = Tool({"export", Format.Format, Target.string()});
    EXPECT_EQ(Exported.Exit, 0) << Exported.Err;
    // The lost time stamp is a warning, not a failure: the export still exits with 0 and writes
    // the variable.
    EXPECT_NE(Exported.Err.find("carries no authentication fields: those of 1 variable are not exported"),
              std::string::npos) << Exported.Err;
    const ToolRun Imported = ToolOn(Fresh, {"import", Format.Format, Target.string()});
    ASSERT_EQ(Imported.Exit, 0) << Format.Format << "\n" << Imported.Err;

    // The expected exit is 1 because Timed must differ. The five variables of FillStore count as
    // the same, and the single difference in Timed shows that its data and attributes, including
    // TA, came through.
    const json Compared = Diff(Store, Fresh, 1);
    EXPECT_EQ(Compared["same"], 5) << Format.Format;
    EXPECT_TRUE(Compared["only_in_a"].empty() && Compared["only_in_b"].empty()) << Compared;
    ASSERT_EQ(Compared["different"].size(), 1u) << Compared;
    EXPECT_EQ(Compared["different"][0]["name"], "Timed");
    ASSERT_EQ(Compared["different"][0]["differences"].size(), 1u) << Compared;
    EXPECT_EQ(Compared["different"][0]["differences"][0]["field"], "timestamp");
  }
}

TEST_F(ToolForeignFormats, DmpstoreExportIsTheShellsLayoutByteForByte) {
  // The helper is proved first against the known CRC32 of "123456789", since the expected records
  // below depend on it.
  EXPECT_EQ(BitwiseCrc32({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xCBF43926u);
  Ok({"set", kSetup, "--hex", "01 02 03"});
  Ok({"set", "Lang", "--guid", "global", "-a", "NV,BS", "--ascii", "en"});
  const fs::path File = Temp / "variables.dmp";
  Ok({"export", "--dmpstore", File.string()});
  // The records follow each other with no header, padding or trailer, and their order is part of
  // the comparison: 47 bytes for Setup, then 44 for Lang.
  std::vector<uint8_t> Expected = DmpstoreRecord(Ucs2("Setup"), kSetupGuidBytes, 0x7, {1, 2, 3});
  const std::vector<uint8_t> Lang = DmpstoreRecord(Ucs2("Lang"), kGlobalGuidBytes, 0x3, {'e', 'n'});
  Expected.insert(Expected.end(), Lang.begin(), Lang.end());
  const std::string Difference = FirstDifference({{"file", ReadBytes(File)}}, {{"file", Expected}});
  EXPECT_TRUE(Difference.empty()) << Difference;
  // The string is built from a range, not from a pointer, so the zero bytes inside the records are
  // compared too.
  EXPECT_EQ(Ok({"export", "--dmpstore", "-"}).Out, std::string(Expected.begin(), Expected.end()));
}

TEST_F(ToolForeignFormats, AMalformedDmpstoreFileIsRefusedWholeWithItsReason) {
  const std::vector<uint8_t> Good = DmpstoreRecord(Ucs2("Good"), kGlobalGuidBytes, 0x7, {1, 2, 3, 4});
  // Placing the bad record after a good one shows that a fault found late still keeps the earlier
  // variable out of the store.
  const auto Then = [&](std::vector<uint8_t> Second) {
    std::vector<uint8_t> File = Good;
    File.insert(File.end(), Second.begin(), Second.end());
    return File;
  };
  // Bytes is a copy, so Bad stays intact for the other cases.
  const auto Flipped = [](std::vector<uint8_t> Bytes, size_t Offset) {
    Bytes[Offset] ^= 0xFF;
    return Bytes;
  };
  // The CRC is computed over the malformed name, so it matches, and the name rule is what must
  // refuse the record.
  const auto Named = [](const std::vector<uint8_t>& Name) { return DmpstoreRecord(Name, kGlobalGuidBytes, 0x7, {1}); };
  const std::vector<uint8_t> Bad = DmpstoreRecord(Ucs2("Bad"), kGlobalGuidBytes, 0x7, {9, 9});  // 42 bytes
  // Good takes 4 + 4 + 10 + 16 + 4 + 4 + 4 = 46 bytes, so the second record, with index 1, starts
  // at 0x2E.
  const std::string Second = "variable 1 at offset 0x0000002E";
  // The offsets count within Bad: its CRC is the last 4 bytes, so size - 5 is the last data byte.
  // Flipping byte 3 turns the name size 8 into 0xFF000008, which is 4278190088, and the expected
  // message names that size rather than a CRC. The name cases cover an odd length, a NUL alone, a
  // missing NUL and an early one.
  const struct {
    const char* Case;
    std::vector<uint8_t> File;
    std::string Message;
  } Cases[] = {
      {"a data byte changed", Then(Flipped(Bad, Bad.size() - 5)), Second + ": its CRC32 is"},
      {"the CRC changed", Then(Flipped(Bad, Bad.size() - 1)), Second + ": its CRC32 is"},
      {"cut short", Then(std::vector<uint8_t>(Bad.begin(), Bad.end() - 1)), "need 42 bytes, and the file holds 41 more"},
      {"inside the sizes", Then({0x08, 0x00, 0x00}), Second + ": the file ends inside its sizes"},
      {"a name size of 4 GiB", Then(Flipped(Bad, 3)), "a name of 4278190088 bytes"},
      {"an odd name size", Then(Named({'B', 0, 'a', 0, 0, 0, 0})), "a name size of 7 bytes is not a name"},
      {"no name", Then(Named({0, 0})), "a name size of 2 bytes is not a name"},
      {"no terminator", Then(Named({'B', 0, 'a', 0, 'd', 0})), "not terminated by its only NUL"},
      {"a NUL inside", Then(Named({'B', 0, 0, 0, 'd', 0, 0, 0})), "not terminated by its only NUL"},
  };
  for (const auto& Case : Cases) {
    WriteBytes(Temp / "bad.dmp", Case.File);
    const ToolRun Run = Tool({"import", "--dmpstore", (Temp / "bad.dmp").string()});
    EXPECT_EQ(Run.Exit, 2) << Case.Case << "\n" << Run.Err;
    EXPECT_NE(Run.Err.find(Case.Message), std::string::npos) << Case.Case << "\n" << Run.Err;
    // No test step has created the store, so its mere existence would mean that the good first
    // record was written.
    EXPECT_FALSE(fs::exists(Store)) << Case.Case << ": nothing is set from a file with a bad record";
  }
  // The good record alone, and an empty file, are fine.
  WriteBytes(Temp / "good.dmp", Good);
  EXPECT_EQ(Ok({"import", "--dmpstore", (Temp / "good.dmp").string(), "--dry-run"}).Out,
            "would set Good-" + kGlobal + " (NV,BS,RT, 4 bytes)\n1 variables checked, nothing changed\n");
}

TEST_F(ToolForeignFormats, ImportSkipsWithAWarningWhatCannotBeStoredOrRead) {
  const fs::path Folder = Temp / "efivars", Outside = Temp / "outside";
  fs::create_directories(Folder);
  WriteBytes(Outside, {0x07, 0, 0, 0, 0x5A, 0x5A});
  // Plant gives the file a valid variable name, so an entry made with it is judged by its content.
  const auto Plant = [&](const std::string& Name, const std::vector<uint8_t>& Content) {
    WriteBytes(Folder / (Name + "-" + kGlobalLower), Content);
  };
  Plant("Kept", {0x07, 0, 0, 0, 0x01});
  // 0x06 is BS and RT without the NV bit 0x01, so the file can be read but the variable cannot be
  // stored.
  Plant("Volatile", {0x06, 0, 0, 0, 0x01});
  Plant("Empty", {0x07, 0, 0, 0});
  Plant("Short", {0x07, 0});
  Plant("Huge", {});
  // The file must exist first, as truncate does not create one. It then reports 1 GiB while taking
  // up almost no disk space.
  ASSERT_EQ(truncate((Folder / ("Huge-" + kGlobalLower)).c_str(), 1ll << 30), 0);  // sparse
  fs::create_symlink(Outside, Folder / ("Linked-" + kGlobalLower));
  // Opening a FIFO for reading blocks until a writer appears, so an import that simply opened each
  // entry would hang here.
  ASSERT_EQ(mkfifo((Folder / ("Fifo-" + kGlobalLower)).c_str(), 0600), 0);
  fs::create_directory(Folder / ("Folder-" + kGlobalLower));
  ASSERT_TRUE(MakeSocket(Folder / ("Socket-" + kGlobalLower)));
  WriteBytes(Folder / "README", {'x'});
  // The byte 0xFF never occurs in UTF-8. The escape ends before the U, which is not a hexadecimal
  // digit.
  WriteBytes(Folder / "Bad\xFFUtf8-8be4df61-93ca-11d2-aa0d-00e098032b8c", {0x07, 0, 0, 0, 1});

  const ToolRun Run = Tool({"--format", "json", "import", "--efivarfs", Folder.string()});
  ASSERT_EQ(Run.Exit, 0) << Run.Err;
  EXPECT_LT(Run.PeakMemoryKiB, kMemoryBoundKiB) << "the huge file is not read, even under a sanitizer";
  const json Result = Run.Json();
  ASSERT_EQ(Result["variables"].size(), 1u) << Result;
  EXPECT_EQ(Result["variables"][0]["name"], "Kept");
  // The entries are compared by position, so the order matters: first the eight that are refused
  // by name, kind or size, sorted by name, then the two that were read but cannot be set. A new
  // entry must go into the right group.
  const struct {
    const char* Entry;
    const char* Reason;
  } Skipped[] = {
      {"Bad\\xFFUtf8-", "not valid UTF-8"},
      {"Fifo-", "not a regular file (refused)"},
      {"Folder-", "a folder, not a file (refused)"},
      {"Huge-", "holds 1073741824 bytes, more than the 65504 allowed"},
      {"Linked-", "a symbolic link (refused)"},
      {"README", "not a variable's file"},
      {"Short-", "fewer than the 4 of the attributes"},
      {"Socket-", "not a regular file (refused)"},
      {"Empty-", "it has no data, and a write without data deletes"},
      {"Volatile-", "the attributes lack NV"},
  };
  ASSERT_EQ(Result["skipped"].size(), std::size(Skipped)) << Result["skipped"];
  for (size_t Index = 0; Index < std::size(Skipped); ++Index) {
    const std::string Item = Result["skipped"][Index];
    // rfind with position 0 can match at the start alone, so this is a prefix test. The full name
    // would go on with the GUID.
    EXPECT_EQ(Item.rfind(Skipped[Index].Entry, 0), 0u) << Item;
    EXPECT_NE(Item.find(Skipped[Index].Reason), std::string::npos) << Item;
    EXPECT_NE(Run.Err.find("warning: skipped " + Item), std::string::npos) << Run.Err;
  }
  // The link's target still has its 6 bytes, so the import did not change its size through the
  // link.
  EXPECT_EQ(ReadBytes(Outside).size(), 6u);
}

TEST_F(ToolForeignFormats, AFolderOfMoreVariablesThanAnyStoreHoldsIsRefused) {
  const fs::path Folder = Temp / "efivars";
  fs::create_directories(Folder);
  // 1025 files as large as a variable can be, sparse: 64 MiB and more in all.
  for (int Index = 0; Index < 1025; ++Index) {
    // Appended, not "V" + std::string: GCC 12 at -O3 warns falsely about that.
    const fs::path File = Folder / std::string("V").append(std::to_string(Index)).append("-").append(kGlobalLower);
    WriteBytes(File, {0x07, 0, 0, 0});
    // Each file is extended with zeros to exactly the allowed 65504 bytes, so it is the total that
    // must cause the refusal and not a single file.
    ASSERT_EQ(truncate(File.c_str(), 65504), 0);
  }
  const ToolRun Run = Tool({"import", "--efivarfs", Folder.string()});
  EXPECT_EQ(Run.Exit, 2) << Run.Err;
  EXPECT_NE(Run.Err.find("hold more than the 67108864 bytes that are read of a folder"), std::string::npos) << Run.Err;
  EXPECT_LT(Run.PeakMemoryKiB, kMemoryBoundKiB);
  EXPECT_FALSE(fs::exists(Store));
}

TEST_F(ToolForeignFormats, NamesThatCannotBeFileNamesAreReportedAndLeftOut) {
  const fs::path Names = Temp / "names.json";
  const std::string Long(230, 'L');  // with "-" and the GUID, 267 bytes
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the import reads it. The name_hex 00d8 is the little-endian unit 0xD800, a surrogate
  // without its partner, which UTF-8 cannot express.
  std::ofstream(Names) << R"({"variables": [{"name": "Fine", "guid": "global", "attributes": 7, "data": "01"},
      {"name": "A/B", "guid": "global", "attributes": 7, "data": "02"},
      {"name_hex": "00d8", "guid": "global", "attributes": 7, "data": "03"},
      {"name": ")" << Long << R"(", "guid": "global", "attributes": 7, "data": "04"}]})";
  Ok({"import", Names.string()});
  const fs::path Folder = Temp / "efivars";
  const ToolRun Run = Tool({"--format", "json", "export", "--efivarfs", Folder.string()});
  // Names that are left out do not make the export fail. The exit stays 0, and the caller learns
  // of them from left_out and the warnings.
  EXPECT_EQ(Run.Exit, 0) << Run.Err;
  EXPECT_EQ(Snapshot(Folder).size(), 1u);
  EXPECT_TRUE(fs::exists(Folder / ("Fine-" + kGlobalLower)));
  // The array holds pairs: the start of an item at 2 * Index and its reason right after it, in the
  // order in which the tool reports them.
  const char* const Reasons[] = {"A/B-" , "holds a /, which a file name cannot",
                                 "\\u{D800}-", "a lone surrogate",
                                 "LLLL", "267 bytes, more than the 255 of a file name"};
  ASSERT_EQ(Run.Json()["left_out"].size(), 3u) << Run.Out;
  for (size_t Index = 0; Index < 3; ++Index) {
    const std::string Item = Run.Json()["left_out"][Index];
    EXPECT_EQ(Item.rfind(Reasons[2 * Index], 0), 0u) << Item;
    EXPECT_NE(Item.find(Reasons[2 * Index + 1]), std::string::npos) << Item;
    EXPECT_NE(Run.Err.find("warning: left out " + Item), std::string::npos) << Run.Err;
  }
}

TEST_F(ToolForeignFormats, AnEfivarfsExportNeverWritesIntoAFolderThatHoldsFiles) {
  Ok({"set", "Lang", "--guid", "global", "--ascii", "en"});
  const fs::path Folder = Temp / "efivars";
  fs::create_directories(Folder);
  // The planted file has the name that the export would use but other data, "fr" instead of "en",
  // so overwriting it would show in the snapshot comparison.
  WriteBytes(Folder / ("Lang-" + kGlobalLower), {0x07, 0, 0, 0, 'f', 'r'});
  const FileSnapshot Before = Snapshot(Folder);
  const ToolRun Run = Tool({"export", "--efivarfs", Folder.string()});
  EXPECT_EQ(Run.Exit, 2) << Run.Err;
  EXPECT_NE(Run.Err.find("is not empty: export into a new or empty folder"), std::string::npos) << Run.Err;
  EXPECT_TRUE(FirstDifference(Snapshot(Folder), Before).empty());

  // These cases give no target or two at once. The message must be about the choice of arguments,
  // even though this test never creates x.json.
  const struct {
    std::vector<std::string> Args;
    std::string Message;
  } Refused[] = {
      {{"export"}, "export takes exactly one of -o FILE.json, --efivarfs DIR and --dmpstore FILE"},
      {{"export", "-o", "x.json", "--dmpstore", "x.dmp"}, "exactly one of"},
      {{"import", "x.json", "--efivarfs", Folder.string()}, "import takes exactly one of FILE.json"},
  };
  for (const auto& Case : Refused) {
    const ToolRun Refusal = Tool(Case.Args);
    EXPECT_EQ(Refusal.Exit, 2) << Refusal.Err;
    EXPECT_NE(Refusal.Err.find(Case.Message), std::string::npos) << Refusal.Err;
  }
}

}  // namespace
}  // namespace tooltest
