// SPDX-License-Identifier: BSD-2-Clause-Patent
// Fuzz target: the tool's offline store decoder (dump and check). Arbitrary bytes, or a sound image
// with arbitrary patches, as the critical store file, the index and a few data files, decoded with
// and without the records behind the walk, then reported as text and JSON.
//
// Checked besides the sanitizers: the decoder never reads more of a file than a store cache holds;
// the critical map covers the store without a gap; the picture of the stores holds no control
// character that XML refuses and closes every text it opens; the variables that diff compares
// hold no more data than a variable can.
#include <sstream>

#include "fuzz_support.h"
#include "sim/memory_file_store.h"
#include "store/store_loading.h"
#include "store_file_inputs.h"
#include "tools/coprocvar/store_decode.h"
#include "tools/coprocvar/store_report.h"
#include "tools/coprocvar/store_svg.h"
#include "tools/coprocvar/stored_variables.h"
#include "tools/coprocvar/variable_ops.h"

namespace {

// A file store that counts the largest read it serves.
class CountingStore : public sim::MemoryFileStore {
 public:
  sim::FileResult Read(const std::string& Name, uint64_t Offset, uint64_t Count,
                       std::vector<uint8_t>* Out) const override {
    Largest = std::max(Largest, Count);
    return sim::MemoryFileStore::Read(Name, Offset, Count, Out);
  }
  mutable uint64_t Largest = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::FuzzInput In(Data, Size);
  const fuzz::StoreFileSet Set = fuzz::StoreDecoderFiles(In);
  tool::PlatformSettings Settings;
  Settings.CriticalStoreSize = Set.CriticalStoreSize;
  if (!Set.CriticalNamed) Settings.CriticalFileName.clear();
  CountingStore Files;
  for (const auto& [Name, Content] : Set.Files) Files.Put(Name, Content);
  const bool AllRecords = In.Bool();
  std::vector<tool::DecodedStore> Decoded;
  for (uint32_t Index = 0; Index < kStoreCount; ++Index) {
    const tool::DecodedStore Store = tool::DecodeStore(Files, Settings, Index, AllRecords);
    FUZZ_CHECK(Files.Largest <= std::max<uint64_t>(Store.Capacity, kGeneralIndexCapacity), "a read past the cache");
    if (Store.HasMap()) {
      uint64_t Next = 0;
      // Within the image, that is: data a damaged record places past its end lies outside.
      Store.ForEachMapSpan([&](const tool::MapSpan& Span) {
        FUZZ_CHECK(Span.Start <= Next || Span.Start >= Store.StoreSize, "a gap in the map");
        Next = std::max(Next, Span.End);
      });
      FUZZ_CHECK(Next >= Store.StoreSize, "the map ends short of the store");
    }
    std::ostringstream Text;
    tool::PrintStoreDump(Text, Store);
    tool::PrintStoreCheck(Text, Store);
    tool::JsonStream Json(Text);
    tool::WriteStoreJson(Json, Store, true);
    Decoded.push_back(Store);
  }
  const std::string Svg = tool::RenderStoreSvg(Decoded);
  FUZZ_CHECK(std::none_of(Svg.begin(), Svg.end(), [](char C) { return static_cast<unsigned char>(C) < 0x20 && C != '\n'; }),
             "a control character in the picture");
  size_t Opened = 0, Closed = 0;
  for (size_t At = Svg.find("<text"); At != std::string::npos; At = Svg.find("<text", At + 1)) ++Opened;
  for (size_t At = Svg.find("</text>"); At != std::string::npos; At = Svg.find("</text>", At + 1)) ++Closed;
  FUZZ_CHECK(Opened == Closed, "a text element not closed, or one forged by a name");
  for (const tool::StoredVariable& Variable : tool::ReadStoredVariables(Files, Settings).Variables) {
    FUZZ_CHECK(Variable.Data.size() <= tool::kNameAndDataLimit, "more data read than a variable can hold");
  }
  return 0;
}
