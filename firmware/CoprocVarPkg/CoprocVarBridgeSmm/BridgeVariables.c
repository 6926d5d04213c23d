// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  The variable services with UEFI semantics for UEFI callers and other SMM drivers, over the two
  stores of BridgeStore.c.

  Where the driver's own rules differ from what a UEFI caller expects, the bridge decides first:
  - once ExitBootServices was signalled, variables without runtime access are absent for UEFI
    callers, and only non-volatile runtime variables can be written;
  - the attributes of an existing variable are not changed (EFI_INVALID_PARAMETER), and a volatile
    and a non-volatile variable never share a name;
  - AuditMode and DeployedMode follow the Secure Boot modes (BridgeSecureBootModes.c);
  - a time-based authenticated write, a change of a variable stored with an authenticated attribute
    and a write of the Secure Boot key and policy variables are decided by AuthVariableLib
    (BridgeAuthentication.c), which verifies them before anything is stored.
**/

#include "Bridge.h"

typedef struct {
  BOOLEAN    EndOfDxe;
  BOOLEAN    AtRuntime;
} BRIDGE_STATE;

STATIC BRIDGE_STATE  mBridge;

EFI_STATUS
BridgeInitialize (
  IN COPROCVAR_SMM_VARIABLE_SERVICE  *Service OPTIONAL
  )
{
  EFI_STATUS  Status;

  ZeroMem (&mBridge, sizeof (mBridge));
  Status = BridgeStoreInitialize (Service);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  BridgeAuthenticationInitialize ();
  return EFI_SUCCESS;
}

BOOLEAN
BridgeAtRuntime (
  VOID
  )
{
  return mBridge.AtRuntime;
}

STATIC
BOOLEAN
HiddenAtRuntime (
  IN UINT32   Attributes,
  IN BOOLEAN  RuntimeRules
  )
{
  return RuntimeRules && mBridge.AtRuntime && ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0);
}

EFI_STATUS
BridgeGetVariable (
  IN     CONST CHAR16    *VariableName,
  IN     CONST EFI_GUID  *VendorGuid,
  OUT    UINT32          *Attributes OPTIONAL,
  IN OUT UINTN           *DataSize,
  OUT    VOID            *Data OPTIONAL,
  IN     BOOLEAN         RuntimeRules
  )
{
  BRIDGE_VARIABLE  Found;
  EFI_STATUS       Status;
  BOOLEAN          Volatile;

  if ((VariableName == NULL) || (VendorGuid == NULL) || (DataSize == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if ((VariableName[0] == 0) || !BridgeStoreReady ()) {
    return EFI_NOT_FOUND;
  }

  Status = BridgeStoreFind (VariableName, VendorGuid, &Volatile, &Found.DataSize);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // A buffer too small needs the size and the attributes only, both in the driver's store cache;
  // otherwise the variable is read whole, which gives its attributes as well.
  Found.Data = NULL;
  if (*DataSize < Found.DataSize) {
    Status = BridgeStoreAttributes (VariableName, VendorGuid, &Found.Attributes);
  } else {
    Status = BridgeStoreRead (VariableName, VendorGuid, &Found);
  }

  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (HiddenAtRuntime (Found.Attributes, RuntimeRules)) {
    return EFI_NOT_FOUND;
  }

  if (Attributes != NULL) {
    *Attributes = Found.Attributes;
  }

  if (*DataSize < Found.DataSize) {
    *DataSize = Found.DataSize;
    return EFI_BUFFER_TOO_SMALL;
  }

  if ((Data == NULL) && (Found.DataSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }

  if (Found.DataSize != 0) {
    CopyMem (Data, Found.Data, Found.DataSize);
  }

  *DataSize = Found.DataSize;
  return EFI_SUCCESS;
}

EFI_STATUS
BridgeNextVariable (
  IN  CONST CHAR16    *Name,
  IN  CONST EFI_GUID  *Guid,
  OUT CONST CHAR16    **NextName,
  OUT EFI_GUID        *NextGuid,
  IN  BOOLEAN         RuntimeRules
  )
{
  EFI_STATUS  Status;
  CHAR16      *Walked;
  UINT32      Attributes;
  UINTN       NameSize;

  if ((Name == NULL) || (Guid == NULL) || (NextName == NULL) || (NextGuid == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if (!BridgeStoreReady ()) {
    return EFI_NOT_FOUND;
  }

  NameSize = StrSize (Name);
  if (NameSize > BRIDGE_NAME_AND_DATA_LIMIT) {
    return EFI_INVALID_PARAMETER;
  }

  Walked = BridgeStoreNameBuffer ();
  CopyMem (Walked, Name, NameSize);
  CopyGuid (NextGuid, Guid);
  do {
    Status = BridgeStoreNext (Walked, NextGuid, &Attributes);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  } while (HiddenAtRuntime (Attributes, RuntimeRules));

  *NextName = Walked;
  return EFI_SUCCESS;
}

/**
  The attribute rules of a write, before anything is looked up.
**/
STATIC
EFI_STATUS
CheckWriteAttributes (
  IN UINT32   Attributes,
  IN BOOLEAN  IsDelete,
  IN BOOLEAN  RuntimeRules
  )
{
  if ((Attributes & ~BRIDGE_KNOWN_ATTRIBUTES) != 0) {
    return EFI_INVALID_PARAMETER;
  }

  // Deprecated in UEFI; platforms refuse it.
  if ((Attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0) {
    return EFI_UNSUPPORTED;
  }

  if (((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0) && ((Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0)) {
    return EFI_INVALID_PARAMETER;
  }

  if (((Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) && ((Attributes & EFI_VARIABLE_NON_VOLATILE) == 0)) {
    return EFI_INVALID_PARAMETER;
  }

  // After ExitBootServices only non-volatile runtime variables can be written.
  if (RuntimeRules && mBridge.AtRuntime && !IsDelete &&
      ((Attributes & (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS)) !=
       (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS)))
  {
    return EFI_INVALID_PARAMETER;
  }

  return EFI_SUCCESS;
}

/**
  The rules a caller's write meets against the variable it changes: hidden variables stay hidden,
  volatile ones are read-only after ExitBootServices, and the attributes of an existing variable
  are not changed. Says whether the variable is stored with an authenticated attribute, so that
  any change of it is the authentication library's to decide.

  A plain write of a non-volatile variable at boot time needs nothing of it: the driver checks the
  attributes itself, and one stored with an authenticated attribute has other attributes than the
  write. So the driver's walk is asked for its attributes only for the others.
**/
STATIC
EFI_STATUS
CheckAgainstExisting (
  IN  CONST CHAR16    *Name,
  IN  CONST EFI_GUID  *Guid,
  IN  UINT32          Attributes,
  IN  BOOLEAN         IsDelete,
  IN  BOOLEAN         RuntimeRules,
  OUT BOOLEAN         *Authenticated
  )
{
  EFI_STATUS  Status;
  UINT32      Stored;
  UINTN       DataSize;
  BOOLEAN     Volatile;

  *Authenticated = FALSE;
  Status         = BridgeStoreFind (Name, Guid, &Volatile, &DataSize);
  if (Status == EFI_NOT_FOUND) {
    return IsDelete ? EFI_NOT_FOUND : EFI_SUCCESS;
  }

  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (!Volatile && !IsDelete && ((Attributes & (EFI_VARIABLE_APPEND_WRITE | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) == 0) &&
      !(RuntimeRules && mBridge.AtRuntime))
  {
    return EFI_SUCCESS;
  }

  Status = BridgeStoreAttributes (Name, Guid, &Stored);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (HiddenAtRuntime (Stored, RuntimeRules)) {
    return IsDelete ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
  }

  // Runtime variables without NON_VOLATILE are read-only after ExitBootServices.
  if (Volatile && RuntimeRules && mBridge.AtRuntime) {
    return EFI_WRITE_PROTECTED;
  }

  if (BridgeAttributesDiffer (Attributes, Stored)) {
    return EFI_INVALID_PARAMETER;
  }

  *Authenticated = (BOOLEAN)((Stored & (EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS)) != 0);
  return EFI_SUCCESS;
}

EFI_STATUS
BridgeSetVariable (
  IN CONST CHAR16    *VariableName,
  IN CONST EFI_GUID  *VendorGuid,
  IN UINT32          Attributes,
  IN UINTN           DataSize,
  IN CONST VOID      *Data OPTIONAL,
  IN BOOLEAN         RuntimeRules
  )
{
  EFI_STATUS  Status;
  BOOLEAN     IsDelete;
  BOOLEAN     Authenticated;
  UINTN       NameSize;

  if ((VariableName == NULL) || (VariableName[0] == 0) || (VendorGuid == NULL) || ((DataSize != 0) && (Data == NULL))) {
    return EFI_INVALID_PARAMETER;
  }

  if (!BridgeStoreReady ()) {
    return EFI_NOT_READY;
  }

  NameSize = StrSize (VariableName);
  if ((NameSize > BRIDGE_NAME_AND_DATA_LIMIT) || (DataSize > BRIDGE_NAME_AND_DATA_LIMIT - NameSize)) {
    return EFI_INVALID_PARAMETER;
  }

  IsDelete = (BOOLEAN)((Attributes == 0) || ((DataSize == 0) && ((Attributes & EFI_VARIABLE_APPEND_WRITE) == 0)));
  Status   = CheckWriteAttributes (Attributes, IsDelete, RuntimeRules);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if ((Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0) {
    Status = BridgeCheckAuthenticationDescriptor (Data, DataSize);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  Status = VarCheckLibSetVariableCheck ((CHAR16 *)VariableName, (EFI_GUID *)VendorGuid, Attributes, DataSize, (VOID *)Data, VarCheckFromUntrusted);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (BridgeIsSecureBootModeVariable (VariableName, VendorGuid)) {
    return BridgeSetSecureBootMode (VariableName, VendorGuid, Attributes, DataSize, Data);
  }

  Status = CheckAgainstExisting (VariableName, VendorGuid, Attributes, IsDelete, RuntimeRules, &Authenticated);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (Authenticated || ((Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0) ||
      BridgeIsSecureBootVariable (VariableName, VendorGuid))
  {
    return BridgeAuthenticatedWrite (VariableName, VendorGuid, Attributes, DataSize, Data);
  }

  return BridgeStoreWrite (VariableName, VendorGuid, Attributes, DataSize, Data, NULL);
}

EFI_STATUS
BridgeQueryVariableInfo (
  IN  UINT32   Attributes,
  OUT UINT64   *MaximumVariableStorageSize,
  OUT UINT64   *RemainingVariableStorageSize,
  OUT UINT64   *MaximumVariableSize,
  IN  BOOLEAN  RuntimeRules
  )
{
  EFI_STATUS  Status;

  if ((MaximumVariableStorageSize == NULL) || (RemainingVariableStorageSize == NULL) || (MaximumVariableSize == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  // The attribute rules of a write come first: an attribute this platform does not support is
  // EFI_UNSUPPORTED whatever it is combined with.
  Status = CheckWriteAttributes (Attributes & ~EFI_VARIABLE_APPEND_WRITE, FALSE, FALSE);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if ((Attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == 0) {
    return EFI_INVALID_PARAMETER;
  }

  if (RuntimeRules && mBridge.AtRuntime && ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0)) {
    return EFI_INVALID_PARAMETER;
  }

  // The largest data that fits beside the shortest name, a character and its terminator.
  *MaximumVariableSize = BRIDGE_NAME_AND_DATA_LIMIT - 2 * sizeof (CHAR16);
  if (((Attributes & EFI_VARIABLE_NON_VOLATILE) != 0) && !BridgeStoreHasDriver ()) {
    *MaximumVariableSize = 0;
  }

  return BridgeStoreUsage ((BOOLEAN)((Attributes & EFI_VARIABLE_NON_VOLATILE) != 0), MaximumVariableStorageSize, RemainingVariableStorageSize);
}

EFI_STATUS
BridgeLockVariable (
  IN CONST CHAR16    *Name,
  IN CONST EFI_GUID  *Guid
  )
{
  VAR_CHECK_VARIABLE_PROPERTY  Property;
  EFI_STATUS                   Status;

  if ((Name == NULL) || (Name[0] == 0) || (Guid == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if (mBridge.EndOfDxe) {
    return EFI_ACCESS_DENIED;
  }

  // The lock is a read-only property, which the variable checks enforce from End of DXE on; the
  // variable's other properties stay as they were.
  Status = VarCheckLibVariablePropertyGet ((CHAR16 *)Name, (EFI_GUID *)Guid, &Property);
  if (Status == EFI_NOT_FOUND) {
    ZeroMem (&Property, sizeof (Property));
    Property.Revision = VAR_CHECK_VARIABLE_PROPERTY_REVISION;
    Property.MinSize  = 1;
    Property.MaxSize  = MAX_UINTN;
  } else if (EFI_ERROR (Status)) {
    return Status;
  }

  Property.Property |= VAR_CHECK_VARIABLE_PROPERTY_READ_ONLY;
  return VarCheckLibVariablePropertySet ((CHAR16 *)Name, (EFI_GUID *)Guid, &Property);
}

VOID
BridgeEndOfDxe (
  VOID
  )
{
  if (mBridge.EndOfDxe) {
    return;
  }

  VarCheckLibInitializeAtEndOfDxe (NULL);
  mBridge.EndOfDxe = TRUE;
}

BOOLEAN
BridgeAtEndOfDxe (
  VOID
  )
{
  return mBridge.EndOfDxe;
}

VOID
BridgeReadyToBoot (
  VOID
  )
{
  EFI_STATUS  Status;

  BridgeEndOfDxe ();
  if (IsVariablePolicyInterfaceLocked ()) {
    return;
  }

  Status = LockVariablePolicy ();
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "CoprocVarBridge: the variable policy could not be locked: %r\n", Status));
  }
}

VOID
BridgeExitBootServices (
  VOID
  )
{
  mBridge.AtRuntime = TRUE;
}

/**
  The variable reads of VarCheckPolicyLib's policies (one variable's state can lock another). Such
  reads see every variable, as the firmware does.
**/
EFI_STATUS
EFIAPI
VariableServiceGetVariable (
  IN     CHAR16    *VariableName,
  IN     EFI_GUID  *VendorGuid,
  OUT    UINT32    *Attributes OPTIONAL,
  IN OUT UINTN     *DataSize,
  OUT    VOID      *Data
  )
{
  return BridgeGetVariable (VariableName, VendorGuid, Attributes, DataSize, Data, FALSE);
}

//
// EFI_SMM_VARIABLE_PROTOCOL for other SMM drivers: the same services, without the runtime
// visibility rules, which are the UEFI callers' (other SMM drivers are firmware).
//

STATIC
EFI_STATUS
EFIAPI
SmmGetVariable (
  IN     CHAR16    *VariableName,
  IN     EFI_GUID  *VendorGuid,
  OUT    UINT32    *Attributes OPTIONAL,
  IN OUT UINTN     *DataSize,
  OUT    VOID      *Data OPTIONAL
  )
{
  return BridgeGetVariable (VariableName, VendorGuid, Attributes, DataSize, Data, FALSE);
}

STATIC
EFI_STATUS
EFIAPI
SmmGetNextVariableName (
  IN OUT UINTN     *VariableNameSize,
  IN OUT CHAR16    *VariableName,
  IN OUT EFI_GUID  *VendorGuid
  )
{
  CONST CHAR16  *Next;
  EFI_GUID      NextGuid;
  EFI_STATUS    Status;
  UINTN         NextSize;

  if ((VariableNameSize == NULL) || (VariableName == NULL) || (VendorGuid == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  // The caller's name must end within the caller's buffer.
  if (StrnLenS (VariableName, *VariableNameSize / sizeof (CHAR16)) == *VariableNameSize / sizeof (CHAR16)) {
    return EFI_INVALID_PARAMETER;
  }

  Status = BridgeNextVariable (VariableName, VendorGuid, &Next, &NextGuid, FALSE);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  NextSize = StrSize (Next);
  if (NextSize > *VariableNameSize) {
    *VariableNameSize = NextSize;
    return EFI_BUFFER_TOO_SMALL;
  }

  CopyMem (VariableName, Next, NextSize);
  CopyGuid (VendorGuid, &NextGuid);
  *VariableNameSize = NextSize;
  return EFI_SUCCESS;
}

STATIC
EFI_STATUS
EFIAPI
SmmSetVariable (
  IN CHAR16    *VariableName,
  IN EFI_GUID  *VendorGuid,
  IN UINT32    Attributes,
  IN UINTN     DataSize,
  IN VOID      *Data
  )
{
  return BridgeSetVariable (VariableName, VendorGuid, Attributes, DataSize, Data, FALSE);
}

STATIC
EFI_STATUS
EFIAPI
SmmQueryVariableInfo (
  IN  UINT32  Attributes,
  OUT UINT64  *MaximumVariableStorageSize,
  OUT UINT64  *RemainingVariableStorageSize,
  OUT UINT64  *MaximumVariableSize
  )
{
  return BridgeQueryVariableInfo (Attributes, MaximumVariableStorageSize, RemainingVariableStorageSize, MaximumVariableSize, FALSE);
}

EFI_SMM_VARIABLE_PROTOCOL  gBridgeSmmVariable = {
  SmmGetVariable,
  SmmGetNextVariableName,
  SmmSetVariable,
  SmmQueryVariableInfo
};
