// SPDX-License-Identifier: BSD-2-Clause-Patent
// The consistency checks of a decoded store's records and data, run again each time a report walks
// the findings, so that no store keeps a finding per record.
#pragma once

#include <functional>
#include <string>

#include "tools/coprocvar/store_decode.h"

namespace tool {

// Calls Visit for each finding about the records and their data, in order.
void RunStoreChecks(const DecodedStore& Store, const std::function<void(const Finding&)>& Visit);

// "1 record", "2 records".
std::string CountOfRecords(size_t Count);

}  // namespace tool
