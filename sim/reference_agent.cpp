// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/reference_agent.h"

#include <cstring>
#include <stdexcept>

#include "front_end/smi_commands.h"
#include "sim/sim_platform.h"
#include "transport/signed_messages.h"

namespace sim {
namespace {

// Sends commands to the driver through a communication buffer and carries its queued messages to
// the coprocessor endpoint. Every command passes through CallInPlace, which builds the buffer,
// makes the call and lets a callback look at the answer before the buffer is released; Call is the
// variant that copies the payload out. Drain puts the commands in sequence: the queue is read and
// split, each message is delivered and its reply submitted, and the queue is reset last.
constexpr size_t kHeaderSize = sizeof(SmiCommandHeader);
constexpr size_t kReplyOffset = 9;  // Last, eight bytes not interpreted, the reply

// A READ has a fixed size, while a WRITE adds the data length from its own header. The first check
// guarantees that the fields read here lie inside the image; whether the whole message does is
// left to SplitQueue.
uint64_t MessageLength(const uint8_t* Image, size_t Size, size_t Offset) {
  if (Offset + sizeof(FileMessage) > Size) throw std::runtime_error("queue image ends inside a message");
  const uint8_t Code = CommandCode(Image[Offset + offsetof(FileMessage, Command)]);
  if (Code == kCommandRead) return kReadMessageSize;
  if (Code != kCommandWrite) throw std::runtime_error("queue holds a message that is neither READ nor WRITE");
  uint16_t Length = 0;
  std::memcpy(&Length, &Image[Offset + offsetof(FileMessage, Length)], sizeof(Length));
  return kWriteHeaderSize + Length;
}

}  // namespace

ReferenceAgent::ReferenceAgent(SimPlatform& Platform, const EFI_GUID& HandlerGuid, Endpoint Coprocessor)
    : Platform_(Platform), HandlerGuid_(HandlerGuid), Coprocessor_(std::move(Coprocessor)) {}

// PayloadSize is the size announced to the handler and may exceed the bytes supplied, which leaves
// room for an answer. Read also runs when the handler did not answer, and must not keep its
// pointer, because the buffer is released right after it.
AgentCall ReferenceAgent::CallInPlace(uint64_t Function, const std::vector<uint8_t>& Payload, uint64_t PayloadSize,
                                      const std::function<void(EFI_STATUS Status, const uint8_t* Answered)>& Read) const {
  const size_t MessageSize = kHeaderSize + PayloadSize;
  uint8_t* Buffer = Platform_.AllocateCommunication(SimPlatform::kCommunicateHeaderSize + MessageSize);
  std::memcpy(Buffer, &HandlerGuid_, sizeof(HandlerGuid_));
  const uint64_t Length = MessageSize;
  // The length covers the command header and payload but not the GUID and length field in front.
  // With the 16-byte command header, an 8-byte payload gives 24.
  std::memcpy(Buffer + sizeof(EFI_GUID), &Length, sizeof(Length));
  uint8_t* Message = Buffer + SimPlatform::kCommunicateHeaderSize;
  std::memcpy(Message, &Function, sizeof(Function));
  std::memcpy(Message + offsetof(SmiCommandHeader, ReturnStatus), &kUnansweredMarker, sizeof(kUnansweredMarker));
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!Payload.empty()) std::memcpy(Message + kHeaderSize, Payload.data(), std::min<size_t>(Payload.size(), PayloadSize));
  Platform_.Communicate(Buffer, SimPlatform::kCommunicateHeaderSize + MessageSize);

  AgentCall Result;
  std::memcpy(&Result.Status, Message + offsetof(SmiCommandHeader, ReturnStatus), sizeof(Result.Status));
  Result.Answered = Result.Status != kUnansweredMarker;
  Read(Result.Status, Message + kHeaderSize);
  Platform_.ReleaseCommunication();
  return Result;
}

AgentCall ReferenceAgent::Call(uint64_t Function, const std::vector<uint8_t>& Payload, uint64_t PayloadSize) const {
  std::vector<uint8_t> Answered;
  // The bytes are copied inside the callback, the last moment at which the buffer is still held.
  AgentCall Result = CallInPlace(Function, Payload, PayloadSize,
                                 [&](EFI_STATUS, const uint8_t* Bytes) { Answered.assign(Bytes, Bytes + PayloadSize); });
  Result.Payload = std::move(Answered);
  return Result;
}

// Capacity is written only on success, so callers have to look at the status first.
EFI_STATUS ReferenceAgent::GetCapacity(uint64_t* Capacity) const {
  const AgentCall Result = Call(GET_QUEUE_CAPACITY, {}, sizeof(uint64_t));
  if (Result.Status == EFI_SUCCESS) std::memcpy(Capacity, Result.Payload.data(), sizeof(*Capacity));
  return Result.Status;
}

// The capacity is asked for first because the READ_QUEUE payload must hold an 8-byte message count
// and the whole ring: a capacity of 4096 makes it 4104 bytes. Messages stays untouched when either
// command fails.
EFI_STATUS ReferenceAgent::ReadQueue(std::vector<std::vector<uint8_t>>* Messages) const {
  uint64_t Capacity = 0;
  const EFI_STATUS Status = GetCapacity(&Capacity);
  if (Status != EFI_SUCCESS) return Status;
  // The ring is split where the handler put it: no copy of the whole capacity, and none of the empty
  // part behind the last message.
  const AgentCall Result = CallInPlace(READ_QUEUE, {}, sizeof(uint64_t) + Capacity, [&](EFI_STATUS Answer, const uint8_t* Payload) {
    if (Answer != EFI_SUCCESS) return;
    uint64_t Count = 0;
    std::memcpy(&Count, Payload, sizeof(Count));
    *Messages = SplitQueue(Payload + sizeof(uint64_t), Capacity, Count);
  });
  return Result.Status;
}

EFI_STATUS ReferenceAgent::SubmitReply(const std::vector<uint8_t>& Reply, bool Last) const {
  std::vector<uint8_t> Payload(kReplyOffset, 0);
  Payload[0] = Last ? 1 : 0;
  Payload.insert(Payload.end(), Reply.begin(), Reply.end());
  const uint64_t Minimum = 46;  // the command's smallest payload
  // A 20-byte reply makes a 29-byte payload, which is announced as 46; a 40-byte reply makes 49
  // and is sent at that size.
  return Call(SUBMIT_REPLY, Payload, std::max<uint64_t>(Payload.size(), Minimum)).Status;
}

EFI_STATUS ReferenceAgent::ResetQueue() const { return Call(RESET_QUEUE, {}, 0).Status; }

// The answer is the notice followed directly by a 32-bit mode. Both outputs are set only on
// success.
EFI_STATUS ReferenceAgent::GetNotice(std::vector<uint8_t>* Notice, uint32_t* AgentMode) const {
  const AgentCall Result = Call(GET_NOTICE, {}, kNoticeMessageSize + sizeof(uint32_t));
  if (Result.Status != EFI_SUCCESS) return Result.Status;
  Notice->assign(Result.Payload.begin(), Result.Payload.begin() + kNoticeMessageSize);
  std::memcpy(AgentMode, &Result.Payload[kNoticeMessageSize], sizeof(*AgentMode));
  return EFI_SUCCESS;
}

EFI_STATUS ReferenceAgent::SetAgentMode(uint32_t Mode) const {
  std::vector<uint8_t> Payload(sizeof(Mode));
  std::memcpy(Payload.data(), &Mode, sizeof(Mode));
  return Call(SET_AGENT_MODE, Payload, Payload.size()).Status;
}

// Count decides how many messages are taken, and the bytes after the last one are not looked at.
// An image too short for Count messages throws.
std::vector<std::vector<uint8_t>> ReferenceAgent::SplitQueue(const uint8_t* Image, size_t Size, uint64_t Count) {
  std::vector<std::vector<uint8_t>> Messages;
  size_t Offset = 0;
  for (uint64_t Index = 0; Index < Count; ++Index) {
    const uint64_t Length = MessageLength(Image, Size, Offset);
    // The header fitted, but the length it declares may still run past the end.
    if (Offset + Length > Size) throw std::runtime_error("queue image ends inside a message");
    Messages.emplace_back(Image + Offset, Image + Offset + Length);
    // Messages start on 4-byte boundaries, so a 46-byte message at offset 0 puts the next one at
    // (46 + 3) & ~3 = 48.
    Offset = (Offset + Length + 3) & ~size_t{3};
  }
  return Messages;
}

DrainResult ReferenceAgent::Drain() const {
  DrainResult Result;
  std::vector<std::vector<uint8_t>> Messages;
  Result.Status = ReadQueue(&Messages);
  if (Result.Status != EFI_SUCCESS) return Result;
  // Every message goes out in order, whatever the driver says of a reply handed back: a reply it
  // refuses (one it has verified before, say) does not undo the write, and stopping half-way would
  // leave the rest to be sent behind the copies just delivered.
  EFI_STATUS FirstRefusal = EFI_SUCCESS;
  for (size_t Index = 0; Index < Messages.size(); ++Index) {
    const std::optional<std::vector<uint8_t>> Reply = Coprocessor_(Messages[Index]);
    // Counted before the reply is looked at, so if the second of three messages goes unanswered
    // the result says 2.
    ++Result.Messages;
    if (!Reply) {
      Result.Status = EFI_NO_RESPONSE;
      return Result;
    }
    // A warning (a reply the driver has seen verified before) is no refusal.
    const EFI_STATUS Status = SubmitReply(*Reply, Index + 1 == Messages.size());
    if (EFI_ERROR(Status) && FirstRefusal == EFI_SUCCESS) FirstRefusal = Status;
  }
  // The reset is sent for an empty queue too. If it fails, its status outranks an earlier refusal,
  // which is reported only after a successful reset.
  Result.Status = ResetQueue();
  if (Result.Status == EFI_SUCCESS) Result.Status = FirstRefusal;
  return Result;
}

}  // namespace sim
