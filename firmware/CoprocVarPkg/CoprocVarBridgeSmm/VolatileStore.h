// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  The volatile variables, kept in SMRAM in the order they were created: a list of records, each
  holding its name and its data behind it. The budget counts every record's bookkeeping, name and
  data, so that volatile variables cannot take more SMRAM than BRIDGE_VOLATILE_STORE_SIZE.
**/

#ifndef COPROCVAR_VOLATILE_STORE_H_
#define COPROCVAR_VOLATILE_STORE_H_

#include "Bridge.h"

typedef struct _VOLATILE_VARIABLE VOLATILE_VARIABLE;

struct _VOLATILE_VARIABLE {
  VOLATILE_VARIABLE  *Next;
  EFI_GUID           Guid;
  UINT32             Attributes;
  EFI_TIME           TimeStamp;  // of its last authenticated write; zero for the others
  UINTN              NameSize;
  UINTN              DataSize;
  // The name (NameSize bytes) and then the data (DataSize bytes) follow.
};

/// Forgets every volatile variable and releases its memory.
VOID
VolatileStoreReset (
  VOID
  );

VOLATILE_VARIABLE *
VolatileFind (
  IN CONST CHAR16    *Name,
  IN CONST EFI_GUID  *Guid
  );

/// The first variable, or NULL when there is none.
VOLATILE_VARIABLE *
VolatileFirst (
  VOID
  );

CONST CHAR16 *
VolatileName (
  IN CONST VOLATILE_VARIABLE  *Variable
  );

/// The data, where the variable keeps it: the authentication library may change it in place.
UINT8 *
VolatileData (
  IN VOLATILE_VARIABLE  *Variable
  );

/**
  Creates (Existing NULL) or replaces a variable. The new data is Prefix followed by Data, so that an
  append passes the variable's own data as Prefix. A replaced variable keeps its place in the walk.

  @param[in] TimeStamp  The time stamp to keep with it; NULL for none (zero).

  @retval EFI_OUT_OF_RESOURCES  The budget or the pool has no room; nothing changed.
**/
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
  );

VOID
VolatileRemove (
  IN VOLATILE_VARIABLE  *Variable
  );

/// Bytes of the budget in use.
UINTN
VolatileUsed (
  VOID
  );

#endif
