// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulated platform: implements every src/platform/platform.h operation on a Linux host.
// One instance is the current platform; tests create a fresh one (and a fresh driver) per test.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/platform.h"

namespace sim {

// A device on the simulated buses. Reads a device does not claim float to all ones, as on real buses.
class SimDevice {
 public:
  virtual ~SimDevice() = default;
  virtual bool MmioRead(uint64_t Address, unsigned Width, uint64_t* Value) {
    (void)Address, (void)Width, (void)Value;
    return false;
  }
  virtual bool MmioWrite(uint64_t Address, unsigned Width, uint64_t Value) {
    (void)Address, (void)Width, (void)Value;
    return false;
  }
  virtual bool IoRead(uint16_t Port, unsigned Width, uint32_t* Value) {
    (void)Port, (void)Width, (void)Value;
    return false;
  }
  virtual bool IoWrite(uint16_t Port, unsigned Width, uint32_t Value) {
    (void)Port, (void)Width, (void)Value;
    return false;
  }
};

// A region of simulated physical memory. Physical addresses are host addresses of the backing bytes,
// so the driver's view of memory is identity-mapped, as in SMM.
enum class RegionKind { Smram, Communication, BootServicesPages, LowMemory };

struct MemoryRegion {
  RegionKind Kind;
  uint8_t* Base;
  size_t Size;
};

// One entry of the platform's call record: a call, or a run of identical calls one after the other
// (a poll for a reply that is not there yet, made thousands of times in one wait), kept once.
struct CallRecord {
  std::string Operation;  // "SmiHandlerRegister", "SmmInstallProtocolInterface", ...
  std::string Detail;     // the GUID or other identifying argument
  uint64_t Count = 1;     // how many times in a row
};

struct PoolAllocation {
  size_t Size;
  EFI_MEMORY_TYPE Type;
};

struct SimConfig {
  size_t SmramSize = 32u << 20;
  size_t CommunicationSize = 2u << 20;
  size_t LowMemorySize = 1u << 20;  // below 4 GiB, for 32-bit physical addresses in configuration tokens
  // Every region at the same address in every run, as firmware's memory map is from boot to boot,
  // so that addresses the driver sends (a DMA address in a mailbox request) repeat in traces. Off,
  // the host places each region anywhere.
  bool FixedAddresses = false;
};

class SimPlatform {
 public:
  explicit SimPlatform(const SimConfig& Config = SimConfig());
  ~SimPlatform();
  SimPlatform(const SimPlatform&) = delete;
  SimPlatform& operator=(const SimPlatform&) = delete;

  // Inline even without optimisation: every platform operation of the driver goes through here, and
  // a poll loop against a silent coprocessor reads the time millions of times.
  [[gnu::always_inline]] static SimPlatform& Current() {
    if (Instance_ == nullptr) NoPlatform();
    return *Instance_;
  }
  static bool HasCurrent() { return Instance_ != nullptr; }

  // --- SMRAM pool -------------------------------------------------------------------------------
  size_t PoolBytesInUse() const { return State_.PoolBytesInUse; }
  size_t PoolAllocationsInUse() const { return State_.Allocations.size(); }
  size_t PoolPeakBytes() const { return State_.PoolPeakBytes; }
  size_t PoolAllocationCount() const { return State_.PoolAllocationCount; }  // successful allocations so far
  size_t PoolFaults() const { return State_.PoolFaults; }  // double frees and frees of unknown pointers
  const std::map<uintptr_t, PoolAllocation>& LiveAllocations() const { return State_.Allocations; }
  // Fails the Nth allocation from now on (1 = the next one); 0 disarms.
  void FailAllocationNumber(size_t N) { State_.FailAllocationAt = N == 0 ? 0 : State_.PoolAllocationAttempts + N; }
  // Fails every allocation of exactly this size (0 disarms).
  void FailAllocationsOfSize(size_t Size) { State_.FailSize = Size; }

  // --- Boot-services pages ------------------------------------------------------------------------
  void FailPageAllocations(bool Fail) { State_.FailPages = Fail; }
  size_t PageAllocations() const { return PageRegions_.size(); }
  // The memory type the pages at Address were allocated with, or nothing when no pages lie there.
  std::optional<EFI_MEMORY_TYPE> PageMemoryType(uint64_t Address) const;
  // ExitBootServices: boot services are gone (page allocations fail from here on) and the operating
  // system takes over every page of loader and boot-services memory, filling it with data of its own.
  // Reserved and runtime pages stay out of its reach.
  void ExitBootServices();
  bool BootServicesExited() const { return State_.BootServicesExited; }
  // Bytes of the pages the operating system took over that no longer hold its data: anything SMM or a
  // device wrote there after ExitBootServices.
  size_t OsOwnedBytesChanged() const;
  static constexpr uint8_t kOsPageFill = 0x6B;

  // --- Protocol databases -------------------------------------------------------------------------
  EFI_STATUS InstallSmmProtocol(const EFI_GUID& Guid, void* Interface, EFI_HANDLE* Handle = nullptr);
  EFI_STATUS InstallBsProtocol(const EFI_GUID& Guid, void* Interface, EFI_HANDLE* Handle = nullptr);
  void* FindSmmProtocol(const EFI_GUID& Guid) const;
  bool HasBsProtocol(const EFI_GUID& Guid) const;
  size_t SmmNotificationCount(const EFI_GUID& Guid) const;

  // --- The driver image -----------------------------------------------------------------------------
  // The SMM core's view of the driver image: what is registered from its entry on belongs to it. A
  // failed entry unloads the image; a notification or SMI handler of an unloaded image that the core
  // would call afterwards (on the platform: code in freed SMRAM) is not called but counted here.
  void BeginImageEntry();
  void EndImageEntry(EFI_STATUS EntryStatus);
  size_t UnloadedImageCalls() const { return State_.UnloadedImageCalls; }

  // --- SMI handlers -------------------------------------------------------------------------------
  size_t SmiHandlerCount(const EFI_GUID& HandlerType) const;
  // Calls every handler registered for HandlerType with this buffer and size (as the SMM core does
  // after copying the communication header off). Returns the number of handlers called.
  size_t RaiseSmi(const EFI_GUID& HandlerType, void* CommBuffer, UINTN* CommBufferSize);
  // The SMM communication mechanism: Buffer (in communication memory) starts with the 24-byte
  // communication header (handler GUID, u64 message length); the handlers of that GUID get the
  // message behind it. Returns the number of handlers called; 0 when the header is refused.
  size_t Communicate(void* Buffer, UINTN BufferSize);
  // Carves zero-filled bytes from the communication region (16-byte aligned); ReleaseCommunication
  // gives the whole region back.
  uint8_t* AllocateCommunication(size_t Size);
  void ReleaseCommunication() { State_.CommunicationUsed = 0; }
  static constexpr size_t kCommunicateHeaderSize = 24;

  // --- Configuration database and hand-off blocks --------------------------------------------------
  // Declares the token with its type and value. A token never declared, or read as another type,
  // reads as its default (FALSE, 0): what the firmware backend answers once the database's
  // information protocol has said that the token does not exist.
  void SetPcdBool(const EFI_GUID& TokenSpace, UINTN Token, bool Value);
  void SetPcd32(const EFI_GUID& TokenSpace, UINTN Token, uint32_t Value);
  // Appends a GUID-extension hand-off block (24-byte header) with this data.
  void AddGuidHob(const EFI_GUID& Guid, const std::vector<uint8_t>& Data);
  const std::vector<uint8_t>& HobList() const { return State_.HobList; }

  // --- Memory ---------------------------------------------------------------------------------------
  const MemoryRegion& Smram() const { return Smram_; }
  // What the driver's platform library knows of SMRAM: nothing until its set-up records the ranges,
  // and until then every range counts as SMRAM, as on the firmware.
  void RecordSmramRanges() { State_.SmramRecorded = true; }
  bool SmramRecorded() const { return State_.SmramRecorded; }
  bool OverlapsRecordedSmram(uint64_t Address, uint64_t Length) const;
  const MemoryRegion& Communication() const { return Communication_; }
  const MemoryRegion& LowMemory() const { return LowMemory_; }
  // A range of memory handed to the driver or devices (not SMRAM): where a device may DMA.
  bool IsDmaRange(uint64_t Address, uint64_t Length) const;
  bool InSmram(uint64_t Address, uint64_t Length) const;
  // Counts of reads and writes made through the two outside-memory copies.
  size_t OutsideReads() const { return State_.OutsideReads; }
  size_t OutsideWrites() const { return State_.OutsideWrites; }
  // Per-byte read counts of outside memory, for single-fetch checks; reset with ClearOutsideReadCounts.
  const std::map<uintptr_t, unsigned>& OutsideByteReads() const { return State_.OutsideByteReads; }
  void ClearOutsideReadCounts() { State_.OutsideByteReads.clear(); }

  // --- Buses, devices and time ----------------------------------------------------------------------
  // An MMIO access that lands on simulated memory (SMRAM included: its decode wins over any device)
  // reads or writes that memory; other accesses go to the devices in the order they were added.
  void AddDevice(std::shared_ptr<SimDevice> Device) { State_.Devices.push_back(std::move(Device)); }
  uint64_t MmioRead(uint64_t Address, unsigned Width);
  void MmioWrite(uint64_t Address, unsigned Width, uint64_t Value);
  uint32_t IoRead(uint16_t Port, unsigned Width);
  void IoWrite(uint16_t Port, unsigned Width, uint32_t Value);
  // Virtual time in nanoseconds. Every read of a time source advances it by a small quantum, so that
  // busy-waits end; timeouts cost virtual time only.
  uint64_t NowNs() const { return State_.NowNs; }
  void AdvanceNs(uint64_t Nanoseconds) { State_.NowNs += Nanoseconds; }
  [[gnu::always_inline]] uint64_t ReadTimeStampCounter() {
    State_.NowNs += TimeReadStep(kMaxIdleDoublings);
    return State_.NowNs * (kTscHz / 1000000000);
  }
  // The wait of PlatformWaitTimeStampCounter: the clock moves straight to where a loop of
  // time-stamp reads would have left it, the first read Ticks past Start, each read stepping it as
  // ReadTimeStampCounter does (acceleration included). Returns the number of reads that loop makes.
  uint64_t WaitTimeStampCounter(uint64_t Start, uint64_t Ticks);
  static constexpr uint64_t kTscHz = 1000000000;  // one tick a nanosecond
  static constexpr uint64_t kTimeReadQuantumNs = 1000;
  // A read of a device time source (event timer, power-management timer): the virtual time of the
  // read; the clock then advances by one read step, which grows to at most
  // kTimeReadQuantumNs << MaxDoublings while acceleration lasts.
  [[gnu::always_inline]] uint64_t ReadTimeSource(unsigned MaxDoublings = kMaxIdleDoublings) {
    const uint64_t Now = State_.NowNs;
    State_.NowNs += TimeReadStep(MaxDoublings);
    return Now;
  }
  // Busy-wait acceleration (off by default): while the driver only reads (no bus write between two
  // time reads), the step of each time read doubles every kIdleReadsPerDoubling reads, up to 16 us
  // for the time-stamp counter and the power-management timer (delays and their calibration stay
  // within a few percent) and up to about 1 ms for a deadline counter, so that a 50-second poll loop
  // takes few real iterations. Any MMIO or I/O write starts over at the plain quantum.
  void SetBusyWaitAcceleration(bool Enabled) { State_.Accelerate = Enabled; }
  static constexpr unsigned kIdleReadsPerDoubling = 4;
  static constexpr unsigned kMaxIdleDoublings = 4;
  static constexpr unsigned kMaxDeadlineDoublings = 10;
  bool InterruptsEnabled() const { return State_.InterruptsEnabled; }
  void SetInterruptsEnabled(bool Enabled) { State_.InterruptsEnabled = Enabled; }

  // --- Snapshots, for runs that boot the same machine over and over (fuzzing) ------------------------
  // All that the platform holds: its memory (the pages that are not zero), its books and its handles.
  struct Snapshot;
  std::shared_ptr<const Snapshot> TakeSnapshot() const;
  // Puts memory, books and handles back as the snapshot (of this platform) holds them, writing only
  // the pages that changed; boot-services pages allocated since are taken back (and kept mapped, for
  // the next allocation of their size). With Memory false only the books, handles and regions come
  // back and the memory stays as it is, behind them, until a later restore with memory puts it back
  // (and no snapshot may be taken before): for a machine put back between uses, whose next use
  // restores again first.
  void RestoreSnapshot(const Snapshot& Saved, bool Memory = true);
  // While muted, an installation calls no protocol notification: for putting services back before
  // the books are restored, without the driver hearing of it.
  void MuteNotifications(bool Muted) { NotificationsMuted_ = Muted; }

  // --- Trace and call record ------------------------------------------------------------------------
  // Every bus access as one line (see sim/README.md for the format), to this sink when set.
  void SetTraceSink(std::function<void(const std::string&)> Sink) { TraceSink_ = std::move(Sink); }
  void Trace(const std::string& Line) const {
    if (TraceSink_) TraceSink_(Line);
  }
  bool Tracing() const { return static_cast<bool>(TraceSink_); }
  // The calls in order; a run of identical calls is one entry with its count, so a wait that polls
  // adds one entry, not one per poll.
  const std::vector<CallRecord>& Calls() const { return Calls_; }
  void Record(const char* Operation, const std::string& Detail = std::string()) const;
  // The detail is made only while the record is kept.
  template <typename DetailFn, typename = std::enable_if_t<std::is_invocable_r_v<std::string, DetailFn>>>
  void Record(const char* Operation, DetailFn&& Detail) const {
    if (State_.CallRecording) Record(Operation, std::string(Detail()));
  }
  std::vector<std::string> CallNames() const;
  // Long measurement runs and the tool, which reads no call record, switch it off.
  void SetCallRecording(bool Enabled) { State_.CallRecording = Enabled; }

  // --- Counters of the driver's own bus accesses (through the platform operations) -------------------
  struct BusAccessCounts {
    uint64_t MmioReads = 0;   // PCI Express configuration window included
    uint64_t MmioWrites = 0;
    uint64_t IoReads = 0;
    uint64_t IoWrites = 0;
    uint64_t TimeStampReads = 0;
  };
  const BusAccessCounts& DriverBusAccesses() const { return State_.BusAccesses; }
  BusAccessCounts& MutableDriverBusAccesses() { return State_.BusAccesses; }

  // --- Implementation of the platform operations (called by the extern "C" shims) -----------------
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer);
  // The same allocation, handed out zeroed: only the bytes below the pool's high-water mark can hold
  // anything but zeros, so only they are cleared, and no marker is written first.
  EFI_STATUS AllocateZeroPool(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer);
  EFI_STATUS FreePool(VOID* Buffer);
  EFI_STATUS SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID* HandlerType,
                                EFI_HANDLE* DispatchHandle);
  EFI_STATUS SmmInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol, VOID* Interface);
  EFI_STATUS SmmLocateProtocol(const EFI_GUID* Protocol, VOID** Interface);
  EFI_STATUS SmmRegisterProtocolNotify(const EFI_GUID* Protocol, EFI_SMM_NOTIFY_FN Function, VOID** Registration);
  EFI_STATUS BsInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol, VOID* Interface);
  EFI_STATUS BsAllocatePages(EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS* Memory);
  bool PcdGetBool(const EFI_GUID* TokenSpace, UINTN Token) const;
  uint32_t PcdGet32(const EFI_GUID* TokenSpace, UINTN Token) const;
  const void* GetFirstGuidHob(const EFI_GUID* Guid) const;
  bool IsCommBufferValid(const void* Buffer, uint64_t Length) const;
  void CopyFromOutside(void* Destination, const void* Source, size_t Length);
  void CopyToOutside(void* Destination, const void* Source, size_t Length);
  void* MapPhysical(uint64_t Address, uint64_t Length) const;

 private:
  struct ProtocolEntry {
    EFI_GUID Guid;
    EFI_HANDLE Handle;
    void* Interface;
  };
  struct NotifyEntry {
    EFI_GUID Guid;
    EFI_SMM_NOTIFY_FN Function;
    EFI_HANDLE Registration;
    uint64_t Image;  // 0: not the driver's
  };
  struct HandlerEntry {
    EFI_GUID Type;
    EFI_SMM_HANDLER_ENTRY_POINT2 Handler;
    EFI_HANDLE DispatchHandle;
    uint64_t Image;
  };
  struct PageRegion {
    MemoryRegion Memory;
    EFI_MEMORY_TYPE Type;
    bool OsOwned;  // taken over by the operating system at ExitBootServices
  };

  EFI_HANDLE NewHandle();
  uint8_t* MemoryAt(uint64_t Address, unsigned Width);
  // Under AddressSanitizer: SMRAM poisoned as allocation and release leave it for the allocations
  // After, from the poison of the live ones.
  void PoisonAsAllocated(const std::map<uintptr_t, PoolAllocation>& After) const;
  uint8_t* CarvePool(size_t Size);
  // The memory of a snapshot, the pool's part of SMRAM up to the high-water marks.
  void RestoreMemory(const Snapshot& Saved);
  // The memory a restore left behind its books: the pool's high-water mark it had reached since the
  // last restore with memory (bytes above it are as that restore left them).
  bool MemoryBehind_ = false;
  size_t HighWaterBehind_ = 0;
  // AllocatePool and AllocateZeroPool, which differ in what the new allocation holds.
  EFI_STATUS AllocatePoolFilled(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer, bool Zeroed);
  // Whether the core may call a function of this image; counts the call when the image is unloaded.
  bool ImageLoaded(uint64_t Image);

  // With FixedAddresses, the address of the next region above 4 GiB, which it then moves past.
  uint64_t* HighCursor() { return Config_.FixedAddresses ? &State_.NextHighAddress : nullptr; }
  // Pages for an allocation: boot-services pages a restore took back when they fit (at the next fixed
  // address, with FixedAddresses), so that a kept machine hands out what a fresh one would.
  MemoryRegion TakePageRegion(size_t Size);

  enum class PcdType { Bool, Uint32 };
  struct PcdToken {
    PcdType Type;
    uint32_t Value;
  };
  uint32_t PcdValue(const EFI_GUID* TokenSpace, UINTN Token, PcdType Type) const;

  SimConfig Config_;
  MemoryRegion Smram_{};
  MemoryRegion Communication_{};
  MemoryRegion LowMemory_{};
  // Put back by a restore from the snapshot's list (types and ownership included), with the memory.
  std::vector<PageRegion> PageRegions_;
  // Boot-services pages that a restore took back: kept mapped, for the next allocation of their size
  // or a restore to a snapshot that holds them, so that their addresses stay what the driver saw.
  std::vector<MemoryRegion> RetiredPageRegions_;
  std::vector<std::unique_ptr<uint8_t>> Handles_;

  // Everything a snapshot puts back besides the memory, the page regions, the handles and the call
  // record.
  struct State {
    std::map<uintptr_t, PoolAllocation> Allocations;  // by address
    std::map<size_t, size_t> FreeRanges;              // offset in SMRAM -> length
    // SMRAM is written only where the pool hands it out, so beyond the end of its highest carve it
    // still reads zeros: a restore compares no page there.
    size_t PoolHighWater = 0;
    size_t PoolBytesInUse = 0;
    size_t PoolPeakBytes = 0;
    size_t PoolAllocationCount = 0;
    size_t PoolAllocationAttempts = 0;
    size_t PoolFaults = 0;
    size_t FailAllocationAt = 0;
    size_t FailSize = 0;
    bool FailPages = false;
    bool BootServicesExited = false;
    bool SmramRecorded = false;
    // Where the next region goes with FixedAddresses: above 4 GiB and below it.
    uint64_t NextHighAddress = 0;
    uint64_t NextLowAddress = 0;

    uint64_t LastImage = 0;
    std::set<uint64_t> UnloadedImages;
    size_t UnloadedImageCalls = 0;

    std::vector<ProtocolEntry> SmmProtocols;
    std::vector<ProtocolEntry> BsProtocols;
    std::vector<NotifyEntry> SmmNotifies;
    std::vector<HandlerEntry> SmiHandlers;

    std::map<std::pair<std::string, UINTN>, PcdToken> Pcd;
    std::vector<uint8_t> HobList;

    std::vector<std::shared_ptr<SimDevice>> Devices;
    uint64_t NowNs = 0;
    bool Accelerate = false;
    uint64_t IdleTimeReads = 0;
    bool InterruptsEnabled = true;

    size_t CommunicationUsed = 0;
    size_t OutsideReads = 0;
    size_t OutsideWrites = 0;
    std::map<uintptr_t, unsigned> OutsideByteReads;

    bool CallRecording = true;
    BusAccessCounts BusAccesses;
  };
  State State_;
  [[gnu::always_inline]] uint64_t TimeReadStep(unsigned MaxDoublings) {
    if (!State_.Accelerate) return kTimeReadQuantumNs;
    const uint64_t Doublings = std::min<uint64_t>(State_.IdleTimeReads++ / kIdleReadsPerDoubling, MaxDoublings);
    return kTimeReadQuantumNs << Doublings;
  }
  [[noreturn]] static void NoPlatform();
  static inline SimPlatform* Instance_ = nullptr;
  bool NotificationsMuted_ = false;

  std::function<void(const std::string&)> TraceSink_;
  mutable std::vector<CallRecord> Calls_;  // recording does not change the platform
};

std::string GuidToString(const EFI_GUID& Guid);
bool GuidEquals(const EFI_GUID& Left, const EFI_GUID& Right);

}  // namespace sim
