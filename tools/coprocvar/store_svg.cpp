// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/coprocvar/store_svg.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>

#include "store/store_format.h"
#include "tools/coprocvar/spill_text.h"
#include "tools/coprocvar/text_codec.h"

namespace tool {
namespace {

constexpr double kMargin = 20;
constexpr double kAddressColumn = 84;  // the first offset of each row, left of the bar
constexpr double kBarLeft = kMargin + kAddressColumn;
constexpr double kBarWidth = 960;
constexpr double kRowHeight = 26;
constexpr double kMarkSpace = 16;  // above each row, for the marks of the findings
constexpr double kLineHeight = 15;
constexpr double kFontSize = 11;
constexpr double kCharWidth = 6.7;  // a character of the monospace font at kFontSize, with a little room
constexpr double kLabelPadding = 4;
constexpr uint64_t kSingleRowLimit = 4096;  // a store up to this size is one row
constexpr uint64_t kMostRows = 16;
constexpr size_t kMostLabels = 500;  // callouts and findings listed for one store; the rest are counted
constexpr size_t kLongestName = 40;  // characters of a name in a label

struct Style {
  const char* Kind;
  const char* Fill;
  const char* Meaning;
};

constexpr Style kStyles[] = {
    {"header", "#4e79a7", "store header"},
    {"record", "#59a14f", "record, live"},
    {"record-yielding", "#8cd17d", "record, live but yielding to a live twin"},
    {"record-deleted", "#9d9d9d", "record, deleted or not live"},
    {"data", "#f28e2b", "data of a live record"},
    {"data-deleted", "#d9c3b0", "data of a deleted record"},
    {"free", "#f7f7f7", "free space"},
    {"gap", "#edc948", "alignment gap"},
    {"last-byte", "#b07aa1", "last byte, never holds data"},
    {"unreached", "#ff9da7", "record area the walk does not reach"},
    {"unreadable", "#e15759", "no image: the header is blank or corrupt"},
};
constexpr char kFindingColour[] = "#d62728";
// Where a piece's y goes once its row is laid out. Xml() escapes every control character, so no
// text can hold these.
constexpr char kRowTopMark[] = "\x01R";
constexpr char kLabelBaseMark[] = "\x01L";
constexpr char kInk[] = "#222222";

const char* FillOf(const std::string& Kind) {
  for (const Style& Entry : kStyles) {
    if (Kind == Entry.Kind) return Entry.Fill;
  }
  return "#ffffff";
}

// What is drawn for one span of the image.
struct Element {
  uint64_t Start = 0;  // [Start, End)
  uint64_t End = 0;
  std::string Kind;
  std::string Short;  // drawn inside the element when it fits
  std::string Long;   // its callout when it does not, and its tooltip
  bool Callout = true;
};

struct Callout {
  double Anchor;  // x of the element's centre
  std::string Text;
};

std::string Number(double Value) {
  char Text[32];
  std::snprintf(Text, sizeof(Text), "%.3f", Value);
  std::string Out = Text;
  while (Out.back() == '0') Out.pop_back();
  if (Out.back() == '.') Out.pop_back();
  return Out;
}

// The scale, with all its digits, so that a reader recomputes every position from it.
std::string Precise(double Value) {
  char Text[32];
  std::snprintf(Text, sizeof(Text), "%.17g", Value);
  return Text;
}

// Text for an XML attribute or element. The text is already shown as text output shows it (no
// control characters); what XML itself cannot hold is escaped too.
std::string Xml(const std::string& Text) {
  std::string Out;
  for (size_t Index = 0; Index < Text.size(); ++Index) {
    const char Character = Text[Index];
    if (Character == '&') {
      Out += "&amp;";
    } else if (Character == '<') {
      Out += "&lt;";
    } else if (Character == '>') {
      Out += "&gt;";
    } else if (Character == '"') {
      Out += "&quot;";
    } else if (Text.compare(Index, 2, "\xEF\xBF") == 0 && Index + 2 < Text.size() &&
               (Text[Index + 2] == '\xBE' || Text[Index + 2] == '\xBF')) {
      Out += Text[Index + 2] == '\xBE' ? "\\u{FFFE}" : "\\u{FFFF}";  // not characters in XML
      Index += 2;
    } else if (static_cast<unsigned char>(Character) < 0x20) {
      char Escape[8];
      std::snprintf(Escape, sizeof(Escape), "\\x%02X", static_cast<unsigned char>(Character));
      Out += Escape;
    } else {
      Out += Character;
    }
  }
  return Out;
}

// The pieces of one row with the y of its top and of its labels in place of their marks, in one pass
// over the text: a row may hold a great many pieces.
void PlaceRow(std::ostream& Out, SpillText& Pieces, double RowTop) {
  static_assert(sizeof(kRowTopMark) == 3 && sizeof(kLabelBaseMark) == 3 && kRowTopMark[0] == kLabelBaseMark[0]);
  const std::string Top = Number(RowTop), LabelBase = Number(RowTop + kRowHeight / 2 + 4);
  // The text comes back in blocks; a mark cut in two by the end of a block is finished by the next.
  std::string Text;
  Pieces.ReadBack([&](std::string_view Block) {
    Text.append(Block);
    size_t From = 0;
    for (size_t At = Text.find(kRowTopMark[0]); At != std::string::npos; At = Text.find(kRowTopMark[0], From)) {
      Out.write(Text.data() + From, static_cast<std::streamsize>(At - From));
      From = At;
      if (At + 1 == Text.size()) break;
      Out << (Text[At + 1] == kRowTopMark[1] ? Top : LabelBase);
      From = At + 2;
    }
    if (From < Text.size() && Text[From] != kRowTopMark[0]) {
      Out.write(Text.data() + From, static_cast<std::streamsize>(Text.size() - From));
      From = Text.size();
    }
    Text.erase(0, From);
  });
}

size_t Characters(const std::string& Utf8) {
  return static_cast<size_t>(std::count_if(Utf8.begin(), Utf8.end(), [](char C) { return (C & 0xC0) != 0x80; }));
}

double TextWidth(const std::string& Utf8) { return static_cast<double>(Characters(Utf8)) * kCharWidth; }

// The name as text output shows it, cut to kLongestName characters.
std::string ShortName(const std::u16string& Name) {
  const std::string Shown = DisplayName(Name);
  size_t Count = 0;
  for (size_t Index = 0; Index < Shown.size(); ++Index) {
    if ((Shown[Index] & 0xC0) != 0x80 && ++Count > kLongestName) return Shown.substr(0, Index) + "...";
  }
  return Shown;
}

const char* RecordKind(uint8_t State) {
  if (State == kRecordLive) return "record";
  if (State == kRecordYielding) return "record-yielding";
  return "record-deleted";
}

std::string Bytes(uint64_t Count) { return std::to_string(Count) + (Count == 1 ? " byte" : " bytes"); }

Element RecordElement(const DecodedStore& Store, size_t Index) {
  const DecodedRecord Record = Store.Record(Index);
  Element Drawn;
  Drawn.Start = Record.Offset;
  Drawn.End = Record.Offset + Record.Length;
  Drawn.Kind = RecordKind(Record.Fixed.State);
  Drawn.Short = "#" + std::to_string(Index) + " " + ShortName(Record.Name);
  Drawn.Long = "record #" + std::to_string(Index) + " " + ShortName(Record.Name) + " (" +
               StateName(Record.Fixed.State) + "), " + Bytes(Record.Length) + " at " + HexOffset(Record.Offset);
  if (Store.Which == "general") {
    Drawn.Long += ", data " + (Record.DataFile.empty() ? "file #" + std::to_string(Record.Fixed.DataOffset)
                                                       : Record.DataFile) + " (" + Bytes(Record.DataSize) + ")";
  }
  return Drawn;
}

Element SpanElement(const DecodedStore& Store, const MapSpan& Span) {
  Element Drawn;
  Drawn.Start = Span.Start;
  Drawn.End = Span.End;
  Drawn.Kind = Span.Kind;
  const std::string Where = Bytes(Span.End - Span.Start) + " at " + HexOffset(Span.Start);
  if (Span.Kind == "data" && Span.Record && *Span.Record < Store.RecordCount()) {
    const DecodedRecord Record = Store.Record(*Span.Record);
    if (!IsLiveState(Record.Fixed.State)) Drawn.Kind = "data-deleted";
    Drawn.Short = ShortName(Record.Name);
    Drawn.Long = "data of record #" + std::to_string(*Span.Record) + " " + ShortName(Record.Name) + " (" +
                 StateName(Record.Fixed.State) + "), " + Where;
  } else if (Span.Kind == "header") {
    Drawn.Short = "header";
    Drawn.Long = "store header, " + Where;
  } else if (Span.Kind == "unreached") {
    Drawn.Short = "unreached";
    Drawn.Long = "record area the walk does not reach, " + Where;
  } else if (Span.Kind == "free") {
    Drawn.Short = "free, " + Bytes(Span.End - Span.Start);
    Drawn.Long = "free space, " + Where;
    Drawn.Callout = false;
  } else {
    Drawn.Long = Span.Kind + ", " + Where;
    Drawn.Callout = false;
  }
  return Drawn;
}

// The store's image as elements, in offset order: the critical store by its map with each record
// on its own, the general store's index as header, records, the unreached rest of the record area
// and free space up to its cache's size.
void ForEachElement(const DecodedStore& Store, uint64_t Size, const std::function<void(const Element&)>& Visit) {
  if (Store.Format != StoreFormatValid) {
    Element Unreadable{0, Size, "unreadable", "no image", "no image: the header is " +
                       std::string(Store.Format == StoreFormatBlank ? "blank" : "corrupt"), true};
    Visit(Unreadable);
    return;
  }
  const auto AddRecords = [&]() {
    for (size_t Index = 0; Index < Store.RecordCount(); ++Index) {
      if (Store.Reached(Index)) Visit(RecordElement(Store, Index));
    }
  };
  if (Store.Which == "critical") {
    Store.ForEachMapSpan([&](const MapSpan& Span) {
      if (Span.Kind == "records") {
        AddRecords();
      } else {
        Visit(SpanElement(Store, Span));
      }
    });
    return;
  }
  Visit(SpanElement(Store, MapSpan{0, kStoreHeaderSize, "header", "", std::nullopt}));
  AddRecords();
  const uint64_t AreaEnd = std::min<uint64_t>(Store.RecordAreaEnd, Size);
  if (AreaEnd > Store.WalkEnd) Visit(SpanElement(Store, MapSpan{Store.WalkEnd, AreaEnd, "unreached", "", std::nullopt}));
  const uint64_t Used = std::max(AreaEnd, Store.WalkEnd);
  if (Used < Size) Visit(SpanElement(Store, MapSpan{Used, Size, "free", "", std::nullopt}));
}

// The bytes of one row: a small image is one row; a large one is folded into at most kMostRows
// rows of a power of two.
uint64_t BytesPerRow(uint64_t Size) {
  if (Size <= kSingleRowLimit) return std::max<uint64_t>(Size, 1);
  const uint64_t Wanted = (Size + kMostRows - 1) / kMostRows;
  uint64_t Row = kSingleRowLimit;
  while (Row < Wanted) Row *= 2;
  return Row;
}

class StoreDrawing {
 public:
  StoreDrawing(const DecodedStore& Store, double Top) : Store_(Store), Top_(Top) {
    Size_ = Store.Which == "critical" ? Store.StoreSize : Store.Capacity;
    PerRow_ = BytesPerRow(Size_);
    Scale_ = kBarWidth / static_cast<double>(PerRow_);
    Rows_ = Size_ == 0 ? 0 : (Size_ + PerRow_ - 1) / PerRow_;
  }

  // Draws into Out; returns the y below the drawing. *Right grows to the rightmost x used.
  double Draw(std::ostream& Out, double* Right);

 private:
  double X(uint64_t At) const { return kBarLeft + static_cast<double>(At % PerRow_) * Scale_; }
  void Line(std::ostream& Out, double X, const std::string& Text, const char* Extra = "") {
    Out << "<text x=\"" << Number(X) << "\" y=\"" << Number(Y_) << "\"" << Extra << ">" << Xml(Text) << "</text>\n";
    Y_ += kLineHeight;
  }
  std::string Title() const;
  void LayOut(const Element& Drawn);
  void DrawRows(std::ostream& Out, double* Right);
  void DrawFindings(std::ostream& Out);

  const DecodedStore& Store_;
  double Top_;
  double Y_ = 0;
  uint64_t Size_ = 0;
  uint64_t PerRow_ = 1;
  double Scale_ = 1;
  uint64_t Rows_ = 0;
  std::map<uint64_t, std::vector<Callout>> Callouts_;  // by row
  std::map<uint64_t, SpillText> Pieces_;                // by row
  size_t Labels_ = 0;
  size_t LabelsLeftOut_ = 0;
};

std::string StoreDrawing::Title() const {
  std::string Title = Store_.Which + " store";
  if (!Store_.Present) return Title + ": not present (no critical file name)";
  Title += " " + Quote(Store_.FileName);
  if (!Store_.FileSize) return Title + ": no file";
  Title += Store_.Which == "general" ? ", the index: " : ": ";
  Title += Bytes(*Store_.FileSize) + " in the file, " + (Store_.Which == "general" ? "cache " : "store size ") +
           std::to_string(Size_);
  if (Rows_ > 1) Title += ", drawn in rows of " + std::to_string(PerRow_) + " bytes";
  return Title;
}

void StoreDrawing::LayOut(const Element& Drawn) {
  const uint64_t Start = Drawn.Start, End = std::min(Drawn.End, Size_);
  if (Start >= End) return;  // data a damaged record places outside the image
  uint64_t WidestRow = Start / PerRow_;
  double WidestWidth = -1, WidestX = 0;
  for (uint64_t Row = Start / PerRow_; Row <= (End - 1) / PerRow_; ++Row) {
    const uint64_t From = std::max(Start, Row * PerRow_), To = std::min(End, (Row + 1) * PerRow_);
    const double Left = X(From), Width = static_cast<double>(To - From) * Scale_;
    Pieces_[Row].Stream() << "<rect class=\"piece\" data-kind=\"" << Drawn.Kind << "\" data-start=\"" << From
                          << "\" data-end=\"" << To << "\" data-row=\"" << Row << "\" x=\"" << Number(Left) << "\" y=\"" << kRowTopMark << "\" width=\""
                          << Number(Width) << "\" height=\"" << Number(kRowHeight) << "\" fill=\"" << FillOf(Drawn.Kind)
                          << "\"><title>" << Xml(Drawn.Long) << "</title></rect>\n";
    if (Width > WidestWidth) {
      WidestWidth = Width;
      WidestRow = Row;
      WidestX = Left;
    }
  }
  if (!Drawn.Short.empty() && TextWidth(Drawn.Short) + kLabelPadding <= WidestWidth) {
    Pieces_[WidestRow].Stream() << "<text class=\"label\" x=\"" << Number(WidestX + WidestWidth / 2) << "\" y=\"" << kLabelBaseMark << "\" "
                                << "text-anchor=\"middle\">" << Xml(Drawn.Short) << "</text>\n";
  } else if (Drawn.Callout) {
    if (++Labels_ > kMostLabels) {
      ++LabelsLeftOut_;
      return;
    }
    Callouts_[WidestRow].push_back(Callout{WidestX + WidestWidth / 2, Drawn.Long});
  }
}

void StoreDrawing::DrawRows(std::ostream& Out, double* Right) {
  for (uint64_t Row = 0; Row < Rows_; ++Row) {
    const double RowTop = Y_ + kMarkSpace;
    const uint64_t RowEnd = std::min(Size_, (Row + 1) * PerRow_);
    Out << "<g class=\"row\" data-row=\"" << Row << "\">\n";
    Out << "<text class=\"address\" x=\"" << Number(kMargin) << "\" y=\"" << Number(RowTop + kRowHeight / 2 + 4)
        << "\">" << HexOffset(Row * PerRow_) << "</text>\n";
    // The pieces know their row only once all rows are laid out; their y is filled in here.
    PlaceRow(Out, Pieces_[Row], RowTop);
    Out << "<rect class=\"row-outline\" data-row=\"" << Row << "\" x=\"" << Number(kBarLeft) << "\" y=\""
        << Number(RowTop) << "\" width=\"" << Number(static_cast<double>(RowEnd - Row * PerRow_) * Scale_)
        << "\" height=\"" << Number(kRowHeight) << "\" fill=\"none\" stroke=\"" << kInk << "\"/>\n";
    Y_ = RowTop + kRowHeight + kLineHeight;
    // Rightmost first, each text starting at its leader: the leaders of later, further-left callouts
    // pass left of every text above them, so no line crosses a text.
    std::vector<Callout>& InRow = Callouts_[Row];
    std::stable_sort(InRow.begin(), InRow.end(),
                     [](const Callout& A, const Callout& B) { return A.Anchor > B.Anchor; });
    for (const Callout& Item : InRow) {
      Out << "<polyline class=\"leader\" points=\"" << Number(Item.Anchor) << "," << Number(RowTop + kRowHeight) << " "
          << Number(Item.Anchor) << "," << Number(Y_ - 4) << "\" fill=\"none\" stroke=\"" << kInk
          << "\" stroke-width=\"0.6\"/>\n";
      *Right = std::max(*Right, Item.Anchor + 3 + TextWidth(Item.Text));
      Line(Out, Item.Anchor + 3, Item.Text, " class=\"callout\"");
    }
    Out << "</g>\n";
  }
}

void StoreDrawing::DrawFindings(std::ostream& Out) {
  if (Store_.FindingCount() == 0) return;
  Line(Out, kMargin, "findings", " font-weight=\"bold\"");
  const std::vector<Finding> Shown = Store_.FirstFindings(kMostLabels);
  for (size_t Index = 0; Index < Shown.size(); ++Index) {
    const Finding& Item = Shown[Index];
    std::string Text = std::to_string(Index + 1) + (Item.Level == Severity::Damage ? "  DAMAGE " : "  note   ");
    // Appended piece by piece: GCC 12 at -O3 warns falsely about "literal" + std::string.
    Text += Item.Offset ? std::string(1, '@').append(HexOffset(*Item.Offset)) : std::string(11, ' ');
    Text.append("  ").append(Item.Text);
    Line(Out, kMargin, Text, Item.Level == Severity::Damage ? " class=\"finding\" fill=\"#d62728\"" : " class=\"finding\"");
  }
  if (Store_.FindingCount() > kMostLabels) {
    Line(Out, kMargin, std::to_string(Store_.FindingCount() - kMostLabels) + " more findings: see `coprocvar check`");
  }
}

double StoreDrawing::Draw(std::ostream& Out, double* Right) {
  Y_ = Top_ + kLineHeight;
  Out << "<g class=\"store\" data-store=\"" << Store_.Which << "\" data-size=\"" << Size_ << "\" data-bytes-per-row=\""
      << PerRow_ << "\" data-scale=\"" << Precise(Scale_) << "\" data-bar-left=\"" << Number(kBarLeft) << "\">\n";
  Line(Out, kMargin, Title(), " font-size=\"14\" font-weight=\"bold\"");
  if (Store_.Present && Store_.FileSize) {
    ForEachElement(Store_, Size_, [&](const Element& Drawn) { LayOut(Drawn); });
    // The marks of the findings that have a place, above their row; their numbers are the list's.
    const std::vector<Finding> Marked = Store_.FirstFindings(kMostLabels);
    for (size_t Index = 0; Index < Marked.size() && Size_ != 0; ++Index) {
      const Finding& Item = Marked[Index];
      if (!Item.Offset) continue;
      const uint64_t At = std::min(*Item.Offset, Size_ - 1);
      Pieces_[At / PerRow_].Stream() << "<path class=\"finding-mark\" data-offset=\"" << *Item.Offset << "\" d=\"M"
                            << Number(X(At)) << "," << kRowTopMark << " l-4,-8 h8 z\" fill=\"" << kFindingColour << "\"/>\n"
                            << "<text x=\"" << Number(X(At) + 5) << "\" y=\"" << kRowTopMark << "\" dy=\"-3\" fill=\"" << kFindingColour
                            << "\">" << Index + 1 << "</text>\n";
    }
    DrawRows(Out, Right);
    if (LabelsLeftOut_ != 0) {
      Line(Out, kMargin, std::to_string(LabelsLeftOut_) + " more labels are not drawn: see `coprocvar dump`");
    }
  }
  DrawFindings(Out);
  Out << "</g>\n";
  return Y_ + kLineHeight;
}

double DrawLegend(std::ostream& Out, double Top) {
  Out << "<g class=\"legend\">\n";
  double X = kMargin, Y = Top;
  const double Swatch = 12;
  for (const Style& Entry : kStyles) {
    const double Width = Swatch + 6 + TextWidth(Entry.Meaning) + 18;
    if (X + Width > kBarLeft + kBarWidth) {
      X = kMargin;
      Y += kLineHeight + 4;
    }
    Out << "<rect class=\"swatch\" data-kind=\"" << Entry.Kind << "\" x=\"" << Number(X) << "\" y=\"" << Number(Y - 10)
        << "\" width=\"" << Number(Swatch) << "\" height=\"" << Number(Swatch) << "\" fill=\"" << Entry.Fill
        << "\" stroke=\"" << kInk << "\" stroke-width=\"0.5\"/>\n";
    Out << "<text x=\"" << Number(X + Swatch + 6) << "\" y=\"" << Number(Y) << "\">" << Xml(Entry.Meaning)
        << "</text>\n";
    X += Width;
  }
  if (X + 200 > kBarLeft + kBarWidth) {
    X = kMargin;
    Y += kLineHeight + 4;
  }
  Out << "<path d=\"M" << Number(X + 6) << "," << Number(Y + 2) << " l-4,-8 h8 z\" fill=\"" << kFindingColour
      << "\"/>\n<text x=\"" << Number(X + Swatch + 6) << "\" y=\"" << Number(Y) << "\">a finding of check, numbered as "
      << "listed</text>\n</g>\n";
  return Y + kLineHeight;
}

}  // namespace

void WriteStoreSvg(std::ostream& Svg, const std::vector<DecodedStore>& Stores) {
  // The size of the picture heads it but is known only once it is drawn: the body waits aside.
  SpillText Body;
  double Right = kBarLeft + kBarWidth;
  double Y = DrawLegend(Body.Stream(), kMargin + 12) + kLineHeight;
  for (const DecodedStore& Store : Stores) Y = StoreDrawing(Store, Y).Draw(Body.Stream(), &Right);
  const double Width = Right + kMargin, Height = Y + kMargin;
  Svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << Number(Width) << "\" height=\"" << Number(Height)
      << "\" viewBox=\"0 0 " << Number(Width) << " " << Number(Height) << "\" font-family=\"monospace\" font-size=\""
      << Number(kFontSize) << "\" fill=\"" << kInk << "\">\n"
      << "<rect class=\"background\" width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  Body.ReadBack([&](std::string_view Block) { Svg.write(Block.data(), static_cast<std::streamsize>(Block.size())); });
  Svg << "</svg>\n";
}

std::string RenderStoreSvg(const std::vector<DecodedStore>& Stores) {
  std::ostringstream Svg;
  WriteStoreSvg(Svg, Stores);
  return std::move(Svg).str();
}

}  // namespace tool
