// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "bench/performance_page.h"

#include <algorithm>
#include <sstream>

namespace perf {
namespace {

// Locates named blocks between marker lines in a page, reads their content and splices new content
// in. FindBlocks turns the page into byte ranges in one pass; ReadBlocks cuts by those ranges and
// RewriteBlocks replaces by them, so both refuse the same malformed pages. Table::Markdown
// produces table text, and RowKeys gets row names back from such text through LinesOf and
// TableCells. A failure is an empty optional with the reason in *Error, which is written without a
// null check.
const std::string kBeginPrefix = "<!-- figures:";
const std::string kEndPrefix = "<!-- end figures:";
const std::string kMarkerSuffix = " -->";

// The required dash keeps an empty line or a row of blank cells, "|  |", from passing as a rule.
bool IsRule(const std::string& Line) {
  return Line.find_first_not_of("|-: ") == std::string::npos && Line.find('-') != std::string::npos;
}

// The name of the block a marker line opens or closes, or nothing.
std::optional<std::string> MarkerName(const std::string& Line, const std::string& Prefix) {
  // Prefix and suffix must both fit without overlapping, or the length computed for substr below
  // would wrap around. For "<!-- figures:a -->" it is 18 - 13 - 4 = 1. The marker must fill the
  // whole line: an indent or a trailing carriage return makes it ordinary text.
  if (Line.rfind(Prefix, 0) != 0 || Line.size() < Prefix.size() + kMarkerSuffix.size()) return std::nullopt;
  if (Line.compare(Line.size() - kMarkerSuffix.size(), kMarkerSuffix.size(), kMarkerSuffix) != 0) return std::nullopt;
  return Line.substr(Prefix.size(), Line.size() - Prefix.size() - kMarkerSuffix.size());
}

// Half-open range, valid only for the exact page text it was computed from; both offsets are equal
// for an empty block.
struct BlockSpan {
  size_t ContentBegin;  // offset of the first byte after the opening marker's line
  size_t ContentEnd;    // offset of the closing marker's line
};

// Open holds the name of the block being read, so at most one block is open at a time and the
// resulting spans cannot overlap.
std::optional<std::map<std::string, BlockSpan>> FindBlocks(const std::string& Page, std::string* Error) {
  std::map<std::string, BlockSpan> Blocks;
  std::optional<std::string> Open;
  size_t OpenEnd = 0;
  size_t LineStart = 0;
  while (LineStart < Page.size()) {
    size_t LineEnd = Page.find('\n', LineStart);
    if (LineEnd == std::string::npos) LineEnd = Page.size();
    const std::string Line = Page.substr(LineStart, LineEnd - LineStart);
    const size_t Next = LineEnd + 1;
    if (const std::optional<std::string> Begin = MarkerName(Line, kBeginPrefix)) {
      if (Open) {
        *Error = "block " + *Begin + " opens inside block " + *Open;
        return std::nullopt;
      }
      if (Blocks.count(*Begin) != 0) {
        *Error = "block " + *Begin + " appears twice";
        return std::nullopt;
      }
      Open = *Begin;
      // Next lies one past the end of the page when the last line has no newline, hence the clamp.
      OpenEnd = std::min(Next, Page.size());
    } else if (const std::optional<std::string> End = MarkerName(Line, kEndPrefix)) {
      if (!Open || *Open != *End) {
        *Error = "block " + *End + " ends where it was not open";
        return std::nullopt;
      }
      // The content keeps its final newline: in "<!-- figures:a -->\nold\n<!-- end figures:a -->"
      // the span is 19 to 23, which is "old\n".
      Blocks[*Open] = BlockSpan{OpenEnd, LineStart};
      Open.reset();
    }
    LineStart = Next;
  }
  if (Open) {
    *Error = "block " + *Open + " has no end marker";
    return std::nullopt;
  }
  return Blocks;
}

}  // namespace

std::vector<std::string> LinesOf(const std::string& Text) {
  std::vector<std::string> Lines;
  std::istringstream In(Text);
  std::string Line;
  while (std::getline(In, Line)) Lines.push_back(Line);
  return Lines;
}

// A cell is stored only when its closing pipe arrives, so text after the last pipe is dropped. A
// blank cell becomes an empty string, which keeps later columns in position. A backslash does not
// protect a pipe from splitting.
std::vector<std::string> TableCells(const std::string& Line) {
  std::vector<std::string> Out;
  if (Line.empty() || Line[0] != '|') return Out;
  std::string Cell;
  for (size_t Index = 1; Index < Line.size(); ++Index) {
    if (Line[Index] != '|') {
      Cell += Line[Index];
      continue;
    }
    const size_t First = Cell.find_first_not_of(' ');
    const size_t Last = Cell.find_last_not_of(' ');
    Out.push_back(First == std::string::npos ? std::string() : Cell.substr(First, Last - First + 1));
    Cell.clear();
  }
  return Out;
}

std::string BeginMarker(const std::string& Block) { return kBeginPrefix + Block + kMarkerSuffix; }
std::string EndMarker(const std::string& Block) { return kEndPrefix + Block + kMarkerSuffix; }

std::string Table::Markdown() const {
  std::ostringstream Out;
  auto Row = [&Out](const std::vector<std::string>& Line) {
    Out << '|';
    for (const std::string& Cell : Line) Out << ' ' << Cell << " |";
    Out << '\n';
  };
  Row(Header);
  Out << '|';
  for (size_t Column = 0; Column < Header.size(); ++Column) {
    const bool Right = std::find(Numeric.begin(), Numeric.end(), Column) != Numeric.end();
    Out << (Right ? "---:|" : "---|");
  }
  Out << '\n';
  for (const std::vector<std::string>& Line : Rows) Row(Line);
  return Out.str();
}

std::optional<std::map<std::string, std::string>> ReadBlocks(const std::string& Page, std::string* Error) {
  const std::optional<std::map<std::string, BlockSpan>> Spans = FindBlocks(Page, Error);
  if (!Spans) return std::nullopt;
  std::map<std::string, std::string> Contents;
  for (const auto& [Name, Span] : *Spans) Contents[Name] = Page.substr(Span.ContentBegin, Span.ContentEnd - Span.ContentBegin);
  return Contents;
}

std::vector<std::string> RowKeys(const std::string& Content, size_t KeyColumns) {
  std::vector<std::string> Keys;
  bool HeaderSeen = false;
  for (const std::string& Line : LinesOf(Content)) {
    if (Line.empty() || Line[0] != '|') continue;
    // The first table line is taken as the header whatever it holds; after that only rules are
    // skipped.
    if (!HeaderSeen || IsRule(Line)) {
      HeaderSeen = true;
      continue;
    }
    const std::vector<std::string> Row = TableCells(Line);
    std::string Key;
    for (size_t Column = 0; Column < KeyColumns && Column < Row.size(); ++Column) {
      Key += (Column == 0 ? "" : " | ") + Row[Column];
    }
    Keys.push_back(Key);
  }
  return Keys;
}

std::optional<std::string> RewriteBlocks(const std::string& Page, const std::map<std::string, std::string>& Contents,
                                         std::string* Error) {
  const std::optional<std::map<std::string, BlockSpan>> Spans = FindBlocks(Page, Error);
  if (!Spans) return std::nullopt;
  // The pointers refer to strings inside Contents, which the caller keeps alive during the call,
  // so no content is copied here.
  std::vector<std::pair<BlockSpan, const std::string*>> Replacements;
  for (const auto& [Name, Content] : Contents) {
    const auto Found = Spans->find(Name);
    if (Found == Spans->end()) {
      *Error = "the page has no block " + Name;
      return std::nullopt;
    }
    Replacements.emplace_back(Found->second, &Content);
  }
  // From the back, so that the offsets of the blocks in front stay valid.
  std::sort(Replacements.begin(), Replacements.end(),
            [](const auto& Left, const auto& Right) { return Left.first.ContentBegin > Right.first.ContentBegin; });
  std::string Out = Page;
  for (const auto& [Span, Content] : Replacements) {
    // New content should end with a newline, since the end marker follows directly and is
    // recognised only at the start of a line.
    Out.replace(Span.ContentBegin, Span.ContentEnd - Span.ContentBegin, *Content);
  }
  return Out;
}

}  // namespace perf
