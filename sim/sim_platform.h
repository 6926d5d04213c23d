// The simulated platform: implements every src/platform/platform.h operation on a Linux host.
// One instance is the current platform; tests create a fresh one (and a fresh driver) per test.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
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

struct CallRecord {
  std::string Operation;  // "SmiHandlerRegister", "SmmInstallProtocolInterface", ...
  std::string Detail;     // the GUID or other identifying argument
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

  static SimPlatform& Current();
  static bool HasCurrent();

  // --- SMRAM pool -------------------------------------------------------------------------------
  size_t PoolBytesInUse() const { return PoolBytesInUse_; }
  size_t PoolAllocationsInUse() const { return Allocations_.size(); }
  size_t PoolPeakBytes() const { return PoolPeakBytes_; }
  size_t PoolAllocationCount() const { return PoolAllocationCount_; }  // successful allocations so far
  size_t PoolFaults() const { return PoolFaults_; }  // double frees and frees of unknown pointers
  const std::map<uintptr_t, PoolAllocation>& LiveAllocations() const { return Allocations_; }
  // Fails the Nth allocation from now on (1 = the next one); 0 disarms.
  void FailAllocationNumber(size_t N) { FailAllocationAt_ = N == 0 ? 0 : PoolAllocationAttempts_ + N; }
  // Fails every allocation of exactly this size (0 disarms).
  void FailAllocationsOfSize(size_t Size) { FailSize_ = Size; }

  // --- Boot-services pages ------------------------------------------------------------------------
  void FailPageAllocations(bool Fail) { FailPages_ = Fail; }
  size_t PageAllocations() const { return PageRegions_.size(); }
  // The memory type the pages at Address were allocated with, or nothing when no pages lie there.
  std::optional<EFI_MEMORY_TYPE> PageMemoryType(uint64_t Address) const;
  // ExitBootServices: boot services are gone (page allocations fail from here on) and the operating
  // system takes over every page of loader and boot-services memory, filling it with data of its own.
  // Reserved and runtime pages stay out of its reach.
  void ExitBootServices();
  bool BootServicesExited() const { return BootServicesExited_; }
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
  size_t UnloadedImageCalls() const { return UnloadedImageCalls_; }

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
  void ReleaseCommunication() { CommunicationUsed_ = 0; }
  static constexpr size_t kCommunicateHeaderSize = 24;

  // --- Configuration database and hand-off blocks --------------------------------------------------
  // Declares the token with its type and value. A token never declared, or read as another type,
  // reads as its default (FALSE, 0): what the firmware backend answers once the database's
  // information protocol has said that the token does not exist.
  void SetPcdBool(const EFI_GUID& TokenSpace, UINTN Token, bool Value);
  void SetPcd32(const EFI_GUID& TokenSpace, UINTN Token, uint32_t Value);
  // Appends a GUID-extension hand-off block (24-byte header) with this data.
  void AddGuidHob(const EFI_GUID& Guid, const std::vector<uint8_t>& Data);
  const std::vector<uint8_t>& HobList() const { return HobList_; }

  // --- Memory ---------------------------------------------------------------------------------------
  const MemoryRegion& Smram() const { return Smram_; }
  // What the driver's platform library knows of SMRAM: nothing until its set-up records the ranges,
  // and until then every range counts as SMRAM, as on the firmware.
  void RecordSmramRanges() { SmramRecorded_ = true; }
  bool SmramRecorded() const { return SmramRecorded_; }
  bool OverlapsRecordedSmram(uint64_t Address, uint64_t Length) const;
  const MemoryRegion& Communication() const { return Communication_; }
  const MemoryRegion& LowMemory() const { return LowMemory_; }
  // A range of memory handed to the driver or devices (not SMRAM): where a device may DMA.
  bool IsDmaRange(uint64_t Address, uint64_t Length) const;
  bool InSmram(uint64_t Address, uint64_t Length) const;
  // Counts of reads and writes made through the two outside-memory copies.
  size_t OutsideReads() const { return OutsideReads_; }
  size_t OutsideWrites() const { return OutsideWrites_; }
  // Per-byte read counts of outside memory, for single-fetch checks; reset with ClearOutsideReadCounts.
  const std::map<uintptr_t, unsigned>& OutsideByteReads() const { return OutsideByteReads_; }
  void ClearOutsideReadCounts() { OutsideByteReads_.clear(); }

  // --- Buses, devices and time ----------------------------------------------------------------------
  // An MMIO access that lands on simulated memory (SMRAM included: its decode wins over any device)
  // reads or writes that memory; other accesses go to the devices in the order they were added.
  void AddDevice(std::shared_ptr<SimDevice> Device) { Devices_.push_back(std::move(Device)); }
  uint64_t MmioRead(uint64_t Address, unsigned Width);
  void MmioWrite(uint64_t Address, unsigned Width, uint64_t Value);
  uint32_t IoRead(uint16_t Port, unsigned Width);
  void IoWrite(uint16_t Port, unsigned Width, uint32_t Value);
  // Virtual time in nanoseconds. Every read of a time source advances it by a small quantum, so that
  // busy-waits end; timeouts cost virtual time only.
  uint64_t NowNs() const { return NowNs_; }
  void AdvanceNs(uint64_t Nanoseconds) { NowNs_ += Nanoseconds; }
  uint64_t ReadTimeStampCounter();
  static constexpr uint64_t kTscHz = 1000000000;  // one tick a nanosecond
  static constexpr uint64_t kTimeReadQuantumNs = 1000;
  // A read of a device time source (event timer, power-management timer): the virtual time of the
  // read; the clock then advances by one read step, which grows to at most
  // kTimeReadQuantumNs << MaxDoublings while acceleration lasts.
  uint64_t ReadTimeSource(unsigned MaxDoublings = kMaxIdleDoublings);
  // Busy-wait acceleration (off by default): while the driver only reads (no bus write between two
  // time reads), the step of each time read doubles every kIdleReadsPerDoubling reads, up to 16 us
  // for the time-stamp counter and the power-management timer (delays and their calibration stay
  // within a few percent) and up to about 1 ms for a deadline counter, so that a 50-second poll loop
  // takes few real iterations. Any MMIO or I/O write starts over at the plain quantum.
  void SetBusyWaitAcceleration(bool Enabled) { Accelerate_ = Enabled; }
  static constexpr unsigned kIdleReadsPerDoubling = 4;
  static constexpr unsigned kMaxIdleDoublings = 4;
  static constexpr unsigned kMaxDeadlineDoublings = 10;
  bool InterruptsEnabled() const { return InterruptsEnabled_; }
  void SetInterruptsEnabled(bool Enabled) { InterruptsEnabled_ = Enabled; }

  // --- Trace and call record ------------------------------------------------------------------------
  // Every bus access as one line (see sim/README.md for the format), to this sink when set.
  void SetTraceSink(std::function<void(const std::string&)> Sink) { TraceSink_ = std::move(Sink); }
  void Trace(const std::string& Line) const {
    if (TraceSink_) TraceSink_(Line);
  }
  bool Tracing() const { return static_cast<bool>(TraceSink_); }
  const std::vector<CallRecord>& Calls() const { return Calls_; }
  void Record(const std::string& Operation, const std::string& Detail = std::string()) const;
  std::vector<std::string> CallNames() const;
  // Long measurement runs switch the call record off, so that it does not grow without bound.
  void SetCallRecording(bool Enabled) { CallRecording_ = Enabled; }

  // --- Counters of the driver's own bus accesses (through the platform operations) -------------------
  struct BusAccessCounts {
    uint64_t MmioReads = 0;   // PCI Express configuration window included
    uint64_t MmioWrites = 0;
    uint64_t IoReads = 0;
    uint64_t IoWrites = 0;
    uint64_t TimeStampReads = 0;
  };
  const BusAccessCounts& DriverBusAccesses() const { return BusAccesses_; }
  BusAccessCounts& MutableDriverBusAccesses() { return BusAccesses_; }

  // --- Implementation of the platform operations (called by the extern "C" shims) -----------------
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer);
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
  uint8_t* CarvePool(size_t Size);
  // Whether the core may call a function of this image; counts the call when the image is unloaded.
  bool ImageLoaded(uint64_t Image);

  uint64_t* HighCursor() { return Config_.FixedAddresses ? &NextHighAddress_ : nullptr; }

  SimConfig Config_;
  // Where the next region goes with FixedAddresses: above 4 GiB and below it.
  uint64_t NextHighAddress_;
  uint64_t NextLowAddress_;
  MemoryRegion Smram_{};
  MemoryRegion Communication_{};
  MemoryRegion LowMemory_{};
  std::vector<PageRegion> PageRegions_;
  bool BootServicesExited_ = false;
  bool SmramRecorded_ = false;

  std::map<uintptr_t, PoolAllocation> Allocations_;  // by address
  std::map<size_t, size_t> FreeRanges_;              // offset in SMRAM -> length
  size_t PoolBytesInUse_ = 0;
  size_t PoolPeakBytes_ = 0;
  size_t PoolAllocationCount_ = 0;
  size_t PoolAllocationAttempts_ = 0;
  size_t PoolFaults_ = 0;
  size_t FailAllocationAt_ = 0;
  size_t FailSize_ = 0;
  bool FailPages_ = false;

  std::vector<ProtocolEntry> SmmProtocols_;
  std::vector<ProtocolEntry> BsProtocols_;
  std::vector<NotifyEntry> SmmNotifies_;
  std::vector<HandlerEntry> SmiHandlers_;
  std::vector<std::unique_ptr<uint8_t>> Handles_;
  uint64_t LastImage_ = 0;
  std::set<uint64_t> UnloadedImages_;
  size_t UnloadedImageCalls_ = 0;

  enum class PcdType { Bool, Uint32 };
  struct PcdToken {
    PcdType Type;
    uint32_t Value;
  };
  uint32_t PcdValue(const EFI_GUID* TokenSpace, UINTN Token, PcdType Type) const;
  std::map<std::pair<std::string, UINTN>, PcdToken> Pcd_;
  std::vector<uint8_t> HobList_;

  std::vector<std::shared_ptr<SimDevice>> Devices_;
  uint64_t NowNs_ = 0;
  uint64_t TimeReadStep(unsigned MaxDoublings);
  bool Accelerate_ = false;
  uint64_t IdleTimeReads_ = 0;
  bool InterruptsEnabled_ = true;

  size_t CommunicationUsed_ = 0;
  size_t OutsideReads_ = 0;
  size_t OutsideWrites_ = 0;
  std::map<uintptr_t, unsigned> OutsideByteReads_;

  std::function<void(const std::string&)> TraceSink_;
  mutable std::vector<CallRecord> Calls_;  // recording does not change the platform
  bool CallRecording_ = true;
  BusAccessCounts BusAccesses_;
};

std::string GuidToString(const EFI_GUID& Guid);
bool GuidEquals(const EFI_GUID& Left, const EFI_GUID& Right);

}  // namespace sim
