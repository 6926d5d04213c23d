// SPDX-License-Identifier: BSD-2-Clause-Patent
/* The EDK II services the bridge's portable files call, on a Linux host, and a variable-check
   library that behaves as VarCheckLib does for what the bridge relies on: properties set before End
   of DXE, read-only ones refused from End of DXE on, property changes refused after it. Tests steer
   it through bridge_host.h. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bridge_host.h"
#include "include/HostEdk2.h"

// Supplies the string, memory, pool and buffer-check functions the bridge links against, together
// with a small table of variable properties. The failure countdown, the SMRAM range and the
// property state are file-wide variables that the Host functions set and the EFIAPI functions
// consult, so they carry over from one test to the next unless set again. HostVarCheckReset clears
// the property, refusal and lock state, but neither the pool counters nor the SMRAM range.
EFI_GUID gCoprocVarDroppedWritesVendorGuid = {0xBA57E015, 0x65B3, 0x4C3C, {0xB2, 0x74, 0x65, 0x91, 0x92, 0xF6, 0x99, 0xE3}};
EFI_GUID gCoprocVarSmmVariableServiceProtocolGuid = {0xA073A3A6, 0x96EC, 0x4173, {0xA9, 0xBC, 0x39, 0x95, 0x06, 0xCD, 0xEA, 0xC6}};
EFI_GUID gCoprocVarSecureBootModeGuid = {0x7960A5C4, 0xAE50, 0x4558, {0x84, 0xEB, 0xCC, 0xE7, 0x43, 0x77, 0x9D, 0x00}};
EFI_GUID gEfiGlobalVariableGuid = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
EFI_GUID gEfiImageSecurityDatabaseGuid = {0xD719B2CB, 0x3D3A, 0x4596, {0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F}};
EFI_GUID gEfiSecureBootEnableDisableGuid = {0xF0A30BC7, 0xAF08, 0x4556, {0x99, 0xC4, 0x00, 0x10, 0x09, 0xC9, 0x3A, 0x44}};
EFI_GUID gEfiCustomModeEnableGuid = {0xC076EC0C, 0x7028, 0x4399, {0xA0, 0x72, 0x71, 0xEE, 0x5C, 0x44, 0x8B, 0x9F}};

// Aborts the process, so code behind a failed ASSERT does not run.
void HostAssertFailed(const char *File, int Line, const char *Expression) {
  fprintf(stderr, "%s:%d: ASSERT %s\n", File, Line, Expression);
  abort();
}

// MaxSize counts characters, not bytes, and is tested before each read, so a string without a
// terminator is read no further than the limit.
UINTN EFIAPI StrnLenS(const CHAR16 *String, UINTN MaxSize) {
  UINTN Length = 0;
  while (Length < MaxSize && String[Length] != 0) ++Length;
  return Length;
}

// Size in bytes with the terminator: L"PK" gives (2 + 1) * 2 = 6.
UINTN EFIAPI StrSize(const CHAR16 *String) { return (StrnLenS(String, MAX_UINTN) + 1) * sizeof(CHAR16); }

// The terminator takes part in the difference, so a prefix sorts first: L"db" against L"dbx" gives
// 0 - 120 = -120.
intptr_t EFIAPI StrCmp(const CHAR16 *First, const CHAR16 *Second) {
  while (*First != 0 && *First == *Second) {
    ++First;
    ++Second;
  }
  return (intptr_t)*First - (intptr_t)*Second;
}

// Copies the bytes because dereferencing a misaligned pointer is undefined in C.
UINT32 EFIAPI ReadUnaligned32(const UINT32 *Buffer) {
  UINT32 Value;
  memcpy(&Value, Buffer, sizeof(Value));
  return Value;
}

// memmove, so source and destination may overlap.
VOID *EFIAPI CopyMem(VOID *Destination, const VOID *Source, UINTN Length) { return memmove(Destination, Source, Length); }

VOID *EFIAPI ZeroMem(VOID *Buffer, UINTN Length) { return memset(Buffer, 0, Length); }

intptr_t EFIAPI CompareMem(const VOID *Left, const VOID *Right, UINTN Length) { return memcmp(Left, Right, Length); }

BOOLEAN EFIAPI CompareGuid(const EFI_GUID *Left, const EFI_GUID *Right) {
  return memcmp(Left, Right, sizeof(EFI_GUID)) == 0;
}

EFI_GUID *EFIAPI CopyGuid(EFI_GUID *Destination, const EFI_GUID *Source) {
  return memmove(Destination, Source, sizeof(EFI_GUID));
}

/* --- SMM pool ---------------------------------------------------------------------------------- */

static long gAllocationsLeft = -1;
// Blocks handed out and not yet freed; a test can compare it before and after to find a leak.
static long gPoolBlocks;

// With a Count of 2 the next two allocations succeed and all later ones fail until this is called
// again; 0 fails the very next one.
void HostFailAllocationsAfter(long Count) { gAllocationsLeft = Count; }
long HostPoolBlocks(void) { return gPoolBlocks; }

VOID *EFIAPI AllocatePool(UINTN Size) {
  if (gAllocationsLeft == 0) return NULL;
  if (gAllocationsLeft > 0) --gAllocationsLeft;
  // A request for zero bytes still yields a real block, because malloc(0) may return NULL and
  // would look like a failure.
  VOID *Block = malloc(Size == 0 ? 1 : Size);
  /* Pool memory holds whatever it held: never zero, so that unset bytes show. */
  if (Block != NULL) {
    memset(Block, 0xC5, Size);
    ++gPoolBlocks;
  }
  return Block;
}

VOID EFIAPI FreePool(VOID *Buffer) {
  // free would accept NULL silently; stopping here makes such a call show up in a test.
  if (Buffer == NULL) HostAssertFailed(__FILE__, __LINE__, "FreePool (NULL)");
  --gPoolBlocks;
  free(Buffer);
}

/* --- The communication-buffer check ------------------------------------------------------------ */

static const uint8_t *gSmramBase;
static uint64_t gSmramSize;

void HostSetSmram(const void *Base, uint64_t Size) {
  gSmramBase = (const uint8_t *)Base;
  gSmramSize = Size;
}

// The range must lie wholly below or wholly above SMRAM, its end being exclusive. With SMRAM at
// 0x1000, a buffer at 0xF00 passes with length 0x100 and fails with 0x101. Empty ranges are
// refused, and so are those whose end wraps past 2^64, which would otherwise seem to end below
// SMRAM.
BOOLEAN EFIAPI SmmIsBufferOutsideSmmValid(UINT64 Buffer, UINT64 Length) {
  if (Length == 0 || Buffer + Length < Buffer) return FALSE;
  const uint64_t Base = (uint64_t)(uintptr_t)gSmramBase;
  return Buffer + Length <= Base || Buffer >= Base + gSmramSize;
}

/* --- VarCheckLib and VariablePolicyLib --------------------------------------------------------- */

#define HOST_PROPERTY_SLOTS 16

typedef struct {
  BOOLEAN Used;
  EFI_GUID Guid;
  // Room for 63 characters and the terminator; VarCheckLibVariablePropertySet turns longer names
  // away.
  CHAR16 Name[64];
  VAR_CHECK_VARIABLE_PROPERTY Property;
} HOST_PROPERTY;

static HOST_PROPERTY gProperties[HOST_PROPERTY_SLOTS];
static BOOLEAN gEndOfDxe;
static int gEndOfDxeCalls;
static int gPolicyLocks;
static CHAR16 gRefusedName[64];
// EFI_SUCCESS means that no refusal is set, whatever gRefusedName holds.
static EFI_STATUS gRefusal;

void HostVarCheckReset(void) {
  memset(gProperties, 0, sizeof(gProperties));
  gEndOfDxe = FALSE;
  gEndOfDxeCalls = 0;
  gPolicyLocks = 0;
  gRefusedName[0] = 0;
  gRefusal = EFI_SUCCESS;
}

// Name must fit gRefusedName with its terminator. A new call replaces the earlier refusal.
void HostVarCheckRefuse(const uint16_t *Name, uint64_t Status) {
  memcpy(gRefusedName, Name, StrSize(Name));
  gRefusal = Status;
}

int HostVarCheckEndOfDxeCalls(void) { return gEndOfDxeCalls; }
int HostPolicyLocks(void) { return gPolicyLocks; }

static HOST_PROPERTY *FindProperty(const CHAR16 *Name, const EFI_GUID *Guid) {
  for (int Index = 0; Index < HOST_PROPERTY_SLOTS; ++Index) {
    HOST_PROPERTY *Slot = &gProperties[Index];
    // The comparison includes the terminator, so L"db" does not match a slot holding L"dbx".
    if (Slot->Used && CompareGuid(&Slot->Guid, Guid) && memcmp(Slot->Name, Name, StrSize(Name)) == 0) return Slot;
  }
  return NULL;
}

EFI_STATUS EFIAPI VarCheckLibVariablePropertySet(CHAR16 *Name, EFI_GUID *Guid, VAR_CHECK_VARIABLE_PROPERTY *Property) {
  if (gEndOfDxe) return EFI_ACCESS_DENIED;
  if (StrSize(Name) > sizeof(gProperties[0].Name)) return EFI_OUT_OF_RESOURCES;
  // A slot that already has this name and GUID is overwritten; only a new pair takes a free one,
  // so no pair is held twice.
  HOST_PROPERTY *Slot = FindProperty(Name, Guid);
  for (int Index = 0; Slot == NULL && Index < HOST_PROPERTY_SLOTS; ++Index) {
    if (!gProperties[Index].Used) Slot = &gProperties[Index];
  }
  if (Slot == NULL) return EFI_OUT_OF_RESOURCES;
  Slot->Used = TRUE;
  Slot->Guid = *Guid;
  memcpy(Slot->Name, Name, StrSize(Name));
  Slot->Property = *Property;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VarCheckLibVariablePropertyGet(CHAR16 *Name, EFI_GUID *Guid, VAR_CHECK_VARIABLE_PROPERTY *Property) {
  HOST_PROPERTY *Slot = FindProperty(Name, Guid);
  if (Slot == NULL) return EFI_NOT_FOUND;
  *Property = Slot->Property;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VarCheckLibSetVariableCheck(CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                                              VOID *Data, VAR_CHECK_REQUEST_SOURCE RequestSource) {
  (void)Attributes;
  (void)DataSize;
  (void)Data;
  // Comes before every other test, so the refusal applies before and after End of DXE, for any
  // GUID and any request source.
  if (gRefusal != EFI_SUCCESS && memcmp(gRefusedName, Name, StrSize(Name)) == 0) return gRefusal;
  if (!gEndOfDxe) return EFI_SUCCESS;
  HOST_PROPERTY *Slot = FindProperty(Name, Guid);
  // Trusted requests may still write a read-only variable after End of DXE.
  if (Slot != NULL && RequestSource != VarCheckFromTrusted &&
      (Slot->Property.Property & VAR_CHECK_VARIABLE_PROPERTY_READ_ONLY) != 0) {
    return EFI_WRITE_PROTECTED;
  }
  return EFI_SUCCESS;
}

VOID ***EFIAPI VarCheckLibInitializeAtEndOfDxe(UINTN *AddressPointerCount) {
  (void)AddressPointerCount;
  gEndOfDxe = TRUE;
  ++gEndOfDxeCalls;
  return NULL;
}

EFI_STATUS EFIAPI LockVariablePolicy(VOID) {
  ++gPolicyLocks;
  return EFI_SUCCESS;
}

// Follows from the count, so the interface reads as locked from the first LockVariablePolicy call
// until HostVarCheckReset.
BOOLEAN EFIAPI IsVariablePolicyInterfaceLocked(VOID) { return gPolicyLocks != 0; }
