// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/cost_meter.h"

#include <sstream>

#include "front_end/driver_startup.h"
#include "store/store_loading.h"
#include "transport/deferred_queue.h"

namespace sim {
namespace {

// Every field, once, for the arithmetic and the description.
struct CostField {
  const char* Name;
  uint64_t OperationCost::*Member;
};

// A new OperationCost field needs a row here as well as an assignment in Totals. Without the row,
// operator- would return the later running total unsubtracted, operator+= would leave the field
// out of the sum, and Describe would not print it. The row order is the order of the printed text.
constexpr CostField kCostFields[] = {
    {"mbox-req", &OperationCost::MailboxRequests},
    {"mbox-rsp", &OperationCost::MailboxResponses},
    {"host-frag", &OperationCost::HostFragments},
    {"coproc-frag", &OperationCost::CoprocFragments},
    {"mbox-req-bytes", &OperationCost::MailboxRequestBytes},
    {"mbox-rsp-bytes", &OperationCost::MailboxResponseBytes},
    {"dma-to-dev", &OperationCost::DmaBytesToDevice},
    {"dma-from-dev", &OperationCost::DmaBytesFromDevice},
    {"signed-msg", &OperationCost::SignedMessages},
    {"signed-msg-bytes", &OperationCost::SignedMessageBytes},
    {"signed-reply", &OperationCost::SignedReplies},
    {"signed-reply-bytes", &OperationCost::SignedReplyBytes},
    {"signed-data-to-dev", &OperationCost::SignedDataToDevice},
    {"signed-data-from-dev", &OperationCost::SignedDataFromDevice},
    {"empty-receives", &OperationCost::EmptyReceives},
    {"signings", &OperationCost::Signings},
    {"verifications", &OperationCost::Verifications},
    {"queue-msg", &OperationCost::QueueMessages},
    {"queue-bytes", &OperationCost::QueueBytes},
    {"mmio-r", &OperationCost::MmioReads},
    {"mmio-w", &OperationCost::MmioWrites},
    {"io-r", &OperationCost::IoReads},
    {"io-w", &OperationCost::IoWrites},
    {"tsc-r", &OperationCost::TimeStampReads},
    {"virtual-ns", &OperationCost::VirtualNs},
};

}  // namespace

// Starts from a copy of the later reading and takes the earlier one off field by field: 12
// requests minus 9 gives 3. The fields are unsigned, so one that went down in between wraps to a
// huge number instead of turning negative.
OperationCost OperationCost::operator-(const OperationCost& Earlier) const {
  OperationCost Difference = *this;
  for (const CostField& Field : kCostFields) Difference.*Field.Member -= Earlier.*Field.Member;
  return Difference;
}

OperationCost& OperationCost::operator+=(const OperationCost& Other) {
  for (const CostField& Field : kCostFields) this->*Field.Member += Other.*Field.Member;
  return *this;
}

std::string Describe(const OperationCost& Cost) {
  std::ostringstream Text;
  for (const CostField& Field : kCostFields) {
    if (Cost.*Field.Member != 0) Text << Field.Name << '=' << Cost.*Field.Member << ' ';
  }
  std::string Line = Text.str();
  // Each printed field ends in a space, so the last one is dropped: "mmio-r=4 io-w=2 " loses its
  // final blank. The check matters because pop_back on an empty string is undefined, and a cost of
  // all zeros prints no field.
  if (!Line.empty()) Line.pop_back();
  return Line.empty() ? "nothing" : Line;
}

OperationCost CostMeter::Totals() const {
  OperationCost Cost;
  const MailboxTrafficCounts& Mailbox = Machine_.Coprocessor().Traffic();
  Cost.MailboxRequests = Mailbox.Requests;
  Cost.MailboxResponses = Mailbox.Responses;
  Cost.HostFragments = Mailbox.HostFragments;
  Cost.CoprocFragments = Mailbox.CoprocFragments;
  Cost.MailboxRequestBytes = Mailbox.RequestBytes;
  Cost.MailboxResponseBytes = Mailbox.ResponseBytes;
  Cost.DmaBytesToDevice = Mailbox.DmaBytesToDevice;
  Cost.DmaBytesFromDevice = Mailbox.DmaBytesFromDevice;
  // Without a signed path these nine fields keep their zero defaults, so they also cancel out in a
  // difference.
  if (Path_ != nullptr) {
    const MessagingTrafficCounts& Messaging = Path_->Coprocessor().Traffic();
    Cost.SignedMessages = Messaging.Messages;
    Cost.SignedMessageBytes = Messaging.MessageBytes;
    Cost.SignedReplies = Messaging.Replies;
    Cost.SignedReplyBytes = Messaging.ReplyBytes;
    Cost.SignedDataToDevice = Messaging.FileDataToDevice;
    Cost.SignedDataFromDevice = Messaging.FileDataFromDevice;
    Cost.EmptyReceives = Messaging.EmptyReceives;
    Cost.Signings = Path_->Auth().SignCalls();
    Cost.Verifications = Path_->Auth().VerifyCalls();
  }
  Cost.QueueMessages = gDeferredQueue.Count;
  Cost.QueueBytes = gDeferredQueue.Head;
  const SimPlatform::BusAccessCounts& Bus = Machine_.Platform().DriverBusAccesses();
  Cost.MmioReads = Bus.MmioReads;
  Cost.MmioWrites = Bus.MmioWrites;
  Cost.IoReads = Bus.IoReads;
  Cost.IoWrites = Bus.IoWrites;
  Cost.TimeStampReads = Bus.TimeStampReads;
  Cost.VirtualNs = Machine_.Platform().NowNs();
  return Cost;
}

PoolFootprint MeasurePoolFootprint(const SimPlatform& Platform) {
  PoolFootprint Footprint;
  for (const auto& [Address, Allocation] : Platform.LiveAllocations()) {
    const void* Pointer = reinterpret_cast<const void*>(Address);
    std::string Holds = "other";
    uint64_t* Class = &Footprint.Other;
    if (Pointer == gDeferredQueue.Buffer) {
      Holds = "deferred queue";
      Class = &Footprint.Queue;
    } else if (Pointer == gFrontEnd.StagingBuffer) {
      Holds = "staging buffer";
      Class = &Footprint.Staging;
    }
    for (uint32_t Index = 0; Index < kStoreCount; ++Index) {
      const StoreDescriptor* Store = gStoreTable.Stores[Index];
      if (Store == nullptr) continue;
      const char* StoreName = Index == kCriticalStore ? "critical store" : "general store";
      if (Pointer == Store->Cache) {
        Holds = std::string(StoreName) + " cache";
        Class = &Footprint.StoreCaches;
      } else if (Pointer == Store) {
        Holds = std::string(StoreName) + " descriptor";
      } else if (Pointer == Store->FileName) {
        Holds = std::string(StoreName) + " file name";
      }
    }
    *Class += Allocation.Size;
    Footprint.Total += Allocation.Size;
    Footprint.Allocations.push_back({Allocation.Size, Holds});
  }
  return Footprint;
}

}  // namespace sim
