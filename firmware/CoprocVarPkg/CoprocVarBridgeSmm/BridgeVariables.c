/** @file
  The variable services with UEFI semantics, over the driver's SmmVariableService for non-volatile
  variables and the SMRAM list of VolatileStore.c for volatile ones.

  Where the driver's own rules differ from what a UEFI caller expects, the bridge decides first:
  - deleting a variable that does not exist is EFI_NOT_FOUND (the driver answers
    EFI_INVALID_PARAMETER);
  - a variable without NON_VOLATILE is kept here (the driver refuses them);
  - EFI_VARIABLE_APPEND_WRITE appends (the driver replaces);
  - once ExitBootServices was signalled, variables without runtime access are absent for UEFI
    callers, and only non-volatile runtime variables can be written;
  - writes the driver would report done without storing them (its dropped-writes vendor GUID while
    its deferral is enabled) are refused with EFI_WRITE_PROTECTED;
  - time-based authenticated writes go to BridgeAuthenticatedWrite.
  No write is ever asked to be deferred: a write that returns EFI_SUCCESS is on the coprocessor.
**/

#include "VolatileStore.h"

typedef struct {
  COPROCVAR_SMM_VARIABLE_SERVICE    *Service;   // NULL: no non-volatile variables this boot
  BOOLEAN                           EndOfDxe;
  BOOLEAN                           AtRuntime;
  BOOLEAN                           Unanswered; // the coprocessor let an exchange time out
  UINT8                             *Work;      // SMRAM: a non-volatile variable's data, read whole
  CHAR16                            *NameWork;  // SMRAM: the name of the walk's current variable
} BRIDGE_STATE;

STATIC BRIDGE_STATE  mBridge;

// The driver records a time stamp with every write; it has no meaning for unauthenticated ones.
STATIC CONST EFI_TIME  mNoTimeStamp;

/// Whether the driver loaded a store: its capacity counts only the stores it loaded.
STATIC
BOOLEAN
StoresLoaded (
  IN COPROCVAR_SMM_VARIABLE_SERVICE  *Service
  )
{
  UINT32  Maximum;
  UINT32  Used;
  UINT32  UsedHardwareError;

  Maximum = 0;
  return (BOOLEAN)(!EFI_ERROR (Service->QueryStorageUsage (Service, 0, &Maximum, &Used, &UsedHardwareError)) && (Maximum != 0));
}

EFI_STATUS
BridgeInitialize (
  IN COPROCVAR_SMM_VARIABLE_SERVICE  *Service OPTIONAL
  )
{
  VolatileStoreReset ();
  if (mBridge.Work != NULL) {
    FreePool (mBridge.Work);
  }

  if (mBridge.NameWork != NULL) {
    FreePool (mBridge.NameWork);
  }

  ZeroMem (&mBridge, sizeof (mBridge));
  mBridge.Work     = AllocatePool (BRIDGE_NAME_AND_DATA_LIMIT);
  mBridge.NameWork = AllocatePool (BRIDGE_NAME_AND_DATA_LIMIT);
  if ((mBridge.Work == NULL) || (mBridge.NameWork == NULL)) {
    if (mBridge.Work != NULL) {
      FreePool (mBridge.Work);
    }

    if (mBridge.NameWork != NULL) {
      FreePool (mBridge.NameWork);
    }

    ZeroMem (&mBridge, sizeof (mBridge));
    return EFI_OUT_OF_RESOURCES;
  }

  mBridge.Service = Service;
  if ((Service != NULL) && !StoresLoaded (Service)) {
    // The driver runs, but its stores stayed empty: the coprocessor did not answer when it loaded
    // them. Its writes would fail each with a status that names the caller, not the coprocessor.
    DEBUG ((DEBUG_ERROR, "CoprocVarBridge: the coprocessor's stores did not load: non-volatile variables are unavailable this boot\n"));
    mBridge.Service = NULL;
  }

  return EFI_SUCCESS;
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

/**
  Whether the coprocessor may be asked: not once it has let one of the driver's exchanges run to its
  deadline this boot. Each further exchange would cost the driver's whole wait again, so that a boot
  with a coprocessor that stopped answering would take that wait for every variable it touches.
**/
STATIC
EFI_STATUS
CoprocessorAnswers (
  VOID
  )
{
  return mBridge.Unanswered ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

STATIC
VOID
NoteAnswer (
  IN EFI_STATUS  Status
  )
{
  if ((Status == EFI_TIMEOUT) && !mBridge.Unanswered) {
    DEBUG ((DEBUG_ERROR, "CoprocVarBridge: the coprocessor stopped answering: non-volatile variables are unavailable for the rest of this boot\n"));
    mBridge.Unanswered = TRUE;
  }
}

/// The driver's read of a variable into the work buffer, Size bytes at most.
STATIC
EFI_STATUS
DriverRead (
  IN     CONST CHAR16    *Name,
  IN     CONST EFI_GUID  *Guid,
  OUT    UINT32          *Attributes OPTIONAL,
  IN OUT UINT64          *Size
  )
{
  UINT8  Deferred;

  return mBridge.Service->GetVariable (mBridge.Service, 0, 0, Name, Guid, Attributes, Size, mBridge.Work, &Deferred);
}

/**
  Reads a non-volatile variable whole into the work buffer.

  @retval EFI_NOT_FOUND  No such variable, or no driver.
**/
STATIC
EFI_STATUS
ReadStored (
  IN  CONST CHAR16    *Name,
  IN  CONST EFI_GUID  *Guid,
  OUT UINT32          *Attributes,
  OUT UINTN           *DataSize
  )
{
  EFI_STATUS  Status;
  UINT64      Size;

  if (mBridge.Service == NULL) {
    return EFI_NOT_FOUND;
  }

  Status = CoprocessorAnswers ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Size        = BRIDGE_NAME_AND_DATA_LIMIT;
  *Attributes = 0;
  Status      = DriverRead (Name, Guid, Attributes, &Size);
  NoteAnswer (Status);
  if (EFI_ERROR (Status)) {
    if (Status != EFI_NOT_FOUND) {
      DEBUG ((DEBUG_ERROR, "CoprocVarBridge: reading %g:%s from the coprocessor failed: %r\n", Guid, Name, Status));
    }

    return Status;
  }

  *DataSize = (UINTN)Size;
  return EFI_SUCCESS;
}

/**
  The data size of a non-volatile variable, from the driver's store cache alone: a read that asks
  for no data is answered without reaching the coprocessor.

  @retval EFI_NOT_FOUND  No such variable, or no driver.
**/
STATIC
EFI_STATUS
SizeOfStored (
  IN  CONST CHAR16    *Name,
  IN  CONST EFI_GUID  *Guid,
  OUT UINTN           *DataSize
  )
{
  EFI_STATUS  Status;
  UINT64      Size;

  if (mBridge.Service == NULL) {
    return EFI_NOT_FOUND;
  }

  Size   = 0;
  Status = DriverRead (Name, Guid, NULL, &Size);
  if ((Status != EFI_BUFFER_TOO_SMALL) && EFI_ERROR (Status)) {
    return Status;
  }

  *DataSize = (UINTN)Size;
  return EFI_SUCCESS;
}

/// Whether a non-volatile variable exists, from the driver's store cache alone.
STATIC
EFI_STATUS
ProbeStored (
  IN  CONST CHAR16    *Name,
  IN  CONST EFI_GUID  *Guid,
  OUT BOOLEAN         *Exists
  )
{
  EFI_STATUS  Status;
  UINTN       Size;

  Status  = SizeOfStored (Name, Guid, &Size);
  *Exists = (BOOLEAN)!EFI_ERROR (Status);
  return (Status == EFI_NOT_FOUND) ? EFI_SUCCESS : Status;
}

/**
  The attributes of a non-volatile variable, from the driver's walk over its store cache, which
  hands out each name with its attributes and reaches the coprocessor for none of them.
**/
STATIC
EFI_STATUS
AttributesOfStored (
  IN  CONST CHAR16    *Name,
  IN  CONST EFI_GUID  *Guid,
  OUT UINT32          *Attributes
  )
{
  EFI_GUID    WalkGuid;
  EFI_STATUS  Status;
  UINT64      Size;
  UINTN       NameSize;

  NameSize              = StrSize (Name);
  mBridge.NameWork[0]   = 0;
  ZeroMem (&WalkGuid, sizeof (WalkGuid));
  do {
    Size   = BRIDGE_NAME_AND_DATA_LIMIT;
    Status = mBridge.Service->GetNextVariableName (mBridge.Service, &Size, mBridge.NameWork, &WalkGuid, Attributes);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  } while ((Size != NameSize) || !CompareGuid (&WalkGuid, Guid) || (CompareMem (mBridge.NameWork, Name, NameSize) != 0));

  return EFI_SUCCESS;
}

STATIC
EFI_STATUS
WriteStored (
  IN CONST CHAR16    *Name,
  IN CONST EFI_GUID  *Guid,
  IN UINT32          Attributes,
  IN UINTN           DataSize,
  IN CONST VOID      *Data OPTIONAL
  )
{
  EFI_STATUS  Status;
  UINT8       Deferred;

  if (mBridge.Service == NULL) {
    return EFI_DEVICE_ERROR;
  }

  // The driver would answer EFI_SUCCESS and store nothing.
  if (CompareGuid (Guid, &gCoprocVarDroppedWritesVendorGuid) && mBridge.Service->IsDeferralActive (mBridge.Service)) {
    return EFI_WRITE_PROTECTED;
  }

  Status = CoprocessorAnswers ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Deferred = 0;
  Status   = mBridge.Service->SetVariable (
                              mBridge.Service,
                              0,
                              0,
                              Name,
                              Guid,
                              Attributes,
                              DataSize,
                              Data,
                              0,
                              0,
                              &mNoTimeStamp,
                              &Deferred
                              );
  NoteAnswer (Status);
  // A refused request is the caller's; anything else is the coprocessor's, and the log says so.
  if (EFI_ERROR (Status) && (Status != EFI_INVALID_PARAMETER)) {
    DEBUG ((DEBUG_ERROR, "CoprocVarBridge: writing %g:%s to the coprocessor failed: %r\n", Guid, Name, Status));
  }

  return Status;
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
  VOLATILE_VARIABLE  *Volatile;
  CONST UINT8        *Found;
  UINT32             FoundAttributes;
  UINTN              FoundSize;
  EFI_STATUS         Status;

  if ((VariableName == NULL) || (VendorGuid == NULL) || (DataSize == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if ((VariableName[0] == 0) || (mBridge.Work == NULL)) {
    return EFI_NOT_FOUND;
  }

  Volatile = VolatileFind (VariableName, VendorGuid);
  if (Volatile != NULL) {
    Found           = VolatileData (Volatile);
    FoundAttributes = Volatile->Attributes;
    FoundSize       = Volatile->DataSize;
  } else {
    Status = SizeOfStored (VariableName, VendorGuid, &FoundSize);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    // A buffer too small needs the size and the attributes only, both in the driver's store cache;
    // otherwise the variable is read whole, which gives its attributes as well.
    Status = (*DataSize < FoundSize) ? AttributesOfStored (VariableName, VendorGuid, &FoundAttributes)
                                     : ReadStored (VariableName, VendorGuid, &FoundAttributes, &FoundSize);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    Found = mBridge.Work;
  }

  if (HiddenAtRuntime (FoundAttributes, RuntimeRules)) {
    return EFI_NOT_FOUND;
  }

  if (Attributes != NULL) {
    *Attributes = FoundAttributes;
  }

  if (*DataSize < FoundSize) {
    *DataSize = FoundSize;
    return EFI_BUFFER_TOO_SMALL;
  }

  if ((Data == NULL) && (FoundSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }

  if (FoundSize != 0) {
    CopyMem (Data, Found, FoundSize);
  }

  *DataSize = FoundSize;
  return EFI_SUCCESS;
}

/// The variable after (Name, Guid) in either store, runtime visibility aside.
STATIC
EFI_STATUS
StepWalk (
  IN OUT CHAR16    *Name,
  IN OUT EFI_GUID  *Guid,
  OUT    UINT32    *Attributes
  )
{
  VOLATILE_VARIABLE  *Volatile;
  UINT64             Size;
  EFI_STATUS         Status;

  Volatile = (Name[0] == 0) ? NULL : VolatileFind (Name, Guid);
  if (Volatile != NULL) {
    Volatile = Volatile->Next;
  } else {
    if (mBridge.Service != NULL) {
      Size   = BRIDGE_NAME_AND_DATA_LIMIT;
      Status = mBridge.Service->GetNextVariableName (mBridge.Service, &Size, Name, Guid, Attributes);
      if (Status != EFI_NOT_FOUND) {
        return Status;
      }
    } else if (Name[0] != 0) {
      return EFI_INVALID_PARAMETER;
    }

    // The end of the non-volatile walk: the volatile variables follow.
    Volatile = VolatileFirst ();
  }

  if (Volatile == NULL) {
    return EFI_NOT_FOUND;
  }

  CopyMem (Name, VolatileName (Volatile), Volatile->NameSize);
  CopyGuid (Guid, &Volatile->Guid);
  *Attributes = Volatile->Attributes;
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
  UINT32      Attributes;
  UINTN       NameSize;

  if ((Name == NULL) || (Guid == NULL) || (NextName == NULL) || (NextGuid == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if (mBridge.NameWork == NULL) {
    return EFI_NOT_FOUND;
  }

  NameSize = StrSize (Name);
  if (NameSize > BRIDGE_NAME_AND_DATA_LIMIT) {
    return EFI_INVALID_PARAMETER;
  }

  CopyMem (mBridge.NameWork, Name, NameSize);
  CopyGuid (NextGuid, Guid);
  do {
    Status = StepWalk (mBridge.NameWork, NextGuid, &Attributes);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  } while (HiddenAtRuntime (Attributes, RuntimeRules));

  *NextName = mBridge.NameWork;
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

STATIC
BOOLEAN
AttributesDiffer (
  IN UINT32  Requested,
  IN UINT32  Stored
  )
{
  return (Requested != 0) && ((Requested & ~EFI_VARIABLE_APPEND_WRITE) != Stored);
}

STATIC
EFI_STATUS
SetVolatile (
  IN VOLATILE_VARIABLE  *Existing,
  IN CONST CHAR16       *Name,
  IN CONST EFI_GUID     *Guid,
  IN UINT32             Attributes,
  IN UINTN              DataSize,
  IN CONST VOID         *Data OPTIONAL,
  IN BOOLEAN            IsDelete,
  IN BOOLEAN            RuntimeRules
  )
{
  if (HiddenAtRuntime (Existing->Attributes, RuntimeRules)) {
    return IsDelete ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
  }

  // Runtime variables without NON_VOLATILE are read-only after ExitBootServices.
  if (RuntimeRules && mBridge.AtRuntime) {
    return EFI_WRITE_PROTECTED;
  }

  if (AttributesDiffer (Attributes, Existing->Attributes)) {
    return EFI_INVALID_PARAMETER;
  }

  if (IsDelete) {
    VolatileRemove (Existing);
    return EFI_SUCCESS;
  }

  if ((Attributes & EFI_VARIABLE_APPEND_WRITE) == 0) {
    return VolatileWrite (Existing, Name, Guid, Existing->Attributes, NULL, 0, Data, DataSize);
  }

  if (DataSize == 0) {
    return EFI_SUCCESS;
  }

  if (Existing->NameSize + Existing->DataSize + DataSize > BRIDGE_NAME_AND_DATA_LIMIT) {
    return EFI_OUT_OF_RESOURCES;
  }

  return VolatileWrite (Existing, Name, Guid, Existing->Attributes, VolatileData (Existing), Existing->DataSize, Data, DataSize);
}

STATIC
EFI_STATUS
SetStored (
  IN CONST CHAR16    *Name,
  IN CONST EFI_GUID  *Guid,
  IN UINT32          Attributes,
  IN UINTN           DataSize,
  IN CONST VOID      *Data OPTIONAL,
  IN BOOLEAN         IsDelete,
  IN BOOLEAN         RuntimeRules
  )
{
  EFI_STATUS  Status;
  UINT32      StoredAttributes;
  UINTN       StoredSize;
  BOOLEAN     Append;

  Append = (BOOLEAN)(!IsDelete && ((Attributes & EFI_VARIABLE_APPEND_WRITE) != 0));
  // A plain write at boot time needs nothing of the stored variable: the driver checks the
  // attributes itself. The others need its attributes, and an append its data.
  if (!IsDelete && !Append && !(RuntimeRules && mBridge.AtRuntime)) {
    return WriteStored (Name, Guid, Attributes, DataSize, Data);
  }

  Status = ReadStored (Name, Guid, &StoredAttributes, &StoredSize);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (HiddenAtRuntime (StoredAttributes, RuntimeRules)) {
    return IsDelete ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
  }

  // Deleting or changing an authenticated variable takes an authenticated write.
  if ((StoredAttributes & (EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS)) != 0) {
    return EFI_SECURITY_VIOLATION;
  }

  if (AttributesDiffer (Attributes, StoredAttributes)) {
    return EFI_INVALID_PARAMETER;
  }

  if (IsDelete) {
    return WriteStored (Name, Guid, 0, 0, NULL);
  }

  if (!Append) {
    return WriteStored (Name, Guid, Attributes, DataSize, Data);
  }

  if (DataSize == 0) {
    return EFI_SUCCESS;
  }

  if (StrSize (Name) + StoredSize + DataSize > BRIDGE_NAME_AND_DATA_LIMIT) {
    return EFI_OUT_OF_RESOURCES;
  }

  CopyMem (mBridge.Work + StoredSize, Data, DataSize);
  return WriteStored (Name, Guid, StoredAttributes, StoredSize + DataSize, mBridge.Work);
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
  VOLATILE_VARIABLE  *Volatile;
  EFI_STATUS         Status;
  BOOLEAN            IsDelete;
  BOOLEAN            Exists;
  UINTN              NameSize;

  if ((VariableName == NULL) || (VariableName[0] == 0) || (VendorGuid == NULL) || ((DataSize != 0) && (Data == NULL))) {
    return EFI_INVALID_PARAMETER;
  }

  if (mBridge.Work == NULL) {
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
    return BridgeAuthenticatedWrite (VariableName, VendorGuid, Attributes, DataSize, Data);
  }

  Status = VarCheckLibSetVariableCheck ((CHAR16 *)VariableName, (EFI_GUID *)VendorGuid, Attributes, DataSize, (VOID *)Data, VarCheckFromUntrusted);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Volatile = VolatileFind (VariableName, VendorGuid);
  if (Volatile != NULL) {
    return SetVolatile (Volatile, VariableName, VendorGuid, Attributes, DataSize, Data, IsDelete, RuntimeRules);
  }

  Status = ProbeStored (VariableName, VendorGuid, &Exists);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (Exists) {
    return SetStored (VariableName, VendorGuid, Attributes, DataSize, Data, IsDelete, RuntimeRules);
  }

  if (IsDelete) {
    return EFI_NOT_FOUND;
  }

  // An append to nothing with nothing to append leaves nothing.
  if (DataSize == 0) {
    return EFI_SUCCESS;
  }

  Attributes &= ~EFI_VARIABLE_APPEND_WRITE;
  if ((Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
    return VolatileWrite (NULL, VariableName, VendorGuid, Attributes, NULL, 0, Data, DataSize);
  }

  return WriteStored (VariableName, VendorGuid, Attributes, DataSize, Data);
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
  UINT32      Maximum;
  UINT32      Used;
  UINT32      UsedHardwareError;
  UINT64      InUse;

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
  if ((Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
    *MaximumVariableStorageSize   = BRIDGE_VOLATILE_STORE_SIZE;
    *RemainingVariableStorageSize = BRIDGE_VOLATILE_STORE_SIZE - VolatileUsed ();
    return EFI_SUCCESS;
  }

  if (mBridge.Service == NULL) {
    *MaximumVariableStorageSize   = 0;
    *RemainingVariableStorageSize = 0;
    *MaximumVariableSize          = 0;
    return EFI_SUCCESS;
  }

  // Hardware error records share the stores with every other variable.
  Status = mBridge.Service->QueryStorageUsage (mBridge.Service, 0, &Maximum, &Used, &UsedHardwareError);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  InUse                         = (UINT64)Used + UsedHardwareError;
  *MaximumVariableStorageSize   = Maximum;
  *RemainingVariableStorageSize = (InUse < Maximum) ? Maximum - InUse : 0;
  return EFI_SUCCESS;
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
