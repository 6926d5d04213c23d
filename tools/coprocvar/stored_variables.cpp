// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/coprocvar/stored_variables.h"

#include <algorithm>

#include "store/store_loading.h"
#include "tools/coprocvar/tool_error.h"
#include "tools/coprocvar/variable_ops.h"

namespace tool {
namespace {

std::vector<uint8_t> ReadData(const sim::FileStore& Files, const std::string& Name, uint64_t Offset, uint64_t Size) {
  std::vector<uint8_t> Data;
  // A record may claim any size; no more than a variable can hold is read.
  const uint64_t Wanted = std::min<uint64_t>(Size, kNameAndDataLimit);
  // A claimed size of zero returns before any file is touched, so a missing data file goes
  // unnoticed here.
  if (Wanted == 0) return Data;
  const sim::FileResult Result = Files.Read(Name, Offset, Wanted, &Data);
  if (Result == sim::FileResult::NotFound) return {};
  if (Result != sim::FileResult::Ok) HostIoError("in the store folder, " + Files.LastFailure());
  return Data;
}

// The live records the walk reaches, sorted by variable: what a yielding (0x3E) record is looked up
// in, a few bytes a record where a set of names would cost a hundred.
std::vector<uint32_t> LiveRecordsByVariable(const DecodedStore& Store) {
  std::vector<uint32_t> Live;
  for (size_t Index = 0; Index < Store.RecordCount(); ++Index) {
    if (Store.Reached(Index) && Store.Fixed(Index).State == kRecordLive) Live.push_back(static_cast<uint32_t>(Index));
  }
  std::sort(Live.begin(), Live.end(),
            [&](uint32_t Left, uint32_t Right) { return CompareVariableIds(Store, Left, Store, Right) < 0; });
  return Live;
}

void AddLiveVariables(uint32_t StoreIndex, const DecodedStore& Store, LiveVariables* Into) {
  bool AnyYielding = false;
  for (size_t Index = 0; Index < Store.RecordCount() && !AnyYielding; ++Index) {
    AnyYielding = Store.Reached(Index) && Store.Fixed(Index).State == kRecordYielding;
  }
  const std::vector<uint32_t> Live = AnyYielding ? LiveRecordsByVariable(Store) : std::vector<uint32_t>();
  const auto HasLiveTwin = [&](size_t Index) {
    return std::binary_search(Live.begin(), Live.end(), static_cast<uint32_t>(Index), [&](uint32_t Left, uint32_t Right) {
      return CompareVariableIds(Store, Left, Store, Right) < 0;
    });
  };
  Into->Variables.reserve(Into->Variables.size() + Store.ReachedCount());
  for (size_t Index = 0; Index < Store.RecordCount(); ++Index) {
    if (!Store.Reached(Index)) continue;
    const uint8_t State = Store.Fixed(Index).State;
    if (State != kRecordLive && State != kRecordYielding) continue;
    if (!Store.Record(Index).NameWellFormed) continue;
    if (State == kRecordYielding && HasLiveTwin(Index)) continue;
    Into->Variables.push_back(LiveVariable{StoreIndex, static_cast<uint32_t>(Index)});
  }
}

}  // namespace

LiveVariables FindLiveVariables(const sim::FileStore& Files, const PlatformSettings& Settings) {
  LiveVariables Found;
  for (uint32_t Index = 0; Index < kStoreCount; ++Index) {
    Found.Stores.push_back(DecodeStore(Files, Settings, Index, false));
    const DecodedStore& Store = Found.Stores.back();
    if (Store.Present && Store.FileSize && Store.Format == StoreFormatValid) AddLiveVariables(Index, Store, &Found);
  }
  return Found;
}

StoredVariable ReadVariable(const sim::FileStore& Files, const LiveVariables& Found, const LiveVariable& Place) {
  const DecodedStore& Store = Found.Stores[Place.Store];
  const DecodedRecord Record = Store.Record(Place.Record);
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
  return Variable;
}

int CompareIdentity(const LiveVariables& Left, const LiveVariable& LeftPlace, const LiveVariables& Right,
                    const LiveVariable& RightPlace) {
  return CompareVariableIds(Left.Stores[LeftPlace.Store], LeftPlace.Record, Right.Stores[RightPlace.Store],
                            RightPlace.Record);
}

StoredVariables ReadStoredVariables(const sim::FileStore& Files, const PlatformSettings& Settings) {
  LiveVariables Found = FindLiveVariables(Files, Settings);
  StoredVariables Read;
  for (const LiveVariable& Place : Found.Variables) Read.Variables.push_back(ReadVariable(Files, Found, Place));
  Read.Stores = std::move(Found.Stores);
  return Read;
}

}  // namespace tool
