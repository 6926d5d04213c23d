// SPDX-License-Identifier: BSD-2-Clause-Patent
// What one driver operation costs on the simulated machine: coprocessor exchanges and their bytes on
// both transports, bus accesses, signings, deferred-queue growth and the virtual time the SMI took.
// The meter snapshots the running totals that the simulated devices keep; an operation's cost is the
// difference of two snapshots. Also: the driver's SMRAM pool footprint, split into the fixed buffers
// the design sets and everything else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/signed_path.h"
#include "sim/sim_machine.h"

namespace sim {

struct OperationCost {
  // Mailbox (direct path).
  uint64_t MailboxRequests = 0;
  uint64_t MailboxResponses = 0;
  uint64_t HostFragments = 0;
  uint64_t CoprocFragments = 0;
  uint64_t MailboxRequestBytes = 0;
  uint64_t MailboxResponseBytes = 0;
  uint64_t DmaBytesToDevice = 0;
  uint64_t DmaBytesFromDevice = 0;
  // Signed messages (protocol path).
  uint64_t SignedMessages = 0;
  uint64_t SignedMessageBytes = 0;
  uint64_t SignedReplies = 0;
  uint64_t SignedReplyBytes = 0;
  uint64_t SignedDataToDevice = 0;    // file data inside WRITE messages
  uint64_t SignedDataFromDevice = 0;  // file data inside READ replies
  uint64_t EmptyReceives = 0;
  uint64_t Signings = 0;
  uint64_t Verifications = 0;
  // Deferred queue: messages appended and queue bytes taken (alignment included).
  uint64_t QueueMessages = 0;
  uint64_t QueueBytes = 0;
  // The driver's bus accesses and time-stamp reads.
  uint64_t MmioReads = 0;
  uint64_t MmioWrites = 0;
  uint64_t IoReads = 0;
  uint64_t IoWrites = 0;
  uint64_t TimeStampReads = 0;
  uint64_t VirtualNs = 0;

  // One exchange is one request to the coprocessor with its answer, on either transport.
  uint64_t Exchanges() const { return MailboxRequests + SignedMessages; }
  // File data and message bytes that went to the coprocessor, and came from it.
  uint64_t BytesSent() const { return MailboxRequestBytes + DmaBytesToDevice + SignedMessageBytes; }
  uint64_t BytesReceived() const { return MailboxResponseBytes + DmaBytesFromDevice + SignedReplyBytes; }
  // File data alone, without requests, headers and replies.
  uint64_t FileBytesWritten() const { return DmaBytesToDevice + SignedDataToDevice; }
  uint64_t FileBytesRead() const { return DmaBytesFromDevice + SignedDataFromDevice; }
  uint64_t BusAccesses() const { return MmioReads + MmioWrites + IoReads + IoWrites; }

  OperationCost operator-(const OperationCost& Earlier) const;
  OperationCost& operator+=(const OperationCost& Other);
};

// One line, for reports and test failure messages.
std::string Describe(const OperationCost& Cost);

class CostMeter {
 public:
  // Path may be null: a machine without the signed path.
  CostMeter(SimMachine& Machine, SignedPath* Path) : Machine_(Machine), Path_(Path) {}

  // The running totals now. The queue figures are its Count and Head, so a difference across a queue
  // reset is meaningless.
  OperationCost Totals() const;
  void Start() { Started_ = Totals(); }
  OperationCost Stop() const { return Totals() - Started_; }

 private:
  SimMachine& Machine_;
  SignedPath* Path_;
  OperationCost Started_;
};

// The driver's pool memory in use, by what it holds.
struct PoolFootprint {
  uint64_t Queue = 0;
  uint64_t Staging = 0;
  uint64_t StoreCaches = 0;
  uint64_t Other = 0;  // everything that is not one of the buffers above
  uint64_t Total = 0;
  struct Allocation {
    uint64_t Size;
    std::string Holds;
  };
  std::vector<Allocation> Allocations;  // by address
};

// Classifies every live pool allocation of the current platform by the driver's own pointers to it.
PoolFootprint MeasurePoolFootprint(const SimPlatform& Platform);

}  // namespace sim
