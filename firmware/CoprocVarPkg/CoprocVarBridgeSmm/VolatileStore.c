// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  The volatile variables in SMRAM.
**/

#include "VolatileStore.h"

STATIC VOLATILE_VARIABLE  *mVolatileHead;
STATIC UINTN              mVolatileUsed;

STATIC
UINTN
RecordSize (
  IN UINTN  NameSize,
  IN UINTN  DataSize
  )
{
  return sizeof (VOLATILE_VARIABLE) + NameSize + DataSize;
}

STATIC
VOID
ReleaseRecord (
  IN VOLATILE_VARIABLE  *Variable
  )
{
  mVolatileUsed -= RecordSize (Variable->NameSize, Variable->DataSize);
  FreePool (Variable);
}

VOID
VolatileStoreReset (
  VOID
  )
{
  VOLATILE_VARIABLE  *Next;

  while (mVolatileHead != NULL) {
    Next = mVolatileHead->Next;
    ReleaseRecord (mVolatileHead);
    mVolatileHead = Next;
  }

  mVolatileUsed = 0;
}

CONST CHAR16 *
VolatileName (
  IN CONST VOLATILE_VARIABLE  *Variable
  )
{
  return (CONST CHAR16 *)(Variable + 1);
}

UINT8 *
VolatileData (
  IN VOLATILE_VARIABLE  *Variable
  )
{
  return (UINT8 *)(Variable + 1) + Variable->NameSize;
}

VOLATILE_VARIABLE *
VolatileFind (
  IN CONST CHAR16    *Name,
  IN CONST EFI_GUID  *Guid
  )
{
  VOLATILE_VARIABLE  *Variable;
  UINTN              NameSize;

  NameSize = StrSize (Name);
  for (Variable = mVolatileHead; Variable != NULL; Variable = Variable->Next) {
    if ((Variable->NameSize == NameSize) && CompareGuid (&Variable->Guid, Guid) &&
        (CompareMem (VolatileName (Variable), Name, NameSize) == 0))
    {
      return Variable;
    }
  }

  return NULL;
}

VOLATILE_VARIABLE *
VolatileFirst (
  VOID
  )
{
  return mVolatileHead;
}

/// The link that points at Variable: the head or its predecessor's Next.
STATIC
VOLATILE_VARIABLE **
LinkTo (
  IN VOLATILE_VARIABLE  *Variable
  )
{
  VOLATILE_VARIABLE  **Link;

  for (Link = &mVolatileHead; *Link != Variable; Link = &(*Link)->Next) {
    ASSERT (*Link != NULL);
  }

  return Link;
}

EFI_STATUS
VolatileWrite (
  IN VOLATILE_VARIABLE  *Existing OPTIONAL,
  IN CONST CHAR16       *Name,
  IN CONST EFI_GUID     *Guid,
  IN UINT32             Attributes,
  IN CONST UINT8        *Prefix OPTIONAL,
  IN UINTN              PrefixSize,
  IN CONST VOID         *Data OPTIONAL,
  IN UINTN              DataSize,
  IN CONST EFI_TIME     *TimeStamp OPTIONAL
  )
{
  VOLATILE_VARIABLE  *Record;
  VOLATILE_VARIABLE  **Link;
  UINTN              NameSize;
  UINTN              NewSize;
  UINTN              Freed;

  NameSize = StrSize (Name);
  // Callers keep name and data within BRIDGE_NAME_AND_DATA_LIMIT, so none of these sums can wrap.
  NewSize = RecordSize (NameSize, PrefixSize + DataSize);
  Freed   = (Existing == NULL) ? 0 : RecordSize (Existing->NameSize, Existing->DataSize);
  if (mVolatileUsed - Freed + NewSize > BRIDGE_VOLATILE_STORE_SIZE) {
    return EFI_OUT_OF_RESOURCES;
  }

  Record = AllocatePool (NewSize);
  if (Record == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  CopyGuid (&Record->Guid, Guid);
  Record->Attributes = Attributes;
  if (TimeStamp != NULL) {
    CopyMem (&Record->TimeStamp, TimeStamp, sizeof (Record->TimeStamp));
  } else {
    ZeroMem (&Record->TimeStamp, sizeof (Record->TimeStamp));
  }

  Record->NameSize   = NameSize;
  Record->DataSize   = PrefixSize + DataSize;
  CopyMem ((UINT8 *)(Record + 1), Name, NameSize);
  if (PrefixSize != 0) {
    CopyMem ((UINT8 *)(Record + 1) + NameSize, Prefix, PrefixSize);
  }

  if (DataSize != 0) {
    CopyMem ((UINT8 *)(Record + 1) + NameSize + PrefixSize, Data, DataSize);
  }

  mVolatileUsed += NewSize;
  if (Existing == NULL) {
    Record->Next = NULL;
    *LinkTo (NULL) = Record;
    return EFI_SUCCESS;
  }

  Link         = LinkTo (Existing);
  Record->Next = Existing->Next;
  *Link        = Record;
  ReleaseRecord (Existing);
  return EFI_SUCCESS;
}

VOID
VolatileRemove (
  IN VOLATILE_VARIABLE  *Variable
  )
{
  *LinkTo (Variable) = Variable->Next;
  ReleaseRecord (Variable);
}

UINTN
VolatileUsed (
  VOID
  )
{
  return mVolatileUsed;
}
