// SPDX-License-Identifier: BSD-2-Clause-Patent
// The operation classes whose coprocessor traffic is measured, each with the least traffic that the
// design's write sequence allows for it: a write of n bytes is one mailbox exchange or ceil(n / 1976)
// signed messages (at least one), a read ceil(n / 468) signed messages, a store header and record go
// out together while they end within 1976 bytes of the image start, and a deferred write queues the
// messages it would have sent. The exchange-count test holds the driver to these minimums and the
// benchmark prints them beside the virtual SMI time of each class.
#pragma once

#include <array>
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
  // For the worst-SMI table: the coprocessor's latency (0: kPageLatencyNs), the critical store's
  // size, and whether the row is held to the SMI budget that holds after End of DXE.
  uint64_t LatencyNs = 0;
  uint32_t CriticalStoreSize = 65536;
  bool HeldToBudget = false;
};

const std::vector<OperationClass>& OperationCatalogue();

struct ClassMeasurement {
  EFI_STATUS PrepareStatus = EFI_NOT_STARTED;
  EFI_STATUS Status = EFI_NOT_STARTED;
  sim::OperationCost Cost;
  DesignMinimum Minimum;
  int64_t PoolBytesChange = 0;  // SMRAM pool in use after the run less before it
  sim::SmiWatch Smis;           // only when the SMIs were watched
};

// Prepares a fresh machine with these settings and measures one run of the class.
ClassMeasurement MeasureClass(const OperationClass& Class, const sim::MeasuredMachineSettings& Settings,
                              bool WatchSmis = false);
// The same with the default settings and this coprocessor latency.
ClassMeasurement MeasureClass(const OperationClass& Class, uint64_t LatencyNs);

// The coprocessor latency of the page's tables.
inline constexpr uint64_t kPageLatencyNs = 1000000;

// The reclaim table: the catalogue's size change with reclaim (seven critical variables of 9000 bytes,
// one of them changing its size) on critical stores of these sizes, the same live data in each, at
// kPageLatencyNs, on the mailbox and on the signed path.
inline constexpr std::array<uint32_t, 4> kReclaimStoreSizes = {65536, 1u << 20, 8u << 20, 16u << 20};
struct ReclaimMeasurement {
  uint32_t StoreSize = 0;
  Transport Path = Transport::None;
  ClassMeasurement Measured;
};
std::vector<ReclaimMeasurement> MeasureReclaims();

// The cases of the worst-SMI table: every class of the catalogue, then operations whose coprocessor
// never answers (the mailbox stays silent, or the signed reply never comes), then the critical size
// change after End of DXE with slow peers and large stores, each held to the SMI budget.
const std::vector<OperationClass>& WorstSmiCases();

// A reply that never comes is waited for by the messaging protocol's blocking receive, whose wait the
// measurement sets to this; an SMI that lasts as long waited on that receive to its end, since the
// driver set no bound of its own.
inline constexpr uint64_t kSilentWaitCapNs = 3600ull * 1000000000ull;

struct WorstSmiMeasurement {
  EFI_STATUS Status = EFI_NOT_STARTED;  // of the case's run (or of its preparation, when that failed)
  uint64_t Smis = 0;
  sim::SmiCost Worst;  // CPU time: the median over the repetitions
  bool Capped = false;  // the worst SMI lasted the whole capped wait
};

// Runs the case on a fresh machine at kPageLatencyNs, Repetitions times.
WorstSmiMeasurement MeasureWorstSmi(const OperationClass& Case, unsigned Repetitions);

}  // namespace perf
