// SPDX-License-Identifier: BSD-2-Clause-Patent
// How `dump` and `check` show decoded stores: as text for a person, or as JSON; both written as
// they are made, a record, span or finding at a time.
#pragma once

#include <ostream>

#include "tools/coprocvar/json_stream.h"
#include "tools/coprocvar/store_decode.h"

namespace tool {

// The store as one JSON object, written record by record.
void WriteStoreJson(JsonStream& Out, const DecodedStore& Store, bool WithRecords);
void PrintStoreDump(std::ostream& Out, const DecodedStore& Store);
void PrintStoreCheck(std::ostream& Out, const DecodedStore& Store);

}  // namespace tool
