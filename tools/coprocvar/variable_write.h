// SPDX-License-Identifier: BSD-2-Clause-Patent
// One write of a variable as the commands that write make it (set, delete, the efivarfs mount):
// the warnings of write_hints first, then SetVariable, then a deferred write carried to the files
// before the call returns, and for a failure its status and likely reason on standard error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/variable_service_client.h"
#include "tools/coprocvar/text_codec.h"
#include "tools/coprocvar/tool_context.h"

namespace tool {

struct WriteOutcome {
  EFI_STATUS Status = EFI_SUCCESS;  // what SetVariable returned
  nlohmann::ordered_json Result;    // status, deferred, and the flush's and the agent's part
  int Exit = kExitSuccess;          // the exit code the write stands for
};

// Writes Variable (What names the write in messages, "set Boot0001-..."). A deferred write does not
// stay in the queue: the periodic flush, when started, is given its ticks, and what the queue still
// holds is carried to the coprocessor by the reference agent.
WriteOutcome ReportedWrite(ToolContext& Context, const VariableId& Variable, uint32_t Attributes,
                           const std::vector<uint8_t>& Data, const sim::SetOptions& Options, const std::string& What);

}  // namespace tool
