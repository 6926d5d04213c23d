#include "sim/sim_platform.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#define SIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_ASAN 1
#endif
#endif
#ifdef SIM_ASAN
#include <sanitizer/asan_interface.h>
#define SIM_POISON(Address, Size) ASAN_POISON_MEMORY_REGION(Address, Size)
#define SIM_UNPOISON(Address, Size) ASAN_UNPOISON_MEMORY_REGION(Address, Size)
#else
#define SIM_POISON(Address, Size) ((void)(Address), (void)(Size))
#define SIM_UNPOISON(Address, Size) ((void)(Address), (void)(Size))
#endif

namespace sim {
namespace {

SimPlatform* gCurrent = nullptr;

constexpr size_t kPoolAlignment = 16;
constexpr size_t kPoolRedZone = 16;  // unallocated bytes after every allocation, poisoned under ASan
constexpr uint16_t kHobTypeGuidExtension = 0x0004;
constexpr uint16_t kHobTypeEndOfList = 0xFFFF;
constexpr size_t kHobGenericHeaderSize = 8;

size_t RoundUp(size_t Value, size_t Alignment) { return (Value + Alignment - 1) / Alignment * Alignment; }

// Fixed addresses lie where neither the host's own mappings nor a sanitizer's shadow memory are.
constexpr uint64_t kFixedHighBase = 0x500000000000;  // below the sanitizer allocator at 0x600000000000
constexpr uint64_t kFixedLowBase = 0x40000000;
constexpr uint64_t kFixedSpacing = 2u << 20;  // regions apart, so that a run past one never lands in the next

// The region at *Cursor when there is one, advancing it; otherwise wherever the host puts it.
MemoryRegion MapRegion(RegionKind Kind, size_t Size, bool Below4G, uint64_t* Cursor = nullptr) {
  int Flags = MAP_PRIVATE | MAP_ANONYMOUS;
  if (Below4G) Flags |= MAP_32BIT;
  void* Wanted = nullptr;
  if (Cursor != nullptr) {
    Wanted = reinterpret_cast<void*>(*Cursor);
    Flags |= MAP_FIXED_NOREPLACE;
    *Cursor += RoundUp(Size, kFixedSpacing) + kFixedSpacing;
  }
  void* Base = mmap(Wanted, Size, PROT_READ | PROT_WRITE, Flags, -1, 0);
  // Taken already (or an old kernel that reads the flag as a hint): the host's choice after all.
  if (Base != MAP_FAILED && Wanted != nullptr && Base != Wanted) {
    munmap(Base, Size);
    Base = MAP_FAILED;
  }
  if (Base == MAP_FAILED && Wanted != nullptr) return MapRegion(Kind, Size, Below4G);
  if (Base == MAP_FAILED) throw std::runtime_error("simulated memory could not be mapped");
  return MemoryRegion{Kind, static_cast<uint8_t*>(Base), Size};
}

void UnmapRegion(const MemoryRegion& Region) {
  if (Region.Base == nullptr) return;
  SIM_UNPOISON(Region.Base, Region.Size);
  munmap(Region.Base, Region.Size);
}

bool Within(const MemoryRegion& Region, uint64_t Address, uint64_t Length) {
  const uint64_t Base = reinterpret_cast<uint64_t>(Region.Base);
  if (Address + Length < Address) return false;
  return Address >= Base && Address + Length <= Base + Region.Size;
}

bool Overlaps(const MemoryRegion& Region, uint64_t Address, uint64_t Length) {
  const uint64_t Base = reinterpret_cast<uint64_t>(Region.Base);
  const uint64_t End = Address + Length < Address ? UINT64_MAX : Address + Length;
  return Length != 0 && Address < Base + Region.Size && End > Base;
}

std::string PcdKey(const EFI_GUID* Guid) { return Guid == nullptr ? std::string() : GuidToString(*Guid); }

}  // namespace

std::string GuidToString(const EFI_GUID& Guid) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1, Guid.Data2,
                Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5],
                Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

bool GuidEquals(const EFI_GUID& Left, const EFI_GUID& Right) { return std::memcmp(&Left, &Right, sizeof(EFI_GUID)) == 0; }

SimPlatform::SimPlatform(const SimConfig& Config)
    : Config_(Config), NextHighAddress_(kFixedHighBase), NextLowAddress_(kFixedLowBase) {
  if (gCurrent != nullptr) throw std::logic_error("one simulated platform at a time");
  Smram_ = MapRegion(RegionKind::Smram, Config_.SmramSize, false, HighCursor());
  Communication_ = MapRegion(RegionKind::Communication, Config_.CommunicationSize, false, HighCursor());
  LowMemory_ = MapRegion(RegionKind::LowMemory, Config_.LowMemorySize, true,
                         Config_.FixedAddresses ? &NextLowAddress_ : nullptr);
  FreeRanges_[0] = Smram_.Size;
  SIM_POISON(Smram_.Base, Smram_.Size);
  // The end-of-list hand-off block.
  HobList_ = {0xFF, 0xFF, kHobGenericHeaderSize, 0, 0, 0, 0, 0};
  gCurrent = this;
}

SimPlatform::~SimPlatform() {
  gCurrent = nullptr;
  UnmapRegion(Smram_);
  UnmapRegion(Communication_);
  UnmapRegion(LowMemory_);
  for (const PageRegion& Region : PageRegions_) UnmapRegion(Region.Memory);
}

SimPlatform& SimPlatform::Current() {
  if (gCurrent == nullptr) throw std::logic_error("no simulated platform");
  return *gCurrent;
}

bool SimPlatform::HasCurrent() { return gCurrent != nullptr; }

void SimPlatform::Record(const std::string& Operation, const std::string& Detail) const {
  if (!CallRecording_) return;
  Calls_.push_back(CallRecord{Operation, Detail});
}

std::vector<std::string> SimPlatform::CallNames() const {
  std::vector<std::string> Names;
  for (const CallRecord& Call : Calls_) Names.push_back(Call.Operation);
  return Names;
}

EFI_HANDLE SimPlatform::NewHandle() {
  Handles_.push_back(std::make_unique<uint8_t>(0));
  return Handles_.back().get();
}

// --- Pool ---------------------------------------------------------------------------------------

uint8_t* SimPlatform::CarvePool(size_t Size) {
  const size_t Needed = RoundUp(Size == 0 ? 1 : Size, kPoolAlignment) + kPoolRedZone;
  for (auto It = FreeRanges_.begin(); It != FreeRanges_.end(); ++It) {
    if (It->second < Needed) continue;
    const size_t Offset = It->first;
    const size_t Remaining = It->second - Needed;
    FreeRanges_.erase(It);
    if (Remaining != 0) FreeRanges_[Offset + Needed] = Remaining;
    return Smram_.Base + Offset;
  }
  return nullptr;
}

EFI_STATUS SimPlatform::AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer) {
  Record("SmmAllocatePool", std::to_string(Size));
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  ++PoolAllocationAttempts_;
  if ((FailAllocationAt_ != 0 && PoolAllocationAttempts_ == FailAllocationAt_) || (FailSize_ != 0 && Size == FailSize_)) {
    return EFI_OUT_OF_RESOURCES;
  }
  uint8_t* Memory = CarvePool(Size);
  if (Memory == nullptr) return EFI_OUT_OF_RESOURCES;
  SIM_UNPOISON(Memory, Size);
  // Pool memory is not zeroed; leave a marker so that code relying on zeroed pool shows it.
  std::memset(Memory, 0xA5, Size);
  Allocations_[reinterpret_cast<uintptr_t>(Memory)] = PoolAllocation{Size, Type};
  PoolBytesInUse_ += Size;
  PoolPeakBytes_ = std::max(PoolPeakBytes_, PoolBytesInUse_);
  ++PoolAllocationCount_;
  *Buffer = Memory;
  return EFI_SUCCESS;
}

EFI_STATUS SimPlatform::FreePool(VOID* Buffer) {
  Record("SmmFreePool");
  auto It = Allocations_.find(reinterpret_cast<uintptr_t>(Buffer));
  if (It == Allocations_.end()) {
    ++PoolFaults_;
    return EFI_INVALID_PARAMETER;
  }
  const size_t Size = It->second.Size;
  const size_t Offset = static_cast<uint8_t*>(Buffer) - Smram_.Base;
  const size_t Length = RoundUp(Size == 0 ? 1 : Size, kPoolAlignment) + kPoolRedZone;
  Allocations_.erase(It);
  PoolBytesInUse_ -= Size;
  std::memset(Buffer, 0xDD, Size);
  SIM_POISON(Buffer, Length);
  auto [Inserted, Ok] = FreeRanges_.emplace(Offset, Length);
  (void)Ok;
  auto Next = std::next(Inserted);
  if (Next != FreeRanges_.end() && Inserted->first + Inserted->second == Next->first) {
    Inserted->second += Next->second;
    FreeRanges_.erase(Next);
  }
  if (Inserted != FreeRanges_.begin()) {
    auto Previous = std::prev(Inserted);
    if (Previous->first + Previous->second == Inserted->first) {
      Previous->second += Inserted->second;
      FreeRanges_.erase(Inserted);
    }
  }
  return EFI_SUCCESS;
}

// --- Protocols and handlers -------------------------------------------------------------------------

EFI_STATUS SimPlatform::SmmInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol, VOID* Interface) {
  if (Handle == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  Record("SmmInstallProtocolInterface", GuidToString(*Protocol));
  if (*Handle == nullptr) *Handle = NewHandle();
  SmmProtocols_.push_back(ProtocolEntry{*Protocol, *Handle, Interface});
  // Notifications fire on installation, as the PI SMM core does; a notification may register more.
  const std::vector<NotifyEntry> Notifies = SmmNotifies_;
  for (const NotifyEntry& Notify : Notifies) {
    if (GuidEquals(Notify.Guid, *Protocol) && ImageLoaded(Notify.Image)) Notify.Function(Protocol, Interface, *Handle);
  }
  return EFI_SUCCESS;
}

EFI_STATUS SimPlatform::InstallSmmProtocol(const EFI_GUID& Guid, void* Interface, EFI_HANDLE* Handle) {
  EFI_HANDLE Local = nullptr;
  return SmmInstallProtocolInterface(Handle != nullptr ? Handle : &Local, &Guid, Interface);
}

EFI_STATUS SimPlatform::SmmLocateProtocol(const EFI_GUID* Protocol, VOID** Interface) {
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  Record("SmmLocateProtocol", GuidToString(*Protocol));
  for (const ProtocolEntry& Entry : SmmProtocols_) {
    if (GuidEquals(Entry.Guid, *Protocol)) {
      *Interface = Entry.Interface;
      return EFI_SUCCESS;
    }
  }
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

void* SimPlatform::FindSmmProtocol(const EFI_GUID& Guid) const {
  for (const ProtocolEntry& Entry : SmmProtocols_) {
    if (GuidEquals(Entry.Guid, Guid)) return Entry.Interface;
  }
  return nullptr;
}

// A null function with an existing registration of that protocol unhooks it, as the PI SMM core does.
EFI_STATUS SimPlatform::SmmRegisterProtocolNotify(const EFI_GUID* Protocol, EFI_SMM_NOTIFY_FN Function,
                                                  VOID** Registration) {
  if (Protocol == nullptr || Registration == nullptr) return EFI_INVALID_PARAMETER;
  if (Function == nullptr) {
    Record("SmmUnhookProtocolNotify", GuidToString(*Protocol));
    auto It = std::find_if(SmmNotifies_.begin(), SmmNotifies_.end(), [&](const NotifyEntry& Entry) {
      return Entry.Registration == *Registration && GuidEquals(Entry.Guid, *Protocol);
    });
    if (It == SmmNotifies_.end()) return EFI_NOT_FOUND;
    SmmNotifies_.erase(It);
    return EFI_SUCCESS;
  }
  Record("SmmRegisterProtocolNotify", GuidToString(*Protocol));
  *Registration = NewHandle();
  SmmNotifies_.push_back(NotifyEntry{*Protocol, Function, *Registration, LastImage_});
  return EFI_SUCCESS;
}

size_t SimPlatform::SmmNotificationCount(const EFI_GUID& Guid) const {
  size_t Count = 0;
  for (const NotifyEntry& Notify : SmmNotifies_) Count += GuidEquals(Notify.Guid, Guid) ? 1 : 0;
  return Count;
}

EFI_STATUS SimPlatform::BsInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol, VOID* Interface) {
  if (Handle == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  Record("BsInstallProtocolInterface", GuidToString(*Protocol));
  if (*Handle == nullptr) *Handle = NewHandle();
  BsProtocols_.push_back(ProtocolEntry{*Protocol, *Handle, Interface});
  return EFI_SUCCESS;
}

EFI_STATUS SimPlatform::InstallBsProtocol(const EFI_GUID& Guid, void* Interface, EFI_HANDLE* Handle) {
  EFI_HANDLE Local = nullptr;
  return BsInstallProtocolInterface(Handle != nullptr ? Handle : &Local, &Guid, Interface);
}

bool SimPlatform::HasBsProtocol(const EFI_GUID& Guid) const {
  for (const ProtocolEntry& Entry : BsProtocols_) {
    if (GuidEquals(Entry.Guid, Guid)) return true;
  }
  return false;
}

EFI_STATUS SimPlatform::SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID* HandlerType,
                                           EFI_HANDLE* DispatchHandle) {
  if (Handler == nullptr || HandlerType == nullptr || DispatchHandle == nullptr) return EFI_INVALID_PARAMETER;
  Record("SmiHandlerRegister", GuidToString(*HandlerType));
  *DispatchHandle = NewHandle();
  SmiHandlers_.push_back(HandlerEntry{*HandlerType, Handler, *DispatchHandle, LastImage_});
  return EFI_SUCCESS;
}

size_t SimPlatform::SmiHandlerCount(const EFI_GUID& HandlerType) const {
  size_t Count = 0;
  for (const HandlerEntry& Entry : SmiHandlers_) Count += GuidEquals(Entry.Type, HandlerType) ? 1 : 0;
  return Count;
}

size_t SimPlatform::RaiseSmi(const EFI_GUID& HandlerType, void* CommBuffer, UINTN* CommBufferSize) {
  const std::vector<HandlerEntry> Handlers = SmiHandlers_;
  size_t Called = 0;
  for (const HandlerEntry& Entry : Handlers) {
    if (!GuidEquals(Entry.Type, HandlerType) || !ImageLoaded(Entry.Image)) continue;
    Entry.Handler(Entry.DispatchHandle, nullptr, CommBuffer, CommBufferSize);
    ++Called;
  }
  return Called;
}

size_t SimPlatform::Communicate(void* Buffer, UINTN BufferSize) {
  if (Buffer == nullptr || BufferSize < kCommunicateHeaderSize) return 0;
  EFI_GUID Handler;
  uint64_t MessageLength = 0;
  std::memcpy(&Handler, Buffer, sizeof(Handler));
  std::memcpy(&MessageLength, static_cast<uint8_t*>(Buffer) + sizeof(Handler), sizeof(MessageLength));
  if (MessageLength > BufferSize - kCommunicateHeaderSize) return 0;
  // The core hands the handler its own copy of the size, as the SMM core does.
  UINTN Size = MessageLength;
  return RaiseSmi(Handler, static_cast<uint8_t*>(Buffer) + kCommunicateHeaderSize, &Size);
}

uint8_t* SimPlatform::AllocateCommunication(size_t Size) {
  const size_t Offset = RoundUp(CommunicationUsed_, 16);
  if (Offset + Size > Communication_.Size) throw std::length_error("communication region exhausted");
  CommunicationUsed_ = Offset + Size;
  std::memset(Communication_.Base + Offset, 0, Size);
  return Communication_.Base + Offset;
}

// --- The driver image -------------------------------------------------------------------------------

void SimPlatform::BeginImageEntry() { ++LastImage_; }

void SimPlatform::EndImageEntry(EFI_STATUS EntryStatus) {
  if (EFI_ERROR(EntryStatus)) UnloadedImages_.insert(LastImage_);
}

bool SimPlatform::ImageLoaded(uint64_t Image) {
  if (UnloadedImages_.count(Image) == 0) return true;
  ++UnloadedImageCalls_;
  Record("UnloadedImageCall");
  return false;
}

// --- Boot-services pages ----------------------------------------------------------------------------

EFI_STATUS SimPlatform::BsAllocatePages(EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS* Memory) {
  Record("BsAllocatePages", std::to_string(Pages));
  if (Memory == nullptr || Pages == 0) return EFI_INVALID_PARAMETER;
  if (BootServicesExited_) return EFI_UNSUPPORTED;
  if (FailPages_) return EFI_OUT_OF_RESOURCES;
  MemoryRegion Region = MapRegion(RegionKind::BootServicesPages, Pages * kEfiPageSize, false, HighCursor());
  std::memset(Region.Base, 0x5A, Region.Size);  // page memory is not zeroed either
  PageRegions_.push_back(PageRegion{Region, MemoryType, false});
  *Memory = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Region.Base);
  return EFI_SUCCESS;
}

std::optional<EFI_MEMORY_TYPE> SimPlatform::PageMemoryType(uint64_t Address) const {
  for (const PageRegion& Region : PageRegions_) {
    if (Within(Region.Memory, Address, 1)) return Region.Type;
  }
  return std::nullopt;
}

void SimPlatform::ExitBootServices() {
  Record("ExitBootServices");
  BootServicesExited_ = true;
  for (PageRegion& Region : PageRegions_) {
    const bool OsMemory = Region.Type == EfiLoaderCode || Region.Type == EfiLoaderData ||
                          Region.Type == EfiBootServicesCode || Region.Type == EfiBootServicesData;
    if (!OsMemory) continue;
    Region.OsOwned = true;
    std::memset(Region.Memory.Base, kOsPageFill, Region.Memory.Size);
  }
}

size_t SimPlatform::OsOwnedBytesChanged() const {
  size_t Changed = 0;
  for (const PageRegion& Region : PageRegions_) {
    if (!Region.OsOwned) continue;
    Changed += static_cast<size_t>(std::count_if(Region.Memory.Base, Region.Memory.Base + Region.Memory.Size,
                                                 [](uint8_t Byte) { return Byte != kOsPageFill; }));
  }
  return Changed;
}

// --- Configuration and hand-off blocks --------------------------------------------------------------

void SimPlatform::SetPcdBool(const EFI_GUID& TokenSpace, UINTN Token, bool Value) {
  Pcd_[{GuidToString(TokenSpace), Token}] = {PcdType::Bool, Value ? 1u : 0u};
}

void SimPlatform::SetPcd32(const EFI_GUID& TokenSpace, UINTN Token, uint32_t Value) {
  Pcd_[{GuidToString(TokenSpace), Token}] = {PcdType::Uint32, Value};
}

uint32_t SimPlatform::PcdValue(const EFI_GUID* TokenSpace, UINTN Token, PcdType Type) const {
  auto It = Pcd_.find({PcdKey(TokenSpace), Token});
  return It != Pcd_.end() && It->second.Type == Type ? It->second.Value : 0;
}

bool SimPlatform::PcdGetBool(const EFI_GUID* TokenSpace, UINTN Token) const {
  Record("PcdGetBool", std::to_string(Token));
  return PcdValue(TokenSpace, Token, PcdType::Bool) != 0;
}

uint32_t SimPlatform::PcdGet32(const EFI_GUID* TokenSpace, UINTN Token) const {
  Record("PcdGet32", std::to_string(Token));
  return PcdValue(TokenSpace, Token, PcdType::Uint32);
}

void SimPlatform::AddGuidHob(const EFI_GUID& Guid, const std::vector<uint8_t>& Data) {
  const size_t Length = RoundUp(kGuidHobHeaderSize + Data.size(), 8);
  if (Length > 0xFFFF) throw std::length_error("hand-off block too long");
  std::vector<uint8_t> Hob(Length, 0);
  Hob[0] = kHobTypeGuidExtension & 0xFF;
  Hob[1] = kHobTypeGuidExtension >> 8;
  Hob[2] = Length & 0xFF;
  Hob[3] = static_cast<uint8_t>(Length >> 8);
  std::memcpy(&Hob[kHobGenericHeaderSize], &Guid, sizeof(Guid));
  if (!Data.empty()) std::memcpy(&Hob[kGuidHobHeaderSize], Data.data(), Data.size());
  HobList_.insert(HobList_.end() - kHobGenericHeaderSize, Hob.begin(), Hob.end());
}

const void* SimPlatform::GetFirstGuidHob(const EFI_GUID* Guid) const {
  if (Guid == nullptr) return nullptr;
  size_t Offset = 0;
  while (Offset + kHobGenericHeaderSize <= HobList_.size()) {
    const uint16_t Type = static_cast<uint16_t>(HobList_[Offset] | HobList_[Offset + 1] << 8);
    const uint16_t Length = static_cast<uint16_t>(HobList_[Offset + 2] | HobList_[Offset + 3] << 8);
    if (Type == kHobTypeEndOfList || Length < kHobGenericHeaderSize) return nullptr;
    if (Type == kHobTypeGuidExtension && Length >= kGuidHobHeaderSize &&
        std::memcmp(&HobList_[Offset + kHobGenericHeaderSize], Guid, sizeof(EFI_GUID)) == 0) {
      return &HobList_[Offset];
    }
    Offset += Length;
  }
  return nullptr;
}

// --- Memory --------------------------------------------------------------------------------------------

bool SimPlatform::InSmram(uint64_t Address, uint64_t Length) const { return Overlaps(Smram_, Address, Length); }

bool SimPlatform::OverlapsRecordedSmram(uint64_t Address, uint64_t Length) const {
  return !SmramRecorded_ || InSmram(Address, Length);
}

bool SimPlatform::IsCommBufferValid(const void* Buffer, uint64_t Length) const {
  const uint64_t Address = reinterpret_cast<uint64_t>(Buffer);
  if (Address + Length < Address) return false;
  return !OverlapsRecordedSmram(Address, Length) && Within(Communication_, Address, Length);
}

bool SimPlatform::IsDmaRange(uint64_t Address, uint64_t Length) const {
  if (Within(LowMemory_, Address, Length) || Within(Communication_, Address, Length)) return true;
  for (const PageRegion& Region : PageRegions_) {
    if (Within(Region.Memory, Address, Length)) return true;
  }
  return false;
}

void* SimPlatform::MapPhysical(uint64_t Address, uint64_t Length) const {
  if (OverlapsRecordedSmram(Address, Length)) return nullptr;
  return IsDmaRange(Address, Length) ? reinterpret_cast<void*>(Address) : nullptr;
}

void SimPlatform::CopyFromOutside(void* Destination, const void* Source, size_t Length) {
  ++OutsideReads_;
  const uintptr_t Base = reinterpret_cast<uintptr_t>(Source);
  for (size_t Index = 0; Index < Length; ++Index) ++OutsideByteReads_[Base + Index];
  std::memcpy(Destination, Source, Length);
}

void SimPlatform::CopyToOutside(void* Destination, const void* Source, size_t Length) {
  ++OutsideWrites_;
  std::memcpy(Destination, Source, Length);
}

// --- Buses and time ---------------------------------------------------------------------------------------

uint8_t* SimPlatform::MemoryAt(uint64_t Address, unsigned Width) {
  if (Within(Smram_, Address, Width) || IsDmaRange(Address, Width)) return reinterpret_cast<uint8_t*>(Address);
  return nullptr;
}

uint64_t SimPlatform::MmioRead(uint64_t Address, unsigned Width) {
  uint64_t Value = 0;
  if (uint8_t* Memory = MemoryAt(Address, Width)) {
    std::memcpy(&Value, Memory, Width);
    return Value;
  }
  for (const auto& Device : Devices_) {
    if (Device->MmioRead(Address, Width, &Value)) return Value;
  }
  return Width >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * Width)) - 1;
}

void SimPlatform::MmioWrite(uint64_t Address, unsigned Width, uint64_t Value) {
  IdleTimeReads_ = 0;
  if (uint8_t* Memory = MemoryAt(Address, Width)) {
    std::memcpy(Memory, &Value, Width);
    return;
  }
  for (const auto& Device : Devices_) {
    if (Device->MmioWrite(Address, Width, Value)) return;
  }
}

uint32_t SimPlatform::IoRead(uint16_t Port, unsigned Width) {
  uint32_t Value = 0;
  for (const auto& Device : Devices_) {
    if (Device->IoRead(Port, Width, &Value)) return Value;
  }
  return Width >= 4 ? UINT32_MAX : (uint32_t{1} << (8 * Width)) - 1;
}

void SimPlatform::IoWrite(uint16_t Port, unsigned Width, uint32_t Value) {
  IdleTimeReads_ = 0;
  for (const auto& Device : Devices_) {
    if (Device->IoWrite(Port, Width, Value)) return;
  }
}

uint64_t SimPlatform::TimeReadStep(unsigned MaxDoublings) {
  if (!Accelerate_) return kTimeReadQuantumNs;
  const uint64_t Doublings = std::min<uint64_t>(IdleTimeReads_++ / kIdleReadsPerDoubling, MaxDoublings);
  return kTimeReadQuantumNs << Doublings;
}

uint64_t SimPlatform::ReadTimeStampCounter() {
  NowNs_ += TimeReadStep(kMaxIdleDoublings);
  return NowNs_ * (kTscHz / 1000000000);
}

uint64_t SimPlatform::ReadTimeSource(unsigned MaxDoublings) {
  const uint64_t Now = NowNs_;
  NowNs_ += TimeReadStep(MaxDoublings);
  return Now;
}

}  // namespace sim
