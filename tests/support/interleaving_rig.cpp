// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "support/interleaving_rig.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "platform/uefi_types.h"
#include "store/pending_writes.h"
#include "store/store_loading.h"
#include "transport/deferred_queue.h"
#include "transport/reply_stream.h"
#include "transport/file_messages.h"
#include "transport/signed_messages.h"

namespace interleaving {

namespace {

constexpr EFI_GUID kVendorGuid = {0x5A1C0E37, 0x8D24, 0x4B6F, {0xA3, 0x90, 0x1E, 0x7C, 0x42, 0xD8, 0x06, 0xB5}};
constexpr EFI_GUID kSetupGuid = {0xA04A27F4, 0xDF00, 0x4D42, {0xB5, 0x52, 0x39, 0x51, 0x13, 0x02, 0x11, 0x3D}};
constexpr EFI_GUID kMemoryGuid = {0xB0767CBC, 0x4705, 0x4D35, {0x88, 0x66, 0x17, 0xA9, 0xB8, 0x5E, 0x38, 0x43}};
constexpr uint32_t kNvBsRt = 0x7;
constexpr EFI_STATUS kDeferralRefused = 0x400000002B3E53BAull;
constexpr uint32_t kAgentModeRefuseDeferral = 2;
constexpr uint64_t kMillisecond = 1000000;
constexpr uint64_t kSecond = 1000 * kMillisecond;
// Longer than any wait of the driver's, so that every late reply has come.
constexpr uint64_t kSettleNs = 200 * kSecond;
// Enough for every flush a schedule can start to end: each message takes two ticks, or at most the
// flush's own wait limit.
constexpr size_t kFlushTickLimit = 20000;
constexpr int kRecoveryRounds = 6;
// The drain before SMRAM is lost stays within about 5 s, and no wait within it passes 1 s.
constexpr uint64_t kSmramLossDrainBoundNs = 10 * kSecond;

std::vector<uint8_t> Pattern(size_t Size, uint32_t Seed) {
  std::vector<uint8_t> Bytes(Size);
  for (size_t Index = 0; Index < Size; ++Index) Bytes[Index] = static_cast<uint8_t>(Seed * 29 + Index * 7 + Index / 251);
  return Bytes;
}

// Messages that change a file. A refusal may ask something that changes nothing (a size, a read or
// a write of no bytes that does not truncate) to learn a reply lost, never change one.
bool ChangesAFile(const std::vector<uint8_t>& M) {
  if (M.size() < kWriteHeaderSize || CommandCode(M[offsetof(FileMessage, Command)]) != kCommandWrite) return false;
  return M.size() > kWriteHeaderSize || M[offsetof(FileMessage, Truncate)] != 0;
}

// The messages of the queue that are still to be delivered, in order.
std::vector<std::vector<uint8_t>> UndeliveredMessages() {
  UINT64 Offset = 0;
  UINT64 Index = 0;
  QueueUndelivered(&Offset, &Index);
  if (gDeferredQueue.Buffer == nullptr || Index >= gDeferredQueue.Count) return {};
  return sim::ReferenceAgent::SplitQueue(gDeferredQueue.Buffer + Offset, gDeferredQueue.Head - Offset,
                                         gDeferredQueue.Count - Index);
}

// Whether every message that changed a file since delivery First was one of the queued ones, in their
// order (the flush may have had the first in flight already): what a call may carry before it
// refuses, nothing of its own.
bool SentOnlyQueued(const sim::SimCoprocMessaging& Peer, size_t First, const std::vector<std::vector<uint8_t>>& Queued) {
  size_t Next = 0;
  for (size_t Index = First; Index < Peer.Deliveries().size(); ++Index) {
    const std::vector<uint8_t>& M = Peer.Deliveries()[Index].Message;
    if (!ChangesAFile(M)) continue;
    while (Next < Queued.size() && M != Queued[Next]) ++Next;
    if (Next == Queued.size()) return false;
    ++Next;
  }
  return true;
}

std::string StatusName(EFI_STATUS Status) {
  std::ostringstream Text;
  Text << "0x" << std::hex << Status;
  return Text.str();
}

bool IsTransportFailure(EFI_STATUS Status) {
  return Status == EFI_TIMEOUT || Status == EFI_SECURITY_VIOLATION || Status == EFI_DEVICE_ERROR;
}

struct Variable {
  std::u16string Name;
  EFI_GUID Guid;
  UINT32 Store;
  size_t MaxSize;
};

// The palette: three variables of the general store (one long enough for several chunks), two of the
// critical store whose size changes (one long enough for several chunks), and a scratch variable the
// schedule never touches, kept for proving that calls succeed again.
const std::vector<Variable>& Palette() {
  static const std::vector<Variable> Variables = {
      {u"Alpha", kVendorGuid, kGeneralStore, 40},          {u"Bravo", kVendorGuid, kGeneralStore, 3000},
      {u"Charlie", kVendorGuid, kGeneralStore, 600},       {u"Setup", kSetupGuid, kCriticalStore, 200},
      {u"MemoryConfig", kMemoryGuid, kCriticalStore, 4200}, {u"Scratch", kVendorGuid, kGeneralStore, 16},
  };
  return Variables;
}

// The driver's start with the services it looks up, and the variable client after it. The rig reads
// no record of platform calls or mailbox traffic: neither is kept.
void StartDriverOn(sim::KeptMachine& Machine) {
  Machine.Machine().Platform().SetCallRecording(false);
  Machine.Machine().Coprocessor().SetHistoryKept(false);
  Machine.Path().InstallStartUpProtocols();
  (void)Machine.Machine().StartDriver();
  Machine.Path().InstallClient();
  (void)Machine.Sleep().Install();
}

std::vector<uint8_t> RigKey(const RigSettings& Settings) {
  return Settings.Key.empty() ? std::vector<uint8_t>(32, 0x3A) : Settings.Key;
}

}  // namespace

struct InterleavingRig::Model {
  using Content = std::optional<std::vector<uint8_t>>;  // nothing: deleted
  struct Value {
    Content Data;  // the last successful write
    // What the files may hold: Data once it is known to be there, else every value written since the
    // variable was last known on the files, that one first.
    std::vector<Content> Candidates{Content()};
    bool Pending = false;  // Data was deferred, and the store's messages still wait in the queue
    bool InDoubt = false;  // a failure, or queued writes lost: any candidate, or neither (never torn)
  };
  std::vector<Value> Values;
  uint32_t AgentMode = 0;

  static void Written(Value* V, Content Data) {
    V->Data = std::move(Data);
    V->Candidates = {V->Data};
    V->Pending = false;
    V->InDoubt = false;
  }
  static void Queued(Value* V, Content Data) {
    V->Data = std::move(Data);
    V->Candidates.push_back(V->Data);
    V->Pending = true;
    V->InDoubt = false;
  }
  static void Doubted(Value* V, Content Data) {
    V->Candidates.push_back(std::move(Data));
    V->Pending = false;
    V->InDoubt = true;
  }
};

sim::SimMachineConfig RigMachine() {
  sim::SimMachineConfig Config;
  Config.Platform.SmramSize = 8u << 20;
  return Config;
}

sim::SignedPathSettings RigPath(const RigSettings& Settings) {
  sim::SignedPathSettings Path;
  Path.Key = RigKey(Settings);
  Path.Messaging.ReplyLatencyNs = Settings.ReplyLatencyNs;
  Path.Messaging.ReplyEchoesAuthWord = Settings.ReplyEchoesAuthWord;
  return Path;
}

InterleavingRig::InterleavingRig(const RigSettings& Settings) : Settings_(Settings), Model_(std::make_unique<Model>()) {
  Settings_.Key = RigKey(Settings);
  if (Settings_.Machines == nullptr) {
    OwnMachines_ = std::make_unique<sim::KeptBoots>(RigMachine(), RigPath(Settings_), true);
  }
  Machines_ = Settings_.Machines != nullptr ? Settings_.Machines : OwnMachines_.get();
  Model_->Values.resize(Palette().size());
  // The first boot writes the scratch variable, so that a read always has a file to ask for. It
  // happens before End of DXE, over the mailbox: the peer's settings play no part in it.
  const size_t Scratch = Palette().size() - 1;
  const std::vector<uint8_t> Data = Pattern(8, NextSeed_++);
  const bool Written = Machines_->Boot(0, [&](sim::KeptMachine& Machine) {
    StartDriverOn(Machine);
    const std::optional<sim::VariableServiceClient> Service = sim::VariableServiceClient::Locate();
    const Variable& V = Palette()[Scratch];
    return Service && Service->Set(V.Name, V.Guid, kNvBsRt, Data).Status == EFI_SUCCESS;
  }) != nullptr;
  if (Written) Model::Written(&Model_->Values[Scratch], Data);
  Kept_ = Machines_->Current();
  Started();
}

InterleavingRig::~InterleavingRig() {
  Agent_.reset();
  Service_.reset();
  OwnMachines_.reset();
}

std::string InterleavingRig::Note(const std::string& Line) {
  Log_.push_back(Line);
  return Line;
}

void InterleavingRig::Boot() {
  Agent_.reset();
  Service_.reset();
  Kept_ = Machines_->Restart([](sim::KeptMachine& Machine) {
    StartDriverOn(Machine);
    return true;
  });
  Started();
}

void InterleavingRig::Started() {
  // The peer comes up as the kept boots build it: this rig's settings are made on it again.
  Path().Coprocessor().SetReplyLatencyNs(Settings_.ReplyLatencyNs);
  Path().Coprocessor().SetReplyEchoesAuthWord(Settings_.ReplyEchoesAuthWord);
  Service_.emplace(*sim::VariableServiceClient::Locate());
  Agent_.emplace(Machine().Platform(), Service_->CommandHandlerGuid(),
                 [this](const std::vector<uint8_t>& Message) { return Path().Coprocessor().Deliver(Message); });
  Model_->AgentMode = 0;
  AgentHasRead_ = false;
  // The old peer, with the replies it still owed and the faults armed in it, is gone.
  FaultOutstanding_ = false;
  ReplyLost_ = false;
  // The client and the flush of the last boot are gone: nothing answers their requests any more.
  FlushRequests_ = 0;
  FlushReportsSeen_ = Path().Client().FlushReports().size();
  if (Runtime_) Path().EndOfDxe();
}

void InterleavingRig::EndOfDxe() {
  Path().EndOfDxe();
  Runtime_ = true;
}

void InterleavingRig::RunFlushToEnd() {
  Path().Timer().FireTicks(kFlushTickLimit);
}

// What the queue still holds is lost to a discarding reset or a restart: the deferred writes in it may
// have landed or not. Writes made without Defer are on the files already.
void InterleavingRig::DoubtPending() {
  for (Model::Value& Value : Model_->Values) {
    if (!Value.Pending) continue;
    Value.Pending = false;
    Value.InDoubt = true;
  }
}

void InterleavingRig::SettleDelivered() {
  for (size_t Index = 0; Index < Palette().size(); ++Index) {
    Model::Value& Value = Model_->Values[Index];
    if (Value.Pending && !Value.InDoubt && !StoreMessagesQueued(Palette()[Index].Store)) {
      Model::Written(&Value, Value.Data);
    }
  }
}

std::optional<std::string> InterleavingRig::CheckFlushReports() {
  const size_t Reports = Path().Client().FlushReports().size();
  const size_t New = Reports - FlushReportsSeen_;
  FlushReportsSeen_ = Reports;
  if (New == 0) return std::nullopt;
  if (FlushRequests_ == 0) return Note("a FlushComplete that no flush request waited for");
  if (New > 1) return Note(std::to_string(New) + " FlushComplete reports for one flush");
  FlushRequests_ = 0;
  return std::nullopt;
}

// A read that succeeds answers the variable's last write, or, in doubt, one of the values it may
// hold: never a mix of two, nor part of one.
std::optional<std::string> InterleavingRig::CheckRead(size_t Index, const std::vector<uint8_t>& Read) const {
  const Model::Value& Expected = Model_->Values[Index];
  if (!Expected.InDoubt) {
    if (!Expected.Data) return std::string("read a deleted variable");
    if (Read != *Expected.Data) return std::string("read other data than its last successful write");
    return std::nullopt;
  }
  const bool Candidate = std::any_of(Expected.Candidates.begin(), Expected.Candidates.end(),
                                     [&Read](const Model::Content& Value) { return Value && *Value == Read; });
  if (Candidate) return std::nullopt;
  return std::string("read EFI_SUCCESS with bytes that are none of the values it may hold (") +
         std::to_string(Read.size()) + " bytes, " + std::to_string(Expected.Candidates.size()) + " candidates)";
}

std::optional<std::string> InterleavingRig::Set(size_t Index, std::vector<uint8_t> Data, bool Defer, bool Flush) {
  const Variable& V = Palette()[Index];
  Model::Value& Expected = Model_->Values[Index];
  const bool Queued = StoreMessagesQueued(V.Store);
  const bool DeferralActive = Service_->DeferralActive();
  const size_t DeliveriesBefore = Path().Coprocessor().Deliveries().size();
  const std::vector<std::vector<uint8_t>> Undelivered = UndeliveredMessages();
  const uint64_t CountBefore = gDeferredQueue.Count;
  sim::SetOptions Options;
  Options.Defer = Defer;
  Options.Flush = Flush;
  const bool Delete = Data.empty();
  const sim::SetResult Result = Service_->Set(V.Name, V.Guid, Delete ? 0 : kNvBsRt, Data, Options);
  const std::string What = Note(std::string(Delete ? "delete " : "set ") + std::string(V.Name.begin(), V.Name.end()) +
                                " size " + std::to_string(Data.size()) + (Defer ? " defer" : "") +
                                (Flush ? " flush" : "") + " -> " + StatusName(Result.Status) +
                                (Result.Deferred == 1 ? " deferred" : ""));
  const Model::Content Written = Delete ? Model::Content() : Model::Content(Data);
  const uint64_t CountAfter = gDeferredQueue.Count;
  // A refusal sends nothing of its own; behind the store's queued writes it may have carried some of
  // them (the front of the queue) before it found it could not go on.
  const bool OnlyQueued =
      SentOnlyQueued(Path().Coprocessor(), DeliveriesBefore, Queued ? Undelivered : decltype(Undelivered)());
  const bool Unchanged = OnlyQueued && (CountAfter == CountBefore || (Queued && CountAfter < CountBefore));
  const std::string Changed = What + ": a refusal " + (OnlyQueued ? "changed the queue (" + std::to_string(CountBefore) +
                              " messages, then " + std::to_string(CountAfter) + ")" : std::string("sent a write of its own"));
  const bool AsksDeferral = Defer && DeferralActive;

  if (Result.Status == EFI_SUCCESS) {
    if (Result.Deferred == 1 && !AsksDeferral) return What + ": deferred without being asked to";
    if (Result.Deferred != 1 && AsksDeferral) return What + ": not deferred although asked to";
    if (Flush && DeferralActive) ++FlushRequests_;
    if (Result.Deferred == 1) {
      Model::Queued(&Expected, Written);
      return std::nullopt;
    }
    // Made without Defer: on the files now, behind the store's queued writes, which went out first.
    if (StoreMessagesQueued(V.Store)) return What + ": left the store's queued writes behind it for an agent";
    Model::Written(&Expected, Written);
    return std::nullopt;
  }
  if (Result.Deferred != 0) return What + ": Deferred set on a failure";
  if (Result.Status == EFI_INVALID_PARAMETER) {
    if (!Delete || Expected.Data.has_value()) {
      if (!Expected.InDoubt) return What + ": refused a valid write";
    }
    return Unchanged ? std::nullopt : std::optional<std::string>(Changed);
  }
  if (Result.Status == kDeferralRefused) {
    if (!AsksDeferral || Model_->AgentMode != kAgentModeRefuseDeferral) return What + ": deferral refused unasked";
    return Unchanged ? std::nullopt : std::optional<std::string>(Changed);
  }
  if (Result.Status == EFI_NOT_READY || Result.Status == EFI_UNSUPPORTED || Result.Status == EFI_OUT_OF_RESOURCES) {
    // Refused before anything of its own changed: the agent holds the queue ahead of it, a reply still
    // owed, no room without a reclaim that may not run, a full store.
    const bool Explained = Queued || FaultOutstanding_ || AsksDeferral || V.Store == kCriticalStore;
    if (!Explained) {
      const auto* General = reinterpret_cast<const StoreHeader*>(gStoreTable.Stores[kGeneralStore]->Cache);
      return What + ": refused with nothing to explain it (general store: " + std::to_string(General->RecordCount) +
             " records, " + std::to_string(General->RecordAreaSize) + " bytes of records, " +
             std::to_string(General->DataAreaSize) + " bytes of data)";
    }
    // A queue that fills up half-way keeps the messages that fit.
    if (Result.Status == EFI_OUT_OF_RESOURCES && AsksDeferral) {
      Model::Doubted(&Expected, Written);
      return std::nullopt;
    }
    if (!Unchanged) return Changed;
    return std::nullopt;
  }
  if (IsTransportFailure(Result.Status)) {
    if (!FaultOutstanding_) return What + ": failed for an old fault's sake";
    Model::Doubted(&Expected, Written);
    return std::nullopt;
  }
  return What + ": unexpected status";
}

std::optional<std::string> InterleavingRig::Get(size_t Index) {
  const Variable& V = Palette()[Index];
  const Model::Value& Expected = Model_->Values[Index];
  const bool Queued = StoreMessagesQueued(V.Store);
  const sim::GetResult Result = Service_->Get(V.Name, V.Guid);
  const std::string What = Note("get " + std::string(V.Name.begin(), V.Name.end()) + " -> " +
                                StatusName(Result.Status) + " size " + std::to_string(Result.Data.size()));
  if (Result.Status == EFI_SUCCESS) {
    const std::optional<std::string> Wrong = CheckRead(Index, Result.Data);
    return Wrong ? std::optional<std::string>(What + ": " + *Wrong) : std::nullopt;
  }
  if (Expected.InDoubt) return std::nullopt;
  if (Result.Status == EFI_NOT_FOUND) {
    return Expected.Data ? std::optional<std::string>(What + ": lost a variable") : std::nullopt;
  }
  if (Result.Status == EFI_NOT_READY && (Queued || FaultOutstanding_)) return std::nullopt;
  if (IsTransportFailure(Result.Status) && FaultOutstanding_) return std::nullopt;
  return What + ": failed without a fault or queued data to explain it";
}

std::optional<std::string> InterleavingRig::AgentStep(uint32_t Kind) {
  switch (Kind) {
    case 0: {
      const sim::DrainResult Drained = Agent_->Drain();
      Note("agent drain -> " + StatusName(Drained.Status) + " messages " + std::to_string(Drained.Messages));
      AgentHasRead_ = false;
      if (Drained.Status == EFI_NO_RESPONSE) return std::string("the coprocessor left a queued message unanswered");
      // Genuine replies, handed back in order: none is refused (one already seen is a duplicate).
      if (Drained.Status != EFI_SUCCESS) return std::string("the driver refused a genuine reply of the agent's drain");
      return std::nullopt;
    }
    case 1: {
      // The agent reads and delivers, but has not reset yet.
      std::vector<std::vector<uint8_t>> Messages;
      const EFI_STATUS Status = Agent_->ReadQueue(&Messages);
      Note("agent read and deliver -> " + StatusName(Status) + " messages " + std::to_string(Messages.size()));
      if (Status != EFI_SUCCESS) return std::nullopt;
      for (size_t Message = 0; Message < Messages.size(); ++Message) {
        const std::optional<std::vector<uint8_t>> Reply = Path().Coprocessor().Deliver(Messages[Message]);
        if (!Reply) return std::string("the coprocessor left a queued message unanswered");
        const EFI_STATUS Accepted = Agent_->SubmitReply(*Reply, Message + 1 == Messages.size());
        if (Accepted != EFI_SUCCESS && Accepted != EFI_WARN_STALE_DATA) {
          return Note("the driver refused a genuine reply with " + StatusName(Accepted));
        }
      }
      AgentHasRead_ = true;
      return std::nullopt;
    }
    case 2: {
      // Without a read first, a reset throws away what the queue holds: the agent's choice. A request
      // some of whose messages have landed is carried to its end first; that may fail only for a fault.
      if (!AgentHasRead_) DoubtPending();
      const EFI_STATUS Status = Agent_->ResetQueue();
      Note(std::string("agent reset") + (AgentHasRead_ ? "" : " without a read") + " -> " + StatusName(Status));
      if (Status != EFI_SUCCESS && !(Status == EFI_NOT_READY && FaultOutstanding_)) {
        return std::string("the reset failed with nothing to explain it");
      }
      if (Status == EFI_SUCCESS) AgentHasRead_ = false;
      return std::nullopt;
    }
    case 3:
    case 4:
      Model_->AgentMode = Kind == 3 ? kAgentModeRefuseDeferral : 0;
      Note("agent mode " + std::to_string(Model_->AgentMode) + " -> " +
           StatusName(Agent_->SetAgentMode(Model_->AgentMode)));
      return std::nullopt;
    default: {
      std::vector<uint8_t> Notice;
      uint32_t Mode = 0;
      Note("agent notice -> " + StatusName(Agent_->GetNotice(&Notice, &Mode)));
      return std::nullopt;
    }
  }
}

std::optional<std::string> InterleavingRig::PeerFault(uint32_t Kind) {
  static const uint64_t kDelays[] = {2 * kMillisecond, 5 * kSecond, 80 * kSecond};
  sim::SimCoprocMessaging& Peer = Path().Coprocessor();
  if (Kind < 3) {
    Peer.DelayReplyNumber(1, kDelays[Kind]);
    Note("peer: the next reply " + std::to_string(kDelays[Kind] / kMillisecond) + " ms late");
  } else if (Kind == 3) {
    Peer.DropReplyNumber(1);
    Note("peer: the next reply lost");
    ReplyLost_ = true;
  } else {
    Peer.CorruptReplyNumber(1);
    Note("peer: the next reply damaged");
    ReplyLost_ = true;
  }
  FaultOutstanding_ = true;
  return std::nullopt;
}

// S3 keeps SMRAM: the agent mode starts afresh, nothing else. S4 and S5 lose it: the entry SMI carries
// the queue to the coprocessor within its bound, every flush request is answered, and the machine comes
// back on the files, which hold every write (the deferred ones too, unless a fault kept one back).
std::optional<std::string> InterleavingRig::SleepStep(uint32_t Kind) {
  if (Kind == 0) {
    Note("S3 entry -> " + std::to_string(Kept_->Sleep().Enter(SxS3, SxEntry)) + " handlers");
    Model_->AgentMode = 0;
    return std::nullopt;
  }
  const EFI_SLEEP_TYPE Type = Kind == 1 ? SxS4 : SxS5;
  const uint64_t Before = Machine().Platform().NowNs();
  const size_t Ran = Kept_->Sleep().Enter(Type, SxEntry);
  const uint64_t Held = Machine().Platform().NowNs() - Before;
  Note(std::string(Kind == 1 ? "S4" : "S5") + " entry -> " + std::to_string(Ran) + " handlers, " +
       std::to_string(gDeferredQueue.Count) + " messages left, " + std::to_string(Held / kMillisecond) + " ms");
  if (Ran != 1) return std::string("no handler ran for the entry");
  if (Held > kSmramLossDrainBoundNs) return std::string("the entry SMI was held past its bound");
  if (gDeferredQueue.Count != 0 && !FaultOutstanding_) return std::string("the entry left messages queued, with no fault");
  if (auto Broken = CheckFlushReports()) return Broken;
  if (FlushRequests_ != 0) return Note("a flush request got no FlushComplete before SMRAM was lost");
  SettleDelivered();
  DoubtPending();
  Boot();
  return CheckEveryVariable("after the machine came back");
}

std::optional<std::string> InterleavingRig::Step(const Chooser& Choose) {
  std::optional<std::string> Broken = [&]() -> std::optional<std::string> {
    const size_t Touched = Palette().size() - 1;  // the scratch variable is the recovery's
    const uint32_t Kind = Choose(100);
    if (Kind < 34) {
      const size_t Index = Choose(static_cast<uint32_t>(Touched));
      const bool Delete = Choose(8) == 0;
      const size_t Size = Delete ? 0 : 1 + Choose(static_cast<uint32_t>(Palette()[Index].MaxSize));
      const bool Defer = Choose(2) == 1;
      const bool Flush = Choose(3) == 0;
      return Set(Index, Pattern(Size, NextSeed_++), Defer, Flush);
    }
    if (Kind < 48) return Get(Choose(static_cast<uint32_t>(Touched)));
    if (Kind < 62) {
      const size_t Count = 1 + Choose(6);
      Note("ticks " + std::to_string(Count) + " -> " + std::to_string(Path().Timer().FireTicks(Count)));
      return std::nullopt;
    }
    if (Kind < 76) return AgentStep(Choose(6));
    if (Kind < 85) return PeerFault(Choose(5));
    if (Kind < 89) {
      if (!Runtime_) {
        Note("end of dxe");
        EndOfDxe();
      }
      return std::nullopt;
    }
    if (Kind < 92) {
      static const uint64_t kPauses[] = {kMillisecond, 300 * kMillisecond, 20 * kSecond};
      const uint64_t Pause = kPauses[Choose(3)];
      Note("time passes: " + std::to_string(Pause / kMillisecond) + " ms");
      Machine().Platform().AdvanceNs(Pause);
      return std::nullopt;
    }
    if (Kind < 94) {
      Note("restart with the queue as it is");
      DoubtPending();
      Boot();
      return CheckEveryVariable("after a restart");
    }
    if (Kind < 97) return SleepStep(Choose(3));
    return Quiesce();
  }();
  if (!Broken) Broken = CheckFlushReports();
  SettleDelivered();
  return Broken;
}

std::optional<std::string> InterleavingRig::CheckEveryVariable(const char* When) {
  for (size_t Index = 0; Index < Palette().size(); ++Index) {
    const Variable& V = Palette()[Index];
    const Model::Value& Expected = Model_->Values[Index];
    const sim::GetResult Result = Service_->Get(V.Name, V.Guid);
    const std::string Name(V.Name.begin(), V.Name.end());
    if (Result.Status == EFI_SUCCESS) {
      if (auto Wrong = CheckRead(Index, Result.Data)) return Note(Name + " " + When + ": " + *Wrong);
      continue;
    }
    // Whatever a variable in doubt holds, it counts again from its next successful write.
    if (Expected.InDoubt) continue;
    if (Result.Status == EFI_NOT_FOUND && !Expected.Data) continue;
    if (Result.Status == EFI_NOT_FOUND) return Note(Name + " " + When + ": lost a write made without Defer");
    return Note(Name + " " + When + ": " + StatusName(Result.Status) + " with " +
                std::to_string(ReplyStreamOwedCount()) + " replies owed");
  }
  return std::nullopt;
}

// After a restart each variable in doubt is read for what its files now hold, and counts from that.
// A read of one whose data never reached its file gets no answer from the coprocessor: that read's
// reply stays owed, a fault of the store's own that later calls may meet.
void InterleavingRig::RelearnDoubtful() {
  for (size_t Index = 0; Index < Palette().size(); ++Index) {
    Model::Value& Expected = Model_->Values[Index];
    if (!Expected.InDoubt) continue;
    const sim::GetResult Result = Service_->Get(Palette()[Index].Name, Palette()[Index].Guid);
    Note("relearn " + std::string(Palette()[Index].Name.begin(), Palette()[Index].Name.end()) + " -> " +
         StatusName(Result.Status));
    if (Result.Status == EFI_SUCCESS) Model::Written(&Expected, Result.Data);
    if (Result.Status == EFI_NOT_FOUND) Model::Written(&Expected, Model::Content());
    if (IsTransportFailure(Result.Status)) FaultOutstanding_ = true;
  }
}

std::optional<std::string> InterleavingRig::Quiesce() {
  Note("quiesce");
  sim::SimCoprocMessaging& Peer = Path().Coprocessor();
  Peer.DropReplyNumber(0);
  Peer.CorruptReplyNumber(0);
  Peer.DelayReplyNumber(0, 0);
  RunFlushToEnd();
  if (auto Broken = CheckFlushReports()) return Broken;
  if (FlushRequests_ != 0) return Note("a flush request never got its FlushComplete");
  Machine().Platform().AdvanceNs(kSettleNs);
  if (Model_->AgentMode != 0) (void)AgentStep(4);
  if (auto Broken = AgentStep(0)) return Broken;
  SettleDelivered();

  // Replies lost for good are known lost once a reply to a later message comes: a write and a read
  // of the scratch variable, until both go through. Past that nothing may fail.
  const size_t Scratch = Palette().size() - 1;
  bool Recovered = false;
  for (int Round = 0; Round < kRecoveryRounds && !Recovered; ++Round) {
    const std::vector<uint8_t> Data = Pattern(8, NextSeed_++);
    const sim::SetResult Written = Service_->Set(Palette()[Scratch].Name, Palette()[Scratch].Guid, kNvBsRt, Data);
    if (Written.Status == EFI_SUCCESS) Model::Written(&Model_->Values[Scratch], Data);
    const sim::GetResult Read = Service_->Get(Palette()[Scratch].Name, Palette()[Scratch].Guid);
    Note("recover: set " + StatusName(Written.Status) + ", get " + StatusName(Read.Status));
    Recovered = Written.Status == EFI_SUCCESS && Read.Status == EFI_SUCCESS && Read.Data == Data;
  }
  const bool MayStayBlocked = ReplyLost_ && ReplyStreamOwedCount() >= 3;
  FaultOutstanding_ = false;
  ReplyLost_ = false;
  if (!Recovered && !MayStayBlocked) {
    return Note("calls still fail after every fault has cleared, with " + std::to_string(ReplyStreamOwedCount()) +
                " replies owed");
  }
  if (Recovered) {
    if (auto Broken = CheckEveryVariable("once everything is delivered")) return Broken;
  }
  Note("restart");
  Boot();
  if (auto Broken = CheckEveryVariable("after a restart")) return Broken;
  RelearnDoubtful();
  return std::nullopt;
}

}  // namespace interleaving
