// SPDX-License-Identifier: BSD-2-Clause-Patent
// The platform library stage and the table-backed platform operations: SMM system table, boot
// services, configuration database and hand-off blocks, all found from the system table at entry.
#include "platform/base_lib.h"
#include "platform/platform.h"
#include "platform/uefi/uefi_backend.h"
#include "platform/uefi/uefi_tables.h"

UefiBackendState gUefiBackend = {};

namespace {

// A list longer than this is taken as garbage rather than walked further.
constexpr UINTN kMaxHobCount = 65536;

[[nodiscard]] EFI_STATUS LocateSmst(EFI_BOOT_SERVICES* BootServices, EFI_SMM_SYSTEM_TABLE2** Smst) {
  VOID* Interface = nullptr;
  RETURN_IF_ERROR(BootServices->LocateProtocol(&kSmmBase2ProtocolGuid, nullptr, &Interface));
  if (Interface == nullptr) return EFI_NOT_FOUND;
  const auto* SmmBase = static_cast<const EFI_SMM_BASE2_PROTOCOL*>(Interface);
  EFI_SMM_SYSTEM_TABLE2* Table = nullptr;
  RETURN_IF_ERROR(SmmBase->GetSmstLocation(SmmBase, &Table));
  if (Table == nullptr || Table->Hdr.Signature != kSmstSignature) return EFI_NOT_FOUND;
  *Smst = Table;
  return EFI_SUCCESS;
}

VOID FindHobList(const EFI_SYSTEM_TABLE* SystemTable) {
  if (SystemTable->ConfigurationTable == nullptr) return;
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; ++Index) {
    const EFI_CONFIGURATION_TABLE& Entry = SystemTable->ConfigurationTable[Index];
    if (CompareGuid(&Entry.VendorGuid, &kHobListGuid)) {
      gUefiBackend.HobList = static_cast<const UINT8*>(Entry.VendorTable);
      break;
    }
  }
  const UINT8* List = gUefiBackend.HobList;
  if (List == nullptr || ReadUnaligned16(List) != kHobTypeHandoff) return;
  // The bound covers the end-of-list block itself, which the hand-off information points at. EDK II's
  // DXE core hands over a copy of the list whose field still points into the old one, wherever that
  // lay, so the walk never relies on it: the end-of-list block and the block cap end it. A field that
  // does not lie after the list start cannot belong to this list and counts as absent; one after it
  // can only widen the walk, which stops at the end-of-list block all the same.
  const UINT64 EndOfList = ReadUnaligned64(List + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EndOfHobList));
  const UINT64 ListStart = reinterpret_cast<UINTN>(List);
  if (EndOfList <= ListStart || EndOfList + sizeof(EFI_HOB_GENERIC_HEADER) < EndOfList) return;
  gUefiBackend.HobListEnd = List + (EndOfList - ListStart) + sizeof(EFI_HOB_GENERIC_HEADER);
}

// A read of a token the firmware never declared stops a DEBUG firmware with an assertion and
// returns garbage on a RELEASE one, so a token is read only once the information protocol says it
// exists with the type asked for; one of another type would fail the read the same way.
[[nodiscard]] BOOLEAN TokenExists(const EFI_GUID* TokenSpace, UINTN TokenNumber, UINT32 Type) {
  if (TokenSpace == nullptr || gUefiBackend.Pcd == nullptr || gUefiBackend.PcdInfo == nullptr) return FALSE;
  if (gUefiBackend.Locked) return FALSE;
  EFI_PCD_INFO Info = {};
  const EFI_STATUS Status = gUefiBackend.PcdInfo->GetInfo(TokenSpace, TokenNumber, &Info);
  // The name comes from boot-services pool, and is ours to give back.
  if (!EFI_ERROR(Status) && Info.PcdName != nullptr) (VOID)gUefiBackend.BootServices->FreePool(Info.PcdName);
  return !EFI_ERROR(Status) && Info.PcdType == Type;
}

// The SMM core's unhooking form of the notification registration: no function, the registration.
VOID Unhook(const EFI_GUID* Protocol, VOID** Registration) {
  if (*Registration == nullptr) return;
  (VOID)gUefiBackend.Smst->SmmRegisterProtocolNotify(Protocol, nullptr, Registration);
  *Registration = nullptr;
}

}  // namespace

VOID BufferCheckTeardown(VOID) {
  Unhook(&kSmmEndOfDxeProtocolGuid, &gUefiBackend.EndOfDxeRegistration);
  Unhook(&kSmmReadyToLockProtocolGuid, &gUefiBackend.ReadyToLockRegistration);
  if (gUefiBackend.Smram != nullptr) (VOID)PlatformFreePool(gUefiBackend.Smram);
  if (gUefiBackend.CommunicationRanges != nullptr) (VOID)PlatformFreePool(gUefiBackend.CommunicationRanges);
  gUefiBackend.Smram = nullptr;
  gUefiBackend.SmramCount = 0;
  gUefiBackend.SmramKnown = FALSE;
  gUefiBackend.CommunicationRanges = nullptr;
  gUefiBackend.CommunicationCount = 0;
  gUefiBackend.Communication = CommunicationMemory::None;
}

extern "C" {

EFI_STATUS PlatformLibrarySetup(EFI_HANDLE ImageHandle, VOID* SystemTable) {
  (VOID)ImageHandle;
  auto* System = static_cast<EFI_SYSTEM_TABLE*>(SystemTable);
  if (System == nullptr || System->Hdr.Signature != kSystemTableSignature) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES* BootServices = System->BootServices;
  if (BootServices == nullptr || BootServices->Hdr.Signature != kBootServicesSignature) return EFI_INVALID_PARAMETER;

  EFI_SMM_SYSTEM_TABLE2* Smst = nullptr;
  RETURN_IF_ERROR(LocateSmst(BootServices, &Smst));
  gUefiBackend.SystemTable = System;
  gUefiBackend.BootServices = BootServices;
  gUefiBackend.Smst = Smst;
  // Without the database, or without its information protocol, every token reads 0, so the
  // configuration gate stays closed.
  VOID* Pcd = nullptr;
  if (!EFI_ERROR(BootServices->LocateProtocol(&kPcdProtocolGuid, nullptr, &Pcd))) {
    gUefiBackend.Pcd = static_cast<EFI_PCD_PROTOCOL*>(Pcd);
  }
  VOID* PcdInfo = nullptr;
  if (!EFI_ERROR(BootServices->LocateProtocol(&kGetPcdInfoProtocolGuid, nullptr, &PcdInfo))) {
    gUefiBackend.PcdInfo = static_cast<EFI_GET_PCD_INFO_PROTOCOL*>(PcdInfo);
  }
  FindHobList(System);
  // Recorded before any step of the driver's own, which may already take memory that must not be
  // SMRAM; a failure leaves every range counted as SMRAM, and the start-up goes on.
  (VOID)BufferCheckSetup();
  return EFI_SUCCESS;
}

VOID PlatformLibraryTeardown(VOID) {
  if (gUefiBackend.Smst == nullptr) return;
  BufferCheckTeardown();
  gUefiBackend = {};
}

EFI_STATUS PlatformAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (gUefiBackend.Smst == nullptr) return EFI_NOT_READY;
  return gUefiBackend.Smst->SmmAllocatePool(PoolType, Size, Buffer);
}

EFI_STATUS PlatformAllocateZeroPool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  RETURN_IF_ERROR(PlatformAllocatePool(PoolType, Size, Buffer));
  if (*Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  ZeroMem(*Buffer, Size);
  return EFI_SUCCESS;
}

EFI_STATUS PlatformFreePool(VOID* Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (gUefiBackend.Smst == nullptr) return EFI_NOT_READY;
  return gUefiBackend.Smst->SmmFreePool(Buffer);
}

EFI_STATUS PlatformSmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID* HandlerType,
                                      EFI_HANDLE* DispatchHandle) {
  if (gUefiBackend.Smst == nullptr) return EFI_NOT_READY;
  return gUefiBackend.Smst->SmiHandlerRegister(Handler, HandlerType, DispatchHandle);
}

EFI_STATUS PlatformSmmInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                               EFI_INTERFACE_TYPE InterfaceType, VOID* Interface) {
  if (gUefiBackend.Smst == nullptr) return EFI_NOT_READY;
  return gUefiBackend.Smst->SmmInstallProtocolInterface(Handle, Protocol, InterfaceType, Interface);
}

EFI_STATUS PlatformSmmLocateProtocol(const EFI_GUID* Protocol, VOID** Interface) {
  if (gUefiBackend.Smst == nullptr) return EFI_NOT_READY;
  return gUefiBackend.Smst->SmmLocateProtocol(Protocol, nullptr, Interface);
}

EFI_STATUS PlatformSmmRegisterProtocolNotify(const EFI_GUID* Protocol, EFI_SMM_NOTIFY_FN Function,
                                             VOID** Registration) {
  if (gUefiBackend.Smst == nullptr) return EFI_NOT_READY;
  return gUefiBackend.Smst->SmmRegisterProtocolNotify(Protocol, Function, Registration);
}

// Boot services live outside SMRAM: once SMM is locked they are never called again.
EFI_STATUS PlatformBsInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                              EFI_INTERFACE_TYPE InterfaceType, VOID* Interface) {
  if (gUefiBackend.BootServices == nullptr) return EFI_NOT_READY;
  if (gUefiBackend.Locked) return EFI_ACCESS_DENIED;
  return gUefiBackend.BootServices->InstallProtocolInterface(Handle, Protocol, InterfaceType, Interface);
}

EFI_STATUS PlatformBsAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                   EFI_PHYSICAL_ADDRESS* Memory) {
  if (gUefiBackend.BootServices == nullptr) return EFI_NOT_READY;
  if (gUefiBackend.Locked) return EFI_ACCESS_DENIED;
  return gUefiBackend.BootServices->AllocatePages(Type, MemoryType, Pages, Memory);
}

// The database is a boot-services protocol: after the lock it is out of reach and every token
// reads 0, the answer for an unknown token.
BOOLEAN PlatformPcdGetBool(const EFI_GUID* TokenSpace, UINTN TokenNumber) {
  if (!TokenExists(TokenSpace, TokenNumber, kPcdTypeBool)) return FALSE;
  return gUefiBackend.Pcd->GetBool(TokenSpace, TokenNumber) != FALSE ? TRUE : FALSE;
}

UINT32 PlatformPcdGet32(const EFI_GUID* TokenSpace, UINTN TokenNumber) {
  if (!TokenExists(TokenSpace, TokenNumber, kPcdType32)) return 0;
  return gUefiBackend.Pcd->Get32(TokenSpace, TokenNumber);
}

// The list lies outside SMRAM, so after the lock it is no longer trusted and nothing is found.
const VOID* PlatformGetFirstGuidHob(const EFI_GUID* Guid) {
  if (Guid == nullptr || gUefiBackend.HobList == nullptr || gUefiBackend.Locked) return nullptr;
  const UINT8* Hob = gUefiBackend.HobList;
  const UINT8* End = gUefiBackend.HobListEnd;
  for (UINTN Count = 0; Count < kMaxHobCount; ++Count) {
    if (End != nullptr && static_cast<UINTN>(End - Hob) < sizeof(EFI_HOB_GENERIC_HEADER)) return nullptr;
    const UINT16 Type = ReadUnaligned16(Hob + offsetof(EFI_HOB_GENERIC_HEADER, HobType));
    const UINT16 Length = ReadUnaligned16(Hob + offsetof(EFI_HOB_GENERIC_HEADER, HobLength));
    if (Type == kHobTypeEndOfList) return nullptr;
    // A block shorter than its header would never move the walk on.
    if (Length < sizeof(EFI_HOB_GENERIC_HEADER)) return nullptr;
    if (End != nullptr && static_cast<UINTN>(End - Hob) < Length) return nullptr;
    if (Type == kHobTypeGuidExtension && Length >= sizeof(EFI_HOB_GUID_TYPE) &&
        CompareGuid(reinterpret_cast<const EFI_GUID*>(Hob + offsetof(EFI_HOB_GUID_TYPE, Name)), Guid)) {
      return Hob;
    }
    Hob += Length;
  }
  return nullptr;
}

}  // extern "C"
