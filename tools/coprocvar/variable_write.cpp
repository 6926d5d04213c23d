// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/coprocvar/variable_write.h"

#include <iostream>

#include "store/store_format.h"
#include "store/store_loading.h"
#include "tools/coprocvar/commands.h"
#include "tools/coprocvar/packed_fields.h"
#include "tools/coprocvar/variable_ops.h"
#include "tools/coprocvar/write_hints.h"
#include "transport/deferred_queue.h"

namespace tool {
namespace {

using nlohmann::ordered_json;

// Enough ticks for a full queue: two a message, the reply taken on the tick after the send.
constexpr size_t kFlushTickLimit = 100000;

int CompleteDeferredWrite(ToolContext& Context, bool Defer, ordered_json* Result) {
  ToolMachine& Machine = Context.Machine();
  int Exit = kExitSuccess;
  if (Machine.FlushActive()) {
    Context.Trace().Section("periodic flush");
    const FlushRun Run = Machine.RunFlushToEnd(kFlushTickLimit);
    ordered_json Flush;
    Flush["ticks"] = Run.Ticks;
    Flush["finished"] = Run.Finished;
    if (!Machine.Client().FlushReports().empty()) {
      Flush["report_status"] = StatusText(Machine.Client().FlushReports().back().Status);
    }
    (*Result)["flush"] = Flush;
    if (!Run.Finished) {
      std::cerr << "coprocvar: the periodic flush did not finish within " << kFlushTickLimit << " ticks\n";
      Exit = kExitDriverError;
    }
  }
  if (Defer && gDeferredQueue.Count != 0) {
    Context.Trace().Section("agent drains the queue");
    const sim::DrainResult Drain = Machine.Agent().Drain();
    (*Result)["agent"] = ordered_json{{"status", StatusText(Drain.Status)}, {"messages", Drain.Messages}};
    if (EFI_ERROR(Drain.Status)) {
      std::cerr << "coprocvar: the agent could not deliver the queue: " << StatusText(Drain.Status) << "\n";
      Exit = kExitDriverError;
    }
  }
  return Exit;
}

// What the driver holds of the variable before the write, and around it, for the warnings and the
// reason of a failure.
WriteAttempt DescribeWrite(ToolContext& Context, const sim::VariableServiceClient& Service, const VariableId& Variable,
                           uint32_t Attributes, uint64_t DataSize, const sim::SetOptions& Options) {
  WriteAttempt Attempt;
  Attempt.Variable = Variable;
  Attempt.Attributes = Attributes;
  Attempt.DataSize = DataSize;
  Attempt.Delete = Attributes == 0 || DataSize == 0;
  Attempt.DeferralActive = Service.DeferralActive();
  Attempt.Critical = StoreOf(Variable.Name, Variable.Guid) == "critical";
  Attempt.HasTimeStamp = Options.TimeStamp.has_value();
  Attempt.HasAuthenticationFields = Options.MonotonicCount != 0 || Options.PubKeyIndex != 0;
  Context.Trace().Section("look up " + FormatVariableId(Variable.Name, Variable.Guid) + " before the write");
  const sim::GetResult Before = Service.Get(Variable.Name, Variable.Guid, kNameAndDataLimit);
  if (Before.Status == EFI_SUCCESS || Before.Status == EFI_BUFFER_TOO_SMALL) Attempt.Existing = Before.Attributes;
  const StoreDescriptor* General = gStoreTable.Stores[kGeneralStore];
  if (General != nullptr && General->Loaded != 0) {
    Attempt.GeneralRecordCount = ByValue(reinterpret_cast<const StoreHeader*>(General->Cache)->RecordCount);
  }
  return Attempt;
}

}  // namespace

WriteOutcome ReportedWrite(ToolContext& Context, const VariableId& Variable, uint32_t Attributes,
                           const std::vector<uint8_t>& Data, const sim::SetOptions& Options, const std::string& What) {
  const sim::VariableServiceClient Service = BootedService(Context);
  const WriteAttempt Attempt = DescribeWrite(Context, Service, Variable, Attributes, Data.size(), Options);
  for (const std::string& Warning : WriteWarnings(Attempt)) std::cerr << "coprocvar: " << Warning << "\n";
  Context.Trace().Section(What);
  const sim::SetResult Set = Service.Set(Variable.Name, Variable.Guid, Attributes, Data, Options);
  WriteOutcome Outcome;
  Outcome.Status = Set.Status;
  Outcome.Result["status"] = StatusText(Set.Status);
  Outcome.Result["deferred"] = Set.Deferred == 1;
  const int Completion = CompleteDeferredWrite(Context, Options.Defer, &Outcome.Result);
  const int Exit = ReportStatus(What, Set.Status);
  if (EFI_ERROR(Set.Status)) {
    const std::optional<std::string> Reason = WriteFailureReason(Attempt, Set.Status);
    if (Reason) std::cerr << "coprocvar: likely reason: " << *Reason << "\n";
  }
  Outcome.Exit = Exit != kExitSuccess ? Exit : Completion;
  return Outcome;
}

}  // namespace tool
