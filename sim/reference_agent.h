// SPDX-License-Identifier: BSD-2-Clause-Patent
// The OS-side agent, written as such a service would be: it reaches the driver only through the SMM
// communication mechanism (a buffer outside SMRAM and the handler GUID the driver hands out), drains
// the deferred queue to the coprocessor's signed-message endpoint and hands every reply back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/uefi_types.h"

namespace sim {

class SimPlatform;

struct AgentCall {
  bool Answered = false;        // the handler wrote ReturnStatus
  EFI_STATUS Status = 0;        // ReturnStatus as the handler left it
  std::vector<uint8_t> Payload; // the payload after the call
};

struct DrainResult {
  EFI_STATUS Status = EFI_SUCCESS;  // the first failing command's status, else EFI_SUCCESS
  uint64_t Messages = 0;            // messages delivered to the coprocessor
};

class ReferenceAgent {
 public:
  // Delivers one signed message to the coprocessor; its signed reply, or nothing when none came.
  using Endpoint = std::function<std::optional<std::vector<uint8_t>>(const std::vector<uint8_t>& Message)>;

  ReferenceAgent(SimPlatform& Platform, const EFI_GUID& HandlerGuid, Endpoint Coprocessor);

  // One raw command: Function, the payload bytes placed from offset 16, a payload of PayloadSize bytes.
  // Sentinel: ReturnStatus is preset to a marker, so an unanswered call shows.
  AgentCall Call(uint64_t Function, const std::vector<uint8_t>& Payload, uint64_t PayloadSize) const;

  EFI_STATUS GetCapacity(uint64_t* Capacity) const;
  // The queued messages, taken from the communication buffer where READ_QUEUE left the ring.
  EFI_STATUS ReadQueue(std::vector<std::vector<uint8_t>>* Messages) const;
  EFI_STATUS SubmitReply(const std::vector<uint8_t>& Reply, bool Last) const;
  EFI_STATUS ResetQueue() const;
  EFI_STATUS GetNotice(std::vector<uint8_t>* Notice, uint32_t* AgentMode) const;
  EFI_STATUS SetAgentMode(uint32_t Mode) const;
  // Fetches the queue, delivers every message in order, hands each reply back (Last on the last)
  // and resets the queue; the status is the first refusal of a reply, if any. A message the
  // coprocessor does not answer ends the drain there, without the reset.
  DrainResult Drain() const;

  // The messages of a queue image, walked by their own lengths.
  static std::vector<std::vector<uint8_t>> SplitQueue(const uint8_t* Image, size_t Size, uint64_t Count);
  static std::vector<std::vector<uint8_t>> SplitQueue(const std::vector<uint8_t>& Image, uint64_t Count) {
    return SplitQueue(Image.data(), Image.size(), Count);
  }

  static constexpr uint64_t kUnansweredMarker = 0xA5A5A5A5A5A5A5A5ull;

 private:
  // Call, handing ReturnStatus and the payload as the handler left it, in the communication buffer, to
  // Read; the answer it gives has no payload.
  AgentCall CallInPlace(uint64_t Function, const std::vector<uint8_t>& Payload, uint64_t PayloadSize,
                        const std::function<void(EFI_STATUS Status, const uint8_t* Answered)>& Read) const;

  SimPlatform& Platform_;
  EFI_GUID HandlerGuid_;
  Endpoint Coprocessor_;
};

}  // namespace sim
