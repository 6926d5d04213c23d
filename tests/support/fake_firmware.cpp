// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "support/fake_firmware.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "sim/sim_platform.h"

namespace imgtest {

namespace {

// Plays the firmware for an image: boot services, an SMM system table, PCDs and a hand-off block
// list, all backed by one FakeFirmware object. The service functions are plain pointers without a
// context argument, so they find the object through gFirmware, which the constructor sets and the
// destructor clears. They log each call and record what the image installs, registers and
// allocates. PCDs and HOBs are set up first, SystemTable then builds the list and hands out the
// table, and InstallSmmProtocol and RaiseSmi call back into what the image registered.
FakeFirmware* gFirmware = nullptr;

constexpr uint8_t kPoolFill = 0xC5;  // SMM pool memory is not zeroed

// The mapping is page aligned, as the memory map entries need, and starts out zeroed. Whoever
// calls this must munmap it with the same size.
uint8_t* MapRegion(size_t Size) {
  void* Mapping = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Mapping == MAP_FAILED) throw std::runtime_error("mmap failed");
  return static_cast<uint8_t*>(Mapping);
}

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

// The services log before they check their arguments, so a null GUID has to be printable here.
std::string GuidText(const EFI_GUID* Guid) { return Guid == nullptr ? "(null)" : sim::GuidToString(*Guid); }

uint64_t Address(const void* Pointer) { return reinterpret_cast<uintptr_t>(Pointer); }

// Appends the bytes of Value as they lie in memory. The copy goes through memcpy because the end
// of the vector need not be aligned for T.
template <typename T>
void Append(std::vector<uint8_t>* Bytes, const T& Value) {
  const size_t End = Bytes->size();
  Bytes->resize(End + sizeof(T));
  std::memcpy(Bytes->data() + End, &Value, sizeof(T));
}

}  // namespace

FakeFirmware::FakeFirmware() {
  // Thrown before anything is mapped or gFirmware is changed, so the instance already alive keeps
  // working and nothing leaks.
  if (gFirmware != nullptr) throw std::logic_error("one fake firmware at a time");
  gFirmware = this;
  // One mapping, so that a buffer straddling an edge of SMRAM touches mapped memory on both sides.
  Communication_ = MapRegion(kCommunicationSize + kSmramSize + kBootDataSize);
  Smram_ = Communication_ + kCommunicationSize;
  BootData_ = Smram_ + kSmramSize;

  // The trap goes into every slot after the header first and the modelled services are written
  // over it; in the other order the trap would replace them.
  FillUnexpected(&Boot_, sizeof(EFI_TABLE_HEADER), sizeof(Boot_));
  Boot_.Hdr.Signature = kBootServicesSignature;
  Boot_.Hdr.HeaderSize = sizeof(Boot_);
  Boot_.LocateProtocol = BsLocateProtocol;
  Boot_.InstallProtocolInterface = BsInstallProtocolInterface;
  Boot_.AllocatePages = BsAllocatePages;
  Boot_.GetMemoryMap = BsGetMemoryMap;
  Boot_.FreePool = BsFreePool;

  FillUnexpected(&Smst_, offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable), sizeof(Smst_));
  Smst_.Hdr.Signature = kSmstSignature;
  Smst_.Hdr.HeaderSize = sizeof(Smst_);
  // The filling above also covered these data fields, so they need real values again; otherwise
  // the image would read the trap's address as a processor count or a table pointer.
  Smst_.CurrentlyExecutingCpu = 0;
  Smst_.NumberOfCpus = 1;
  Smst_.CpuSaveStateSize = nullptr;
  Smst_.CpuSaveState = nullptr;
  Smst_.NumberOfTableEntries = 0;
  Smst_.SmmConfigurationTable = nullptr;
  Smst_.SmmAllocatePool = SmmAllocatePool;
  Smst_.SmmFreePool = SmmFreePool;
  Smst_.SmmInstallProtocolInterface = SmmInstallProtocolInterface;
  Smst_.SmmRegisterProtocolNotify = SmmRegisterProtocolNotify;
  Smst_.SmmLocateProtocol = SmmLocateProtocol;
  Smst_.SmiHandlerRegister = SmiHandlerRegister;

  SmmBase_.InSmm = SmmBaseInSmm;
  SmmBase_.GetSmstLocation = SmmBaseGetSmstLocation;
  // The filling stops at LockState because the fields from there on are flags, not functions.
  FillUnexpected(&Access_, 0, offsetof(EFI_SMM_ACCESS2_PROTOCOL, LockState));
  Access_.GetCapabilities = AccessGetCapabilities;
  FillUnexpected(&Pcd_, 0, sizeof(Pcd_));
  Pcd_.GetBool = PcdGetBool;
  Pcd_.Get32 = PcdGet32;
  FillUnexpected(&PcdInfo_, 0, sizeof(PcdInfo_));
  PcdInfo_.GetInfo = PcdGetInfo;
  // The set that BsLocateProtocol searches. The handles stay null because the lookup goes by GUID
  // alone.
  BootLocatable_ = {{kSmmBase2ProtocolGuid, nullptr, EFI_NATIVE_INTERFACE, &SmmBase_},
                    {kSmmAccess2ProtocolGuid, nullptr, EFI_NATIVE_INTERFACE, &Access_},
                    {kPcdProtocolGuid, nullptr, EFI_NATIVE_INTERFACE, &Pcd_},
                    {kGetPcdInfoProtocolGuid, nullptr, EFI_NATIVE_INTERFACE, &PcdInfo_}};

  System_.Hdr.Signature = kSystemTableSignature;
  System_.Hdr.HeaderSize = sizeof(System_);
  System_.BootServices = &Boot_;
  Configuration_.VendorGuid = kHobListGuid;
}

FakeFirmware::~FakeFirmware() {
  // Communication memory, SMRAM and boot data share one mapping, so one call with the summed size
  // releases all three. The pages from BsAllocatePages are separate mappings and need their own
  // calls.
  munmap(Communication_, kCommunicationSize + kSmramSize + kBootDataSize);
  for (const AllocatedPages& Allocated : Pages_) munmap(Allocated.Base, Allocated.Size);
  gFirmware = nullptr;
}

// A service pointer used after the object is gone ends in this exception instead of reaching into
// unmapped memory.
FakeFirmware& FakeFirmware::Current() {
  if (gFirmware == nullptr) throw std::logic_error("no fake firmware");
  return *gFirmware;
}

// Writes the address of Unexpected into each pointer-sized slot between two byte offsets, so that
// calling a service that is not modelled gets counted instead of jumping through null. A tail
// shorter than a pointer is left as it is.
void FakeFirmware::FillUnexpected(void* Table, size_t FirstSlot, size_t EndSlot) {
  void* const Trap = reinterpret_cast<void*>(&Unexpected);
  for (size_t Offset = FirstSlot; Offset + sizeof(void*) <= EndSlot; Offset += sizeof(void*)) {
    std::memcpy(static_cast<uint8_t*>(Table) + Offset, &Trap, sizeof(Trap));
  }
}

// Builds the list anew on each call from the blocks added so far. A HOB added afterwards is
// missing until the next call, and that call overwrites the arena in which the earlier list lives.
EFI_SYSTEM_TABLE* FakeFirmware::SystemTable() {
  BuildHobList();
  Configuration_.VendorTable = HobList_;
  System_.NumberOfTableEntries = 1;
  System_.ConfigurationTable = &Configuration_;
  return &System_;
}

// A token is keyed by the text of its token space GUID together with its number. Setting it again
// replaces both type and value, so the last setter decides which getter finds it.
void FakeFirmware::SetPcdBool(const EFI_GUID& TokenSpace, UINTN Token, bool Value) {
  PcdTokens_[{sim::GuidToString(TokenSpace), Token}] = {kPcdTypeBool, Value ? 1u : 0u};
}

void FakeFirmware::SetPcd32(const EFI_GUID& TokenSpace, UINTN Token, uint32_t Value) {
  PcdTokens_[{sim::GuidToString(TokenSpace), Token}] = {kPcdType32, Value};
}

void FakeFirmware::AddGuidHob(const EFI_GUID& Guid, const std::vector<uint8_t>& Data) {
  // HOB lengths are multiples of 8. With 24 bytes of header and GUID, 5 data bytes give (29 + 7) /
  // 8 * 8 = 32, and the resize below zeroes the last 3 bytes.
  const size_t Length = (sizeof(EFI_HOB_GUID_TYPE) + Data.size() + 7) / 8 * 8;
  std::vector<uint8_t> Block;
  Append(&Block, EFI_HOB_GENERIC_HEADER{kHobTypeGuidExtension, static_cast<UINT16>(Length), 0});
  Append(&Block, Guid);
  Block.insert(Block.end(), Data.begin(), Data.end());
  Block.resize(Length, 0);
  HobBlocks_.push_back(Block);
}

// The block goes into the list unaltered, without rounding or a length check, so its header may
// disagree with its real size.
void FakeFirmware::AddRawHob(const std::vector<uint8_t>& Block) { HobBlocks_.push_back(Block); }

// Hand-off information first, the added blocks, the end-of-list block; the end address is known
// only once the list has its final place, so it is patched in last. With an old list, the list was
// built there and copied as the DXE core copies it: the end address still names the old place.
void FakeFirmware::BuildHobList() {
  std::vector<uint8_t> List;
  EFI_HOB_HANDOFF_INFO_TABLE Handoff{};
  Handoff.Header = {kHobTypeHandoff, sizeof(Handoff), 0};
  Handoff.Version = 9;
  Append(&List, Handoff);
  // Offsets of the added blocks within the list, kept so that EndAtBlock_ can pick one of them as
  // the claimed end.
  std::vector<size_t> Starts;
  for (const auto& Block : HobBlocks_) {
    Starts.push_back(List.size());
    List.insert(List.end(), Block.begin(), Block.end());
  }
  const size_t End = List.size();
  Append(&List, EFI_HOB_GENERIC_HEADER{kHobTypeEndOfList, sizeof(EFI_HOB_GENERIC_HEADER), 0});

  constexpr size_t kGap = 64;
  // Room for two copies with a marked gap between them. For a list of 104 bytes the arena has 272,
  // with Low at offset 0 and High at 168.
  HobArena_.assign(2 * List.size() + kGap, 0xC5);
  uint8_t* const Low = HobArena_.data();
  uint8_t* const High = Low + List.size() + kGap;
  HobList_ = OldHobList_ == OldHobList::Below ? High : Low;
  // An old list below was built at Low and now lives at High; an old list above is the reverse.
  // Without an old list both places are Low, so the end address points into the list itself.
  const uint8_t* const BuiltAt = OldHobList_ == OldHobList::None    ? HobList_
                                 : OldHobList_ == OldHobList::Below ? Low
                                                                    : High;
  // An index within the added blocks makes the list claim to end where that block starts; any
  // other index selects the real end-of-list block.
  const size_t EndBlock = EndAtBlock_ < Starts.size() ? Starts[EndAtBlock_] : End;
  const uint64_t EndAddress = Address(BuiltAt) + EndBlock;
  std::memcpy(List.data() + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EndOfHobList), &EndAddress, sizeof(EndAddress));
  // The old list's memory is free again and may hold anything: it keeps the marker.
  std::memcpy(HobList_, List.data(), List.size());
}

// From here on BsLocateProtocol answers EFI_NOT_FOUND for this GUID, since every entry carrying it
// is dropped.
void FakeFirmware::RemoveBootProtocol(const EFI_GUID& Guid) {
  std::erase_if(BootLocatable_, [&](const InstalledProtocol& Entry) { return sim::GuidEquals(Entry.Guid, Guid); });
}

// The byte is allocated only for its address, which serves as a unique handle. It stays valid when
// Handles_ grows, because only the owning pointers move.
EFI_HANDLE FakeFirmware::NewHandle() {
  Handles_.push_back(std::make_unique<uint8_t>(0));
  return Handles_.back().get();
}

EFI_STATUS FakeFirmware::Install(std::vector<InstalledProtocol>* Database, EFI_HANDLE* Handle,
                                 const EFI_GUID* Protocol, EFI_INTERFACE_TYPE Type, void* Interface) {
  if (Handle == nullptr || Protocol == nullptr || Type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  // A null handle asks for a new one, which is written back to the caller; otherwise the interface
  // joins the given handle. Duplicates are not refused: a second install of the same GUID adds a
  // second entry, while Locate keeps returning the first.
  if (*Handle == nullptr) *Handle = NewHandle();
  Database->push_back({*Protocol, *Handle, Type, Interface});
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::Locate(const std::vector<InstalledProtocol>& Database, const EFI_GUID* Protocol,
                                void** Interface) {
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  for (const InstalledProtocol& Entry : Database) {
    if (!sim::GuidEquals(Entry.Guid, *Protocol)) continue;
    *Interface = Entry.Interface;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

const FakeFirmware::PcdToken* FakeFirmware::FindToken(const EFI_GUID* Guid, UINTN Token) const {
  if (Guid == nullptr) return nullptr;
  const auto Found = PcdTokens_.find({sim::GuidToString(*Guid), Token});
  return Found != PcdTokens_.end() ? &Found->second : nullptr;
}

// A token of the wrong type counts as a miss, just like an undeclared one: a value stored by
// SetPcdBool and read through PcdGet32 gives the garbage value. The getters have no status to
// return, so a caller can learn beforehand only from PcdGetInfo whether the token exists. The
// debug build also counts an assertion.
uint32_t FakeFirmware::PcdRead(const EFI_GUID* Guid, UINTN Token, uint32_t Type) {
  const PcdToken* Found = FindToken(Guid, Token);
  if (Found != nullptr && Found->Type == Type) return Found->Value;
  if (PcdBuild_ == PcdBuild::Debug) ++PcdAssertions_;
  return kUndeclaredTokenGarbage;
}

// Takes the same path as an install by the image, under a new handle, so active notifications for
// this GUID have run by the time it returns.
void FakeFirmware::InstallSmmProtocol(const EFI_GUID& Guid, void* Interface) {
  EFI_HANDLE Handle = nullptr;
  (void)SmmInstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, Interface);
}

size_t FakeFirmware::RaiseSmi(const EFI_GUID& HandlerType, void* Buffer, UINTN* BufferSize) {
  // Iterates over a copy, because a handler may register another one and growing Handlers_ would
  // invalidate the loop. A handler added this way is first called on the next SMI.
  const std::vector<RegisteredHandler> Handlers = Handlers_;
  size_t Called = 0;
  for (const RegisteredHandler& Entry : Handlers) {
    if (!sim::GuidEquals(Entry.Type, HandlerType)) continue;
    if (!Callable(reinterpret_cast<const void*>(Entry.Handler))) continue;
    (void)Entry.Handler(Entry.DispatchHandle, nullptr, Buffer, BufferSize);
    ++Called;
  }
  // Counts the handlers entered, whatever status they returned. Zero means that none is registered
  // for the type or that those registered lie in unloaded images.
  return Called;
}

// Only records the range and unmaps nothing; Callable checks later calls against it.
void FakeFirmware::UnloadImage(const void* Base, size_t Size) {
  UnloadedImages_.emplace_back(static_cast<const uint8_t*>(Base), Size);
}

// Asked right before a call, so each hit counts as one attempted call into an unloaded image, and
// the callers then skip it. The range excludes its end: with base 0x1000 and size 0x200, 0x11FF is
// inside and 0x1200 is not.
bool FakeFirmware::Callable(const void* Function) {
  const auto* Byte = static_cast<const uint8_t*>(Function);
  for (const auto& [Base, Size] : UnloadedImages_) {
    if (Byte >= Base && Byte < Base + Size) {
      Log("call into an unloaded image");
      ++UnloadedImageCalls_;
      return false;
    }
  }
  return true;
}

size_t FakeFirmware::ActiveNotifications(const EFI_GUID& Guid) const {
  size_t Count = 0;
  // Unhooked registrations stay in the list with Active false, so they have to be left out of the
  // count here.
  for (const Notification& Entry : Notifications_) Count += Entry.Active && sim::GuidEquals(Entry.Guid, Guid);
  return Count;
}

// --- Boot services ------------------------------------------------------------------------------------

EFI_STATUS EFIAPI FakeFirmware::BsLocateProtocol(const EFI_GUID* Protocol, VOID*, VOID** Interface) {
  FakeFirmware& Self = Current();
  Self.Log("BS.LocateProtocol " + GuidText(Protocol));
  return Locate(Self.BootLocatable_, Protocol, Interface);
}

EFI_STATUS EFIAPI FakeFirmware::BsInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                           EFI_INTERFACE_TYPE Type, VOID* Interface) {
  FakeFirmware& Self = Current();
  Self.Log("BS.InstallProtocolInterface " + GuidText(Protocol));
  // Goes into BootInstalls_, which BsLocateProtocol does not search: what the image installs is
  // recorded but cannot be located through boot services.
  return Self.Install(&Self.BootInstalls_, Handle, Protocol, Type, Interface);
}

EFI_STATUS EFIAPI FakeFirmware::BsAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                                EFI_PHYSICAL_ADDRESS* Memory) {
  FakeFirmware& Self = Current();
  Self.Log("BS.AllocatePages " + std::to_string(Pages));
  if (Memory == nullptr || Type != AllocateAnyPages || MemoryType > EfiRuntimeServicesData || Pages == 0) {
    return EFI_INVALID_PARAMETER;
  }
  const size_t Size = Pages * kEfiPageSize;
  uint8_t* Base = MapRegion(Size);
  // The record has two uses: BsGetMemoryMap lists the pages with their type, and the destructor
  // unmaps them.
  Self.Pages_.push_back({Base, Size, MemoryType});
  *Memory = Address(Base);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeFirmware::BsFreePool(VOID* Buffer) {
  FakeFirmware& Self = Current();
  Self.Log("BS.FreePool");
  // Erasing the entry also destroys the buffer it owns. An unknown pointer, or one freed before,
  // matches nothing and is refused without being touched.
  return Self.BootPool_.erase(Buffer) == 1 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// Communication memory as two runtime-data entries, the boot-services block, SMRAM as reserved, and
// the pages the image allocated with their types.
EFI_STATUS EFIAPI FakeFirmware::BsGetMemoryMap(UINTN* MapSize, EFI_MEMORY_DESCRIPTOR* Map, UINTN* MapKey,
                                               UINTN* DescriptorSize, UINT32* DescriptorVersion) {
  FakeFirmware& Self = Current();
  Self.Log("BS.GetMemoryMap");
  if (MapSize == nullptr || MapKey == nullptr || DescriptorSize == nullptr || DescriptorVersion == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Communication memory is listed as two halves, the upper one first, so the map is neither
  // sorted nor merged. A buffer across the middle is covered only by both entries together.
  const uint64_t Half = kCommunicationSize / 2 / kEfiPageSize;
  std::vector<MemoryMapEntry> Entries = {
      {EfiBootServicesData, Address(Self.BootData_), kBootDataSize / kEfiPageSize},
      {EfiRuntimeServicesData, Address(Self.Communication_) + Half * kEfiPageSize, Half},
      {EfiRuntimeServicesData, Address(Self.Communication_), Half},
      {EfiReservedMemoryType, Address(Self.Smram_), kSmramSize / kEfiPageSize},
  };
  for (const AllocatedPages& Allocated : Self.Pages_) {
    Entries.push_back({Allocated.Type, Address(Allocated.Base), Allocated.Size / kEfiPageSize});
  }
  const size_t Needed = Entries.size() * kDescriptorSize;
  *DescriptorSize = kDescriptorSize;
  *DescriptorVersion = 1;
  *MapKey = 1;
  // A first call with too small a size learns the size needed. Pages allocated between the two
  // calls add an entry, for example 5 instead of 4, so the second buffer needs room to spare or
  // the call fails again.
  if (*MapSize < Needed || Map == nullptr) {
    *MapSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto* Bytes = reinterpret_cast<uint8_t*>(Map);
  std::memset(Bytes, 0, Needed);
  for (size_t Index = 0; Index < Entries.size(); ++Index) {
    EFI_MEMORY_DESCRIPTOR Descriptor{};
    Descriptor.Type = Entries[Index].Type;
    Descriptor.PhysicalStart = Entries[Index].Start;
    Descriptor.NumberOfPages = Entries[Index].Pages;
    // Entries lie kDescriptorSize apart, the stride reported through DescriptorSize; a reader has
    // to step by that and not by the size of the structure.
    std::memcpy(Bytes + Index * kDescriptorSize, &Descriptor, sizeof(Descriptor));
  }
  *MapSize = Needed;
  return EFI_SUCCESS;
}

// --- SMM system table -----------------------------------------------------------------------------------

EFI_STATUS EFIAPI FakeFirmware::SmmAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer) {
  FakeFirmware& Self = Current();
  Self.Log("SMST.SmmAllocatePool " + std::to_string(Size));
  if (Buffer == nullptr || Size == 0 || Type != EfiRuntimeServicesData) return EFI_INVALID_PARAMETER;
  *Buffer = nullptr;
  // Rounding to 16 keeps every block's start on a 16-byte offset: a request for 20 bytes uses up
  // 32.
  const size_t Rounded = (Size + 15) / 16 * 16;
  // FailPoolSize_ is compared with the size as requested, not as rounded, so one particular
  // allocation can be made to fail. Comparing with the space left keeps SmramUsed_ from passing
  // kSmramSize, so the subtraction does not wrap.
  if (Size == Self.FailPoolSize_ || Rounded > kSmramSize - Self.SmramUsed_) return EFI_OUT_OF_RESOURCES;
  uint8_t* Memory = Self.Smram_ + Self.SmramUsed_;
  Self.SmramUsed_ += Rounded;
  std::memset(Memory, kPoolFill, Size);
  Self.Pool_[Memory] = Size;
  *Buffer = Memory;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeFirmware::SmmFreePool(VOID* Buffer) {
  FakeFirmware& Self = Current();
  Self.Log("SMST.SmmFreePool");
  // Only the record goes away: SmramUsed_ is not lowered, so the space is not handed out again. A
  // pointer that was never allocated or is freed twice is missing from Pool_ and counts as a
  // fault.
  if (Self.Pool_.erase(Buffer) == 0) {
    ++Self.PoolFaults_;
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeFirmware::SmmInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                            EFI_INTERFACE_TYPE Type, VOID* Interface) {
  FakeFirmware& Self = Current();
  Self.Log("SMST.SmmInstallProtocolInterface " + GuidText(Protocol));
  if (EFI_STATUS Status = Self.Install(&Self.SmmProtocols_, Handle, Protocol, Type, Interface); Status != EFI_SUCCESS) {
    return Status;
  }
  // The functions are collected first and called afterwards, because one of them may register
  // another notification and growing Notifications_ would invalidate the loop. One that is
  // unhooked by an earlier function of the same round is therefore still called. The protocol is
  // already in SmmProtocols_, so the functions can locate it.
  std::vector<EFI_SMM_NOTIFY_FN> Due;
  for (const Notification& Entry : Self.Notifications_) {
    const bool Matches = Entry.Active && sim::GuidEquals(Entry.Guid, *Protocol);
    if (Matches && Self.Callable(reinterpret_cast<const void*>(Entry.Function))) Due.push_back(Entry.Function);
  }
  for (EFI_SMM_NOTIFY_FN Function : Due) (void)Function(Protocol, Interface, *Handle);
  return EFI_SUCCESS;
}

// A null function with an existing registration unhooks it.
EFI_STATUS EFIAPI FakeFirmware::SmmRegisterProtocolNotify(const EFI_GUID* Protocol, EFI_SMM_NOTIFY_FN Function,
                                                          VOID** Registration) {
  FakeFirmware& Self = Current();
  Self.Log(std::string(Function == nullptr ? "SMST.SmmUnhookProtocolNotify " : "SMST.SmmRegisterProtocolNotify ") +
           GuidText(Protocol));
  if (Protocol == nullptr || Registration == nullptr) return EFI_INVALID_PARAMETER;
  if (Function == nullptr) {
    for (Notification& Entry : Self.Notifications_) {
      if (Entry.Active && Entry.Registration.get() == *Registration && sim::GuidEquals(Entry.Guid, *Protocol)) {
        // The entry is marked instead of erased, so its registration byte stays allocated and no
        // later registration can get the same address. Unhooking a second time finds no active
        // entry and returns EFI_NOT_FOUND.
        Entry.Active = false;
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  // Only later installs call the function. A protocol that is already present is not signalled, so
  // the image has to locate it itself.
  Self.Notifications_.push_back({*Protocol, Function, std::make_unique<uint8_t>(0), true});
  *Registration = Self.Notifications_.back().Registration.get();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeFirmware::SmmLocateProtocol(const EFI_GUID* Protocol, VOID*, VOID** Interface) {
  FakeFirmware& Self = Current();
  Self.Log("SMST.SmmLocateProtocol " + GuidText(Protocol));
  return Locate(Self.SmmProtocols_, Protocol, Interface);
}

EFI_STATUS EFIAPI FakeFirmware::SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID* Type,
                                                   EFI_HANDLE* DispatchHandle) {
  FakeFirmware& Self = Current();
  Self.Log("SMST.SmiHandlerRegister " + GuidText(Type));
  if (Handler == nullptr || DispatchHandle == nullptr) return EFI_INVALID_PARAMETER;
  *DispatchHandle = Self.NewHandle();
  // A null type is a root handler, called for every SMI; the driver registers none.
  Self.Handlers_.push_back({Type == nullptr ? EFI_GUID{} : *Type, Handler, *DispatchHandle});
  return EFI_SUCCESS;
}

// --- Boot-services protocols -------------------------------------------------------------------------

EFI_STATUS EFIAPI FakeFirmware::SmmBaseInSmm(const EFI_SMM_BASE2_PROTOCOL*, BOOLEAN* InSmram) {
  Current().Log("SmmBase2.InSmm");
  if (InSmram == nullptr) return EFI_INVALID_PARAMETER;
  *InSmram = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeFirmware::SmmBaseGetSmstLocation(const EFI_SMM_BASE2_PROTOCOL*, EFI_SMM_SYSTEM_TABLE2** Smst) {
  FakeFirmware& Self = Current();
  Self.Log("SmmBase2.GetSmstLocation");
  if (Smst == nullptr) return EFI_INVALID_PARAMETER;
  *Smst = &Self.Smst_;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeFirmware::AccessGetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL*, UINTN* MapSize,
                                                      EFI_SMRAM_DESCRIPTOR* Map) {
  FakeFirmware& Self = Current();
  Self.Log("SmmAccess2.GetCapabilities");
  if (MapSize == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN Needed = sizeof(EFI_SMRAM_DESCRIPTOR);
  if (*MapSize < Needed || Map == nullptr) {
    *MapSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // One descriptor covers the whole of SMRAM, with equal physical and CPU addresses and no state
  // flags set.
  Map[0] = {Address(Self.Smram_), Address(Self.Smram_), kSmramSize, 0};
  *MapSize = Needed;
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI FakeFirmware::PcdGetBool(const EFI_GUID* Guid, UINTN Token) {
  FakeFirmware& Self = Current();
  Self.Log("PCD.GetBool " + GuidText(Guid) + " " + Hex(Token));
  return Self.PcdRead(Guid, Token, kPcdTypeBool) != 0 ? TRUE : FALSE;
}

UINT32 EFIAPI FakeFirmware::PcdGet32(const EFI_GUID* Guid, UINTN Token) {
  FakeFirmware& Self = Current();
  Self.Log("PCD.Get32 " + GuidText(Guid) + " " + Hex(Token));
  return Self.PcdRead(Guid, Token, kPcdType32);
}

// As EDK II's database answers: not found for a token space or token it does not hold, without
// asserting; otherwise the type, the size and a name from boot-services pool for the caller to free.
EFI_STATUS EFIAPI FakeFirmware::PcdGetInfo(const EFI_GUID* Guid, UINTN Token, EFI_PCD_INFO* Info) {
  FakeFirmware& Self = Current();
  Self.Log("PcdInfo.GetInfo " + GuidText(Guid) + " " + Hex(Token));
  if (Info == nullptr) return EFI_INVALID_PARAMETER;
  const PcdToken* Found = Self.FindToken(Guid, Token);
  if (Found == nullptr) return EFI_NOT_FOUND;
  const std::string Name = "gCoprocVarTokenSpaceGuid.Pcd" + Hex(Token);
  auto Copy = std::make_unique<char[]>(Name.size() + 1);
  std::memcpy(Copy.get(), Name.c_str(), Name.size() + 1);
  Info->PcdType = Found->Type;
  Info->PcdSize = Found->Type == kPcdTypeBool ? 1 : 4;
  Info->PcdName = Copy.get();
  // The map owns the name until BsFreePool erases it. The key is still the real pointer, because
  // std::move is only a cast and the move itself happens in the assignment, after the key has been
  // computed.
  Self.BootPool_[Copy.get()] = std::move(Copy);
  return EFI_SUCCESS;
}

// Stands in for services of many signatures, so it takes no arguments and reads none. The image
// sees an ordinary error, and the call shows up only in the log and in UnexpectedCalls_.
UINTN EFIAPI FakeFirmware::Unexpected() {
  FakeFirmware& Self = Current();
  Self.Log("unexpected service");
  ++Self.UnexpectedCalls_;
  return EFI_UNSUPPORTED;
}

}  // namespace imgtest
