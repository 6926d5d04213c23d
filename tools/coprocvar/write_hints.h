// SPDX-License-Identifier: BSD-2-Clause-Patent
// What the tool says around a write so that the driver's behaviour does not surprise: warnings
// before it (a write the driver will turn into something else) and, after a driver error status,
// one line with the likely reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/coprocvar/text_codec.h"

namespace tool {

struct WriteAttempt {
  VariableId Variable;
  uint32_t Attributes = 0;
  uint64_t DataSize = 0;
  bool Delete = false;
  std::optional<uint32_t> Existing;  // the variable's attributes before the write; none when it did not exist
  bool DeferralActive = false;
  bool Critical = false;             // the driver's store for the variable
  bool HasTimeStamp = false;
  bool HasAuthenticationFields = false;  // a monotonic count or public-key index other than 0
  std::optional<uint32_t> GeneralRecordCount;  // records of the general store's index, when it is loaded
};

// "warning: ..." lines for what the driver will do other than the caller may expect.
std::vector<std::string> WriteWarnings(const WriteAttempt& Attempt);
// Why the driver cannot keep this variable at all, for the importers of other systems' variables,
// which skip it: no data (a write without data deletes), no NV, or a name and data over the limit
// of one variable. Nothing when it can be written.
std::optional<std::string> UnstorableReason(const VariableId& Variable, uint32_t Attributes, uint64_t DataSize);
// The likely reason of Status (an error) for this write, or nothing when there is no good guess.
std::optional<std::string> WriteFailureReason(const WriteAttempt& Attempt, uint64_t Status);

}  // namespace tool
