// SPDX-License-Identifier: BSD-2-Clause-Patent
// The fixed workload behind bench/callgrind.sh: every operation class of the catalogue, prepared on a
// fresh machine and run once with callgrind collecting only during the run, one dump per class named
// after it. Outside valgrind the client requests do nothing, and the program just runs the workload.
#include <valgrind/callgrind.h>

#include <cstdio>

#include "bench/operation_catalogue.h"
#include "sim/measured_machine.h"

// The first signing of a process sets up the host's HMAC library; that one-time cost belongs to no
// operation, so one signed class runs before anything is collected.
void WarmUp() {
  for (const perf::OperationClass& Class : perf::OperationCatalogue()) {
    if (Class.Path != perf::Transport::Signed) continue;
    sim::MeasuredMachine Machine;
    if (Machine.StartStatus() == EFI_SUCCESS && !EFI_ERROR(Class.Prepare(Machine))) (void)Class.Run(Machine);
    return;
  }
}

int main() {
  WarmUp();
  int Failures = 0;
  for (const perf::OperationClass& Class : perf::OperationCatalogue()) {
    sim::MeasuredMachine Machine;
    if (Machine.StartStatus() != EFI_SUCCESS || EFI_ERROR(Class.Prepare(Machine))) {
      std::fprintf(stderr, "preparation failed: %s\n", Class.Name.c_str());
      ++Failures;
      continue;
    }
    const std::string Label = std::string(perf::TransportName(Class.Path)) + ": " + Class.Name;
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    const EFI_STATUS Status = Class.Run(Machine);
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(Label.c_str());
    if (Status != Class.Expected) {
      std::fprintf(stderr, "unexpected status %llx: %s\n", static_cast<unsigned long long>(Status), Label.c_str());
      ++Failures;
    }
  }
  return Failures == 0 ? 0 : 1;
}
