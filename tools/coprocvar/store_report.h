// SPDX-License-Identifier: BSD-2-Clause-Patent
// How `dump` and `check` show decoded stores: as text for a person, or as JSON.
#pragma once

#include <ostream>

#include <nlohmann/json.hpp>

#include "tools/coprocvar/store_decode.h"

namespace tool {

nlohmann::ordered_json StoreToJson(const DecodedStore& Store, bool WithRecords);
void PrintStoreDump(std::ostream& Out, const DecodedStore& Store);
void PrintStoreCheck(std::ostream& Out, const DecodedStore& Store);

}  // namespace tool
