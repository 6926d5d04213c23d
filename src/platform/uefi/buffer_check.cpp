// SPDX-License-Identifier: BSD-2-Clause-Patent
// SMRAM knowledge: the SMRAM ranges recorded at start-up, the memory where a communication buffer
// may lie (fixed at End of DXE, at the latest at ready-to-lock), and the outside-memory accesses.
#include "platform/base_lib.h"
#include "platform/platform.h"
#include "platform/uefi/uefi_backend.h"
#include "platform/uefi/uefi_tables.h"

namespace {

constexpr UINT64 kMaxAddress = ~0ull;

// The last byte of [Base, Base + Length), or false when the range is empty or wraps.
[[nodiscard]] BOOLEAN LastByte(UINT64 Base, UINT64 Length, UINT64* Last) {
  if (Length == 0 || Base + (Length - 1) < Base) return FALSE;
  *Last = Base + (Length - 1);
  return TRUE;
}

[[nodiscard]] BOOLEAN RangeOverlaps(UINT64 First, UINT64 Last, const MemoryRange* Ranges, UINTN Count) {
  for (UINTN Index = 0; Index < Count; ++Index) {
    if (First <= Ranges[Index].Last && Ranges[Index].First <= Last) return TRUE;
  }
  return FALSE;
}

[[nodiscard]] BOOLEAN RangeWithin(UINT64 First, UINT64 Last, const MemoryRange* Ranges, UINTN Count) {
  for (UINTN Index = 0; Index < Count; ++Index) {
    if (Ranges[Index].First <= First && Last <= Ranges[Index].Last) return TRUE;
  }
  return FALSE;
}

// An empty descriptor still covers its first byte; one that runs past the top of memory is cut there.
[[nodiscard]] MemoryRange MakeRange(UINT64 Base, UINT64 Length) {
  UINT64 Last = Base;
  if (Length != 0 && !LastByte(Base, Length, &Last)) Last = kMaxAddress;
  return {Base, Last};
}

// Both views of each range count: the processor's (CpuStart) and the bus's (PhysicalStart).
[[nodiscard]] EFI_STATUS RecordSmramRanges() {
  VOID* Interface = nullptr;
  RETURN_IF_ERROR(gUefiBackend.BootServices->LocateProtocol(&kSmmAccess2ProtocolGuid, nullptr, &Interface));
  if (Interface == nullptr) return EFI_NOT_FOUND;
  const auto* Access = static_cast<const EFI_SMM_ACCESS2_PROTOCOL*>(Interface);
  UINTN MapSize = 0;
  if (Access->GetCapabilities(Access, &MapSize, nullptr) != EFI_BUFFER_TOO_SMALL) return EFI_NOT_FOUND;
  if (MapSize == 0 || MapSize % sizeof(EFI_SMRAM_DESCRIPTOR) != 0) return EFI_NOT_FOUND;

  VOID* Map = nullptr;
  RETURN_IF_ERROR(AllocateZeroPool(EfiRuntimeServicesData, MapSize, &Map));
  UINTN Filled = MapSize;
  EFI_STATUS Status = Access->GetCapabilities(Access, &Filled, static_cast<EFI_SMRAM_DESCRIPTOR*>(Map));
  const UINTN Count = Filled <= MapSize ? Filled / sizeof(EFI_SMRAM_DESCRIPTOR) : 0;
  if (!EFI_ERROR(Status) && Count == 0) Status = EFI_NOT_FOUND;
  VOID* Ranges = nullptr;
  if (!EFI_ERROR(Status)) Status = AllocateZeroPool(EfiRuntimeServicesData, 2 * Count * sizeof(MemoryRange), &Ranges);
  if (EFI_ERROR(Status)) {
    (VOID)PlatformFreePool(Map);
    return Status;
  }
  const auto* Descriptors = static_cast<const EFI_SMRAM_DESCRIPTOR*>(Map);
  auto* Smram = static_cast<MemoryRange*>(Ranges);
  for (UINTN Index = 0; Index < Count; ++Index) {
    Smram[2 * Index] = MakeRange(Descriptors[Index].CpuStart, Descriptors[Index].PhysicalSize);
    Smram[2 * Index + 1] = MakeRange(Descriptors[Index].PhysicalStart, Descriptors[Index].PhysicalSize);
  }
  (VOID)PlatformFreePool(Map);
  gUefiBackend.Smram = Smram;
  gUefiBackend.SmramCount = 2 * Count;
  gUefiBackend.SmramKnown = TRUE;
  return EFI_SUCCESS;
}

// Memory that an outside caller can still own at run time; boot-services memory goes back to the OS.
[[nodiscard]] BOOLEAN IsCommunicationType(UINT32 Type) {
  return Type == EfiReservedMemoryType || Type == EfiRuntimeServicesData || Type == kEfiAcpiMemoryNvs;
}

// Sorted by start and merged, so that a buffer across two neighbouring entries is found in one.
UINTN SortAndMerge(MemoryRange* Ranges, UINTN Count) {
  for (UINTN Index = 1; Index < Count; ++Index) {
    const MemoryRange Moving = Ranges[Index];
    UINTN Slot = Index;
    for (; Slot > 0 && Ranges[Slot - 1].First > Moving.First; --Slot) Ranges[Slot] = Ranges[Slot - 1];
    Ranges[Slot] = Moving;
  }
  UINTN Merged = 0;
  for (UINTN Index = 0; Index < Count; ++Index) {
    MemoryRange& Last = Ranges[Merged == 0 ? 0 : Merged - 1];
    if (Merged != 0 && (Last.Last == kMaxAddress || Ranges[Index].First <= Last.Last + 1)) {
      if (Ranges[Index].Last > Last.Last) Last.Last = Ranges[Index].Last;
      continue;
    }
    Ranges[Merged++] = Ranges[Index];
  }
  return Merged;
}

// The memory map into SMRAM pool memory; the map may grow between the size query and the read.
[[nodiscard]] EFI_STATUS ReadMemoryMap(VOID** Map, UINTN* MapSize, UINTN* DescriptorSize) {
  constexpr UINTN kAttempts = 3;
  UINTN Size = 0;
  UINTN Allocated = 0;
  UINTN Key = 0;
  UINT32 Version = 0;
  EFI_GET_MEMORY_MAP GetMemoryMap = gUefiBackend.BootServices->GetMemoryMap;
  *Map = nullptr;
  EFI_STATUS Status = GetMemoryMap(&Size, nullptr, &Key, DescriptorSize, &Version);
  for (UINTN Attempt = 0; Attempt < kAttempts && Status == EFI_BUFFER_TOO_SMALL; ++Attempt) {
    if (*Map != nullptr) (VOID)PlatformFreePool(*Map);
    *Map = nullptr;
    Allocated = Size + 4 * *DescriptorSize;
    RETURN_IF_ERROR(AllocateZeroPool(EfiRuntimeServicesData, Allocated, Map));
    Size = Allocated;
    Status = GetMemoryMap(&Size, static_cast<EFI_MEMORY_DESCRIPTOR*>(*Map), &Key, DescriptorSize, &Version);
  }
  if (Status == EFI_SUCCESS && *Map != nullptr && Size <= Allocated &&
      *DescriptorSize >= sizeof(EFI_MEMORY_DESCRIPTOR)) {
    *MapSize = Size;
    return EFI_SUCCESS;
  }
  if (*Map != nullptr) (VOID)PlatformFreePool(*Map);
  *Map = nullptr;
  return EFI_ERROR(Status) ? Status : EFI_UNSUPPORTED;
}

[[nodiscard]] EFI_STATUS RecordCommunicationMemory() {
  VOID* Map = nullptr;
  UINTN MapSize = 0;
  UINTN DescriptorSize = 0;
  RETURN_IF_ERROR(ReadMemoryMap(&Map, &MapSize, &DescriptorSize));
  const UINTN Count = MapSize / DescriptorSize;
  VOID* Ranges = nullptr;
  const EFI_STATUS Status = AllocateZeroPool(EfiRuntimeServicesData, (Count + 1) * sizeof(MemoryRange), &Ranges);
  if (EFI_ERROR(Status)) {
    (VOID)PlatformFreePool(Map);
    return Status;
  }
  auto* Communication = static_cast<MemoryRange*>(Ranges);
  UINTN Kept = 0;
  for (UINTN Index = 0; Index < Count; ++Index) {
    const auto* Descriptor = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(static_cast<const UINT8*>(Map) +
                                                                            Index * DescriptorSize);
    if (!IsCommunicationType(Descriptor->Type) || Descriptor->NumberOfPages == 0) continue;
    if (Descriptor->NumberOfPages > kMaxAddress / kEfiPageSize) continue;
    UINT64 Last = 0;
    if (!LastByte(Descriptor->PhysicalStart, Descriptor->NumberOfPages * kEfiPageSize, &Last)) continue;
    Communication[Kept++] = {Descriptor->PhysicalStart, Last};
  }
  (VOID)PlatformFreePool(Map);
  gUefiBackend.CommunicationRanges = Communication;
  gUefiBackend.CommunicationCount = SortAndMerge(Communication, Kept);
  return EFI_SUCCESS;
}

// Taken once; a map that cannot be read leaves no memory acceptable for communication.
VOID FixCommunicationMemory() {
  if (gUefiBackend.Communication != CommunicationMemory::AnyOutsideSmram) return;
  gUefiBackend.Communication =
      EFI_ERROR(RecordCommunicationMemory()) ? CommunicationMemory::None : CommunicationMemory::Recorded;
}

[[nodiscard]] EFI_STATUS EFIAPI BufferCheckEndOfDxe(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle) {
  (VOID)Protocol, (VOID)Interface, (VOID)Handle;
  if (!gUefiBackend.Locked) FixCommunicationMemory();
  return EFI_SUCCESS;
}

[[nodiscard]] EFI_STATUS EFIAPI BufferCheckReadyToLock(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle) {
  (VOID)Protocol, (VOID)Interface, (VOID)Handle;
  if (!gUefiBackend.Locked) FixCommunicationMemory();
  gUefiBackend.Locked = TRUE;
  return EFI_SUCCESS;
}

}  // namespace

// Without the SMRAM ranges every range counts as SMRAM: no buffer and no device window is accepted.
EFI_STATUS BufferCheckSetup(VOID) {
  if (gUefiBackend.Smst == nullptr || gUefiBackend.BootServices == nullptr) return EFI_NOT_READY;
  const EFI_STATUS Status = RecordSmramRanges();
  const EFI_STATUS EndOfDxe = PlatformSmmRegisterProtocolNotify(&kSmmEndOfDxeProtocolGuid, BufferCheckEndOfDxe,
                                                                &gUefiBackend.EndOfDxeRegistration);
  const EFI_STATUS ReadyToLock = PlatformSmmRegisterProtocolNotify(
      &kSmmReadyToLockProtocolGuid, BufferCheckReadyToLock, &gUefiBackend.ReadyToLockRegistration);
  RETURN_IF_ERROR(Status);
  RETURN_IF_ERROR(EndOfDxe);
  return ReadyToLock;
}

extern "C" {

BOOLEAN PlatformOverlapsSmram(EFI_PHYSICAL_ADDRESS Base, UINT64 Length) {
  if (!gUefiBackend.SmramKnown) return TRUE;
  UINT64 Last = 0;
  if (!LastByte(Base, Length == 0 ? 1 : Length, &Last)) return TRUE;
  return RangeOverlaps(Base, Last, gUefiBackend.Smram, gUefiBackend.SmramCount);
}

BOOLEAN PlatformIsCommBufferValid(const VOID* Buffer, UINT64 Length) {
  const UINT64 Base = reinterpret_cast<UINTN>(Buffer);
  UINT64 Last = 0;
  if (Buffer == nullptr || !LastByte(Base, Length, &Last)) return FALSE;
  if (PlatformOverlapsSmram(Base, Length)) return FALSE;
  switch (gUefiBackend.Communication) {
    case CommunicationMemory::AnyOutsideSmram:
      return TRUE;
    case CommunicationMemory::Recorded:
      return RangeWithin(Base, Last, gUefiBackend.CommunicationRanges, gUefiBackend.CommunicationCount);
    case CommunicationMemory::None:
      break;
  }
  return FALSE;
}

// SMM maps memory one to one; what it must not hand out is SMRAM itself or a range that wraps.
VOID* PlatformMapPhysical(EFI_PHYSICAL_ADDRESS Address, UINT64 Length) {
  if (Address == 0 || PlatformOverlapsSmram(Address, Length)) return nullptr;
  return reinterpret_cast<VOID*>(static_cast<UINTN>(Address));
}

VOID PlatformCopyFromOutside(VOID* Destination, const VOID* OutsideSource, UINTN Length) {
  CopyMem(Destination, OutsideSource, Length);
}

VOID PlatformCopyToOutside(VOID* OutsideDestination, const VOID* Source, UINTN Length) {
  CopyMem(OutsideDestination, Source, Length);
}

}  // extern "C"
