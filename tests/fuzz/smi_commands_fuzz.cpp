// SPDX-License-Identifier: BSD-2-Clause-Patent
// Fuzz target: the SMI command handler, reached as the agent reaches it (SMM communication buffers),
// with buffers of any size, place, Function and payload, interleaved with variable writes (deferred
// or not, with or without the flush), reads, periodic ticks, S3 entries, End of DXE, and genuine or
// edited coprocessor replies handed back through SUBMIT_REPLY.
//
// Checked besides the sanitizers: a refused buffer gets no answer (ReturnStatus keeps its marker),
// the handler writes nothing outside the buffer it was given, and the pool does not leak.
#include <cstring>
#include <optional>

#include "front_end/driver_startup.h"
#include "front_end/smi_commands.h"
#include "fuzz_support.h"
#include "sim/memory_file_store.h"
#include "sim/reference_agent.h"
#include "sim/signed_path.h"
#include "sim/sx_dispatch.h"
#include "sim/variable_service_client.h"
#include "transport/deferred_queue.h"
#include "transport/signed_messages.h"

namespace {

constexpr uint64_t kMarker = sim::ReferenceAgent::kUnansweredMarker;
constexpr size_t kHeader = sim::SimPlatform::kCommunicateHeaderSize;
constexpr uint8_t kGuard = 0xE7;

struct Session {
  sim::KeptMachine* Kept = nullptr;
  std::optional<sim::VariableServiceClient> Service;
  std::optional<sim::ReferenceAgent> Agent;
  bool EndOfDxeDone = false;
  std::vector<std::vector<uint8_t>> Replies;  // genuine replies seen so far, for replays
};

// One raw SMI through the communication mechanism. Where the message lies is chosen from the input:
// inside the communication region at any alignment, or (handed straight to the handler as a hostile
// caller would) running over the region's end, in SMRAM, or absent.
void RawSmi(Session& S, fuzz::FuzzInput& In) {
  sim::SimPlatform& Platform = S.Kept->Machine().Platform();
  const uint8_t Place = In.Byte();
  const uint64_t Function = (In.Byte() & 0x80) != 0 ? In.U64() : In.Byte() % 9;
  const uint64_t Payload = In.Length(kQueueCapacity + 16);
  const uint64_t Size = (Place & 0x40) != 0 ? In.Byte() % 24 : Payload + 16;  // sizes below the header too
  std::vector<uint8_t> Bytes = In.Bytes(Size < 256 ? Size : 256);

  const sim::MemoryRegion& Comm = Platform.Communication();
  if ((Place & 7) == 6) {
    // A caller that bypasses the communication mechanism: the buffer in SMRAM, or null, or a size
    // reference that is absent. Nothing may be written.
    uint8_t* Target = Platform.Smram().Base + (In.U32() % Platform.Smram().Size);
    UINTN HandlerSize = Size;
    const uint8_t Which = In.Byte() % 3;
    void* Buffer = Which == 0 ? static_cast<void*>(Target) : nullptr;
    UINTN* SizeRef = Which == 2 ? nullptr : &HandlerSize;
    Platform.RaiseSmi(kSmiCommandHandlerGuid, Buffer, SizeRef);
    return;
  }
  if ((Place & 7) == 7) {
    // A message that starts in the communication region and runs up to eight bytes past its end,
    // handed to the handler directly: the SMM core's own check is not the only one.
    const uint64_t Over = 1 + In.Byte() % 8;
    if (Size < Over || Size > Comm.Size) return;
    uint8_t* Message = Comm.Base + Comm.Size - (Size - Over);
    const uint64_t Inside = Size - Over;
    std::memset(Message, kGuard, Inside);
    if (Inside >= 16) {
      std::memcpy(Message, &Function, 8);
      std::memcpy(Message + 8, &kMarker, 8);
    }
    UINTN HandlerSize = Size;
    Platform.RaiseSmi(kSmiCommandHandlerGuid, Message, &HandlerSize);
    if (Inside >= 16) {
      uint64_t Status = 0;
      std::memcpy(&Status, Message + 8, 8);
      FUZZ_CHECK(Status == kMarker, "a buffer running past communication memory was answered");
    }
    return;
  }
  const size_t Total = kHeader + Size + 8;  // eight guard bytes behind the message
  if (Total > Comm.Size) return;
  size_t Offset = In.Byte() % 16;
  if (Offset + Total > Comm.Size) Offset = 0;
  uint8_t* Buffer = Comm.Base + Offset;
  std::memset(Buffer, kGuard, Total);
  const EFI_GUID Handler = kSmiCommandHandlerGuid;
  std::memcpy(Buffer, &Handler, sizeof(Handler));
  std::memcpy(Buffer + 16, &Size, sizeof(Size));
  uint8_t* Message = Buffer + kHeader;
  if (Size >= 16) {
    std::memcpy(Message, &Function, 8);
    std::memcpy(Message + 8, &kMarker, 8);
  }
  const size_t Copy = std::min<size_t>(Bytes.size(), Size >= 16 ? Size - 16 : 0);
  if (Copy != 0) std::memcpy(Message + 16, Bytes.data(), Copy);
  if (Platform.Communicate(Buffer, kHeader + Size) == 0) return;
  // Nothing behind the message changed.
  for (size_t Index = kHeader + Size; Index < Total; ++Index) {
    FUZZ_CHECK(Buffer[Index] == kGuard, "byte " + std::to_string(Index - kHeader - Size) + " past the message");
  }
  uint64_t Status = 0;
  if (Size >= 16) std::memcpy(&Status, Message + 8, 8);
  // READ_QUEUE answers with the message count and then the whole ring, so the largest payload
  // answered is the ring and its count.
  const bool Refused = Size < 16 || Size - 16 > kQueueCapacity + sizeof(uint64_t);
  if (Refused && Size >= 16) FUZZ_CHECK(Status == kMarker, "a refused buffer was answered");
}

// A queued message delivered to the coprocessor, its genuine reply then handed back, edited or not.
void SubmitReply(Session& S, fuzz::FuzzInput& In) {
  std::vector<uint8_t> Reply;
  const uint8_t Source = In.Byte();
  if ((Source & 3) == 0 && !S.Replies.empty()) {
    Reply = S.Replies[In.Byte() % S.Replies.size()];  // a replay
  } else if ((Source & 3) == 1) {
    Reply = In.Bytes(In.Length(2200));  // garbage
  } else if ((Source & 3) == 2) {
    // The genuine reply to a READ that the host signed, of a store file or a data file.
    std::vector<uint8_t> Request(kReadMessageSize, 0);
    Request[offsetof(FileMessage, Command)] = CommandByte(kCommandRead);
    char Name[kFileNameField] = {};
    if ((Source & 4) != 0) {
      std::snprintf(Name, sizeof(Name), "NVS/VAR_%03u", In.Byte() % 8);
    } else {
      std::snprintf(Name, sizeof(Name), "%s", (Source & 8) != 0 ? "NVS/INDEX" : "critical/mrc_trg_data");
    }
    std::memcpy(&Request[offsetof(FileMessage, FileName)], Name, sizeof(Name));
    const uint32_t FileOffset = In.U16();
    const uint16_t Length = static_cast<uint16_t>(In.Length(kChunkRead));
    std::memcpy(&Request[offsetof(FileMessage, FileOffset)], &FileOffset, 4);
    std::memcpy(&Request[offsetof(FileMessage, Length)], &Length, 2);
    MessageAuthProtocol* Auth = S.Kept->Path().Auth().Protocol();
    if (Auth->SignMessage(Request.data(), kReadMessageSize, 0) != EFI_SUCCESS) return;
    std::optional<std::vector<uint8_t>> Answer = S.Kept->Path().Coprocessor().Deliver(Request);
    if (!Answer) return;
    Reply = *Answer;
    if (S.Replies.size() < 16) S.Replies.push_back(Reply);
  } else {
    std::vector<std::vector<uint8_t>> Messages;
    if (S.Agent->ReadQueue(&Messages) != EFI_SUCCESS || Messages.empty()) return;
    std::optional<std::vector<uint8_t>> Answer = S.Kept->Path().Coprocessor().Deliver(Messages[In.Byte() % Messages.size()]);
    if (!Answer) return;
    Reply = *Answer;
    if (S.Replies.size() < 16) S.Replies.push_back(Reply);
  }
  const uint8_t Edit = In.Byte();
  if ((Edit & 1) != 0 && !Reply.empty()) Reply[In.U16() % Reply.size()] ^= static_cast<uint8_t>(1u << (In.Byte() & 7));
  if ((Edit & 2) != 0) Reply.resize(In.Length(Reply.size() + 64), In.Byte());
  if ((Edit & 4) != 0 && Reply.size() >= kReadReplyHeaderSize) {
    const uint16_t Length = In.U16();
    std::memcpy(&Reply[kReplyLengthOffset], &Length, 2);
  }
  const bool Last = (Edit & 8) != 0;
  // The payload: Last, eight bytes the handler skips, the reply; sometimes shorter than the reply.
  std::vector<uint8_t> Payload(9, 0);
  Payload[0] = Last ? 1 : 0;
  Payload.insert(Payload.end(), Reply.begin(), Reply.end());
  uint64_t PayloadSize = Payload.size() < 46 ? 46 : Payload.size();
  if ((Edit & 16) != 0) PayloadSize = In.Length(PayloadSize);
  if (PayloadSize > Payload.size()) Payload.resize(PayloadSize, 0);
  const sim::AgentCall Call = S.Agent->Call(SUBMIT_REPLY, Payload, PayloadSize);
  FUZZ_CHECK(Call.Answered, "SUBMIT_REPLY of a sound buffer went unanswered");
}

void WriteOrRead(Session& S, fuzz::FuzzInput& In) {
  const fuzz::PaletteVariable& Variable = fuzz::Palette()[In.Byte() % fuzz::Palette().size()];
  const uint8_t Kind = In.Byte();
  if ((Kind & 1) != 0) {
    (void)S.Service->Get(Variable.Name, Variable.Guid, In.Length(4096), (Kind & 2) != 0);
    return;
  }
  sim::SetOptions Options;
  Options.Defer = (Kind & 2) != 0;
  Options.Flush = (Kind & 4) != 0;
  const uint32_t Attributes = fuzz::MakeAttributes(In);
  const std::vector<uint8_t> Data = fuzz::MakeData(In, In.Length(3000));
  (void)S.Service->Set(Variable.Name, Variable.Guid, Attributes, Data, Options);
}

// The boot depends on three choices of the input: the mode-override hand-off block, whether the
// message authentication is there at start-up, and whether a client installs its protocol.
bool Boot(sim::KeptMachine& Machine, uint8_t Setup) {
  sim::SimPlatform& Platform = Machine.Machine().Platform();
  if ((Setup & 1) != 0) Platform.AddGuidHob(kModeOverrideHobGuid, {});
  Platform.SetCallRecording(false);
  // Nothing here reads the devices' histories; kept, every message would be copied into them.
  Machine.Machine().Coprocessor().SetHistoryKept(false);
  if ((Setup & 2) == 0) Machine.Path().InstallAuth();
  Machine.Path().InstallStartUpProtocols();
  (void)Machine.Sleep().Install();
  if (Machine.Machine().StartDriver() != EFI_SUCCESS) return false;
  if ((Setup & 4) == 0) Machine.Path().InstallClient();
  return true;
}

void RunSession(fuzz::FuzzInput& In) {
  Session S;
  const uint8_t Setup = In.Byte() & 7;
  sim::SignedPathSettings Settings;
  Settings.Key = fuzz::FixedKey();
  Settings.InstallMessageAuth = false;  // as the set-up says
  S.Kept = fuzz::Boots(Settings).Boot(Setup, [Setup](sim::KeptMachine& Machine) { return Boot(Machine, Setup); });
  if (S.Kept == nullptr) return;
  // The signed path's services come back as built (sim/signed_path.h): their settings, every time.
  S.Kept->Path().Coprocessor().SetHistoryKept(false);
  S.Kept->Path().Auth().SetHistoryKept(false);
  std::optional<sim::VariableServiceClient> Service = sim::VariableServiceClient::Locate();
  if (!Service) return;
  S.Service.emplace(*Service);
  S.Agent.emplace(S.Kept->Machine().Platform(), S.Service->CommandHandlerGuid(),
                  [&S](const std::vector<uint8_t>& Message) { return S.Kept->Path().Coprocessor().Deliver(Message); });
  const size_t PoolAtStart = S.Kept->Machine().Platform().PoolBytesInUse();

  for (unsigned Step = 0; Step < 64 && !In.Empty(); ++Step) {
    switch (In.Byte() % 10) {
      case 0: case 1: case 2: RawSmi(S, In); break;
      case 3: SubmitReply(S, In); break;
      case 4: case 5: WriteOrRead(S, In); break;
      case 6: S.Kept->Path().Timer().FireTicks(1 + In.Byte() % 4); break;
      case 7: S.Kept->Sleep().Enter(SxS3, SxEntry); break;
      case 8:
        if (!S.EndOfDxeDone) S.Kept->Path().EndOfDxe();
        S.EndOfDxeDone = true;
        break;
      default: (void)S.Agent->Drain(); break;
    }
    S.Kept->Machine().Platform().ReleaseCommunication();
  }
  // Whatever ran, the driver holds no more pool than it did after start-up (the storage query
  // releases its name buffer, a reclaim its work buffers).
  FUZZ_CHECK(S.Kept->Machine().Platform().PoolBytesInUse() == PoolAtStart, "pool in use grew");
  FUZZ_CHECK(S.Kept->Machine().Platform().PoolFaults() == 0, "a double or unknown free");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::Execute(Data, Size, [](const uint8_t* Bytes, size_t Length) {
    fuzz::FuzzInput In(Bytes, Length);
    RunSession(In);
  });
  return 0;
}
