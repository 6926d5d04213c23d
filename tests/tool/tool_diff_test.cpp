// SPDX-License-Identifier: BSD-2-Clause-Patent
// diff: two store folders compared offline, variable by variable; exit 0 when they hold the same
// variables, 1 when they differ, and what differs.
#include <algorithm>

#include "tool_runner.h"

namespace tooltest {
namespace {

// Builds two store folders with separate runs of the tool, changes one of them and checks what
// diff reports. The fixture's own store is side A and Other() is side B. FillBoth gives both the
// same three variables, so whatever diff then names comes from the change a test made afterwards.
// Differences are read from the JSON output field by field, and the summary and per-variable lines
// from the text output.
class ToolDiff : public ToolTest {
 protected:
  fs::path Other() const { return Temp / "other"; }
  // The same variables in both folders, each written by its own run.
  void FillBoth() {
    // Timed carries a time stamp and a monotonic count, so that these fields can be made to differ
    // later without touching its data.
    for (const fs::path& Folder : {Store, Other()}) {
      for (const std::vector<std::string>& Args :
           {std::vector<std::string>{"set", kSetup, "--hex", "01 02 03 04"},
            std::vector<std::string>{"set", "Lang", "--guid", "global", "--ascii", "en-US"},
            std::vector<std::string>{"set", "Timed", "--guid", "global", "-a", "NV,BS,RT,TA", "--hex", "01",
                                     "--timestamp", "2024-05-01T12:00:00", "--monotonic-count", "3"}}) {
        EXPECT_EQ(ToolOn(Folder, Args).Exit, 0);
      }
    }
  }
};

TEST_F(ToolDiff, EqualStoresExit0AndEachDifferenceIsNamed) {
  FillBoth();
  const ToolRun Equal = Ok({"diff", Store.string(), Other().string()});
  EXPECT_EQ(Equal.Out, "3 the same, 0 only in A, 0 only in B, 0 different\n");

  // Data differences show the first differing byte: 01 02 03 04 against 01 02 ff 04 gives "03" and
  // "ff" at offset 2. For "en-US" against "en-USA" that is offset 5, where A has ended and B holds
  // 41. Attributes go from 7 (NV,BS,RT) to 3 (NV,BS), with a delete first because UEFI does not
  // let a set change the attributes of an existing variable. The time stamps start with the year
  // in little-endian order, 2024 being e8 07.
  const struct {
    const char* Case;
    std::vector<std::vector<std::string>> ChangeB;  // run on the second folder
    std::string Field;
    json A, B;
    // An empty value means that the offset is not checked, not that the field must be absent.
    std::optional<uint64_t> FirstOffset;
  } Cases[] = {
      {"data", {{"set", kSetup, "--hex", "01 02 ff 04"}}, "data", "03", "ff", 2},
      {"longer data", {{"set", "Lang", "--guid", "global", "--ascii", "en-USA"}}, "size", 5, 6, std::nullopt},
      {"longer data, its first extra byte", {{"set", "Lang", "--guid", "global", "--ascii", "en-USA"}}, "data",
       "(ends)", "41", 5},
      {"attributes", {{"delete", kSetup}, {"set", kSetup, "-a", "NV,BS", "--hex", "01 02 03 04"}}, "attributes", 7, 3,
       std::nullopt},
      {"time stamp", {{"set", "Timed", "--guid", "global", "-a", "NV,BS,RT,TA", "--hex", "01", "--timestamp",
                       "2024-05-02T12:00:00", "--monotonic-count", "3"}}, "timestamp",
       "e80705010c0000000000000000000000", "e80705020c0000000000000000000000", std::nullopt},
      {"monotonic count", {{"set", "Timed", "--guid", "global", "-a", "NV,BS,RT,TA", "--hex", "01", "--timestamp",
                            "2024-05-01T12:00:00", "--monotonic-count", "4"}}, "monotonic_count", 3, 4, std::nullopt},
  };
  for (const auto& Case : Cases) {
    // Both folders start anew for each case; otherwise earlier changes would pile up and more than
    // one variable would differ.
    fs::remove_all(Store);
    fs::remove_all(Other());
    FillBoth();  // both fresh, then the one change
    for (const auto& Change : Case.ChangeB) ASSERT_EQ(ToolOn(Other(), Change).Exit, 0) << Case.Case;
    const ToolRun Run = Tool({"--format", "json", "diff", Store.string(), Other().string()});
    EXPECT_EQ(Run.Exit, 1) << Case.Case << "\n" << Run.Err;
    const json Result = Run.Json();
    EXPECT_EQ(Result["equal"], false);
    // One variable differs, but it may do so in several fields: the longer Lang differs in size
    // and in data. Hence the search by field name and not by position.
    ASSERT_EQ(Result["different"].size(), 1u) << Case.Case << "\n" << Result;
    const json& Differences = Result["different"][0]["differences"];
    const auto Found = std::find_if(Differences.begin(), Differences.end(),
                                    [&](const json& D) { return D["field"] == Case.Field; });
    ASSERT_NE(Found, Differences.end()) << Case.Case << "\n" << Differences;
    EXPECT_EQ((*Found)["a"], Case.A) << Case.Case;
    EXPECT_EQ((*Found)["b"], Case.B) << Case.Case;
    if (Case.FirstOffset) {
      EXPECT_EQ((*Found)["first_offset"], *Case.FirstOffset) << Case.Case;
    }
  }
  // This reads the stores as the last case of the table left them, with counts 3 and 4. A case
  // added after it would change what is expected here.
  const ToolRun Text = Tool({"diff", Store.string(), Other().string()});
  EXPECT_NE(Text.Out.find("differs:   Timed-" + kGlobal + "\n  monotonic_count: 3 | 4\n"), std::string::npos) << Text.Out;
}

TEST_F(ToolDiff, VariablesInOneStoreOnlyAreListedWithTheirFiles) {
  Ok({"set", kSetup, "--hex", "01"});
  Ok({"set", "OnlyA", "--guid", "global", "--hex", "02"});
  ASSERT_EQ(ToolOn(Other(), {"set", kSetup, "--hex", "01"}).Exit, 0);
  ASSERT_EQ(ToolOn(Other(), {"set", kMemoryConfig, "--hex", "03 04"}).Exit, 0);
  const ToolRun Run = Tool({"diff", Store.string(), Other().string()});
  EXPECT_EQ(Run.Exit, 1);
  // Setup is equal on both sides and appears just in the count, while the other two are listed
  // with their files, attributes and size.
  EXPECT_EQ(Run.Out, "only in A: OnlyA-" + kGlobal + " (NVS/INDEX, NVS/VAR_000, NV,BS,RT, 1 bytes)\n"
                     "only in B: " + kMemoryConfig + " (critical/mrc_trg_data, NV,BS,RT, 2 bytes)\n"
                     "1 the same, 1 only in A, 1 only in B, 0 different\n");
  // A deleted variable is not there; a folder that is not there is no store.
  Ok({"delete", "OnlyA", "--guid", "global"});
  ASSERT_EQ(ToolOn(Other(), {"delete", kMemoryConfig}).Exit, 0);
  Ok({"diff", Store.string(), Other().string()});
  // A folder without a store gives exit 4, so a script can tell this failure from the 1 that means
  // the stores differ.
  const ToolRun Missing = Tool({"diff", Store.string(), (Temp / "none").string()});
  EXPECT_EQ(Missing.Exit, 4);
  EXPECT_NE(Missing.Err.find("no store at"), std::string::npos) << Missing.Err;
  // Comparing must not create the folder it was asked to read.
  EXPECT_FALSE(fs::exists(Temp / "none"));
}

}  // namespace
}  // namespace tooltest
