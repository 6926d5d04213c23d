// SPDX-License-Identifier: BSD-2-Clause-Patent
// The live variables of a store folder read offline from its decoded store files, as the driver's
// lookup finds them: in each store the records its walk reaches, a live one (0x3F) over a yielding
// twin (0x3E), with the data from the critical store image or the general store's data file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/file_store.h"
#include "tools/coprocvar/platform_settings.h"
#include "tools/coprocvar/store_decode.h"
#include "tools/coprocvar/text_codec.h"

namespace tool {

struct StoredVariable {
  VariableId Id;
  uint32_t Attributes = 0;
  uint32_t DataSize = 0;      // as the record claims it, through the all-ones guard
  std::vector<uint8_t> Data;  // what the file holds of it, never more than a variable can hold
  std::optional<AuthenticatedRecordFields> Auth;  // stores of the authenticated layout
  std::string File;      // the store file that holds the record
  std::string DataFile;  // general store: the variable's data file
};

struct StoredVariables {
  std::vector<StoredVariable> Variables;  // the critical store first, each store in record order
  std::vector<DecodedStore> Stores;
};

// A live variable as the place of its record, a few bytes where a StoredVariable holds its name,
// data and file names: a crowded store holds hundreds of thousands of them.
struct LiveVariable {
  uint32_t Store;   // in LiveVariables::Stores
  uint32_t Record;  // in that store's records
};

struct LiveVariables {
  std::vector<LiveVariable> Variables;  // the critical store first, each store in record order
  std::vector<DecodedStore> Stores;
};

// A file the folder refuses or cannot read is a host I/O error.
StoredVariables ReadStoredVariables(const sim::FileStore& Files, const PlatformSettings& Settings);
// The same variables as places, each read when it is needed with ReadVariable.
LiveVariables FindLiveVariables(const sim::FileStore& Files, const PlatformSettings& Settings);
StoredVariable ReadVariable(const sim::FileStore& Files, const LiveVariables& Found, const LiveVariable& Place);
// Orders two live variables by identity (name, then GUID), as CompareVariableIds orders records: 0
// for the same variable.
int CompareIdentity(const LiveVariables& Left, const LiveVariable& LeftPlace, const LiveVariables& Right,
                    const LiveVariable& RightPlace);

}  // namespace tool
