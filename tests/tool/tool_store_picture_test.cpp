// SPDX-License-Identifier: BSD-2-Clause-Patent
// dump --svg: the store images drawn to scale. The picture is well-formed XML, renders with
// rsvg-convert where it is installed, places every element at the decoder's offsets, marks the
// findings of check where they are, and keeps its text readable at any store size.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>

#include "tool_runner.h"
#include "xml_reader.h"

namespace tooltest {
namespace {

constexpr double kTolerance = 0.01;  // the picture's numbers have three decimals
constexpr double kCharWidth = 6.7;   // the tool's own estimate for its 11-pixel monospace text
const std::string kMemoryBootData = "MemoryBootData-B0767CBC-4705-4D35-8866-17A9B85E3843";

struct Piece {
  std::string Kind;
  uint64_t Start, End;
};

bool HasClass(const XmlElement& Element, const std::string& Class) {
  return Element.Attributes.count("class") != 0 && Element.Attributes.at("class") == Class;
}

class ToolStorePicture : public ToolTest {
 protected:
  // The picture of Which, parsed; the test fails when it is not well-formed.
  XmlElement Picture(const std::vector<std::string>& Dump, int ExpectedExit = 0) {
    const fs::path File = Temp / "store.svg";
    std::vector<std::string> Args = {"dump"};
    Args.insert(Args.end(), Dump.begin(), Dump.end());
    Args.insert(Args.end(), {"--svg", File.string()});
    const ToolRun Run = Tool(Args);
    EXPECT_EQ(Run.Exit, ExpectedExit) << Run.Err;
    std::ifstream In(File, std::ios::binary);
    const std::string Text((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    std::string Error;
    const std::optional<XmlElement> Root = ParseXml(Text, &Error);
    EXPECT_TRUE(Root.has_value()) << Error;
    if (Installed("rsvg-convert")) {
      const ToolRun Rendered = Program({"rsvg-convert", File.string(), "-o", (Temp / "store.png").string()});
      EXPECT_EQ(Rendered.Exit, 0) << Rendered.Err;
      EXPECT_GT(fs::file_size(Temp / "store.png"), 0u);
    }
    return Root.value_or(XmlElement{});
  }

  // Every piece of the store Which, checked against the scale its group declares: x from the
  // offset within its row, the width from its length, y that of its row's outline.
  std::vector<Piece> CheckedPieces(const XmlElement& Svg, const std::string& Which) {
    const auto Groups = Svg.FindAll([&](const XmlElement& E) { return E.Attributes.count("data-store") && E.Attributes.at("data-store") == Which; });
    EXPECT_EQ(Groups.size(), 1u);
    if (Groups.empty()) return {};
    const XmlElement& Group = *Groups[0];
    const double PerRow = Group.Number("data-bytes-per-row"), Scale = Group.Number("data-scale"),
                 Left = Group.Number("data-bar-left");
    std::map<std::string, double> RowTop;
    for (const XmlElement* Outline : Group.FindAll([](const XmlElement& E) { return HasClass(E, "row-outline"); })) {
      RowTop[Outline->Attributes.at("data-row")] = Outline->Number("y");
    }
    std::vector<Piece> Pieces;
    for (const XmlElement* Rect : Group.FindAll([](const XmlElement& E) { return HasClass(E, "piece"); })) {
      const uint64_t Start = static_cast<uint64_t>(Rect->Number("data-start")), End = static_cast<uint64_t>(Rect->Number("data-end"));
      const uint64_t Row = Start / static_cast<uint64_t>(PerRow);
      EXPECT_EQ(Rect->Attributes.at("data-row"), std::to_string(Row));
      EXPECT_NEAR(Rect->Number("x"), Left + static_cast<double>(Start - Row * static_cast<uint64_t>(PerRow)) * Scale, kTolerance);
      EXPECT_NEAR(Rect->Number("width"), static_cast<double>(End - Start) * Scale, kTolerance);
      EXPECT_NEAR(Rect->Number("y"), RowTop[std::to_string(Row)], kTolerance);
      EXPECT_LE(End, (Row + 1) * static_cast<uint64_t>(PerRow)) << "a piece stays in its row";
      if (!Pieces.empty() && Pieces.back().Kind == Rect->Attributes.at("data-kind") && Pieces.back().End == Start &&
          Start % static_cast<uint64_t>(PerRow) == 0) {
        Pieces.back().End = End;  // one element folded over rows
      } else {
        Pieces.push_back(Piece{Rect->Attributes.at("data-kind"), Start, End});
      }
    }
    return Pieces;
  }
};

TEST_F(ToolStorePicture, ElementsSitAtTheDecodersOffsetsWithDeletedOnesInTheirOwnColour) {
  Ok({"set", kSetup, "--hex", "01 02 03 04 05 06 07 08"});
  Ok({"set", kMemoryConfig, "--hex", "aa bb cc"});
  Ok({"set", kMemoryBootData, "--hex", "11 22"});
  Ok({"delete", kMemoryConfig});
  const json Decoded = Ok({"--format", "json", "dump", "critical"}).Json()["stores"][0];

  // What the decoder says, with its one span of records split into the records themselves.
  std::vector<Piece> Expected;
  const std::map<int, std::string> RecordKinds = {{0x3F, "record"}, {0x3E, "record-yielding"}};
  for (const json& Span : Decoded["map"]) {
    if (Span["kind"] != "records") {
      std::string Kind = Span["kind"];
      if (Kind == "data" && Span["detail"].get<std::string>().find("(deleted)") != std::string::npos) Kind = "data-deleted";
      Expected.push_back(Piece{Kind, Span["start"], Span["end"]});
      continue;
    }
    for (const json& Record : Decoded["records"]) {
      const int State = Record["state"];
      Expected.push_back(Piece{RecordKinds.count(State) ? RecordKinds.at(State) : "record-deleted", Record["offset"],
                               Record["offset"].get<uint64_t>() + Record["length"].get<uint64_t>()});
    }
  }
  const XmlElement Svg = Picture({"critical"});
  const std::vector<Piece> Drawn = CheckedPieces(Svg, "critical");
  ASSERT_EQ(Drawn.size(), Expected.size());
  for (size_t Index = 0; Index < Drawn.size(); ++Index) {
    EXPECT_EQ(Drawn[Index].Kind, Expected[Index].Kind) << Index;
    EXPECT_EQ(Drawn[Index].Start, Expected[Index].Start) << Index;
    EXPECT_EQ(Drawn[Index].End, Expected[Index].End) << Index;
  }
  const std::vector<std::string> Kinds = {"header", "record", "record-deleted", "record", "free", "data", "data-deleted", "gap", "data", "gap", "last-byte"};
  ASSERT_EQ(Drawn.size(), Kinds.size());
  for (size_t Index = 0; Index < Kinds.size(); ++Index) EXPECT_EQ(Drawn[Index].Kind, Kinds[Index]) << Index;

  // Too narrow for their names at 64 KiB: each record and data block has a callout instead.
  std::vector<std::string> Callouts;
  for (const XmlElement* Text : Svg.FindAll([](const XmlElement& E) { return HasClass(E, "callout"); })) Callouts.push_back(Text->Text);
  for (const char* Expected :
       {"store header, 40 bytes at 0x00000000", "record #0 Setup (live), 76 bytes at 0x00000028",
        "record #1 MemoryConfig (deleted), 92 bytes at 0x00000074",
        "data of record #1 MemoryConfig (deleted), 3 bytes at 0x0000FFF0",
        "data of record #2 MemoryBootData (live), 2 bytes at 0x0000FFEE"}) {
    EXPECT_NE(std::find(Callouts.begin(), Callouts.end(), Expected), Callouts.end()) << Expected;
  }
  // The legend names every kind the picture uses.
  std::set<std::string> Legend;
  for (const XmlElement* Swatch : Svg.FindAll([](const XmlElement& E) { return HasClass(E, "swatch"); })) {
    Legend.insert(Swatch->Attributes.at("data-kind"));
  }
  for (const Piece& Each : Drawn) EXPECT_EQ(Legend.count(Each.Kind), 1u) << Each.Kind;
}

TEST_F(ToolStorePicture, FindingsAreMarkedWhereTheyAre) {
  Ok({"set", kSetup, "--hex", "01 02"});
  std::vector<uint8_t> Image = ReadBytes(Store / "critical/mrc_trg_data");
  Image[28] = 5;  // RecordCount
  WriteBytes(Store / "critical/mrc_trg_data", Image);
  const XmlElement Svg = Picture({"critical"}, 3);
  const auto Marks = Svg.FindAll([](const XmlElement& E) { return HasClass(E, "finding-mark"); });
  ASSERT_EQ(Marks.size(), 1u);
  EXPECT_EQ(Marks[0]->Attributes.at("data-offset"), "28");
  const auto Findings = Svg.FindAll([](const XmlElement& E) { return HasClass(E, "finding"); });
  ASSERT_EQ(Findings.size(), 1u);
  EXPECT_NE(Findings[0]->Text.find("1  DAMAGE @0x0000001C  RecordCount is 5, but the walk visits 1 record"),
            std::string::npos) << Findings[0]->Text;
}

TEST_F(ToolStorePicture, TextStaysReadableAtAnyStoreSize) {
  // A name of markup and escapes too: it must come out as text, never as XML.
  const std::string Hostile = "<b>&amp;\"Name\"\xE2\x80\xAE</b>";  // U+202E, a direction override
  for (const uint64_t Size : {4096ull, 65536ull, 16ull << 20}) {
    fs::remove_all(Store);
    const fs::path Settings = Temp / "settings.json";
    std::ofstream(Settings) << R"({"critical_store_size": )" << Size << "}";
    Ok({"--platform", Settings.string(), "set", kSetup, "--hex", "01 02 03 04"});
    Ok({"--platform", Settings.string(), "set", Hostile, "--guid", "global", "--hex", "05"});
    const XmlElement Svg = Picture({"--platform", Settings.string()});
    EXPECT_EQ(Svg.Attributes.at("font-size"), "11");
    // The canvas does not grow with the store, so that at its own size every text is 11 pixels.
    EXPECT_LT(Svg.Number("width"), 1800) << Size;
    for (const XmlElement* Text : Svg.FindAll([](const XmlElement& E) { return E.Name == "text"; })) {
      EXPECT_EQ(Text->Attributes.count("font-size") == 0 || std::stod(Text->Attributes.at("font-size")) >= 11, true);
    }
    // A label inside an element fits it; one that does not is a callout.
    for (const XmlElement* Group : Svg.FindAll([](const XmlElement& E) { return HasClass(E, "row"); })) {
      std::vector<const XmlElement*> Pieces;
      for (const XmlElement& Child : Group->Children) if (HasClass(Child, "piece")) Pieces.push_back(&Child);
      for (const XmlElement& Child : Group->Children) {
        if (!HasClass(Child, "label")) continue;
        const double Centre = Child.Number("x");
        const auto Holder = std::find_if(Pieces.begin(), Pieces.end(), [&](const XmlElement* P) {
          return std::abs(P->Number("x") + P->Number("width") / 2 - Centre) < kTolerance;
        });
        ASSERT_NE(Holder, Pieces.end()) << Child.Text;
        EXPECT_LE(static_cast<double>(Child.Text.size()) * kCharWidth, (*Holder)->Number("width")) << Child.Text;
      }
    }
    const auto Named = Svg.FindAll([&](const XmlElement& E) {
      return E.Name == "text" && E.Text.find("<b>&amp;\"Name\"\\u{202E}</b>") != std::string::npos;
    });
    EXPECT_FALSE(Named.empty()) << "the general store's index names the record " << Size;
    CheckedPieces(Svg, "critical");
    CheckedPieces(Svg, "general");
  }
}

TEST_F(ToolStorePicture, TheGeneralStoresIndexIsDrawnTooAndStandardOutputHoldsThePictureAlone) {
  Ok({"set", "Lang", "--guid", "global", "--ascii", "en-US"});
  Ok({"set", "Gone", "--guid", "global", "--hex", "01"});
  Ok({"delete", "Gone", "--guid", "global"});
  const std::vector<Piece> Drawn = CheckedPieces(Picture({"general"}), "general");
  ASSERT_EQ(Drawn.size(), 4u);
  const Piece Expected[] = {{"header", 0, 40}, {"record", 40, 116}, {"record-deleted", 116, 192}, {"free", 192, 65536}};
  for (size_t Index = 0; Index < 4; ++Index) {
    EXPECT_EQ(Drawn[Index].Kind, Expected[Index].Kind) << Index;
    EXPECT_EQ(Drawn[Index].Start, Expected[Index].Start) << Index;
    EXPECT_EQ(Drawn[Index].End, Expected[Index].End) << Index;
  }
  const ToolRun Out = Ok({"dump", "general", "--svg", "-"});
  EXPECT_EQ(Out.Out.rfind("<?xml", 0), 0u);
  std::string Error;
  EXPECT_TRUE(ParseXml(Out.Out, &Error).has_value()) << Error;
}

// A critical store of Size bytes whose record area holds Count deleted records of the name "A", 40
// bytes each, and no data: as many records a row as the image can hold.
std::vector<uint8_t> CrowdedCriticalStore(uint32_t Count) {
  const std::vector<uint8_t> PlainSignature = {0x16, 0x36, 0xCF, 0xDD, 0x75, 0x32, 0x64, 0x41,
                                               0x98, 0xB6, 0xFE, 0x85, 0x70, 0x7F, 0xFE, 0x7D};
  const uint32_t RecordAreaSize = Count * 40;
  std::vector<uint8_t> Image = PlainSignature;
  PutLittleEndian(&Image, 40 + RecordAreaSize, 4);
  Image.insert(Image.end(), {1, 0, 0x5A, 0xFE});
  for (const uint32_t Field : {0u, Count, RecordAreaSize, 44u}) PutLittleEndian(&Image, Field, 4);
  std::vector<uint8_t> Record = {0xAA, 0x55, 0, 0x3D};  // StartId, Reserved, State: deleted
  for (const uint32_t Field : {7u, 4u, 0u, 0u}) PutLittleEndian(&Record, Field, 4);  // attributes, sizes, offset
  Record.resize(Record.size() + 16, 0);  // VendorGuid
  Record.insert(Record.end(), {'A', 0, 0, 0});
  Image.reserve(Image.size() + static_cast<size_t>(RecordAreaSize));
  for (uint32_t Index = 0; Index < Count; ++Index) Image.insert(Image.end(), Record.begin(), Record.end());
  return Image;
}

TEST_F(ToolStorePicture, FourTimesTheRecordsTakeAboutFourTimesTheWork) {
  // A store four times the size holds four times the records, in rows four times as long.
  const auto Draw = [&](uint64_t Size) {
    fs::remove_all(Store);
    fs::create_directories(Store / "critical");
    WriteBytes(Store / "critical/mrc_trg_data", CrowdedCriticalStore(static_cast<uint32_t>(Size * 9 / 10 / 40)));
    const fs::path Settings = Temp / "settings.json";
    std::ofstream(Settings) << R"({"critical_store_size": )" << Size << "}";
    const ToolRun Run = Tool({"--platform", Settings.string(), "dump", "critical", "--svg", (Temp / "s.svg").string()});
    EXPECT_EQ(Run.Exit, 0) << Run.Err;
    return Run.CpuSeconds;
  };
  const double Small = Draw(4u << 20), Large = Draw(16u << 20);
  // Linear work grows four times, work that grows with the square of a row's records sixteen times.
  EXPECT_LT(Large, 8 * Small) << "4 MiB: " << Small << " s, 16 MiB: " << Large << " s";
}

}  // namespace
}  // namespace tooltest
