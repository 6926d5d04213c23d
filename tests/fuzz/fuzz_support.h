// SPDX-License-Identifier: BSD-2-Clause-Patent
// Shared pieces of the fuzz targets: a reader that turns the fuzz input into choices, the small
// simulated machine every target boots (kept between executions), and a palette of variables that
// reaches both stores.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/uefi_types.h"
#include "sim/kept_machine.h"
#include "sim/kept_memory.h"
#include "sim/sim_machine.h"

namespace fuzz {

// Reads choices from the input front to back; past its end every read gives zeros, so that a short
// input still runs to the end of its script.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* Data, size_t Size) : Data_(Data), Size_(Size) {}

  bool Empty() const { return Offset_ >= Size_; }
  size_t Remaining() const { return Empty() ? 0 : Size_ - Offset_; }
  uint8_t Byte() { return Empty() ? 0 : Data_[Offset_++]; }
  bool Bool() { return (Byte() & 1) != 0; }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
  uint32_t U32() { return static_cast<uint32_t>(U16()) | (static_cast<uint32_t>(U16()) << 16); }
  uint64_t U64() { return static_cast<uint64_t>(U32()) | (static_cast<uint64_t>(U32()) << 32); }
  // A value below Bound (Bound > 0).
  uint32_t Below(uint32_t Bound) { return Bound <= 256 ? Byte() % Bound : U32() % Bound; }
  // Up to Count bytes, fewer when the input ends first.
  std::vector<uint8_t> Bytes(size_t Count) {
    const size_t Taken = Count < Remaining() ? Count : Remaining();
    std::vector<uint8_t> Out(Data_ + Offset_, Data_ + Offset_ + Taken);
    Offset_ += Taken;
    return Out;
  }
  // A length that is mostly small, sometimes near a boundary, sometimes anything up to Limit.
  uint64_t Length(uint64_t Limit) {
    const uint8_t Kind = Byte();
    uint64_t Value;
    switch (Kind & 3) {
      case 0: Value = Byte(); break;
      case 1: Value = U16(); break;
      case 2: Value = Limit - (Byte() % 4); break;  // at the edge
      default: Value = U32(); break;
    }
    return Limit == 0 ? 0 : Value % (Limit + 1);
  }

 private:
  const uint8_t* Data_;
  size_t Size_;
  size_t Offset_ = 0;
};

// A fault the target found itself (the model disagrees with the driver): print and abort, so that
// libFuzzer keeps the input.
[[noreturn]] inline void Fail(const std::string& What) {
  std::fprintf(stderr, "fuzz check failed: %s\n", What.c_str());
  std::abort();
}
#define FUZZ_CHECK(Condition, What) \
  do {                              \
    if (!(Condition)) ::fuzz::Fail(std::string(#Condition ": ") + (What)); \
  } while (0)

// The machine every target boots: SMRAM large enough for the queue, the staging buffer and both
// store caches, a communication region that holds a full READ_QUEUE buffer, and busy-wait
// acceleration so that the poll loops of a hostile coprocessor cost little real time.
inline sim::SimMachineConfig SmallMachine(std::shared_ptr<sim::FileStore> Store) {
  sim::SimMachineConfig Config;
  Config.Platform.SmramSize = 6u << 20;
  Config.Platform.CommunicationSize = 2u << 20;
  Config.Platform.LowMemorySize = 64u << 10;
  Config.Store = std::move(Store);
  Config.BusyWaitAcceleration = true;
  return Config;
}

// One key shared by the host's signing service and the coprocessor, fixed so that runs repeat.
inline std::vector<uint8_t> FixedKey() { return std::vector<uint8_t>(32, 0x5C); }

// --- The machine, kept between executions ----------------------------------------------------------
//
// By default every target keeps its simulated memory mapped between executions (reset page by page,
// sim/kept_memory.h), and a target whose boot depends on its input only through a few set-up choices
// boots through Boots(), which restores the after-boot snapshot of those choices instead of booting
// again (sim/kept_machine.h). COPROCVAR_FUZZ_FRESH_MACHINE=1 makes every execution map new memory and
// boot, as before: for comparisons, and to rule the kept machine out when a finding does not replay.
// COPROCVAR_FUZZ_CHECK_KEPT=1 runs every input twice, first on a machine built and booted anew, then
// on its restored snapshot, and aborts when the two end differently. COPROCVAR_FUZZ_CHECK_KEPT=DIR does
// so only for the inputs of the corpus folder DIR, each the first time it runs, and fails at exit when
// one never ran: a fuzzing run checks its corpus as it replays it, then fuzzes on unchecked.

inline bool EnvironmentSays(const char* Name) {
  const char* Value = std::getenv(Name);
  return Value != nullptr && Value[0] != 0 && std::strcmp(Value, "0") != 0;
}
inline bool FreshMachines() {
  static const bool Fresh = EnvironmentSays("COPROCVAR_FUZZ_FRESH_MACHINE");
  return Fresh;
}
inline bool CheckingKeptMachines() {
  static const bool Checking = EnvironmentSays("COPROCVAR_FUZZ_CHECK_KEPT") && !FreshMachines();
  return Checking;
}

// The inputs of COPROCVAR_FUZZ_CHECK_KEPT=DIR not checked yet; null when it names no folder.
inline std::set<std::string>* CorpusToCheck() {
  static std::set<std::string>* const Unchecked = []() -> std::set<std::string>* {
    const char* Folder = std::getenv("COPROCVAR_FUZZ_CHECK_KEPT");
    std::error_code Error;
    if (Folder == nullptr || !std::filesystem::is_directory(Folder, Error)) return nullptr;
    auto* Inputs = new std::set<std::string>;
    for (const std::filesystem::directory_entry& Entry : std::filesystem::directory_iterator(Folder)) {
      if (!Entry.is_regular_file()) continue;
      std::ifstream File(Entry.path(), std::ios::binary);
      Inputs->insert(std::string(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>()));
    }
    std::atexit([] {
      if (CorpusToCheck()->empty()) return;
      std::fprintf(stderr, "fuzz check failed: %zu inputs of the corpus never ran on both machines\n",
                   CorpusToCheck()->size());
      std::_Exit(1);
    });
    return Inputs;
  }();
  return Unchecked;
}

// Whether this execution runs the input on both machines.
inline bool ChecksThisInput(const uint8_t* Data, size_t Size) {
  if (!CheckingKeptMachines()) return false;
  std::set<std::string>* Unchecked = CorpusToCheck();
  return Unchecked == nullptr || Unchecked->erase(std::string(reinterpret_cast<const char*>(Data), Size)) != 0;
}

inline sim::KeptBoots*& BootsInstance() {
  static sim::KeptBoots* Instance = nullptr;
  return Instance;
}

// Printed at exit, for bench/fuzz_rates.sh and for whoever wonders whether snapshots were used.
inline void ReportMachines() {
  const sim::KeptRegionCounts& Regions = sim::KeptRegions();
  const sim::KeptBoots::Counts Made = BootsInstance() != nullptr ? BootsInstance()->Made() : sim::KeptBoots::Counts();
  std::fprintf(stderr,
               "coprocvar fuzz machine: %s; %llu boots, %llu restored from an after-boot snapshot; %llu memory regions "
               "mapped, %llu reused\n",
               FreshMachines() ? "fresh for every execution" : "kept", static_cast<unsigned long long>(Made.Boots),
               static_cast<unsigned long long>(Made.Restored), static_cast<unsigned long long>(Regions.Mapped),
               static_cast<unsigned long long>(Regions.Reused));
}

// Once per process, before the first machine.
inline void KeepMachines() {
  static const bool Done = [] {
    sim::KeepMappedRegions(!FreshMachines());
    std::atexit(ReportMachines);
    return true;
  }();
  (void)Done;
}

// The kept boots of the target, on Machine; the settings apply to the first call only, which builds
// them (they live as long as the process).
inline sim::KeptBoots& Boots(const sim::SimMachineConfig& Machine, const sim::SignedPathSettings& Signed) {
  KeepMachines();
  if (BootsInstance() == nullptr) BootsInstance() = new sim::KeptBoots(Machine, Signed, FreshMachines());
  return *BootsInstance();
}
// The same on the small machine.
inline sim::KeptBoots& Boots(const sim::SignedPathSettings& Signed) { return Boots(SmallMachine(nullptr), Signed); }

// What an execution left on the current kept machine, for ChecksThisInput().
inline std::string Fingerprint(sim::KeptMachine& Machine) {
  std::string Out;
  for (const std::string& Name : Machine.Files().List()) {
    const std::vector<uint8_t>& Content = *Machine.Files().Find(Name);
    Out += Name + ":" + std::string(Content.begin(), Content.end()) + ";";
  }
  sim::SimPlatform& Platform = Machine.Machine().Platform();
  const uint64_t Figures[] = {Platform.NowNs(),
                              Platform.PoolBytesInUse(),
                              Platform.PoolAllocationCount(),
                              Machine.Machine().Coprocessor().Traffic().Requests,
                              Machine.Machine().Coprocessor().Traffic().ResponseBytes,
                              Machine.Path().Coprocessor().Traffic().Messages,
                              Machine.Path().Coprocessor().Traffic().ReplyBytes,
                              Machine.Path().Auth().SignCalls(),
                              Machine.Path().Auth().VerifyCalls()};
  for (uint64_t Figure : Figures) Out += std::to_string(Figure) + ",";
  return Out;
}

// What one run of Body left: the text Body returns (when it returns any) and, when Checked, the kept
// machine's fingerprint; the run then settles the kept boots (if the target has them) so that what it
// allocated is released within it.
template <typename BodyFn>
std::string RunAndSettle(const uint8_t* Data, size_t Size, BodyFn&& Body, bool Checked) {
  std::string Print;
  if constexpr (std::is_void_v<std::invoke_result_t<BodyFn&, const uint8_t*, size_t>>) {
    Body(Data, Size);
  } else {
    Print = Body(Data, Size);
  }
  sim::KeptBoots* Kept = BootsInstance();
  if (Kept == nullptr) return Print;
  if (Checked && Kept->Current() != nullptr) Print += Fingerprint(*Kept->Current());
  Kept->Settle();
  return Print;
}

// Runs one execution of the target's Body; see ChecksThisInput() for the check, whose first run has a
// new machine on newly mapped memory.
template <typename BodyFn>
void Execute(const uint8_t* Data, size_t Size, BodyFn&& Body) {
  KeepMachines();
  if (!ChecksThisInput(Data, Size)) {
    (void)RunAndSettle(Data, Size, Body, false);
    return;
  }
  if (BootsInstance() != nullptr) BootsInstance()->Forget();
  sim::KeepMappedRegions(false);
  sim::KeepMappedRegions(true);
  const std::string Booted = RunAndSettle(Data, Size, Body, true);
  const std::string Restored = RunAndSettle(Data, Size, Body, true);
  if (Restored != Booted) {
    std::fprintf(stderr, "fuzz check failed: the restored machine ended otherwise than a freshly booted one\n");
    std::abort();
  }
}

struct PaletteVariable {
  std::u16string Name;
  EFI_GUID Guid;
};

inline constexpr EFI_GUID kVendorGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
inline constexpr EFI_GUID kOtherGuid = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
inline constexpr EFI_GUID kSetupGuid = {0xA04A27F4, 0xDF00, 0x4D42, {0xB5, 0x52, 0x39, 0x51, 0x13, 0x02, 0x11, 0x3D}};
inline constexpr EFI_GUID kMemoryConfigGuid = {
    0xB0767CBC, 0x4705, 0x4D35, {0x88, 0x66, 0x17, 0xA9, 0xB8, 0x5E, 0x38, 0x43}};
inline constexpr EFI_GUID kSecureFlashInfoGuid = {
    0x382AF2BB, 0xFFFF, 0xABCD, {0xAA, 0xEE, 0xCC, 0xE0, 0x99, 0x33, 0x88, 0x77}};
// Writes of this GUID are dropped while deferral is on.
inline constexpr EFI_GUID kDroppedGuid = {0xBA57E015, 0x65B3, 0x4C3C, {0xB2, 0x74, 0x65, 0x91, 0x92, 0xF6, 0x99, 0xE3}};

// Critical-list variables (the critical store), ordinary ones (the general store) and near misses:
// a critical name under another GUID, and a name that differs only in case.
inline const std::vector<PaletteVariable>& Palette() {
  static const std::vector<PaletteVariable> Variables = {
      {u"Setup", kSetupGuid},
      {u"MemoryConfig", kMemoryConfigGuid},
      {u"MemoryBootData", kMemoryConfigGuid},
      {u"SecureFlashInfo", kSecureFlashInfoGuid},
      {u"Boot0001", kOtherGuid},
      {u"Lang", kOtherGuid},
      {u"A", kVendorGuid},
      {u"Setup", kVendorGuid},
      {u"setup", kSetupGuid},
      {u"AVariableWithAFairlyLongNameToFillTheIndexQuickly", kVendorGuid},
      {u"Dropped", kDroppedGuid},
  };
  return Variables;
}

// Data of Length bytes: the input's bytes first, then a pattern, so that long data costs little input.
inline std::vector<uint8_t> MakeData(FuzzInput& In, size_t Length) {
  std::vector<uint8_t> Data = In.Bytes(Length < 16 ? Length : 16);
  const uint8_t Seed = static_cast<uint8_t>(Data.empty() ? 0x3C : Data.back());
  while (Data.size() < Length) Data.push_back(static_cast<uint8_t>(Seed + Data.size() * 7));
  return Data;
}

// Attributes as callers pass them: mostly the usual ones, sometimes any value.
inline uint32_t MakeAttributes(FuzzInput& In) {
  static const uint32_t Usual[] = {0x7, 0x3, 0x1, 0x0, 0x47, 0x27, 0x2, 0xF, 0x6};
  const uint8_t Pick = In.Byte();
  if (Pick < 240) return Usual[Pick % (sizeof(Usual) / sizeof(Usual[0]))];
  return In.U32();
}

}  // namespace fuzz
