// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/coprocvar/stored_variables.h"

#include <algorithm>
#include <set>

#include "store/store_loading.h"
#include "tools/coprocvar/tool_error.h"
#include "tools/coprocvar/variable_ops.h"

namespace tool {
namespace {

VariableKey KeyOf(const DecodedRecord& Record) { return KeyOf(VariableId{Record.Name, Record.Fixed.VendorGuid}); }

std::vector<uint8_t> ReadData(const sim::FileStore& Files, const std::string& Name, uint64_t Offset, uint64_t Size) {
  std::vector<uint8_t> Data;
  // A record may claim any size; no more than a variable can hold is read.
  const uint64_t Wanted = std::min<uint64_t>(Size, kNameAndDataLimit);
  if (Wanted == 0) return Data;
  const sim::FileResult Result = Files.Read(Name, Offset, Wanted, &Data);
  if (Result == sim::FileResult::NotFound) return {};
  if (Result != sim::FileResult::Ok) HostIoError("in the store folder, " + Files.LastFailure());
  return Data;
}

void AddLiveVariables(const sim::FileStore& Files, const DecodedStore& Store, StoredVariables* Into) {
  std::set<VariableKey> LiveTwins;
  for (size_t Index = 0; Index < Store.RecordCount(); ++Index) {
    if (Store.Reached(Index) && Store.Fixed(Index).State == kRecordLive) LiveTwins.insert(KeyOf(Store.Record(Index)));
  }
  for (size_t Index = 0; Index < Store.RecordCount(); ++Index) {
    if (!Store.Reached(Index)) continue;
    const DecodedRecord Record = Store.Record(Index);
    if (!Record.NameWellFormed) continue;
    const uint8_t State = Record.Fixed.State;
    if (State != kRecordLive && !(State == kRecordYielding && LiveTwins.count(KeyOf(Record)) == 0)) continue;
    StoredVariable Variable;
    Variable.Id = VariableId{Record.Name, Record.Fixed.VendorGuid};
    Variable.Attributes = Record.Fixed.Attributes;
    Variable.DataSize = Record.DataSize;
    Variable.Auth = Record.Auth;
    Variable.File = Store.FileName;
    if (Store.Which == "critical") {
      Variable.Data = ReadData(Files, Store.FileName, Record.Fixed.DataOffset, Record.DataSize);
    } else {
      Variable.DataFile = Record.DataFile;
      if (!Record.DataFile.empty()) Variable.Data = ReadData(Files, Record.DataFile, 0, Record.DataSize);
    }
    Into->Variables.push_back(std::move(Variable));
  }
}

}  // namespace

VariableKey KeyOf(const VariableId& Variable) { return {Variable.Name, FormatGuid(Variable.Guid)}; }

StoredVariables ReadStoredVariables(const sim::FileStore& Files, const PlatformSettings& Settings) {
  StoredVariables Read;
  for (uint32_t Index = 0; Index < kStoreCount; ++Index) {
    Read.Stores.push_back(DecodeStore(Files, Settings, Index, false));
    const DecodedStore& Store = Read.Stores.back();
    if (Store.Present && Store.FileSize && Store.Format == StoreFormatValid) AddLiveVariables(Files, Store, &Read);
  }
  return Read;
}

}  // namespace tool
