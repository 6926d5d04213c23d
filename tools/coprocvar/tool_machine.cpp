// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/coprocvar/tool_machine.h"

#include <cstring>

#include "front_end/driver_startup.h"
#include "front_end/smi_commands.h"
#include "store/store_loading.h"
#include "tools/coprocvar/text_codec.h"
#include "tools/coprocvar/tool_error.h"
#include "transport/file_ops.h"
#include "transport/signed_messages.h"

namespace tool {
namespace {

// The machine whose messaging protocol the driver located; its operations carry no interface pointer.
ToolMachine* gTracedMachine = nullptr;
// The untraced protocol that the Traced functions pass their calls to. It is set and cleared
// together with gTracedMachine.
CoprocMessagingProtocol* gForwardTo = nullptr;

// Covers bits 16 to 19, the four bits that kOperatingStateShift moves a mode value into.
constexpr uint32_t kOperatingStateMask = 0x000F0000;
constexpr unsigned kOperatingStateShift = 16;
constexpr size_t kModeByteOffset = 4;  // behind four bytes of the hand-off block's data

// Two bytes 01 02 of kind "message-send" give "message-send length 2 0102".
std::string MessageLine(const char* Kind, const void* Bytes, size_t Length) {
  return std::string(Kind) + " length " + std::to_string(Length) + " " + ToHex(Bytes, Length);
}

}  // namespace

// Remembers the global file name pointer as it was, because Boot redirects it to a string owned by
// this object.
ToolMachine::ToolMachine(std::shared_ptr<ObservedFileStore> Files, const Tracer* Trace)
    : Files_(std::move(Files)), Trace_(Trace), SavedCriticalFileName_(gCriticalStoreFileName) {}

ToolMachine::~ToolMachine() {
  Shutdown();
  // Has to happen before the members are destroyed, or the global would point into the freed
  // CriticalFileName_.
  gCriticalStoreFileName = SavedCriticalFileName_;
}

void ToolMachine::Shutdown() {
  // Another machine may have taken over the globals since; only their current owner clears them.
  if (gTracedMachine == this) {
    gTracedMachine = nullptr;
    gForwardTo = nullptr;
  }
  // Torn down in the reverse of the order Boot builds them. Resetting an empty pointer does
  // nothing, so Shutdown can run repeatedly.
  Sleep_.reset();
  Path_.reset();
  Machine_.reset();
}

EFI_STATUS ToolMachine::Boot(const PlatformSettings& Settings, bool Runtime) {
  // Any earlier machine goes first, which lets the same object be booted again.
  Shutdown();
  // Kept beyond this call because EndOfDxe, which may come later, reads the messaging setting from
  // it.
  Settings_ = Settings;
  Runtime_ = Runtime;

  sim::SimMachineConfig Config;
  Config.Store = Files_;
  Config.Platform.FixedAddresses = true;  // two identical runs trace identically
  Config.CriticalStoreSize = Settings.CriticalStoreSize;
  Config.ServicesEnabled = Settings.ServicesEnabled;
  Config.ModeOverrideHob = Settings.ModeOverride;
  Config.TransferBufferAllocates = Settings.TransferBuffer;
  Config.TransferBufferToken = Settings.TransferBufferToken;
  Config.ConfiguredTransferBufferInLowMemory = Settings.TransferBufferTokenInLowMemory;
  // The healthy status has its own state bits cleared before the configured ones are put in,
  // otherwise the two would merge. The shift binds tighter than the OR: mode bits 2 add
  // 0x00020000.
  Config.Coprocessor.FirmwareStatus = (sim::kHealthyFirmwareStatus & ~kOperatingStateMask) |
                                      Settings.CoprocessorModeBits << kOperatingStateShift;
  Config.Coprocessor.HostDepth = Settings.MailboxDepth;
  Config.Coprocessor.CoprocDepth = Settings.MailboxDepth;
  // Microseconds to nanoseconds: 50 becomes 50000. The signed path below gets the same latency.
  Config.Coprocessor.AnswerLatencyNs = Settings.CoprocessorLatencyUs * 1000;
  Machine_ = std::make_unique<sim::SimMachine>(Config);
  sim::SimPlatform& Platform = Machine_->Platform();
  // Nothing the tool shows reads the platform's call record or the devices' histories; kept, they
  // would grow with every message and every poll of a long command.
  Platform.SetCallRecording(false);
  Machine_->Coprocessor().SetHistoryKept(false);
  Platform.SetPcdBool(kStoreTokenSpaceGuid, kServicesSuppressedToken, Settings.ServicesSuppressed);
  // With no mode set, no hand-off block is added at all, which differs from adding one with mode
  // 0. The block is five bytes long: four zeros, then the mode at index 4.
  if (Settings.HandoffMode) {
    std::vector<uint8_t> Data(kModeByteOffset + 1, 0);
    Data[kModeByteOffset] = *Settings.HandoffMode;
    Platform.AddGuidHob(kHandOffModeHobGuid, Data);
  }
  // The critical store's file name is a build-time text of the image; this run's image carries the
  // one the settings name.
  CriticalFileName_ = std::u16string(Settings.CriticalFileName.begin(), Settings.CriticalFileName.end());
  // The pointer outlives this call, so it must refer to the member and not to a local string. It
  // is set before StartDriver, so the driver's entry already sees the configured name.
  gCriticalStoreFileName = CriticalFileName_.c_str();

  sim::SignedPathSettings PathSettings;
  PathSettings.Key = Settings.AuthKey;
  PathSettings.Messaging.ReplyLatencyNs = Settings.CoprocessorLatencyUs * 1000;
  PathSettings.Messaging.ReplyEchoesAuthWord = Settings.ReplyEchoesAuthWord;
  PathSettings.PeriodicIntervals = Settings.PeriodicIntervals;
  PathSettings.InstallMessageAuth = Settings.MessageAuth == MessageAuthPresence::Startup;
  PathSettings.InstallClient = Settings.Client;
  PathSettings.InstallMessaging = Settings.Messaging;
  // The path receives a bare pointer; the Files_ member keeps the store alive for it.
  Path_ = std::make_unique<sim::SignedPath>(PathSettings, Files_.get());
  Path_->Coprocessor().SetHistoryKept(false);
  Path_->Auth().SetHistoryKept(false);
  Sleep_ = std::make_unique<sim::SmmSxDispatch>();

  // The hooks are set before the driver starts, so its entry is traced too. They capture this,
  // which holds because the objects they hang on are owned by this machine.
  if (Trace_->Enabled()) {
    Platform.SetTraceSink([this](const std::string& Line) { Trace_->Line(Line); });
    Machine_->Coprocessor().SetRequestObserver([this](const sim::MailboxMessage& Message) {
      Trace_->Line("mailbox-request client " + std::to_string(Message.ClientAddress) + " host " +
                   std::to_string(Message.HostAddress) + " length " + std::to_string(Message.Bytes.size()) + " " +
                   ToHex(Message.Bytes));
    });
    // A response is made when the request's doorbell is written, right behind that access's line.
    Machine_->Coprocessor().SetResponseObserver([this](const std::vector<uint8_t>& Response) {
      Trace_->Line(MessageLine("mailbox-response", Response.data(), Response.size()));
    });
  }

  Path_->InstallStartUpProtocols();
  // Only this status is returned. The steps after it run even when the driver's entry failed, and
  // their own results are dropped.
  const EFI_STATUS Status = Machine_->StartDriver();
  Path_->InstallClient();
  (void)Sleep_->Install();
  // Late puts the protocol in place only after the driver's entry has run, whereas Startup was
  // requested through PathSettings above.
  if (Settings.MessageAuth == MessageAuthPresence::Late) (void)Path_->Auth().Install();
  if (Runtime) (void)EndOfDxe();
  return Status;
}

EFI_STATUS ToolMachine::InstallMessaging() {
  // Both globals must be set before the protocol is published, since the Traced functions
  // dereference them without a check. The traced protocol goes in ahead of the path's own, and if
  // it cannot be installed the second is not attempted.
  gTracedMachine = this;
  gForwardTo = Path_->Coprocessor().Protocol();
  const EFI_STATUS Status = Platform().InstallSmmProtocol(kCoprocMessagingProtocolGuid, &TracedMessaging_);
  if (EFI_ERROR(Status)) return Status;
  return Path_->Coprocessor().Install();
}

EFI_STATUS ToolMachine::EndOfDxe() {
  // Messaging is installed before the signal, so that whatever runs on End of DXE can already find
  // it. After a boot in the boot phase it stays uninstalled until this is called.
  if (Settings_.Messaging) (void)InstallMessaging();
  return sim::SignalEndOfDxe();
}

bool ToolMachine::ServiceInstalled() const { return sim::VariableServiceClient::Locate().has_value(); }

// Looks the service up on every call and keeps nothing, so the answer follows the current boot.
// When there is none it throws, which ends in exit code 1; ServiceInstalled asks the same question
// without throwing.
sim::VariableServiceClient ToolMachine::Service() const {
  const std::optional<sim::VariableServiceClient> Located = sim::VariableServiceClient::Locate();
  if (!Located) {
    throw ToolError(kExitDriverError,
                    "the driver installed no SmmVariableService (its configuration gate is closed, or its entry "
                    "failed)");
  }
  return *Located;
}

sim::ReferenceAgent ToolMachine::Agent() {
  // The agent's callback holds this bare pointer, so an agent must not be used after Shutdown or
  // another Boot, which destroy the endpoint.
  sim::SimCoprocMessaging* Endpoint = &Path_->Coprocessor();
  const Tracer* Trace = Trace_;
  return sim::ReferenceAgent(Platform(), kSmiCommandHandlerGuid,
                             [Endpoint, Trace](const std::vector<uint8_t>& Message) {
                               Trace->Line(MessageLine("agent-deliver", Message.data(), Message.size()));
                               std::optional<std::vector<uint8_t>> Reply = Endpoint->Deliver(Message);
                               if (Reply) {
                                 Trace->Line(MessageLine("agent-reply", Reply->data(), Reply->size()));
                               } else {
                                 Trace->Line("agent-reply none");
                               }
                               return Reply;
                             });
}

FlushRun ToolMachine::RunFlushToEnd(size_t Limit) {
  FlushRun Run;
  // Activity is tested before each tick, so an idle flush costs no ticks and counts as finished.
  while (FlushActive() && Run.Ticks < Limit) {
    Path_->Timer().FireTick();
    ++Run.Ticks;
  }
  // Asked again rather than derived from the count: with a Limit of 3, a flush that ends on the
  // third tick is finished, while one that needs five returns 3 ticks and unfinished.
  Run.Finished = !FlushActive();
  return Run;
}

EFI_STATUS EFIAPI ToolMachine::TracedSendAndReceive(UINT32 Selector, VOID* Message, UINT32 Length,
                                                     UINT32* ReplyLength, UINT8 HostAddress, UINT8 ClientAddress) {
  const Tracer& Trace = *gTracedMachine->Trace_;
  // Traced before forwarding, because the reply comes back in the same buffer and overwrites the
  // request.
  Trace.Line(MessageLine("message-send", Message, Length));
  const EFI_STATUS Status = gForwardTo->SendAndReceive(Selector, Message, Length, ReplyLength, HostAddress, ClientAddress);
  // The reply bytes are shown only when the call succeeded and there is a length to read;
  // otherwise the line carries the status name.
  if (EFI_ERROR(Status) || ReplyLength == nullptr) {
    Trace.Line("message-reply " + StatusText(Status));
  } else {
    Trace.Line(MessageLine("message-reply", Message, *ReplyLength));
  }
  return Status;
}

EFI_STATUS EFIAPI ToolMachine::TracedReceive(UINT32 Selector, UINT32 Blocking, VOID* Buffer, UINT32* Length) {
  const Tracer& Trace = *gTracedMachine->Trace_;
  // Forwarded first, since the buffer holds nothing to show until the call returns.
  const EFI_STATUS Status = gForwardTo->Receive(Selector, Blocking, Buffer, Length);
  if (EFI_ERROR(Status) || Length == nullptr) {
    Trace.Line(std::string("message-receive ") + (Blocking != 0 ? "blocking " : "") + StatusText(Status));
  } else {
    // A blocking call that brings two bytes gives "message-receive blocking length 2 0102";
    // without blocking the second word is absent.
    Trace.Line(MessageLine(Blocking != 0 ? "message-receive blocking" : "message-receive", Buffer, *Length));
  }
  return Status;
}

EFI_STATUS EFIAPI ToolMachine::TracedSend(UINT32 Selector, VOID* Message, UINT32 Length, UINT8 HostAddress,
                                           UINT8 ClientAddress) {
  const Tracer& Trace = *gTracedMachine->Trace_;
  Trace.Line(MessageLine("message-send", Message, Length));
  const EFI_STATUS Status = gForwardTo->Send(Selector, Message, Length, HostAddress, ClientAddress);
  // A successful send leaves just the line with its bytes; a failed one adds a second line with
  // the status name.
  if (EFI_ERROR(Status)) Trace.Line("message-send " + StatusText(Status));
  return Status;
}

}  // namespace tool
