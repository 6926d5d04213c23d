// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/measured_machine.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "front_end/smi_commands.h"
#include "sim/reference_agent.h"
#include "store/store_loading.h"

namespace sim {
namespace {

// Builds a simulated machine and its signed path on one in-memory file store and drives the
// driver's variable service through them, so that calls can be measured. The constructor and the
// restart in AddYieldingTwin share Start; the file store outlives the machine, so a restarted
// driver finds the files the last one left. Service calls, flush ticks and the queue reset pass
// through AsSmi, which records their cost while the watch is on. The helpers that add variables go
// through Set, except AddYieldingTwin, which edits the index file itself.
constexpr char kGeneralIndexFile[] = "NVS/INDEX";

// A fixed key: every run signs the same bytes, so instruction counts repeat exactly.
std::vector<uint8_t> FixedKey() {
  std::vector<uint8_t> Key(32);
  for (size_t Index = 0; Index < Key.size(); ++Index) Key[Index] = static_cast<uint8_t>(0x5A ^ (Index * 7));
  return Key;
}

uint64_t ThreadCpuNs() {
  timespec Now = {};
  // The thread's CPU clock stands still while the thread is not running, so other load on the host
  // does not count as time of the call.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &Now);
  return static_cast<uint64_t>(Now.tv_sec) * 1000000000u + static_cast<uint64_t>(Now.tv_nsec);
}

std::vector<uint8_t> Pattern(size_t Size, uint8_t Seed) {
  std::vector<uint8_t> Bytes(Size);
  // The sum wraps at 256: seed 0x40 gives 0x40, 0x45, 0x4A and so on. Two patterns with different
  // seeds differ in every byte.
  for (size_t Index = 0; Index < Size; ++Index) Bytes[Index] = static_cast<uint8_t>(Seed + Index * 5);
  return Bytes;
}

}  // namespace

std::u16string GeneralVariableName(size_t Index) {
  char Text[16];
  // Pads to three digits: 7 gives Var007, while 1000 gives Var1000.
  std::snprintf(Text, sizeof(Text), "Var%03zu", Index);
  return std::u16string(Text, Text + std::char_traits<char>::length(Text));
}

const std::vector<NamedVariable>& CriticalListVariables() {
  // MemoryConfig and MemoryBootData share a GUID, so only the name tells them apart. The order
  // counts too: AddCriticalVariables derives each variable's data from its position.
  static const std::vector<NamedVariable> kVariables = {
      {u"Setup", {0xA04A27F4, 0xDF00, 0x4D42, {0xB5, 0x52, 0x39, 0x51, 0x13, 0x02, 0x11, 0x3D}}},
      {u"MemoryConfig", {0xB0767CBC, 0x4705, 0x4D35, {0x88, 0x66, 0x17, 0xA9, 0xB8, 0x5E, 0x38, 0x43}}},
      {u"MemoryBootData", {0xB0767CBC, 0x4705, 0x4D35, {0x88, 0x66, 0x17, 0xA9, 0xB8, 0x5E, 0x38, 0x43}}},
      {u"MemoryTypeInformation", {0x4C19049F, 0x4137, 0x4DD3, {0x9C, 0x10, 0x8B, 0x97, 0xA8, 0x3F, 0xFD, 0xFA}}},
      {u"EPCSW", {0xD69A279B, 0x58EB, 0x45D1, {0xA1, 0x48, 0x77, 0x1B, 0xB9, 0xEB, 0x52, 0x51}}},
      {u"PerfDataMemAddr", {0x59D1C24F, 0x50F1, 0x401A, {0xB1, 0x01, 0xF3, 0x3E, 0x0D, 0xAE, 0xD4, 0x43}}},
      {u"SecureFlashInfo", {0x382AF2BB, 0xFFFF, 0xABCD, {0xAA, 0xEE, 0xCC, 0xE0, 0x99, 0x33, 0x88, 0x77}}},
  };
  return kVariables;
}

MeasuredMachine::MeasuredMachine(const MeasuredMachineSettings& Settings)
    : Settings_(Settings), Files_(std::make_shared<MemoryFileStore>()) {
  Start();
}

// Expects no machine, path or meter from an earlier start. The latencies come from Settings_
// again, so a value given to SetLatencyNs does not survive a restart.
void MeasuredMachine::Start() {
  SimMachineConfig Config;
  Config.Store = Files_;
  Config.CriticalStoreSize = Settings_.CriticalStoreSize;
  Config.Coprocessor.AnswerLatencyNs = Settings_.CoprocessorLatencyNs;
  Machine_ = std::make_unique<SimMachine>(Config);
  SignedPathSettings Signed;
  Signed.Key = FixedKey();
  Signed.Messaging.ReplyLatencyNs = Settings_.CoprocessorLatencyNs;
  Signed.Messaging.BlockingReceiveTimeoutNs = Settings_.BlockingReceiveWaitNs;
  Path_ = std::make_unique<SignedPath>(Signed, Files_.get());
  Meter_ = std::make_unique<CostMeter>(*Machine_, Path_.get());
  // The recording switches are set before the driver starts, so that its start-up traffic already
  // follows the setting.
  const bool Kept = Settings_.KeepHistory;
  Machine_->Platform().SetCallRecording(Kept);
  Machine_->Coprocessor().SetHistoryKept(Kept);
  Path_->Coprocessor().SetHistoryKept(Kept);
  Path_->Auth().SetHistoryKept(Kept);
  Path_->InstallStartUpProtocols();
  StartStatus_ = Machine_->StartDriver();
  Path_->InstallClient();
  // Looked up at each start, since a pointer from an earlier machine means nothing on the new one.
  Service_ = static_cast<SmmVariableService*>(Machine_->Platform().FindSmmProtocol(kSmmVariableServiceGuid));
  // A missing service becomes a start-up failure, but a failure the driver reported itself is
  // kept.
  if (Service_ == nullptr && StartStatus_ == EFI_SUCCESS) StartStatus_ = EFI_NOT_FOUND;
}

// The path goes first: its protocols belong to the machine's platform.
MeasuredMachine::~MeasuredMachine() {
  // The meter was built on both the machine and the path, so it goes before either; Machine_
  // follows with the members.
  Meter_.reset();
  Path_.reset();
}

void MeasuredMachine::EndOfDxe() { Path_->EndOfDxe(); }

void MeasuredMachine::SetLatencyNs(uint64_t Nanoseconds) {
  Machine_->Coprocessor().SetAnswerLatencyNs(Nanoseconds);
  Path_->Coprocessor().SetReplyLatencyNs(Nanoseconds);
}

template <typename CallFn>
EFI_STATUS MeasuredMachine::AsSmi(CallFn&& Call) {
  // With the watch off, neither clock is read.
  if (!Watching_) return Call();
  const uint64_t VirtualStart = Machine_->Platform().NowNs();
  const uint64_t CpuStart = ThreadCpuNs();
  const EFI_STATUS Status = Call();
  const SmiCost Cost = {Machine_->Platform().NowNs() - VirtualStart, ThreadCpuNs() - CpuStart};
  ++Watch_.Smis;
  // With a worst of 500 ns virtual and 80 ns CPU, a cost of 500 and 90 replaces it, while 400 and
  // 900 does not.
  const bool Longer = Cost.VirtualNs > Watch_.Worst.VirtualNs ||
                      (Cost.VirtualNs == Watch_.Worst.VirtualNs && Cost.CpuNs > Watch_.Worst.CpuNs);
  if (Longer) Watch_.Worst = Cost;
  return Status;
}

void MeasuredMachine::WatchSmis(bool On) {
  Watching_ = On;
  // Cleared when switching off as well, so read Smis() before that.
  Watch_ = SmiWatch();
}

EFI_STATUS MeasuredMachine::Set(const std::u16string& Name, const EFI_GUID& Guid, const void* Data, uint64_t DataSize,
                                bool Defer, bool Flush) {
  UINT8 Deferred = 0;
  return AsSmi([&] {
    // A size of 0 goes out with attributes 0, the form in which Delete asks for removal.
    return Service_->SetVariable(Service_, Defer ? 1 : 0, Flush ? 1 : 0, Name.c_str(), &Guid,
                                 DataSize == 0 ? 0 : kMeasuredAttributes, DataSize, Data, 0, 0, nullptr, &Deferred);
  });
}

EFI_STATUS MeasuredMachine::Get(const std::u16string& Name, const EFI_GUID& Guid, uint64_t* DataSize, void* Data) {
  UINT32 Attributes = 0;
  UINT8 Deferred = 0;
  return AsSmi([&] {
    return Service_->GetVariable(Service_, 0, 0, Name.c_str(), &Guid, &Attributes, DataSize, Data, &Deferred);
  });
}

EFI_STATUS MeasuredMachine::EnumerateAll() {
  // An empty name asks for the first variable; after that, name and GUID carry the position from
  // one call to the next.
  NameBuffer_[0] = 0;
  EFI_GUID Guid = {};
  for (;;) {
    // Set afresh for each call because the service writes the name's size back into it. It counts
    // bytes: 512 characters give 1024.
    uint64_t NameSize = NameBuffer_.size() * sizeof(char16_t);
    UINT32 Attributes = 0;
    const EFI_STATUS Status = AsSmi(
        [&] { return Service_->GetNextVariableName(Service_, &NameSize, NameBuffer_.data(), &Guid, &Attributes); });
    // The end of the walk is itself an error code, so it must be tested before EFI_ERROR. A full
    // walk over N names takes N + 1 SMIs.
    if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
    if (EFI_ERROR(Status)) return Status;
  }
}

EFI_STATUS MeasuredMachine::QueryStorageUsage() {
  UINT32 Maximum = 0;
  UINT32 Used = 0;
  UINT32 HardwareError = 0;
  return AsSmi([&] { return Service_->QueryStorageUsage(Service_, 0, &Maximum, &Used, &HardwareError); });
}

EFI_STATUS MeasuredMachine::AddGeneralVariables(size_t First, size_t Count, size_t DataSize) {
  for (size_t Index = First; Index < First + Count; ++Index) {
    // The seed is the index's low byte, so Var000 and Var256 would hold the same data.
    const std::vector<uint8_t> Data = Pattern(DataSize, static_cast<uint8_t>(Index));
    const EFI_STATUS Status = Set(GeneralVariableName(Index), kMeasuredVendorGuid, Data.data(), Data.size());
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS MeasuredMachine::AddYieldingTwin(size_t Index) {
  const std::vector<uint8_t>* Found = Files_->Find(kGeneralIndexFile);
  if (Found == nullptr || Found->size() < kStoreHeaderSize) return EFI_NOT_FOUND;
  // Edited as a copy: Find returns the store's own bytes, which stay as they were unless the
  // record is found.
  std::vector<uint8_t> Image = *Found;
  StoreHeader Header;
  std::memcpy(&Header, Image.data(), sizeof(Header));
  const std::u16string Name = GeneralVariableName(Index);
  const size_t NameBytes = (Name.size() + 1) * sizeof(char16_t);
  // Bounded by the header's area and by the file, whichever ends first.
  const size_t End = std::min<size_t>(Image.size(), kStoreHeaderSize + size_t{Header.RecordAreaSize});
  for (size_t Offset = kStoreHeaderSize; Offset + kAuthenticatedRecordHeaderSize <= End;) {
    VariableRecord Record;
    std::memcpy(&Record, Image.data() + Offset, sizeof(Record));
    if (Record.StartId != kRecordStartId) break;
    // A record here is its header and its name, padded to four bytes: Var007 with its terminator
    // takes 14 bytes, padded to 16.
    const size_t Length = kAuthenticatedRecordHeaderSize + ((size_t{Record.NameSize} + 3) & ~size_t{3});
    const uint8_t* RecordName = Image.data() + Offset + kAuthenticatedRecordHeaderSize;
    // The bounds test comes before the name comparison, which would otherwise read past the record
    // area.
    if (Record.State == kRecordLive && Record.NameSize == NameBytes && Offset + Length <= End &&
        std::memcmp(&Record.VendorGuid, &kMeasuredVendorGuid, sizeof(EFI_GUID)) == 0 &&
        std::memcmp(RecordName, Name.c_str(), NameBytes) == 0) {
      std::vector<uint8_t> Copy(Image.begin() + Offset, Image.begin() + Offset + Length);
      Copy[offsetof(VariableRecord, State)] = kRecordYielding;
      // Only the state byte differs between the two. The live record and what follows it move back
      // by Length, so the count and both sizes in the header must grow to match.
      Image.insert(Image.begin() + Offset, Copy.begin(), Copy.end());
      Header.RecordCount += 1;
      Header.RecordAreaSize += static_cast<uint32_t>(Length);
      Header.Size += static_cast<uint32_t>(Length);
      std::memcpy(Image.data(), &Header, sizeof(Header));
      Files_->Put(kGeneralIndexFile, std::move(Image));
      // Torn down in this order before Start, which replaces Machine_ first and would destroy the
      // old machine under a path still using it.
      Meter_.reset();
      Path_.reset();
      Machine_.reset();
      Start();
      return StartStatus_;
    }
    Offset += Length;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS MeasuredMachine::AddCriticalVariables(size_t DataSize) {
  // Seeds run from 0x40 to 0x46, so the seven variables hold different data.
  uint8_t Seed = 0x40;
  for (const NamedVariable& Variable : CriticalListVariables()) {
    const std::vector<uint8_t> Data = Pattern(DataSize, Seed++);
    const EFI_STATUS Status = Set(Variable.Name, Variable.Guid, Data.data(), Data.size());
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS MeasuredMachine::PrepareNotice() {
  static const std::vector<uint8_t> kOversize(65500, 0);
  const EFI_STATUS Status = Set(u"Notice", kMeasuredVendorGuid, kOversize.data(), kOversize.size(), true);
  // The refusal is the expected outcome. A success means the variable was written after all, and
  // is reported as EFI_ABORTED.
  return Status == EFI_INVALID_PARAMETER ? EFI_SUCCESS : Status == EFI_SUCCESS ? EFI_ABORTED : Status;
}

size_t MeasuredMachine::RunFlush(size_t MaxTicks) {
  size_t Ticks = 0;
  // The flush is over when no tick handler is left. A result equal to MaxTicks may mean that it
  // was cut short; HandlerCount tells.
  while (Path_->Timer().HandlerCount() != 0 && Ticks < MaxTicks) {
    // The time up to a tick passes between SMIs; the tick's SMI starts when it is due.
    Path_->Timer().AdvanceToNextTick();
    (void)AsSmi([&] {
      Path_->Timer().FireTick();
      return EFI_SUCCESS;
    });
    ++Ticks;
  }
  return Ticks;
}

EFI_STATUS MeasuredMachine::ResetQueue() {
  const ReferenceAgent Agent(Machine_->Platform(), kSmiCommandHandlerGuid,
                             [](const std::vector<uint8_t>&) { return std::optional<std::vector<uint8_t>>(); });
  const EFI_STATUS Status = AsSmi([&] { return Agent.ResetQueue(); });
  // Done after a failed command too, and outside AsSmi, so it adds nothing to the measured cost.
  Machine_->Platform().ReleaseCommunication();
  return Status;
}

const uint8_t* MeasuredMachine::StoreCache(uint32_t StoreIndex) const {
  // The index is checked before it reaches the table. The table is global, so the answer does not
  // depend on this object.
  if (StoreIndex >= kStoreCount || gStoreTable.Stores[StoreIndex] == nullptr) return nullptr;
  return gStoreTable.Stores[StoreIndex]->Cache;
}

}  // namespace sim
