// The operation classes whose coprocessor traffic is measured, each with the least traffic that the
// design's write sequence allows for it: a write of n bytes is one mailbox exchange or ceil(n / 1976)
// signed messages (at least one), a read ceil(n / 468) signed messages, a store header and record go
// out together while they end within 1976 bytes of the image start, and a deferred write queues the
// messages it would have sent. The exchange-count test holds the driver to these minimums and the
// benchmark prints them beside the virtual SMI time of each class.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/cost_meter.h"
#include "sim/measured_machine.h"

namespace perf {

enum class Transport { None, Mailbox, Signed, Deferred };
const char* TransportName(Transport Path);

// What the design's write sequence needs at least.
struct DesignMinimum {
  uint64_t Exchanges = 0;
  uint64_t FileBytesWritten = 0;
  uint64_t FileBytesRead = 0;
  uint64_t QueueMessages = 0;
};

struct OperationClass {
  std::string Name;
  Transport Path;
  std::string Sequence;  // the file operations the design prescribes, in words
  std::function<EFI_STATUS(sim::MeasuredMachine&)> Prepare;
  std::function<EFI_STATUS(sim::MeasuredMachine&)> Run;
  // Evaluated after Prepare: some minimums depend on the file lengths the preparation left.
  std::function<DesignMinimum(sim::MeasuredMachine&)> Minimum;
  EFI_STATUS Expected = EFI_SUCCESS;
};

const std::vector<OperationClass>& OperationCatalogue();

struct ClassMeasurement {
  EFI_STATUS PrepareStatus = EFI_NOT_STARTED;
  EFI_STATUS Status = EFI_NOT_STARTED;
  sim::OperationCost Cost;
  DesignMinimum Minimum;
  int64_t PoolBytesChange = 0;  // SMRAM pool in use after the run less before it
};

// Prepares a fresh machine with this coprocessor latency and measures one run of the class.
ClassMeasurement MeasureClass(const OperationClass& Class, uint64_t LatencyNs);

}  // namespace perf
