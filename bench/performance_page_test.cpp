// SPDX-License-Identifier: BSD-2-Clause-Patent
// docs/performance.md holds every block that the benchmark run writes, and each of its tables holds
// exactly the rows that every run writes (their names, not their numbers): a table that lost a row,
// kept a row the benchmark no longer writes, or lost its markers fails here until the page is
// regenerated. Also the block format itself: what a page with broken markers gives.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "bench/page_tables.h"
#include "bench/performance_page.h"

namespace {

// Checks the committed page against the rows the benchmark code declares, then the block functions
// on small pages built in memory. The first test reads the file named by
// COPROCVAR_PERFORMANCE_PAGE, splits it with ReadBlocks and compares row names in both directions
// of block membership. The second needs no file and covers replacement, a missing block and broken
// markers. Lines only formats row names for failure messages.
std::string CommittedPage() {
  std::ifstream In(COPROCVAR_PERFORMANCE_PAGE, std::ios::binary);
  std::ostringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

std::string Lines(const std::vector<std::string>& Keys) {
  std::string Out;
  for (const std::string& Key : Keys) Out += "\n  " + Key;
  return Out;
}

TEST(PerformancePage, HoldsEveryBlockWithTheRowsOfEveryRun) {
  const std::string Page = CommittedPage();
  // A file that cannot be opened yields an empty string, so this stops the test with the path
  // instead of a misleading missing block.
  ASSERT_FALSE(Page.empty()) << COPROCVAR_PERFORMANCE_PAGE << " cannot be read";
  std::string Error;
  const std::optional<std::map<std::string, std::string>> Blocks = perf::ReadBlocks(Page, &Error);
  ASSERT_TRUE(Blocks.has_value()) << Error;
  for (const perf::PageBlock& Block : perf::PageBlocks()) {
    SCOPED_TRACE("block " + Block.Name);
    const auto Found = Blocks->find(Block.Name);
    ASSERT_NE(Found, Blocks->end()) << "the page has no block " << Block.Name << " (markers "
                                    << perf::BeginMarker(Block.Name) << " and " << perf::EndMarker(Block.Name) << ")";
    // A block without key columns holds a line, not a table, so there are no row names to compare
    // and any visible text is enough.
    if (Block.KeyColumns == 0) {
      EXPECT_NE(Found->second.find_first_not_of(" \n"), std::string::npos) << "the block is empty";
      continue;
    }
    const std::vector<std::string> Expected = perf::ExpectedRowKeys(Block.Name);
    const std::vector<std::string> OnPage = perf::RowKeys(Found->second, Block.KeyColumns);
    // Comparing whole vectors makes order and duplicates count, not just which names are present.
    EXPECT_EQ(OnPage, Expected) << "rows on the page:" << Lines(OnPage) << "\nrows the benchmark writes:" << Lines(Expected);
  }
  // The reverse check: a block left on the page after its name went from PageBlocks() fails here.
  // The platform block is accepted by name because another test writes it.
  for (const auto& [Name, Content] : *Blocks) {
    bool Known = Name == perf::kPlatformTestBlock;
    for (const perf::PageBlock& Block : perf::PageBlocks()) Known = Known || Block.Name == Name;
    EXPECT_TRUE(Known) << "the page has a block that no run writes: " << Name;
  }
}

TEST(PerformancePage, BlocksAreRewrittenInPlaceAndBrokenMarkersRefused) {
  const std::string Page = "prose\n" + perf::BeginMarker("a") + "\nold\n" + perf::EndMarker("a") + "\nmore prose\n" +
                           perf::BeginMarker("b") + "\n" + perf::EndMarker("b") + "\nend\n";
  std::string Error;
  // Block a grows from 4 bytes to 18 and block b starts empty, so this covers both a change of
  // length ahead of another block and an insertion into an empty span.
  const std::optional<std::string> Rewritten = perf::RewriteBlocks(Page, {{"a", "| x |\n|---|\n| 1 |\n"}, {"b", "line\n"}}, &Error);
  ASSERT_TRUE(Rewritten.has_value()) << Error;
  EXPECT_EQ(*Rewritten, "prose\n" + perf::BeginMarker("a") + "\n| x |\n|---|\n| 1 |\n" + perf::EndMarker("a") +
                            "\nmore prose\n" + perf::BeginMarker("b") + "\nline\n" + perf::EndMarker("b") + "\nend\n");
  // The header "x" and the rule are skipped, leaving the key "1".
  EXPECT_EQ(perf::RowKeys(perf::ReadBlocks(*Rewritten, &Error)->at("a"), 1), std::vector<std::string>{"1"});
  EXPECT_FALSE(perf::RewriteBlocks(Page, {{"c", "x\n"}}, &Error).has_value()) << "a block the page lacks";

  const std::string Begin = perf::BeginMarker("a") + "\n";
  const std::string End = perf::EndMarker("a") + "\n";
  const struct {
    const char* What;
    std::string Page;
  } kBroken[] = {
      {"no end marker", Begin + "x\n"},
      {"an end without a beginning", "x\n" + End},
      {"a block twice", Begin + End + Begin + End},
      {"a block inside another", Begin + perf::BeginMarker("b") + "\n" + perf::EndMarker("b") + "\n" + End},
  };
  for (const auto& Case : kBroken) {
    EXPECT_FALSE(perf::ReadBlocks(Case.Page, &Error).has_value()) << Case.What;
    // With no contents to replace, the refusal can come only from the marker check, so even a
    // rewrite that would change nothing rejects a broken page.
    EXPECT_FALSE(perf::RewriteBlocks(Case.Page, {}, &Error).has_value()) << Case.What;
  }
}

}  // namespace
