// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/sim_platform.h"


#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/asan_poison.h"
#include "sim/kept_memory.h"

namespace sim {
namespace {

// Plays the firmware core and the hardware around the driver: a pool carved from simulated SMRAM,
// books of protocols and handlers, boot-services pages, configuration values, hand-off blocks, and
// memory and port accesses passed on to devices. The bookkeeping in State_ is copied whole by a
// snapshot, while handles, recorded calls and page regions lie beside it and are put back
// separately, and memory is saved as page images. Simulated physical addresses are host addresses
// inside the mapped regions, so an address that passes the range checks can be used as a pointer
// directly.
constexpr size_t kPoolAlignment = 16;
constexpr size_t kPoolRedZone = 16;  // unallocated bytes after every allocation, poisoned under ASan
constexpr uint16_t kHobTypeGuidExtension = 0x0004;
constexpr uint16_t kHobTypeEndOfList = 0xFFFF;
constexpr size_t kHobGenericHeaderSize = 8;

// Alignment must not be zero. A value already on a boundary stays: by 16, 17 becomes 32 and 32
// stays 32.
size_t RoundUp(size_t Value, size_t Alignment) { return (Value + Alignment - 1) / Alignment * Alignment; }

// The bytes an allocation takes from the pool: its size rounded up, and the red zone behind it.
size_t PoolCarve(size_t Size) { return RoundUp(Size == 0 ? 1 : Size, kPoolAlignment) + kPoolRedZone; }

// Fixed addresses lie where neither the host's own mappings nor a sanitizer's shadow memory are.
constexpr uint64_t kFixedHighBase = 0x500000000000;  // below the sanitizer allocator at 0x600000000000
constexpr uint64_t kFixedLowBase = 0x40000000;
constexpr uint64_t kFixedSpacing = 2u << 20;  // regions apart, so that a run past one never lands in the next

// The address span a region at a fixed address takes, its spacing to the next included.
uint64_t FixedSpan(size_t Size) { return RoundUp(Size, kFixedSpacing) + kFixedSpacing; }

// The region at *Cursor when there is one, advancing it; otherwise wherever the host puts it.
MemoryRegion MapRegion(RegionKind Kind, size_t Size, uint64_t* Cursor = nullptr) {
  const bool Below4G = Kind == RegionKind::LowMemory;
  if (Cursor == nullptr) return MemoryRegion{Kind, MapRegionMemory(Size, Below4G), Size};
  // Addresses follow from the order of the calls alone. A region of 64 KiB moves the cursor on by
  // 2 MiB for its rounded size and 2 MiB of spacing, 4 MiB in all.
  const uint64_t At = *Cursor;
  *Cursor += FixedSpan(Size);
  return MemoryRegion{Kind, MapRegionMemory(Size, Below4G, At), Size};
}

void UnmapRegion(const MemoryRegion& Region) {
  if (Region.Base == nullptr) return;
  // Poison marks belong to addresses, not to mappings; left in place they could hit whatever is
  // mapped there next.
  SIM_UNPOISON(Region.Base, Region.Size);
  UnmapRegionMemory(Region.Base, Region.Size, Region.Kind == RegionKind::LowMemory);
}

// True when the whole range lies in one region. An empty range counts as inside from the base up
// to and including the end.
bool Within(const MemoryRegion& Region, uint64_t Address, uint64_t Length) {
  const uint64_t Base = reinterpret_cast<uint64_t>(Region.Base);
  // A sum that wraps would look like a small end address and pass the comparison below.
  if (Address + Length < Address) return false;
  return Address >= Base && Address + Length <= Base + Region.Size;
}

// One shared byte is enough. A range whose end wraps is cut off at the top of the address space,
// so that it still meets the regions above its start; an empty range meets nothing.
bool Overlaps(const MemoryRegion& Region, uint64_t Address, uint64_t Length) {
  const uint64_t Base = reinterpret_cast<uint64_t>(Region.Base);
  const uint64_t End = Address + Length < Address ? UINT64_MAX : Address + Length;
  return Length != 0 && Address < Base + Region.Size && End > Base;
}

// A null token space gives a key that the Set methods never store, so looking it up yields 0.
std::string PcdKey(const EFI_GUID* Guid) { return Guid == nullptr ? std::string() : GuidToString(*Guid); }

// How many entries of a book name this GUID in their field Field.
template <typename Entry>
size_t CountNaming(const std::vector<Entry>& Book, EFI_GUID Entry::*Field, const EFI_GUID& Guid) {
  return static_cast<size_t>(
      std::count_if(Book.begin(), Book.end(), [&](const Entry& Each) { return GuidEquals(Each.*Field, Guid); }));
}

}  // namespace

std::string GuidToString(const EFI_GUID& Guid) {
  // The text has 32 digits and 4 dashes, so with its terminator it takes 37 bytes.
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1, Guid.Data2,
                Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5],
                Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

// Comparing raw bytes is enough, as the 4, 2, 2 and 8 bytes of the fields leave no padding between
// them.
bool GuidEquals(const EFI_GUID& Left, const EFI_GUID& Right) { return std::memcmp(&Left, &Right, sizeof(EFI_GUID)) == 0; }

// Maps the three standing regions, starts the pool as a single free range and makes the object
// current as the last step. A second platform is refused while one lives, because Instance_ can
// name only one.
SimPlatform::SimPlatform(const SimConfig& Config) : Config_(Config) {
  if (Instance_ != nullptr) throw std::logic_error("one simulated platform at a time");
  State_.NextHighAddress = kFixedHighBase;
  State_.NextLowAddress = kFixedLowBase;
  Smram_ = MapRegion(RegionKind::Smram, Config_.SmramSize, HighCursor());
  Communication_ = MapRegion(RegionKind::Communication, Config_.CommunicationSize, HighCursor());
  // Low memory has a cursor of its own, since the high one starts far above the 4 GiB that this
  // region must stay below.
  LowMemory_ = MapRegion(RegionKind::LowMemory, Config_.LowMemorySize,
                         Config_.FixedAddresses ? &State_.NextLowAddress : nullptr);
  // Free ranges are keyed by their offset in SMRAM and hold their length.
  State_.FreeRanges[0] = Smram_.Size;
  SIM_POISON(Smram_.Base, Smram_.Size);
  // The end-of-list hand-off block.
  State_.HobList = {0xFF, 0xFF, kHobGenericHeaderSize, 0, 0, 0, 0, 0};
  Instance_ = this;
}

SimPlatform::~SimPlatform() {
  Instance_ = nullptr;
  UnmapRegion(Smram_);
  UnmapRegion(Communication_);
  UnmapRegion(LowMemory_);
  for (const PageRegion& Region : PageRegions_) UnmapRegion(Region.Memory);
  // Retired regions are still mapped, waiting to be used again, so they have to be released here
  // as well.
  for (const MemoryRegion& Region : RetiredPageRegions_) UnmapRegion(Region);
}

void SimPlatform::NoPlatform() { throw std::logic_error("no simulated platform"); }

// Does nothing unless recording is on. A call with the same name and detail as the one just before
// it only raises that entry's count, so a polling loop does not flood the list: A, A, B, A makes
// three entries.
void SimPlatform::Record(const char* Operation, const std::string& Detail) const {
  if (!State_.CallRecording) return;
  if (!Calls_.empty() && Calls_.back().Operation == Operation && Calls_.back().Detail == Detail) {
    ++Calls_.back().Count;
    return;
  }
  Calls_.push_back(CallRecord{Operation, Detail});
}

std::vector<std::string> SimPlatform::CallNames() const {
  std::vector<std::string> Names;
  for (const CallRecord& Call : Calls_) Names.push_back(Call.Operation);
  return Names;
}

EFI_HANDLE SimPlatform::NewHandle() {
  // A handle is the address of a one-byte heap object. When the vector grows it moves the owning
  // pointers, not the bytes, so handles given out earlier stay valid.
  Handles_.push_back(std::make_unique<uint8_t>(0));
  return Handles_.back().get();
}

// --- Pool ---------------------------------------------------------------------------------------

uint8_t* SimPlatform::CarvePool(size_t Size) {
  // A request for 20 bytes takes 32 + 16 = 48. One for 0 bytes still takes 16 + 16 = 32, so that
  // no two live allocations share an address.
  const size_t Needed = PoolCarve(Size);
  // The map is ordered by offset, so the lowest range that is long enough is taken. What is left
  // goes back under its new offset: 48 bytes out of {0, 4096} leave {48, 4048}.
  for (auto It = State_.FreeRanges.begin(); It != State_.FreeRanges.end(); ++It) {
    if (It->second < Needed) continue;
    // Offset and length are copied out first, because the erase below makes the iterator invalid.
    const size_t Offset = It->first;
    const size_t Remaining = It->second - Needed;
    State_.FreeRanges.erase(It);
    if (Remaining != 0) State_.FreeRanges[Offset + Needed] = Remaining;
    State_.PoolHighWater = std::max(State_.PoolHighWater, Offset + Needed);
    return Smram_.Base + Offset;
  }
  return nullptr;
}

EFI_STATUS SimPlatform::AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer) {
  return AllocatePoolFilled(Type, Size, Buffer, false);
}

EFI_STATUS SimPlatform::AllocateZeroPool(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer) {
  return AllocatePoolFilled(Type, Size, Buffer, true);
}

EFI_STATUS SimPlatform::AllocatePoolFilled(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer, bool Zeroed) {
  Record("SmmAllocatePool", [&] { return std::to_string(Size); });
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // Refused attempts count too, so FailAllocationAt names the n-th request, starting at 1. A 0 in
  // FailAllocationAt or FailSize switches that failure off.
  ++State_.PoolAllocationAttempts;
  if ((State_.FailAllocationAt != 0 && State_.PoolAllocationAttempts == State_.FailAllocationAt) || (State_.FailSize != 0 && Size == State_.FailSize)) {
    return EFI_OUT_OF_RESOURCES;
  }
  // SMRAM above the high-water marks was never carved, so it still holds the zeros it was mapped
  // with or that a restore put back (a restore rewrites everything below the marks).
  const size_t NeverCarved = std::max(State_.PoolHighWater, HighWaterBehind_);
  // The mark above has to be read before this call, which raises the high-water mark over the new
  // block itself.
  uint8_t* Memory = CarvePool(Size);
  if (Memory == nullptr) return EFI_OUT_OF_RESOURCES;
  // Only the requested bytes are opened up; the rounding and the red zone behind them stay
  // poisoned, so that a run past the end is reported under AddressSanitizer.
  SIM_UNPOISON(Memory, Size);
  const size_t Offset = static_cast<size_t>(Memory - Smram_.Base);
  if (Zeroed) {
    // Clears only the part that was carved before. With the mark at 96, a block of 64 bytes at
    // offset 64 has its first 32 bytes cleared, and a block at or above the mark needs no work at
    // all.
    if (Offset < NeverCarved) std::memset(Memory, 0, std::min<size_t>(Size, NeverCarved - Offset));
  } else {
    // Pool memory is not zeroed; leave a marker so that code relying on zeroed pool shows it.
    std::memset(Memory, 0xA5, Size);
  }
  State_.Allocations[reinterpret_cast<uintptr_t>(Memory)] = PoolAllocation{Size, Type};
  // Counts the bytes asked for, without rounding or red zone; FreePool takes off the same figure.
  State_.PoolBytesInUse += Size;
  State_.PoolPeakBytes = std::max(State_.PoolPeakBytes, State_.PoolBytesInUse);
  ++State_.PoolAllocationCount;
  *Buffer = Memory;
  return EFI_SUCCESS;
}

// Accepts only the exact address of a live allocation. Any other pointer, including one already
// freed, is counted as a pool fault and leaves the pool as it was.
EFI_STATUS SimPlatform::FreePool(VOID* Buffer) {
  Record("SmmFreePool");
  auto It = State_.Allocations.find(reinterpret_cast<uintptr_t>(Buffer));
  if (It == State_.Allocations.end()) {
    ++State_.PoolFaults;
    return EFI_INVALID_PARAMETER;
  }
  const size_t Size = It->second.Size;
  const size_t Offset = static_cast<uint8_t*>(Buffer) - Smram_.Base;
  const size_t Length = PoolCarve(Size);
  State_.Allocations.erase(It);
  State_.PoolBytesInUse -= Size;
  // The fill has to come before the poisoning, which would make the write itself an error. It also
  // lets a use after the free show in builds without a sanitizer.
  std::memset(Buffer, 0xDD, Size);
  SIM_POISON(Buffer, Length);
  auto [Inserted, Ok] = State_.FreeRanges.emplace(Offset, Length);
  (void)Ok;
  // Ranges that touch are joined at once, or the pool would break into pieces too small for large
  // requests. Freeing {48, 48} between {0, 48} and {96, 4000} first gives {48, 4048} and then {0,
  // 4096}.
  auto Next = std::next(Inserted);
  if (Next != State_.FreeRanges.end() && Inserted->first + Inserted->second == Next->first) {
    Inserted->second += Next->second;
    State_.FreeRanges.erase(Next);
  }
  if (Inserted != State_.FreeRanges.begin()) {
    auto Previous = std::prev(Inserted);
    if (Previous->first + Previous->second == Inserted->first) {
      Previous->second += Inserted->second;
      State_.FreeRanges.erase(Inserted);
    }
  }
  return EFI_SUCCESS;
}

void SimPlatform::PoisonAsAllocated(const std::map<uintptr_t, PoolAllocation>& After) const {
  // Under AddressSanitizer only the allocations that differ change: those that go are poisoned over
  // their whole carve, as FreePool does, and those that come unpoisoned over their size, as
  // AllocatePool does.
  auto Same = [](const std::map<uintptr_t, PoolAllocation>& In, uintptr_t Address, size_t Size) {
    // The size has to match as well: a block at the same address with another length needs its
    // marks drawn again.
    const auto Found = In.find(Address);
    return Found != In.end() && Found->second.Size == Size;
  };
  for (const auto& [Address, Allocation] : State_.Allocations) {
    if (!Same(After, Address, Allocation.Size)) SIM_POISON(reinterpret_cast<void*>(Address), PoolCarve(Allocation.Size));
  }
  // This pass comes second, because a block that appears may lie inside the carve of one that
  // goes, which the first pass has just poisoned.
  for (const auto& [Address, Allocation] : After) {
    if (!Same(State_.Allocations, Address, Allocation.Size)) SIM_UNPOISON(reinterpret_cast<void*>(Address), Allocation.Size);
  }
}

// --- Snapshots ----------------------------------------------------------------------------------------

struct SimPlatform::Snapshot {
  // The saved books hold addresses and handles of this one platform, so they mean nothing to
  // another.
  const SimPlatform* Of;
  State Books;
  // The number is enough, since new handles are added only at the end of the list.
  size_t Handles;
  std::vector<CallRecord> Calls;
  std::vector<PageRegion> PageRegions;
  PageImage Smram;
  PageImage Communication;
  PageImage LowMemory;
  std::vector<PageImage> Pages;  // of the boot-services regions, in order
};

std::shared_ptr<const SimPlatform::Snapshot> SimPlatform::TakeSnapshot() const {
  // After a restore without memory the books and the bytes belong to different moments, and a
  // snapshot would save that mixture.
  if (MemoryBehind_) throw std::logic_error("a snapshot of memory that a restore left behind");
  auto Saved = std::make_shared<Snapshot>();
  Saved->Of = this;
  Saved->Books = State_;
  Saved->Handles = Handles_.size();
  Saved->Calls = Calls_;
  Saved->PageRegions = PageRegions_;
  Saved->Smram = PageImage::Of(Smram_.Base, Smram_.Size);
  Saved->Communication = PageImage::Of(Communication_.Base, Communication_.Size);
  Saved->LowMemory = PageImage::Of(LowMemory_.Base, LowMemory_.Size);
  for (const PageRegion& Region : PageRegions_) {
    Saved->Pages.push_back(PageImage::Of(Region.Memory.Base, Region.Memory.Size));
  }
  return Saved;
}

void SimPlatform::RestoreSnapshot(const Snapshot& Saved, bool Memory) {
  if (Saved.Of != this) throw std::logic_error("a snapshot of another platform");
  // All current regions are retired first, and those the snapshot names are then taken back by
  // address. Regions allocated since the snapshot stay retired but mapped, ready for
  // TakePageRegion.
  for (const PageRegion& Region : PageRegions_) RetiredPageRegions_.push_back(Region.Memory);
  PageRegions_.clear();
  for (const PageRegion& Region : Saved.PageRegions) {
    const auto Found = std::find_if(RetiredPageRegions_.begin(), RetiredPageRegions_.end(),
                                    [&](const MemoryRegion& Retired) { return Retired.Base == Region.Memory.Base; });
    // This happens when TakePageRegion has unmapped the pages to make room at a fixed address.
    if (Found == RetiredPageRegions_.end()) throw std::logic_error("boot-services pages of the snapshot are gone");
    RetiredPageRegions_.erase(Found);
    PageRegions_.push_back(Region);
  }
  // Keeps the highest pool use across restores that skip the memory, as State_ is about to be
  // replaced. If the pool reached 4096 and the saved books say 1024, this still holds 4096, so the
  // next full restore and AllocateZeroPool know how far SMRAM may be dirty.
  HighWaterBehind_ = std::max(HighWaterBehind_, State_.PoolHighWater);
  MemoryBehind_ = !Memory;
  if (Memory) RestoreMemory(Saved);
  // Has to run before State_ is overwritten, since it compares the present allocations with the
  // saved ones.
  PoisonAsAllocated(Saved.Books.Allocations);
  State_ = Saved.Books;
  // Handles made after the snapshot are dropped; the earlier ones keep their addresses, which the
  // restored entries refer to.
  Handles_.resize(Saved.Handles);
  Calls_ = Saved.Calls;
}

void SimPlatform::RestoreMemory(const Snapshot& Saved) {
  // SMRAM is rewritten only as far as it may differ: up to the highest pool use since the last
  // rewrite, the pool use in the snapshot or the extent of the saved image, whichever is largest.
  // The rest is skipped to keep repeated restores cheap.
  const size_t Used = std::max({HighWaterBehind_, Saved.Books.PoolHighWater, Saved.Smram.Extent()});
  HighWaterBehind_ = 0;
  (void)Saved.Smram.RestoreInto(Smram_.Base, std::min(Smram_.Size, RoundUp(Used, kSimPageSize)));
  (void)Saved.Communication.RestoreInto(Communication_.Base, Communication_.Size);
  (void)Saved.LowMemory.RestoreInto(LowMemory_.Base, LowMemory_.Size);
  // The images match the regions by index, because RestoreSnapshot has already rebuilt
  // PageRegions_ in the order in which TakeSnapshot saved it.
  for (size_t Index = 0; Index < PageRegions_.size(); ++Index) {
    (void)Saved.Pages[Index].RestoreInto(PageRegions_[Index].Memory.Base, PageRegions_[Index].Memory.Size);
  }
}

// --- Protocols and handlers -------------------------------------------------------------------------

EFI_STATUS SimPlatform::SmmInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol, VOID* Interface) {
  if (Handle == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  Record("SmmInstallProtocolInterface", [&] { return GuidToString(*Protocol); });
  // A null handle asks for a new one, which the caller gets back; otherwise the protocol joins the
  // handle given.
  if (*Handle == nullptr) *Handle = NewHandle();
  // The entry is added before any notification runs, so that a callback can already locate the
  // protocol.
  State_.SmmProtocols.push_back(ProtocolEntry{*Protocol, *Handle, Interface});
  // Notifications fire on installation, as the PI SMM core does; a notification may register more.
  const std::vector<NotifyEntry> Notifies = NotificationsMuted_ ? std::vector<NotifyEntry>() : State_.SmmNotifies;
  // The loop runs over a copy, because a callback that registers or unhooks changes the live list
  // and would invalidate its iterators. A notification added by a callback is therefore not called
  // for this installation.
  for (const NotifyEntry& Notify : Notifies) {
    // The GUID is compared first, since ImageLoaded counts a call into an unloaded image as a side
    // effect.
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
  Record("SmmLocateProtocol", [&] { return GuidToString(*Protocol); });
  // When a GUID was installed more than once, the earliest entry answers.
  for (const ProtocolEntry& Entry : State_.SmmProtocols) {
    if (GuidEquals(Entry.Guid, *Protocol)) {
      *Interface = Entry.Interface;
      return EFI_SUCCESS;
    }
  }
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

// Finds the same entry as SmmLocateProtocol but records no call. A protocol installed with a null
// interface cannot be told from a missing one here.
void* SimPlatform::FindSmmProtocol(const EFI_GUID& Guid) const {
  for (const ProtocolEntry& Entry : State_.SmmProtocols) {
    if (GuidEquals(Entry.Guid, Guid)) return Entry.Interface;
  }
  return nullptr;
}

// A null function with an existing registration of that protocol unhooks it, as the PI SMM core does.
EFI_STATUS SimPlatform::SmmRegisterProtocolNotify(const EFI_GUID* Protocol, EFI_SMM_NOTIFY_FN Function,
                                                  VOID** Registration) {
  if (Protocol == nullptr || Registration == nullptr) return EFI_INVALID_PARAMETER;
  if (Function == nullptr) {
    Record("SmmUnhookProtocolNotify", [&] { return GuidToString(*Protocol); });
    // The registration and the GUID must both match, so a token paired with the wrong protocol
    // removes nothing and gives EFI_NOT_FOUND.
    auto It = std::find_if(State_.SmmNotifies.begin(), State_.SmmNotifies.end(), [&](const NotifyEntry& Entry) {
      return Entry.Registration == *Registration && GuidEquals(Entry.Guid, *Protocol);
    });
    if (It == State_.SmmNotifies.end()) return EFI_NOT_FOUND;
    State_.SmmNotifies.erase(It);
    return EFI_SUCCESS;
  }
  Record("SmmRegisterProtocolNotify", [&] { return GuidToString(*Protocol); });
  *Registration = NewHandle();
  // The entry carries the image whose entry point began last, so that its callbacks are skipped if
  // that image turns out to have failed.
  State_.SmmNotifies.push_back(NotifyEntry{*Protocol, Function, *Registration, State_.LastImage});
  return EFI_SUCCESS;
}

size_t SimPlatform::SmmNotificationCount(const EFI_GUID& Guid) const {
  return CountNaming(State_.SmmNotifies, &NotifyEntry::Guid, Guid);
}

EFI_STATUS SimPlatform::BsInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol, VOID* Interface) {
  if (Handle == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  Record("BsInstallProtocolInterface", [&] { return GuidToString(*Protocol); });
  if (*Handle == nullptr) *Handle = NewHandle();
  State_.BsProtocols.push_back(ProtocolEntry{*Protocol, *Handle, Interface});
  return EFI_SUCCESS;
}

EFI_STATUS SimPlatform::InstallBsProtocol(const EFI_GUID& Guid, void* Interface, EFI_HANDLE* Handle) {
  EFI_HANDLE Local = nullptr;
  return BsInstallProtocolInterface(Handle != nullptr ? Handle : &Local, &Guid, Interface);
}

bool SimPlatform::HasBsProtocol(const EFI_GUID& Guid) const {
  for (const ProtocolEntry& Entry : State_.BsProtocols) {
    if (GuidEquals(Entry.Guid, Guid)) return true;
  }
  return false;
}

EFI_STATUS SimPlatform::SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID* HandlerType,
                                           EFI_HANDLE* DispatchHandle) {
  if (Handler == nullptr || HandlerType == nullptr || DispatchHandle == nullptr) return EFI_INVALID_PARAMETER;
  Record("SmiHandlerRegister", [&] { return GuidToString(*HandlerType); });
  *DispatchHandle = NewHandle();
  State_.SmiHandlers.push_back(HandlerEntry{*HandlerType, Handler, *DispatchHandle, State_.LastImage});
  return EFI_SUCCESS;
}

size_t SimPlatform::SmiHandlerCount(const EFI_GUID& HandlerType) const {
  return CountNaming(State_.SmiHandlers, &HandlerEntry::Type, HandlerType);
}

// Calls the matching handlers in the order they registered, whatever the earlier ones return, and
// gives back how many ran. It works on a copy, so a handler may register others, which first run
// on the next SMI.
size_t SimPlatform::RaiseSmi(const EFI_GUID& HandlerType, void* CommBuffer, UINTN* CommBufferSize) {
  const std::vector<HandlerEntry> Handlers = State_.SmiHandlers;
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
  // Both fields are copied out, as the caller's buffer need not be aligned for them.
  std::memcpy(&Handler, Buffer, sizeof(Handler));
  std::memcpy(&MessageLength, static_cast<uint8_t*>(Buffer) + sizeof(Handler), sizeof(MessageLength));
  // The subtraction cannot wrap after the size test above, whereas adding the header size to a
  // huge MessageLength could.
  if (MessageLength > BufferSize - kCommunicateHeaderSize) return 0;
  // The core hands the handler its own copy of the size, as the SMM core does.
  UINTN Size = MessageLength;
  return RaiseSmi(Handler, static_cast<uint8_t*>(Buffer) + kCommunicateHeaderSize, &Size);
}

uint8_t* SimPlatform::AllocateCommunication(size_t Size) {
  // Blocks are handed out one behind the other and never freed singly; only a restore moves the
  // mark back. With 20 bytes in use, the next block starts at 32.
  const size_t Offset = RoundUp(State_.CommunicationUsed, 16);
  if (Offset + Size > Communication_.Size) throw std::length_error("communication region exhausted");
  State_.CommunicationUsed = Offset + Size;
  std::memset(Communication_.Base + Offset, 0, Size);
  return Communication_.Base + Offset;
}

// --- The driver image -------------------------------------------------------------------------------

void SimPlatform::BeginImageEntry() { ++State_.LastImage; }

void SimPlatform::EndImageEntry(EFI_STATUS EntryStatus) {
  // A failed entry point unloads its image. What it registered stays in the books, but RaiseSmi
  // and the notifications pass over it from then on.
  if (EFI_ERROR(EntryStatus)) State_.UnloadedImages.insert(State_.LastImage);
}

// Not a plain query: asking about an unloaded image counts and records a call that would have gone
// into it. Ask only when about to make the call.
bool SimPlatform::ImageLoaded(uint64_t Image) {
  if (State_.UnloadedImages.count(Image) == 0) return true;
  ++State_.UnloadedImageCalls;
  Record("UnloadedImageCall");
  return false;
}

// --- Boot-services pages ----------------------------------------------------------------------------

EFI_STATUS SimPlatform::BsAllocatePages(EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS* Memory) {
  Record("BsAllocatePages", [&] { return std::to_string(Pages); });
  if (Memory == nullptr || Pages == 0) return EFI_INVALID_PARAMETER;
  if (State_.BootServicesExited) return EFI_UNSUPPORTED;
  if (State_.FailPages) return EFI_OUT_OF_RESOURCES;
  const MemoryRegion Region = TakePageRegion(Pages * kEfiPageSize);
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

// Hands the loader and boot-services regions to the operating system and fills them with a known
// byte, so that OsOwnedBytesChanged can find later writes. Regions of other types keep their
// contents.
void SimPlatform::ExitBootServices() {
  Record("ExitBootServices");
  State_.BootServicesExited = true;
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
    // A write that happens to store the fill byte itself is not noticed.
    Changed += static_cast<size_t>(std::count_if(Region.Memory.Base, Region.Memory.Base + Region.Memory.Size,
                                                 [](uint8_t Byte) { return Byte != kOsPageFill; }));
  }
  return Changed;
}

MemoryRegion SimPlatform::TakePageRegion(size_t Size) {
  uint64_t* Cursor = HighCursor();
  const uint64_t At = Cursor != nullptr ? *Cursor : 0;
  // With fixed addresses a retired region must also lie exactly at the cursor, so that a repeated
  // run sees the same addresses; otherwise the size alone decides. The search starts from the
  // region retired last.
  const auto Fits = [&](const MemoryRegion& Region) {
    return Region.Size == Size && (Cursor == nullptr || reinterpret_cast<uint64_t>(Region.Base) == At);
  };
  const auto Retired = std::find_if(RetiredPageRegions_.rbegin(), RetiredPageRegions_.rend(), Fits);
  if (Retired != RetiredPageRegions_.rend()) {
    const MemoryRegion Region = *Retired;
    // The base of a reverse iterator points one element further on, so the base of the next one is
    // the element found.
    RetiredPageRegions_.erase(std::next(Retired).base());
    // Moves the cursor just as MapRegion would, so that later addresses do not depend on whether
    // this region was reused.
    if (Cursor != nullptr) *Cursor += FixedSpan(Size);
    return Region;
  }
  // Retired pages in the way of the fixed address are given up, so that the new ones can lie there.
  if (Cursor != nullptr) {
    // The predicate unmaps as it decides, which works because erase_if asks it exactly once for
    // each element.
    std::erase_if(RetiredPageRegions_, [&](const MemoryRegion& Region) {
      const bool InTheWay = Overlaps(Region, At, FixedSpan(Size));
      if (InTheWay) UnmapRegion(Region);
      return InTheWay;
    });
  }
  return MapRegion(RegionKind::BootServicesPages, Size, Cursor);
}

// --- Configuration and hand-off blocks --------------------------------------------------------------

void SimPlatform::SetPcdBool(const EFI_GUID& TokenSpace, UINTN Token, bool Value) {
  State_.Pcd[{GuidToString(TokenSpace), Token}] = {PcdType::Bool, Value ? 1u : 0u};
}

void SimPlatform::SetPcd32(const EFI_GUID& TokenSpace, UINTN Token, uint32_t Value) {
  State_.Pcd[{GuidToString(TokenSpace), Token}] = {PcdType::Uint32, Value};
}

uint32_t SimPlatform::PcdValue(const EFI_GUID* TokenSpace, UINTN Token, PcdType Type) const {
  auto It = State_.Pcd.find({PcdKey(TokenSpace), Token});
  // A token that was set with the other type reads as 0, just like one never set.
  return It != State_.Pcd.end() && It->second.Type == Type ? It->second.Value : 0;
}

bool SimPlatform::PcdGetBool(const EFI_GUID* TokenSpace, UINTN Token) const {
  Record("PcdGetBool", [&] { return std::to_string(Token); });
  return PcdValue(TokenSpace, Token, PcdType::Bool) != 0;
}

uint32_t SimPlatform::PcdGet32(const EFI_GUID* TokenSpace, UINTN Token) const {
  Record("PcdGet32", [&] { return std::to_string(Token); });
  return PcdValue(TokenSpace, Token, PcdType::Uint32);
}

void SimPlatform::AddGuidHob(const EFI_GUID& Guid, const std::vector<uint8_t>& Data) {
  const size_t Length = RoundUp(kGuidHobHeaderSize + Data.size(), 8);
  // The length field has 16 bits, and lengths are multiples of 8, so the longest block is 65528
  // bytes.
  if (Length > 0xFFFF) throw std::length_error("hand-off block too long");
  std::vector<uint8_t> Hob(Length, 0);
  // Type and length are stored low byte first, as GetFirstGuidHob reads them: a length of 0x0120
  // becomes 0x20, 0x01.
  Hob[0] = kHobTypeGuidExtension & 0xFF;
  Hob[1] = kHobTypeGuidExtension >> 8;
  Hob[2] = Length & 0xFF;
  Hob[3] = static_cast<uint8_t>(Length >> 8);
  std::memcpy(&Hob[kHobGenericHeaderSize], &Guid, sizeof(Guid));
  if (!Data.empty()) std::memcpy(&Hob[kGuidHobHeaderSize], Data.data(), Data.size());
  // The new block goes in front of the end-of-list block, which must stay last. The vector may
  // move as it grows, so pointers from an earlier GetFirstGuidHob can become invalid.
  State_.HobList.insert(State_.HobList.end() - kHobGenericHeaderSize, Hob.begin(), Hob.end());
}

const void* SimPlatform::GetFirstGuidHob(const EFI_GUID* Guid) const {
  if (Guid == nullptr) return nullptr;
  size_t Offset = 0;
  while (Offset + kHobGenericHeaderSize <= State_.HobList.size()) {
    const uint16_t Type = static_cast<uint16_t>(State_.HobList[Offset] | State_.HobList[Offset + 1] << 8);
    const uint16_t Length = static_cast<uint16_t>(State_.HobList[Offset + 2] | State_.HobList[Offset + 3] << 8);
    // A length below the header size ends the walk as well, since a length of 0 would keep it at
    // the same offset forever.
    if (Type == kHobTypeEndOfList || Length < kHobGenericHeaderSize) return nullptr;
    if (Type == kHobTypeGuidExtension && Length >= kGuidHobHeaderSize &&
        std::memcmp(&State_.HobList[Offset + kHobGenericHeaderSize], Guid, sizeof(EFI_GUID)) == 0) {
      return &State_.HobList[Offset];
    }
    Offset += Length;
  }
  return nullptr;
}

// --- Memory --------------------------------------------------------------------------------------------

bool SimPlatform::InSmram(uint64_t Address, uint64_t Length) const { return Overlaps(Smram_, Address, Length); }

bool SimPlatform::OverlapsRecordedSmram(uint64_t Address, uint64_t Length) const {
  // Until the SMRAM ranges have been recorded, every range counts as overlapping, so
  // IsCommBufferValid and MapPhysical refuse everything.
  return !State_.SmramRecorded || InSmram(Address, Length);
}

bool SimPlatform::IsCommBufferValid(const void* Buffer, uint64_t Length) const {
  const uint64_t Address = reinterpret_cast<uint64_t>(Buffer);
  if (Address + Length < Address) return false;
  return !OverlapsRecordedSmram(Address, Length) && Within(Communication_, Address, Length);
}

bool SimPlatform::IsDmaRange(uint64_t Address, uint64_t Length) const {
  if (Within(LowMemory_, Address, Length) || Within(Communication_, Address, Length)) return true;
  // The range must fit in a single region; one that runs from a region into its neighbour is
  // refused even when the two touch.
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
  ++State_.OutsideReads;
  const uintptr_t Base = reinterpret_cast<uintptr_t>(Source);
  // Counting by byte shows which bytes were fetched more than once: two copies of the same 4 bytes
  // leave each of them at 2.
  for (size_t Index = 0; Index < Length; ++Index) ++State_.OutsideByteReads[Base + Index];
  std::memcpy(Destination, Source, Length);
}

void SimPlatform::CopyToOutside(void* Destination, const void* Source, size_t Length) {
  ++State_.OutsideWrites;
  std::memcpy(Destination, Source, Length);
}

// --- Buses and time ---------------------------------------------------------------------------------------

uint8_t* SimPlatform::MemoryAt(uint64_t Address, unsigned Width) {
  // Unlike MapPhysical, this lets SMRAM through and does not depend on its having been recorded.
  if (Within(Smram_, Address, Width) || IsDmaRange(Address, Width)) return reinterpret_cast<uint8_t*>(Address);
  return nullptr;
}

uint64_t SimPlatform::MmioRead(uint64_t Address, unsigned Width) {
  uint64_t Value = 0;
  if (uint8_t* Memory = MemoryAt(Address, Width)) {
    std::memcpy(&Value, Memory, Width);
    return Value;
  }
  // Devices are asked in the order they were added, and the first that answers ends the search.
  for (const auto& Device : State_.Devices) {
    if (Device->MmioRead(Address, Width, &Value)) return Value;
  }
  // An address that nothing decodes reads as all ones of its width, such as 0xFFFF for 2 bytes.
  // Width 8 is handled apart, because shifting a 64-bit value by 64 is undefined.
  return Width >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * Width)) - 1;
}

void SimPlatform::MmioWrite(uint64_t Address, unsigned Width, uint64_t Value) {
  // A write ends the run of idle time reads, so the accelerated time step starts small again.
  State_.IdleTimeReads = 0;
  if (uint8_t* Memory = MemoryAt(Address, Width)) {
    std::memcpy(Memory, &Value, Width);
    return;
  }
  for (const auto& Device : State_.Devices) {
    if (Device->MmioWrite(Address, Width, Value)) return;
  }
}

// Moves time on as a loop polling the counter until Ticks have passed since Start would, and
// returns how many reads that loop would make. Reads are stepped through one at a time while the
// step can still grow; once it is constant, the rest is worked out by a single division.
uint64_t SimPlatform::WaitTimeStampCounter(uint64_t Start, uint64_t Ticks) {
  constexpr uint64_t kTicksPerNs = kTscHz / 1000000000;
  static_assert(kTicksPerNs >= 1, "the counter must tick at least once a nanosecond");
  // In the counter's own wrapping arithmetic, as the waiting loop compares.
  const auto Elapsed = [&] { return State_.NowNs * kTicksPerNs - Start; };
  uint64_t Reads = 0;
  // Each pass is one read the loop makes, and the loop reads at least once.
  do {
    const bool StepGrows = State_.Accelerate && State_.IdleTimeReads / kIdleReadsPerDoubling < kMaxIdleDoublings;
    if (!StepGrows) {
      // Every read from here on adds the same step: the reads still to make are counted, not made.
      const uint64_t StepNs = State_.Accelerate ? kTimeReadQuantumNs << kMaxIdleDoublings : kTimeReadQuantumNs;
      const uint64_t Short = Elapsed() < Ticks ? Ticks - Elapsed() : 0;
      // The missing ticks are rounded up to whole steps: 2500 ticks short with steps of 1000 ticks
      // takes 3 reads. At least one read is made even when the time is already up.
      const uint64_t More = std::max<uint64_t>(1, (Short + StepNs * kTicksPerNs - 1) / (StepNs * kTicksPerNs));
      State_.NowNs += More * StepNs;
      // The skipped reads still count as idle, so a wait that follows directly goes on with the
      // full step.
      if (State_.Accelerate) State_.IdleTimeReads += More;
      return Reads + More;
    }
    State_.NowNs += TimeReadStep(kMaxIdleDoublings);
    ++Reads;
  } while (Elapsed() < Ticks);
  return Reads;
}

uint32_t SimPlatform::IoRead(uint16_t Port, unsigned Width) {
  uint32_t Value = 0;
  for (const auto& Device : State_.Devices) {
    if (Device->IoRead(Port, Width, &Value)) return Value;
  }
  // With no device at the port the result is all ones of the width; width 4 stands apart because a
  // 32-bit value must not be shifted by 32.
  return Width >= 4 ? UINT32_MAX : (uint32_t{1} << (8 * Width)) - 1;
}

void SimPlatform::IoWrite(uint16_t Port, unsigned Width, uint32_t Value) {
  State_.IdleTimeReads = 0;
  for (const auto& Device : State_.Devices) {
    if (Device->IoWrite(Port, Width, Value)) return;
  }
}

}  // namespace sim
