// SPDX-License-Identifier: BSD-2-Clause-Patent
// The format of a page whose figures a program writes: named blocks between two comment markers
// ("<!-- figures:NAME -->" and "<!-- end figures:NAME -->"), each holding a Markdown table or a line,
// rewritten in place while the prose around them stays as it is.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace perf {

struct Table {
  std::vector<std::string> Header;
  std::vector<std::vector<std::string>> Rows;
  // Right-aligned columns, by index.
  std::vector<size_t> Numeric;
  std::string Markdown() const;
};

// The content between the markers of every block of the page, by name; nothing (and the reason) when
// a marker has no partner, or a block is repeated or holds another.
std::optional<std::map<std::string, std::string>> ReadBlocks(const std::string& Page, std::string* Error);
// The row names of a Markdown table: its rows' leading KeyColumns cells joined by " | ", without the
// header and the rule below it.
std::vector<std::string> RowKeys(const std::string& Content, size_t KeyColumns);
// The page with the content of each block in Contents replaced; nothing when a block is missing.
std::optional<std::string> RewriteBlocks(const std::string& Page, const std::map<std::string, std::string>& Contents,
                                         std::string* Error);

// The lines of a text, without their line ends.
std::vector<std::string> LinesOf(const std::string& Text);
// The cells of one Markdown table line, trimmed; none for a line that is not a table row.
std::vector<std::string> TableCells(const std::string& Line);

std::string BeginMarker(const std::string& Block);
std::string EndMarker(const std::string& Block);

}  // namespace perf
