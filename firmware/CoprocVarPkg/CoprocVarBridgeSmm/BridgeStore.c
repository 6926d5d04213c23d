// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  Where the bridge keeps variables: non-volatile ones in the driver's stores on the coprocessor,
  through SmmVariableService, and volatile ones in the SMRAM list of VolatileStore.c.

  This file does what its callers decided a caller may do (BridgeVariables.c for the UEFI rules,
  BridgeAuthentication.c for authenticated writes): it applies no variable checks and no runtime
  visibility, as the firmware sees every variable. It keeps the semantics every caller shares:
  deleting a variable that does not exist is EFI_NOT_FOUND (the driver answers
  EFI_INVALID_PARAMETER); a variable without NON_VOLATILE is kept here (the driver refuses them);
  EFI_VARIABLE_APPEND_WRITE appends (the driver replaces), keeping the later of the two time stamps;
  writes the driver would report done without storing them (its dropped-writes vendor GUID while its
  deferral is enabled) are refused with EFI_WRITE_PROTECTED.

  No write is ever asked to be deferred: a write that returns EFI_SUCCESS is on the coprocessor.
  Once the coprocessor has let one of the driver's exchanges run to its deadline, it is asked
  nothing more this boot: each further exchange would cost the driver's whole wait again, so that a
  boot with a coprocessor that stopped answering would take that wait for every variable it touches.
**/

#include "VolatileStore.h"

typedef struct {
  COPROCVAR_SMM_VARIABLE_SERVICE    *Service;       // NULL: no non-volatile variables this boot
  BOOLEAN                           Unanswered;     // the coprocessor let an exchange time out
  UINT8                             *Work;          // SMRAM: a non-volatile variable's data, read whole
  EFI_TIME                          WorkTimeStamp;  // and its time stamp
  CHAR16                            *NameWork;      // SMRAM: the name of the walk's current variable
} BRIDGE_STORE;

STATIC BRIDGE_STORE  mStore;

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

STATIC
VOID
ReleaseBuffers (
  VOID
  )
{
  if (mStore.Work != NULL) {
    FreePool (mStore.Work);
  }

  if (mStore.NameWork != NULL) {
    FreePool (mStore.NameWork);
  }

  ZeroMem (&mStore, sizeof (mStore));
}

EFI_STATUS
BridgeStoreInitialize (
  IN COPROCVAR_SMM_VARIABLE_SERVICE  *Service OPTIONAL
  )
{
  VolatileStoreReset ();
  ReleaseBuffers ();
  mStore.Work     = AllocatePool (BRIDGE_NAME_AND_DATA_LIMIT);
  mStore.NameWork = AllocatePool (BRIDGE_NAME_AND_DATA_LIMIT);
  if ((mStore.Work == NULL) || (mStore.NameWork == NULL)) {
    ReleaseBuffers ();
    return EFI_OUT_OF_RESOURCES;
  }

  mStore.Service = Service;
  if ((Service != NULL) && !StoresLoaded (Service)) {
    // The driver runs, but its stores stayed empty: the coprocessor did not answer when it loaded
    // them. Its writes would fail each with a status that names the caller, not the coprocessor.
    DEBUG ((DEBUG_ERROR, "CoprocVarBridge: the coprocessor's stores did not load: non-volatile variables are unavailable this boot\n"));
    mStore.Service = NULL;
  }

  return EFI_SUCCESS;
}

BOOLEAN
BridgeStoreReady (
  VOID
  )
{
  return (BOOLEAN)(mStore.Work != NULL);
}

STATIC
EFI_STATUS
CoprocessorAnswers (
  VOID
  )
{
  return mStore.Unanswered ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

STATIC
VOID
NoteAnswer (
  IN EFI_STATUS  Status
  )
{
  if ((Status == EFI_TIMEOUT) && !mStore.Unanswered) {
    DEBUG ((DEBUG_ERROR, "CoprocVarBridge: the coprocessor stopped answering: non-volatile variables are unavailable for the rest of this boot\n"));
    mStore.Unanswered = TRUE;
  }
}

/// The driver's read of a variable and its time stamp into the work buffer, Size bytes at most.
STATIC
EFI_STATUS
DriverRead (
  IN     CONST CHAR16    *Name,
  IN     CONST EFI_GUID  *Guid,
  OUT    UINT32          *Attributes OPTIONAL,
  IN OUT UINT64          *Size
  )
{
  UINT32  PubKeyIndex;
  UINT64  MonotonicCount;
  UINT8   Deferred;

  return mStore.Service->GetAuthenticatedVariable (
                           mStore.Service,
                           0,
                           0,
                           Name,
                           Guid,
                           Attributes,
                           Size,
                           mStore.Work,
                           &PubKeyIndex,
                           &MonotonicCount,
                           &mStore.WorkTimeStamp,
                           &Deferred
                           );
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

  if (mStore.Service == NULL) {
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

  if (mStore.Service == NULL) {
    return EFI_NOT_FOUND;
  }

  // Even a read of no data may reach the coprocessor: the driver reloads a store whose write failed
  // before it answers from that store again.
  Status = CoprocessorAnswers ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Size   = 0;
  Status = DriverRead (Name, Guid, NULL, &Size);
  NoteAnswer (Status);
  if ((Status != EFI_BUFFER_TOO_SMALL) && EFI_ERROR (Status)) {
    return Status;
  }

  *DataSize = (UINTN)Size;
  return EFI_SUCCESS;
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

  Status = CoprocessorAnswers ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  NameSize           = StrSize (Name);
  mStore.NameWork[0] = 0;
  ZeroMem (&WalkGuid, sizeof (WalkGuid));
  do {
    Size   = BRIDGE_NAME_AND_DATA_LIMIT;
    Status = mStore.Service->GetNextVariableName (mStore.Service, &Size, mStore.NameWork, &WalkGuid, Attributes);
    NoteAnswer (Status);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  } while ((Size != NameSize) || !CompareGuid (&WalkGuid, Guid) || (CompareMem (mStore.NameWork, Name, NameSize) != 0));

  return EFI_SUCCESS;
}

STATIC
EFI_STATUS
WriteStored (
  IN CONST CHAR16    *Name,
  IN CONST EFI_GUID  *Guid,
  IN UINT32          Attributes,
  IN UINTN           DataSize,
  IN CONST VOID      *Data OPTIONAL,
  IN CONST EFI_TIME  *TimeStamp
  )
{
  EFI_STATUS  Status;
  UINT8       Deferred;

  if (mStore.Service == NULL) {
    return EFI_DEVICE_ERROR;
  }

  // The driver would answer EFI_SUCCESS and store nothing.
  if (CompareGuid (Guid, &gCoprocVarDroppedWritesVendorGuid) && mStore.Service->IsDeferralActive (mStore.Service)) {
    return EFI_WRITE_PROTECTED;
  }

  Status = CoprocessorAnswers ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Deferred = 0;
  Status   = mStore.Service->SetVariable (
                             mStore.Service,
                             0,
                             0,
                             Name,
                             Guid,
                             Attributes,
                             DataSize,
                             Data,
                             0,
                             0,
                             TimeStamp,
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
BridgeStoreFind (
  IN  CONST CHAR16    *Name,
  IN  CONST EFI_GUID  *Guid,
  OUT BOOLEAN         *Volatile,
  OUT UINTN           *DataSize
  )
{
  VOLATILE_VARIABLE  *Record;

  Record = VolatileFind (Name, Guid);
  if (Record != NULL) {
    *Volatile = TRUE;
    *DataSize = Record->DataSize;
    return EFI_SUCCESS;
  }

  *Volatile = FALSE;
  return SizeOfStored (Name, Guid, DataSize);
}

EFI_STATUS
BridgeStoreAttributes (
  IN  CONST CHAR16    *Name,
  IN  CONST EFI_GUID  *Guid,
  OUT UINT32          *Attributes
  )
{
  VOLATILE_VARIABLE  *Record;

  Record = VolatileFind (Name, Guid);
  if (Record != NULL) {
    *Attributes = Record->Attributes;
    return EFI_SUCCESS;
  }

  if (mStore.Service == NULL) {
    return EFI_NOT_FOUND;
  }

  return AttributesOfStored (Name, Guid, Attributes);
}

EFI_STATUS
BridgeStoreRead (
  IN  CONST CHAR16    *Name,
  IN  CONST EFI_GUID  *Guid,
  OUT BRIDGE_VARIABLE *Variable
  )
{
  VOLATILE_VARIABLE  *Record;

  Record = VolatileFind (Name, Guid);
  if (Record != NULL) {
    Variable->Attributes = Record->Attributes;
    Variable->DataSize   = Record->DataSize;
    Variable->Data       = VolatileData (Record);
    Variable->TimeStamp  = &Record->TimeStamp;
    Variable->Volatile   = TRUE;
    return EFI_SUCCESS;
  }

  Variable->Data      = mStore.Work;
  Variable->TimeStamp = &mStore.WorkTimeStamp;
  Variable->Volatile  = FALSE;
  return ReadStored (Name, Guid, &Variable->Attributes, &Variable->DataSize);
}

EFI_STATUS
BridgeStoreNext (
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
    if (mStore.Service != NULL) {
      Status = CoprocessorAnswers ();
      if (EFI_ERROR (Status)) {
        return Status;
      }

      Size   = BRIDGE_NAME_AND_DATA_LIMIT;
      Status = mStore.Service->GetNextVariableName (mStore.Service, &Size, Name, Guid, Attributes);
      NoteAnswer (Status);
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

CHAR16 *
BridgeStoreNameBuffer (
  VOID
  )
{
  return mStore.NameWork;
}

EFI_STATUS
BridgeStoreUsage (
  IN  BOOLEAN  NonVolatile,
  OUT UINT64   *Maximum,
  OUT UINT64   *Remaining
  )
{
  EFI_STATUS  Status;
  UINT32      StoreMaximum;
  UINT32      Used;
  UINT32      UsedHardwareError;
  UINT64      InUse;

  if (!NonVolatile) {
    *Maximum   = BRIDGE_VOLATILE_STORE_SIZE;
    *Remaining = BRIDGE_VOLATILE_STORE_SIZE - VolatileUsed ();
    return EFI_SUCCESS;
  }

  if (mStore.Service == NULL) {
    *Maximum   = 0;
    *Remaining = 0;
    return EFI_SUCCESS;
  }

  // Hardware error records share the stores with every other variable.
  Status = mStore.Service->QueryStorageUsage (mStore.Service, 0, &StoreMaximum, &Used, &UsedHardwareError);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  InUse      = (UINT64)Used + UsedHardwareError;
  *Maximum   = StoreMaximum;
  *Remaining = (InUse < StoreMaximum) ? StoreMaximum - InUse : 0;
  return EFI_SUCCESS;
}

BOOLEAN
BridgeStoreHasDriver (
  VOID
  )
{
  return (BOOLEAN)(mStore.Service != NULL);
}

/**
  Whether New is later than Stored. UEFI's time stamps carry no time zone, so that their fields
  compare in order. AuthVariableLib hands out the one of a write where it lies in the caller's data,
  behind the name, so that either may be unaligned: they are compared as copies.
**/
STATIC
BOOLEAN
IsLater (
  IN CONST EFI_TIME  *New,
  IN CONST EFI_TIME  *Stored
  )
{
  EFI_TIME  A;
  EFI_TIME  B;

  CopyMem (&A, New, sizeof (A));
  CopyMem (&B, Stored, sizeof (B));
  if (A.Year != B.Year) {
    return (BOOLEAN)(A.Year > B.Year);
  }

  if (A.Month != B.Month) {
    return (BOOLEAN)(A.Month > B.Month);
  }

  if (A.Day != B.Day) {
    return (BOOLEAN)(A.Day > B.Day);
  }

  if (A.Hour != B.Hour) {
    return (BOOLEAN)(A.Hour > B.Hour);
  }

  if (A.Minute != B.Minute) {
    return (BOOLEAN)(A.Minute > B.Minute);
  }

  if (A.Second != B.Second) {
    return (BOOLEAN)(A.Second > B.Second);
  }

  return (BOOLEAN)(A.Nanosecond > B.Nanosecond);
}

/// The time stamp an append keeps: the later of the stored one and the write's.
STATIC
CONST EFI_TIME *
LaterTimeStamp (
  IN CONST EFI_TIME  *Stored,
  IN CONST EFI_TIME  *New OPTIONAL
  )
{
  return ((New != NULL) && IsLater (New, Stored)) ? New : Stored;
}

BOOLEAN
BridgeAttributesDiffer (
  IN UINT32  Requested,
  IN UINT32  Stored
  )
{
  return (Requested != 0) && ((Requested & ~EFI_VARIABLE_APPEND_WRITE) != Stored);
}

STATIC
EFI_STATUS
WriteVolatile (
  IN VOLATILE_VARIABLE  *Existing,
  IN CONST CHAR16       *Name,
  IN CONST EFI_GUID     *Guid,
  IN UINT32             Attributes,
  IN UINTN              DataSize,
  IN CONST VOID         *Data OPTIONAL,
  IN CONST EFI_TIME     *TimeStamp OPTIONAL,
  IN BOOLEAN            IsDelete
  )
{
  if (BridgeAttributesDiffer (Attributes, Existing->Attributes)) {
    return EFI_INVALID_PARAMETER;
  }

  if (IsDelete) {
    VolatileRemove (Existing);
    return EFI_SUCCESS;
  }

  if ((Attributes & EFI_VARIABLE_APPEND_WRITE) == 0) {
    return VolatileWrite (Existing, Name, Guid, Existing->Attributes, NULL, 0, Data, DataSize, TimeStamp);
  }

  if (DataSize == 0) {
    return EFI_SUCCESS;
  }

  if (Existing->NameSize + Existing->DataSize + DataSize > BRIDGE_NAME_AND_DATA_LIMIT) {
    return EFI_OUT_OF_RESOURCES;
  }

  return VolatileWrite (
           Existing,
           Name,
           Guid,
           Existing->Attributes,
           VolatileData (Existing),
           Existing->DataSize,
           Data,
           DataSize,
           LaterTimeStamp (&Existing->TimeStamp, TimeStamp)
           );
}

STATIC
EFI_STATUS
WriteExistingStored (
  IN CONST CHAR16    *Name,
  IN CONST EFI_GUID  *Guid,
  IN UINT32          Attributes,
  IN UINTN           DataSize,
  IN CONST VOID      *Data OPTIONAL,
  IN CONST EFI_TIME  *TimeStamp,
  IN BOOLEAN         IsDelete
  )
{
  EFI_STATUS  Status;
  UINT32      StoredAttributes;
  UINTN       StoredSize;

  // A delete or a replace needs nothing of the stored variable: the driver checks the attributes
  // itself. An append needs its data and time stamp.
  if (IsDelete) {
    return WriteStored (Name, Guid, 0, 0, NULL, TimeStamp);
  }

  if ((Attributes & EFI_VARIABLE_APPEND_WRITE) == 0) {
    return WriteStored (Name, Guid, Attributes, DataSize, Data, TimeStamp);
  }

  Status = ReadStored (Name, Guid, &StoredAttributes, &StoredSize);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (BridgeAttributesDiffer (Attributes, StoredAttributes)) {
    return EFI_INVALID_PARAMETER;
  }

  if (DataSize == 0) {
    return EFI_SUCCESS;
  }

  if (StrSize (Name) + StoredSize + DataSize > BRIDGE_NAME_AND_DATA_LIMIT) {
    return EFI_OUT_OF_RESOURCES;
  }

  CopyMem (mStore.Work + StoredSize, Data, DataSize);
  return WriteStored (Name, Guid, StoredAttributes, StoredSize + DataSize, mStore.Work, LaterTimeStamp (&mStore.WorkTimeStamp, TimeStamp));
}

EFI_STATUS
BridgeStoreWrite (
  IN CONST CHAR16    *Name,
  IN CONST EFI_GUID  *Guid,
  IN UINT32          Attributes,
  IN UINTN           DataSize,
  IN CONST VOID      *Data OPTIONAL,
  IN CONST EFI_TIME  *TimeStamp OPTIONAL
  )
{
  STATIC CONST EFI_TIME  NoTimeStamp;
  VOLATILE_VARIABLE      *Volatile;
  EFI_STATUS             Status;
  BOOLEAN                IsDelete;
  UINTN                  StoredSize;

  if (!BridgeStoreReady ()) {
    return EFI_NOT_READY;
  }

  IsDelete = (BOOLEAN)((Attributes == 0) || ((DataSize == 0) && ((Attributes & EFI_VARIABLE_APPEND_WRITE) == 0)));
  Volatile = VolatileFind (Name, Guid);
  if (Volatile != NULL) {
    return WriteVolatile (Volatile, Name, Guid, Attributes, DataSize, Data, TimeStamp, IsDelete);
  }

  // The driver keeps a time stamp with every write; it means nothing for unauthenticated ones.
  if (TimeStamp == NULL) {
    TimeStamp = &NoTimeStamp;
  }

  Status = SizeOfStored (Name, Guid, &StoredSize);
  if (Status == EFI_SUCCESS) {
    return WriteExistingStored (Name, Guid, Attributes, DataSize, Data, TimeStamp, IsDelete);
  }

  if (Status != EFI_NOT_FOUND) {
    return Status;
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
    return VolatileWrite (NULL, Name, Guid, Attributes, NULL, 0, Data, DataSize, TimeStamp);
  }

  return WriteStored (Name, Guid, Attributes, DataSize, Data, TimeStamp);
}
