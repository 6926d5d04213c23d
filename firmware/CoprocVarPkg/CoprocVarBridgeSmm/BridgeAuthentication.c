// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  Writes of variables with time-based authenticated write access.

  Verifying one takes what this build does not link: AuthVariableLib with CryptoPkg's BaseCryptLib
  for the PKCS#7 signature over name, GUID, attributes, time stamp and data; the platform's key
  variables (PK, KEK, db, dbx) and the Secure Boot mode variables it keeps; and the time stamp
  carried into the driver's authenticated store layout, whose records hold it. Until then such a
  write is refused, and so nothing that claims to be authenticated is stored unverified.
**/

#include "Bridge.h"

EFI_STATUS
BridgeAuthenticatedWrite (
  IN CONST CHAR16    *VariableName,
  IN CONST EFI_GUID  *VendorGuid,
  IN UINT32          Attributes,
  IN UINTN           DataSize,
  IN CONST VOID      *Data OPTIONAL
  )
{
  DEBUG ((DEBUG_INFO, "CoprocVarBridge: authenticated write of %s refused: no verification in this build\n", VariableName));
  return EFI_SECURITY_VIOLATION;
}
