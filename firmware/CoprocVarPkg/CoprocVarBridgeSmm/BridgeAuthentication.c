// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  Authenticated variables: SecurityPkg's AuthVariableLib, with CryptoPkg's BaseCryptLib for the
  PKCS#7 signatures, over the bridge's two stores. The library decides every time-based
  authenticated write (EFI_VARIABLE_AUTHENTICATION_2), every change of a variable stored with an
  authenticated attribute and every write of the Secure Boot key hierarchy (PK, KEK, db, dbx, dbt)
  and of its policy variables; it keeps SetupMode, SecureBoot, SignatureSupport, VendorKeys and the
  signer database of private authenticated variables (certdb, certdbv). It reaches the stores
  through the callbacks below, and nothing is stored before it has verified the write.

  The library holds the data of what it finds while it finds more (it walks certdb while it looks
  up each variable named there), so a non-volatile variable is handed to it as a copy of its own,
  released when the library returns. A volatile one is handed out where it lies: the library
  changes SetupMode in place.
**/

#include <Guid/GlobalVariable.h>
#include <Guid/ImageAuthentication.h>
#include <Guid/AuthenticatedVariableFormat.h>
#include <Guid/VariableFormat.h>
#include <Library/AuthVariableLib.h>
#include "Bridge.h"

///
/// What a variable takes in the driver's store beside its name and data: a record header of its
/// authenticated layout.
///
#define BRIDGE_RECORD_HEADER_SIZE  64

/// The GUID a walk starts from.
STATIC CONST EFI_GUID  mNoGuid;

///
/// A non-volatile variable as the library was handed it: its time stamp, then its data.
///
typedef struct _FOUND_COPY FOUND_COPY;
struct _FOUND_COPY {
  FOUND_COPY    *Next;
  EFI_TIME      TimeStamp;
  // The data follows.
};

///
/// The library's scratch: it serializes name, GUID, attributes, time stamp and new data there to
/// verify their signature, or filters an append in it.
///
#define BRIDGE_SCRATCH_SIZE  (sizeof (EFI_GUID) + sizeof (UINT32) + sizeof (EFI_TIME) + BRIDGE_NAME_AND_DATA_LIMIT)

typedef struct {
  BOOLEAN                    Available;  // the library started: writes can be verified
  AUTH_VAR_LIB_CONTEXT_IN    Context;
  UINT8                      *Scratch;
  FOUND_COPY                 *Copies;    // handed out during the library's present call
  EFI_GUID                   NextGuid;   // the GUID of the last variable FindNextVariable gave
} BRIDGE_AUTHENTICATION;

STATIC BRIDGE_AUTHENTICATION  mAuthentication;

STATIC
VOID
ReleaseCopies (
  VOID
  )
{
  FOUND_COPY  *Next;

  while (mAuthentication.Copies != NULL) {
    Next = mAuthentication.Copies->Next;
    FreePool (mAuthentication.Copies);
    mAuthentication.Copies = Next;
  }
}

/// Fills Info with a variable found in the stores: a volatile one where it lies, a non-volatile one
/// as a copy that lives until the library returns.
STATIC
EFI_STATUS
HandOut (
  IN  CHAR16              *Name,
  IN  EFI_GUID            *Guid,
  OUT AUTH_VARIABLE_INFO  *Info
  )
{
  BRIDGE_VARIABLE  Found;
  FOUND_COPY       *Copy;
  EFI_STATUS       Status;

  Status = BridgeStoreRead (Name, Guid, &Found);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (!Found.Volatile) {
    Copy = AllocatePool (sizeof (FOUND_COPY) + Found.DataSize);
    if (Copy == NULL) {
      return EFI_OUT_OF_RESOURCES;
    }

    CopyMem (&Copy->TimeStamp, Found.TimeStamp, sizeof (Copy->TimeStamp));
    CopyMem (Copy + 1, Found.Data, Found.DataSize);
    Copy->Next             = mAuthentication.Copies;
    mAuthentication.Copies = Copy;
    Found.Data             = (UINT8 *)(Copy + 1);
    Found.TimeStamp        = &Copy->TimeStamp;
  }

  ZeroMem (Info, sizeof (*Info));
  Info->VariableName = Name;
  Info->VendorGuid   = Guid;
  Info->Attributes   = Found.Attributes;
  Info->DataSize     = Found.DataSize;
  Info->Data         = Found.Data;
  Info->TimeStamp    = Found.TimeStamp;
  return EFI_SUCCESS;
}

STATIC
EFI_STATUS
EFIAPI
FindVariable (
  IN  CHAR16              *VariableName,
  IN  EFI_GUID            *VendorGuid,
  OUT AUTH_VARIABLE_INFO  *AuthVariableInfo
  )
{
  CONST CHAR16  *First;
  EFI_STATUS    Status;

  if ((VariableName == NULL) || (AuthVariableInfo == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  // The empty name asks for the first variable of the walk, whatever its GUID.
  if (VariableName[0] == 0) {
    Status = BridgeNextVariable (VariableName, &mNoGuid, &First, &mAuthentication.NextGuid, FALSE);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    return HandOut ((CHAR16 *)First, &mAuthentication.NextGuid, AuthVariableInfo);
  }

  if (VendorGuid == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  return HandOut (VariableName, VendorGuid, AuthVariableInfo);
}

STATIC
EFI_STATUS
EFIAPI
FindNextVariable (
  IN  CHAR16              *VariableName,
  IN  EFI_GUID            *VendorGuid,
  OUT AUTH_VARIABLE_INFO  *AuthVariableInfo
  )
{
  CONST CHAR16  *Next;
  EFI_STATUS    Status;

  if ((VariableName == NULL) || (AuthVariableInfo == NULL) || ((VariableName[0] != 0) && (VendorGuid == NULL))) {
    return EFI_INVALID_PARAMETER;
  }

  Status = BridgeNextVariable (VariableName, (VariableName[0] == 0) ? &mNoGuid : VendorGuid, &Next, &mAuthentication.NextGuid, FALSE);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  return HandOut ((CHAR16 *)Next, &mAuthentication.NextGuid, AuthVariableInfo);
}

STATIC
EFI_STATUS
EFIAPI
UpdateVariable (
  IN AUTH_VARIABLE_INFO  *AuthVariableInfo
  )
{
  return BridgeStoreWrite (
           AuthVariableInfo->VariableName,
           AuthVariableInfo->VendorGuid,
           AuthVariableInfo->Attributes,
           AuthVariableInfo->DataSize,
           AuthVariableInfo->Data,
           AuthVariableInfo->TimeStamp
           );
}

STATIC
EFI_STATUS
EFIAPI
GetScratchBuffer (
  IN OUT UINTN  *ScratchBufferSize,
  OUT    VOID   **ScratchBuffer
  )
{
  if (*ScratchBufferSize > BRIDGE_SCRATCH_SIZE) {
    *ScratchBufferSize = BRIDGE_SCRATCH_SIZE;
    return EFI_UNSUPPORTED;
  }

  *ScratchBuffer = mAuthentication.Scratch;
  return EFI_SUCCESS;
}

/**
  Whether the variables listed would all fit, written in that order: their data and names, each
  with the record header of the driver's authenticated layout, against what is left of the store
  their attributes name.
**/
STATIC
BOOLEAN
EFIAPI
CheckRemainingSpaceForConsistency (
  IN UINT32  Attributes,
  ...
  )
{
  VARIABLE_ENTRY_CONSISTENCY  *Entry;
  VA_LIST                     Marker;
  UINT64                      Maximum;
  UINT64                      Remaining;
  UINT64                      Needed;

  if (EFI_ERROR (BridgeStoreUsage ((BOOLEAN)((Attributes & EFI_VARIABLE_NON_VOLATILE) != 0), &Maximum, &Remaining))) {
    return FALSE;
  }

  Needed = 0;
  VA_START (Marker, Attributes);
  for (Entry = VA_ARG (Marker, VARIABLE_ENTRY_CONSISTENCY *); Entry != NULL; Entry = VA_ARG (Marker, VARIABLE_ENTRY_CONSISTENCY *)) {
    Needed += BRIDGE_RECORD_HEADER_SIZE + StrSize (Entry->Name) + Entry->VariableSize;
  }

  VA_END (Marker);
  return (BOOLEAN)(Needed <= Remaining);
}

STATIC
BOOLEAN
EFIAPI
AtRuntime (
  VOID
  )
{
  return BridgeAtRuntime ();
}

VOID
BridgeAuthenticationInitialize (
  VOID
  )
{
  AUTH_VAR_LIB_CONTEXT_OUT  Out;
  EFI_STATUS                Status;
  UINTN                     Index;

  ReleaseCopies ();
  if (mAuthentication.Scratch != NULL) {
    FreePool (mAuthentication.Scratch);
  }

  ZeroMem (&mAuthentication, sizeof (mAuthentication));
  mAuthentication.Scratch = AllocatePool (BRIDGE_SCRATCH_SIZE);
  if (mAuthentication.Scratch == NULL) {
    DEBUG ((DEBUG_ERROR, "CoprocVarBridge: no SMRAM to verify authenticated variables: every authenticated write is refused\n"));
    BridgeSecureBootModesInitialize (FALSE);
    return;
  }

  mAuthentication.Context.StructVersion = AUTH_VAR_LIB_CONTEXT_IN_STRUCT_VERSION;
  mAuthentication.Context.StructSize    = sizeof (mAuthentication.Context);
  // A variable's name and data together are held to the driver's limit, so is the signer database.
  mAuthentication.Context.MaxAuthVariableSize               = BRIDGE_NAME_AND_DATA_LIMIT;
  mAuthentication.Context.FindVariable                      = FindVariable;
  mAuthentication.Context.FindNextVariable                  = FindNextVariable;
  mAuthentication.Context.UpdateVariable                    = UpdateVariable;
  mAuthentication.Context.GetScratchBuffer                  = GetScratchBuffer;
  mAuthentication.Context.CheckRemainingSpaceForConsistency = CheckRemainingSpaceForConsistency;
  mAuthentication.Context.AtRuntime                         = AtRuntime;

  ZeroMem (&Out, sizeof (Out));
  Status = AuthVariableLibInitialize (&mAuthentication.Context, &Out);
  ReleaseCopies ();
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "CoprocVarBridge: authenticated variables cannot be verified (%r): every authenticated write is refused\n", Status));
    BridgeSecureBootModesInitialize (FALSE);
    return;
  }

  // The library's own variables, such as its signer database, are read-only to callers.
  for (Index = 0; Index < Out.AuthVarEntryCount; Index++) {
    Status = VarCheckLibVariablePropertySet (Out.AuthVarEntry[Index].Name, Out.AuthVarEntry[Index].Guid, &Out.AuthVarEntry[Index].VariableProperty);
    if (EFI_ERROR (Status)) {
      DEBUG ((DEBUG_ERROR, "CoprocVarBridge: the property of %s could not be set (%r): every authenticated write is refused\n", Out.AuthVarEntry[Index].Name, Status));
      BridgeSecureBootModesInitialize (FALSE);
      return;
    }
  }

  mAuthentication.Available = TRUE;
  DEBUG ((DEBUG_INFO, "CoprocVarBridge: authenticated variables are verified in SMM\n"));
  BridgeSecureBootModesInitialize (TRUE);
}

EFI_STATUS
BridgeCheckAuthenticationDescriptor (
  IN CONST VOID  *Data OPTIONAL,
  IN UINTN       DataSize
  )
{
  UINT32  Length;

  if ((Data == NULL) || (DataSize < OFFSET_OF (EFI_VARIABLE_AUTHENTICATION_2, AuthInfo) + OFFSET_OF (WIN_CERTIFICATE_UEFI_GUID, CertData))) {
    return EFI_SECURITY_VIOLATION;
  }

  Length = ReadUnaligned32 ((CONST UINT32 *)((CONST UINT8 *)Data + OFFSET_OF (EFI_VARIABLE_AUTHENTICATION_2, AuthInfo)));
  if ((Length < OFFSET_OF (WIN_CERTIFICATE_UEFI_GUID, CertData)) || (Length > DataSize - OFFSET_OF (EFI_VARIABLE_AUTHENTICATION_2, AuthInfo))) {
    return EFI_SECURITY_VIOLATION;
  }

  return EFI_SUCCESS;
}

STATIC
BOOLEAN
Named (
  IN CONST CHAR16    *Name,
  IN CONST EFI_GUID  *Guid,
  IN CONST CHAR16    *ExpectedName,
  IN CONST EFI_GUID  *ExpectedGuid
  )
{
  return CompareGuid (Guid, ExpectedGuid) && (StrCmp (Name, ExpectedName) == 0);
}

BOOLEAN
BridgeIsPlatformKey (
  IN CONST CHAR16    *Name,
  IN CONST EFI_GUID  *Guid
  )
{
  return Named (Name, Guid, EFI_PLATFORM_KEY_NAME, &gEfiGlobalVariableGuid);
}

BOOLEAN
BridgeIsSecureBootVariable (
  IN CONST CHAR16    *Name,
  IN CONST EFI_GUID  *Guid
  )
{
  return BridgeIsPlatformKey (Name, Guid) ||
         Named (Name, Guid, EFI_KEY_EXCHANGE_KEY_NAME, &gEfiGlobalVariableGuid) ||
         Named (Name, Guid, EFI_IMAGE_SECURITY_DATABASE, &gEfiImageSecurityDatabaseGuid) ||
         Named (Name, Guid, EFI_IMAGE_SECURITY_DATABASE1, &gEfiImageSecurityDatabaseGuid) ||
         Named (Name, Guid, EFI_IMAGE_SECURITY_DATABASE2, &gEfiImageSecurityDatabaseGuid) ||
         Named (Name, Guid, EFI_SECURE_BOOT_ENABLE_NAME, &gEfiSecureBootEnableDisableGuid) ||
         Named (Name, Guid, EFI_CUSTOM_MODE_NAME, &gEfiCustomModeEnableGuid);
}

EFI_STATUS
BridgeAuthenticatedWrite (
  IN CONST CHAR16    *VariableName,
  IN CONST EFI_GUID  *VendorGuid,
  IN UINT32          Attributes,
  IN UINTN           DataSize,
  IN CONST VOID      *Data OPTIONAL
  )
{
  EFI_STATUS  Status;
  BOOLEAN     PlatformKey;

  if (!mAuthentication.Available) {
    DEBUG ((DEBUG_INFO, "CoprocVarBridge: authenticated write of %s refused: no verification in this build\n", VariableName));
    return EFI_SECURITY_VIOLATION;
  }

  PlatformKey = BridgeIsPlatformKey (VariableName, VendorGuid);
  if (PlatformKey) {
    Status = BridgeSecureBootModesCheckKeyWrite (Attributes, DataSize, Data);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  Status = AuthVariableLibProcessVariable ((CHAR16 *)VariableName, (EFI_GUID *)VendorGuid, (VOID *)Data, DataSize, Attributes);
  ReleaseCopies ();
  if (PlatformKey && !EFI_ERROR (Status)) {
    BridgeSecureBootModesAfterKeyWrite ();
  }

  return Status;
}
