// SPDX-License-Identifier: BSD-2-Clause-Patent
// Fuzz target: the signed path after End of DXE against hostile replies. The messaging protocol and
// the host's message authentication are wrapped so that the input decides, message by message, what
// the driver gets back: the genuine reply, one with a bit flipped, cut short or carrying trailing
// bytes, with any reported length, an older genuine reply replayed, garbage, a transport failure;
// the coprocessor may also sign a wrong answer (other command byte, other ReplyLength, other size),
// and the verdict of the verification may be forced either way. The driver reads, writes, deletes,
// lists and queries immediately through SmmVariableService, and queues deferred writes that the
// periodic flush then sends tick by tick.
//
// Checked besides the sanitizers: the driver never hands the protocol a reply buffer it then reads
// past, the pool does not leak, and a restart with honest services boots on what the files hold.
#include <algorithm>
#include <deque>
#include <optional>

#include "fuzz_support.h"
#include "sim/memory_file_store.h"
#include "sim/signed_path.h"
#include "sim/variable_service_client.h"
#include "transport/signed_messages.h"

namespace {

struct Hostility {
  fuzz::FuzzInput* In = nullptr;
  sim::SignedPath* Path = nullptr;
  std::deque<uint8_t> ReplyActions;    // one per reply taken
  std::deque<uint8_t> SendActions;     // one per message handed over
  std::deque<uint8_t> EditActions;     // one per reply the coprocessor signs
  std::deque<uint8_t> VerdictActions;  // one per verification
  std::vector<std::vector<uint8_t>> Seen;  // genuine replies, for replays
};
Hostility gHostility;

uint8_t Next(std::deque<uint8_t>& Actions) {
  if (Actions.empty()) return 0;
  const uint8_t Action = Actions.front();
  Actions.pop_front();
  return Action;
}

// A wrong answer that the coprocessor signs as if it were right.
void EditReply(std::vector<uint8_t>* Reply) {
  const uint8_t Action = Next(gHostility.EditActions);
  fuzz::FuzzInput& In = *gHostility.In;
  switch (Action % 8) {
    case 1:
      if (Reply->size() > 32) (*Reply)[32] = In.Byte();  // another command byte
      break;
    case 2:
      if (Reply->size() >= kReadReplyHeaderSize) {
        const uint16_t Length = In.U16();
        std::memcpy(Reply->data() + kReplyLengthOffset, &Length, 2);
      }
      break;
    case 3: Reply->resize(std::max<size_t>(33, In.Length(Reply->size() + 40)), In.Byte()); break;  // the code stays
    case 4:
      if (Reply->size() > kReadReplyHeaderSize) (*Reply)[kReadReplyHeaderSize + In.U16() % (Reply->size() - kReadReplyHeaderSize)] ^= 0xFF;
      break;
    case 5:
      if (Reply->size() >= kGetSizeReplySize) {
        const uint32_t FileSize = In.U32();
        std::memcpy(Reply->data() + kReplyHeaderSize, &FileSize, 4);
      }
      break;
    default: break;
  }
}

EFI_STATUS EFIAPI HostileSend(UINT32 Selector, VOID* Message, UINT32 Length, UINT8 HostAddress, UINT8 ClientAddress) {
  const CoprocMessagingProtocol* Real = gHostility.Path->Coprocessor().Protocol();
  const uint8_t Action = Next(gHostility.SendActions);
  switch (Action % 6) {
    case 1: return EFI_DEVICE_ERROR;  // nothing delivered
    case 2: {
      // Delivered twice: a second reply waits behind the first.
      const EFI_STATUS Status = Real->Send(Selector, Message, Length, HostAddress, ClientAddress);
      if (EFI_ERROR(Status)) return Status;
      return Real->Send(Selector, Message, Length, HostAddress, ClientAddress);
    }
    case 3: {
      const EFI_STATUS Status = Real->Send(Selector, Message, Length, HostAddress, ClientAddress);
      return EFI_ERROR(Status) ? Status : EFI_TIMEOUT;  // delivered, but reported as failed
    }
    default: return Real->Send(Selector, Message, Length, HostAddress, ClientAddress);
  }
}

EFI_STATUS EFIAPI HostileReceive(UINT32 Selector, UINT32 Blocking, VOID* Buffer, UINT32* Length) {
  const CoprocMessagingProtocol* Real = gHostility.Path->Coprocessor().Protocol();
  if (Buffer == nullptr || Length == nullptr) return Real->Receive(Selector, Blocking, Buffer, Length);
  const uint32_t Capacity = *Length;
  fuzz::FuzzInput& In = *gHostility.In;
  const uint8_t Action = Next(gHostility.ReplyActions);
  uint8_t* Out = static_cast<uint8_t*>(Buffer);
  auto Place = [&](const std::vector<uint8_t>& Bytes, uint32_t Reported) {
    if (!Bytes.empty()) std::memcpy(Out, Bytes.data(), std::min<size_t>(Bytes.size(), Capacity));
    *Length = Reported;
    return EFI_SUCCESS;
  };
  switch (Action % 10) {
    case 1: return EFI_TIMEOUT;
    case 2: return EFI_DEVICE_ERROR;
    case 3: *Length = Capacity + 1 + In.Byte(); return EFI_BUFFER_TOO_SMALL;
    case 4:
      if (!gHostility.Seen.empty()) {
        const std::vector<uint8_t>& Old = gHostility.Seen[In.Byte() % gHostility.Seen.size()];
        return Place(Old, static_cast<uint32_t>(std::min<size_t>(Old.size(), Capacity)));
      }
      break;
    case 5: {
      const std::vector<uint8_t> Garbage = In.Bytes(In.Length(std::min<uint32_t>(Capacity, 600)));
      return Place(Garbage, static_cast<uint32_t>(Garbage.size()));
    }
    default: break;
  }
  const EFI_STATUS Status = Real->Receive(Selector, Blocking, Buffer, Length);
  if (EFI_ERROR(Status) || *Length > Capacity) return Status;
  std::vector<uint8_t> Reply(Out, Out + *Length);
  if (gHostility.Seen.size() < 32) gHostility.Seen.push_back(Reply);
  switch (Action % 10) {
    case 6:
      if (!Reply.empty()) Out[In.U16() % Reply.size()] ^= static_cast<uint8_t>(1u << (In.Byte() & 7));
      break;
    case 7: *Length = static_cast<uint32_t>(In.Length(Reply.size())); break;  // cut short
    case 8: {
      // Trailing bytes behind the genuine reply, within the buffer.
      const uint32_t Extra = std::min<uint32_t>(Capacity - *Length, In.Byte());
      std::memset(Out + *Length, In.Byte(), Extra);
      *Length += Extra;
      break;
    }
    case 9: *Length = In.U16(); break;  // any reported length, even past the buffer
    default: break;
  }
  return Status;
}

EFI_STATUS EFIAPI HostileSendAndReceive(UINT32 Selector, VOID* Message, UINT32 Length, UINT32* ReplyLength,
                                        UINT8 HostAddress, UINT8 ClientAddress) {
  if (ReplyLength == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_STATUS Status = HostileSend(Selector, Message, Length, HostAddress, ClientAddress);
  if (EFI_ERROR(Status)) return Status;
  return HostileReceive(Selector, 1, Message, ReplyLength);
}

EFI_STATUS EFIAPI HostileSign(VOID* Message, UINT32 HeaderLength, UINT32 DataLength) {
  return gHostility.Path->Auth().Protocol()->SignMessage(Message, HeaderLength, DataLength);
}

EFI_STATUS EFIAPI HostileVerify(const VOID* Reply, UINT32 Length, BOOLEAN* Verified) {
  const EFI_STATUS Status = gHostility.Path->Auth().Protocol()->VerifyMessage(Reply, Length, Verified);
  const uint8_t Action = Next(gHostility.VerdictActions);
  if (Verified == nullptr) return Status;
  switch (Action % 6) {
    case 1: *Verified = TRUE; return EFI_SUCCESS;       // whatever it is, called authentic
    case 2: *Verified = FALSE; return EFI_SUCCESS;
    case 3: *Verified = TRUE; return EFI_DEVICE_ERROR;  // a verdict with a failing status
    default: return Status;
  }
}

CoprocMessagingProtocol gHostileMessaging = {HostileSendAndReceive, HostileReceive, HostileSend};
MessageAuthProtocol gHostileAuth = {nullptr, HostileSign, HostileVerify};

void Arm(fuzz::FuzzInput& In) {
  std::deque<uint8_t>* Queues[] = {&gHostility.ReplyActions, &gHostility.SendActions, &gHostility.EditActions,
                                   &gHostility.VerdictActions};
  const uint8_t Which = In.Byte();
  std::deque<uint8_t>& Queue = *Queues[Which % 4];
  Queue.clear();
  // Leading honest messages, then the input's actions.
  for (unsigned Skip = (Which >> 2) % 8; Skip > 0; --Skip) Queue.push_back(0);
  const std::vector<uint8_t> Actions = In.Bytes(In.Byte() % 8);
  Queue.insert(Queue.end(), Actions.begin(), Actions.end());
}

void ServiceCall(sim::SignedPath& Path, sim::VariableServiceClient& Service, fuzz::FuzzInput& In) {
  const fuzz::PaletteVariable& Variable = fuzz::Palette()[In.Byte() % fuzz::Palette().size()];
  const uint8_t Kind = In.Byte();
  switch (Kind % 6) {
    case 0: (void)Service.Get(Variable.Name, Variable.Guid, In.Length(3000), (Kind & 0x80) != 0); break;
    case 1:
    case 2: {
      sim::SetOptions Options;
      Options.Defer = Kind % 6 == 2;
      Options.Flush = (Kind & 0x40) != 0;
      (void)Service.Set(Variable.Name, Variable.Guid, fuzz::MakeAttributes(In), fuzz::MakeData(In, In.Length(2500)),
                        Options);
      break;
    }
    case 3: (void)Service.Delete(Variable.Name, Variable.Guid); break;
    case 4: {
      std::vector<sim::ListedVariable> Listed;
      (void)Service.List(&Listed);
      (void)Service.Query();
      break;
    }
    default: Path.Timer().FireTicks(1 + In.Byte() % 8); break;
  }
}

sim::SignedPathSettings Settings() {
  sim::SignedPathSettings Signed;
  Signed.Key = fuzz::FixedKey();
  Signed.InstallMessageAuth = false;  // the wrapper goes first, the honest service behind it
  Signed.InstallMessaging = false;
  return Signed;
}

// Nothing of the boot depends on the input: the wrappers and the honest services installed, the
// driver started, End of DXE passed.
bool Boot(sim::KeptMachine& Machine) {
  sim::SimPlatform& Platform = Machine.Machine().Platform();
  Platform.SetCallRecording(false);
  Machine.Machine().Coprocessor().SetHistoryKept(false);  // nothing here reads it
  (void)Platform.InstallSmmProtocol(kMessageAuthProtocolGuid, &gHostileAuth);
  Machine.Path().InstallAuth();
  Machine.Path().InstallStartUpProtocols();
  if (Machine.Machine().StartDriver() != EFI_SUCCESS) return false;
  Machine.Path().InstallClient();
  (void)Platform.InstallSmmProtocol(kCoprocMessagingProtocolGuid, &gHostileMessaging);
  Machine.Path().InstallMessaging();
  Machine.Path().EndOfDxe();
  return true;
}

void RunExecution(fuzz::FuzzInput& In) {
  const uint64_t ReplyLatencyNs = uint64_t{In.U16()} * 100;
  sim::KeptMachine* Kept = fuzz::Boots(Settings()).Boot(0, Boot);
  if (Kept == nullptr) return;
  sim::SignedPath& Path = Kept->Path();
  gHostility = Hostility{};
  gHostility.In = &In;
  gHostility.Path = &Path;
  // The signed path's services come back as built (sim/signed_path.h): their settings, every time.
  Path.Coprocessor().SetHistoryKept(false);
  Path.Auth().SetHistoryKept(false);
  Path.Coprocessor().SetReplyEditor(EditReply);
  Path.Coprocessor().SetReplyLatencyNs(ReplyLatencyNs);
  {
    std::optional<sim::VariableServiceClient> Service = sim::VariableServiceClient::Locate();
    FUZZ_CHECK(Service.has_value(), "no service");
    sim::SimPlatform& Platform = Kept->Machine().Platform();
    const size_t PoolAtStart = Platform.PoolBytesInUse();
    for (unsigned Step = 0; Step < 32 && !In.Empty(); ++Step) {
      if (In.Bool()) Arm(In);
      ServiceCall(Path, *Service, In);
    }
    // Let a running flush end, honestly.
    gHostility.ReplyActions.clear();
    gHostility.SendActions.clear();
    gHostility.EditActions.clear();
    gHostility.VerdictActions.clear();
    Path.Timer().FireTicks(64);
    FUZZ_CHECK(Platform.PoolBytesInUse() == PoolAtStart, "pool in use grew");
    FUZZ_CHECK(Platform.PoolFaults() == 0, "a double or unknown free");
    gHostility = Hostility{};
  }
  // An honest restart boots on what the files hold.
  sim::KeptMachine* Honest = fuzz::Boots(Settings()).Restart(
      [](sim::KeptMachine& Machine) { return Machine.Machine().StartDriver() == EFI_SUCCESS; });
  FUZZ_CHECK(Honest != nullptr, "no boot on what the files hold");
  std::optional<sim::VariableServiceClient> Service = sim::VariableServiceClient::Locate();
  FUZZ_CHECK(Service.has_value(), "no service after an honest boot");
  std::vector<sim::ListedVariable> Listed;
  (void)Service->List(&Listed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::Execute(Data, Size, [](const uint8_t* Bytes, size_t Length) {
    fuzz::FuzzInput In(Bytes, Length);
    RunExecution(In);
  });
  return 0;
}
