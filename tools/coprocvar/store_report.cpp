// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/coprocvar/store_report.h"

#include <cstdio>

#include "tools/coprocvar/packed_fields.h"
#include "tools/coprocvar/text_codec.h"

namespace tool {
namespace {

using nlohmann::ordered_json;

// Renders a decoded store as streamed JSON or as text. WriteStoreJson and PrintStoreDump go
// through the header, records, map and findings in that order, taking records by index and spans
// and findings through the store's visitors, so each is written before the next is fetched.
// PrintStoreCheck gives just the title and findings. The store is only read, and what a record's
// DataOffset means depends on whether the store is the critical one.
const char* FormatText(StoreFormatResult Format) {
  return Format == StoreFormatValid ? "valid" : Format == StoreFormatBlank ? "blank" : "corrupt";
}

// Names a record layout only for a valid header; for a blank or corrupt one the Authenticated flag
// is not consulted.
std::string SignatureText(const DecodedStore& Store) {
  if (Store.Format != StoreFormatValid) return "unknown";
  return Store.Authenticated ? "authenticated (64-byte records)" : "plain (36-byte records)";
}

ordered_json RecordToJson(const DecodedStore& Store, const DecodedRecord& Record) {
  ordered_json Json;
  Json["offset"] = Record.Offset;
  Json["reached"] = Record.Reached;
  Json["start_id"] = ByValue(Record.Fixed.StartId);
  Json["state"] = ByValue(Record.Fixed.State);
  Json["state_name"] = StateName(Record.Fixed.State);
  Json["attributes"] = ByValue(Record.Fixed.Attributes);
  Json["attribute_names"] = FormatAttributes(Record.Fixed.Attributes);
  Json["name_size"] = ByValue(Record.Fixed.NameSize);
  Json["data_size"] = ByValue(Record.Fixed.DataSize);
  // The same stored field serves two purposes: in the critical store it is where the data lies in
  // the image, otherwise it is the number of a separate data file. The key changes with it, so a
  // reader of the JSON cannot mix them up.
  if (Store.Which == "critical") {
    Json["data_offset"] = ByValue(Record.Fixed.DataOffset);
  } else {
    Json["file_number"] = ByValue(Record.Fixed.DataOffset);
    Json["data_file"] = Record.DataFile;
    // Null means that no size is known, which keeps a missing file apart from an empty one, whose
    // size is 0.
    Json["data_file_size"] = Record.DataFileSize ? ordered_json(*Record.DataFileSize) : ordered_json(nullptr);
  }
  Json["guid"] = FormatGuid(Record.Fixed.VendorGuid);
  // A name that has no UTF-8 conversion falls back to its display form, so the member is a string
  // either way.
  const std::optional<std::string> Name = Utf16ToUtf8(Record.Name);
  Json["name"] = Name ? *Name : DisplayName(Record.Name);
  Json["length"] = Record.Length;
  // These three keys are left out altogether, not set to null, for a record without authentication
  // fields.
  if (Record.Auth) {
    Json["monotonic_count"] = ByValue(Record.Auth->MonotonicCount);
    Json["pubkey_index"] = ByValue(Record.Auth->PubKeyIndex);
    Json["timestamp"] = ToHex(&Record.Auth->TimeStamp, sizeof(EFI_TIME));
  }
  return Json;
}

ordered_json FindingToJson(const Finding& Item) {
  ordered_json Json;
  Json["severity"] = Item.Level == Severity::Damage ? "damage" : "note";
  // Offset 0 is a real place, so a finding without a place gets null.
  Json["offset"] = Item.Offset ? ordered_json(*Item.Offset) : ordered_json(nullptr);
  Json["text"] = Item.Text;
  return Json;
}

// Ends the line in one of three ways: store absent, file absent, or both sizes. The file size is
// dereferenced only after the check that it is there.
void PrintTitle(std::ostream& Out, const DecodedStore& Store) {
  Out << Store.Which << " store";
  if (!Store.Present) {
    Out << ": not present (no critical file name)\n";
    return;
  }
  Out << " \"" << Store.FileName << "\": ";
  if (!Store.FileSize) {
    Out << "no file\n";
    return;
  }
  Out << *Store.FileSize << " bytes, store size " << Store.StoreSize << "\n";
}

void PrintFindings(std::ostream& Out, const DecodedStore& Store) {
  if (Store.FindingCount() == 0) {
    Out << "  no findings\n";
    return;
  }
  Store.ForEachFinding([&](const Finding& Item) {
    // The padding makes "note" as wide as "DAMAGE", six characters, so the columns after it line
    // up.
    Out << "  " << (Item.Level == Severity::Damage ? "DAMAGE" : "note  ");
    if (Item.Offset) Out << " @" << HexOffset(*Item.Offset);
    Out << "  " << Item.Text << "\n";
  });
}

void PrintRecord(std::ostream& Out, const DecodedStore& Store, size_t Index) {
  const DecodedRecord Record = Store.Record(Index);
  char Line[160];
  // Only short columns go through the fixed buffer, where snprintf would cut off anything too
  // long. The variable's name and the data file's name go straight to the stream below. Index 7
  // prints as "#7" padded with two blanks, and "!" marks a record the walk did not reach.
  std::snprintf(Line, sizeof(Line), "  #%-3zu @%s %s 0x%02X %-9s attributes %-10s name %4u data %6u ", Index,
                HexOffset(Record.Offset).c_str(), Record.Reached ? " " : "!", Record.Fixed.State,
                StateName(Record.Fixed.State).c_str(), FormatAttributes(Record.Fixed.Attributes).c_str(),
                Record.Fixed.NameSize, Record.Fixed.DataSize);
  Out << Line;
  if (Store.Which == "critical") {
    Out << "at " << HexOffset(Record.Fixed.DataOffset);
  } else {
    Out << "file ";
    // Without a file name only the raw number can be shown. The next test asks whether a size is
    // there, not whether it is nonzero, so an empty file prints "(0 bytes)" and not "(missing)".
    if (Record.DataFile.empty()) {
      Out << "#" << Record.Fixed.DataOffset;
    } else if (Record.DataFileSize) {
      Out << Record.DataFile << " (" << *Record.DataFileSize << " bytes)";
    } else {
      Out << Record.DataFile << " (missing)";
    }
  }
  Out << "\n        " << FormatVariableId(Record.Name, Record.Fixed.VendorGuid) << "\n";
  if (Record.Auth) {
    Out << "        monotonic count " << Record.Auth->MonotonicCount << ", public-key index "
        << Record.Auth->PubKeyIndex << ", time stamp " << FormatTimeStamp(Record.Auth->TimeStamp) << "\n";
  }
}

}  // namespace

// Out is a stream, so the order of calls is the order of the output, and each Key must be followed
// at once by its value or array. WithRecords false drops the header, walk end, records, map and
// orphan files; the identity members, "damaged" and the findings are written in any case.
void WriteStoreJson(JsonStream& Out, const DecodedStore& Store, bool WithRecords) {
  Out.BeginObject();
  Out.Member("store", Store.Which);
  Out.Member("present", Store.Present);
  Out.Member("file", Store.FileName);
  Out.Member("file_size", Store.FileSize ? ordered_json(*Store.FileSize) : ordered_json(nullptr));
  Out.Member("store_size", Store.StoreSize);
  if (WithRecords && Store.FileSize) {
    const StoreHeader& Header = Store.Header;
    ordered_json HeaderJson;
    HeaderJson["format_check"] = FormatText(Store.Format);
    HeaderJson["signature"] = FormatGuid(Header.Signature);
    HeaderJson["authenticated"] = Store.Authenticated;
    HeaderJson["size"] = ByValue(Header.Size);
    HeaderJson["reserved1"] = ByValue(Header.Reserved1);
    HeaderJson["reserved2"] = ByValue(Header.Reserved2);
    HeaderJson["format"] = ByValue(Header.Format);
    HeaderJson["state"] = ByValue(Header.StoreState);
    HeaderJson["data_area_size"] = ByValue(Header.DataAreaSize);
    HeaderJson["record_count"] = ByValue(Header.RecordCount);
    HeaderJson["record_area_size"] = ByValue(Header.RecordAreaSize);
    HeaderJson["reserved3"] = ByValue(Header.Reserved3);
    Out.Member("header", HeaderJson);
    Out.Member("walk_end", Store.WalkEnd);
    Out.Key("records");
    Out.BeginArray();
    // Builds the JSON of one record at a time, so memory does not grow with the record count.
    // Records the walk did not reach are listed too, told apart by their "reached" member.
    for (size_t Index = 0; Index < Store.RecordCount(); ++Index) Out.Value(RecordToJson(Store, Store.Record(Index)));
    Out.EndArray();
    if (Store.HasMap()) {
      Out.Key("map");
      Out.BeginArray();
      Store.ForEachMapSpan([&](const MapSpan& Span) {
        // A braced list whose items are all pairs starting with a string becomes a JSON object.
        // "end" is exclusive here, whereas the text dump prints the last byte of the span.
        Out.Value(ordered_json{{"start", Span.Start}, {"end", Span.End}, {"kind", Span.Kind}, {"detail", Span.Detail}});
      });
      Out.EndArray();
    } else if (Store.Which == "general") {
      Out.Member("orphan_files", Store.OrphanFiles);
    }
  }
  Out.Member("damaged", Store.Damaged());
  Out.Key("findings");
  Out.BeginArray();
  Store.ForEachFinding([&](const Finding& Item) { Out.Value(FindingToJson(Item)); });
  Out.EndArray();
  Out.EndObject();
}

void PrintStoreDump(std::ostream& Out, const DecodedStore& Store) {
  PrintTitle(Out, Store);
  // Without a file there is no header or image to show, but the findings are still printed.
  if (!Store.Present || !Store.FileSize) {
    PrintFindings(Out, Store);
    return;
  }
  const StoreHeader& Header = Store.Header;
  Out << "header (" << FormatText(Store.Format) << ")\n"
      << "  signature        " << FormatGuid(Header.Signature) << "  " << SignatureText(Store) << "\n"
      << "  size             " << Header.Size << "\n"
      << "  format, state    " << HexByte(Header.Format) << ", " << HexByte(Header.StoreState) << "\n"
      << "  data area size   " << Header.DataAreaSize << "\n"
      << "  record count     " << Header.RecordCount << "\n"
      << "  record area size " << Header.RecordAreaSize << "\n"
      << "  reserved         " << HexByte(Header.Reserved1) << " " << HexByte(Header.Reserved2) << " "
      << HexOffset(Header.Reserved3) << "\n";
  // Records are listed only under a valid header, unlike in the JSON, which writes its array
  // whenever there is a file.
  if (Store.Format == StoreFormatValid) {
    Out << "records (walk order; ! marks a record the driver's walk does not reach)\n";
    if (Store.RecordCount() == 0) Out << "  none\n";
    for (size_t Index = 0; Index < Store.RecordCount(); ++Index) PrintRecord(Out, Store, Index);
  }
  if (Store.HasMap()) {
    Out << "map of the image (" << Store.StoreSize << " bytes)\n";
    Store.ForEachMapSpan([&](const MapSpan& Span) {
      char Line[96];
      // Prints an inclusive range from a half-open span: Start 256 and End 320 show as the hex
      // offsets of 256 and 319, then 64 bytes. End - 1 relies on spans holding at least one byte,
      // which ForEachMapSpan keeps to by skipping empty ones. The detail may hold a long name, so
      // it bypasses the buffer.
      std::snprintf(Line, sizeof(Line), "  %s-%s %8llu  %-9s ", HexOffset(Span.Start).c_str(),
                    HexOffset(Span.End - 1).c_str(), static_cast<unsigned long long>(Span.End - Span.Start),
                    Span.Kind.c_str());
      Out << Line << Span.Detail << "\n";
    });
  }
  Out << "findings\n";
  PrintFindings(Out, Store);
}

void PrintStoreCheck(std::ostream& Out, const DecodedStore& Store) {
  PrintTitle(Out, Store);
  // An absent store gets its title alone, while a store whose file is missing still has its
  // findings printed.
  if (!Store.Present) return;
  PrintFindings(Out, Store);
}

}  // namespace tool
