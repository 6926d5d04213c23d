// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  The Secure Boot modes beyond AuthVariableLib's setup and user modes: audit mode (SetupMode 1,
  AuditMode 1: no platform key, images are checked and the results recorded, but they run) and
  deployed mode (SetupMode 0, DeployedMode 1: user mode whose platform key only the platform's own
  means clear). AuthVariableLib keeps SetupMode and SecureBoot from the platform key; this file keeps
  AuditMode and DeployedMode (volatile, BOOTSERVICE_ACCESS and RUNTIME_ACCESS, one byte) and the mode
  they show, which it keeps on the coprocessor in a variable of its own so that it outlives a boot.

  The transitions offered to callers, before ExitBootServices only:
  - setup to audit: AuditMode := 1;
  - user to deployed: DeployedMode := 1;
  - audit to deployed: the platform key enrolled (AuthVariableLib's setup-mode enrolment).
  User to audit would have the firmware clear the platform key behind AuthVariableLib, which would
  then verify against a key that is gone; so audit mode is entered from setup mode only, after the
  key's owner deleted it with a write it signed. Deployed to user and deployed to setup are the
  platform's: a platform key cleared by other means (on the coprocessor's store) ends deployed mode
  at the next boot.
**/

#include <Guid/GlobalVariable.h>
#include "Bridge.h"

#define BRIDGE_AUDIT_MODE_NAME     L"AuditMode"
#define BRIDGE_DEPLOYED_MODE_NAME  L"DeployedMode"
/// The bridge's own record of the mode, under gCoprocVarSecureBootModeGuid; no caller writes it.
#define BRIDGE_MODE_NAME           L"SecureBootMode"

#define MODE_VARIABLE_ATTRIBUTES  (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)
#define KEPT_MODE_ATTRIBUTES      (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS)

typedef enum {
  ModeStandard = 0,   ///< setup or user mode, as AuthVariableLib has them from the platform key
  ModeAudit    = 1,
  ModeDeployed = 2
} BRIDGE_SECURE_BOOT_MODE;

STATIC UINT8    mMode;
STATIC BOOLEAN  mOffered;

STATIC
BOOLEAN
PlatformKeyPresent (
  VOID
  )
{
  UINTN  Size;

  Size = 0;
  return (BOOLEAN)(BridgeGetVariable (EFI_PLATFORM_KEY_NAME, &gEfiGlobalVariableGuid, NULL, &Size, NULL, FALSE) == EFI_BUFFER_TOO_SMALL);
}

/// AuditMode and DeployedMode as the mode has them.
STATIC
EFI_STATUS
Publish (
  VOID
  )
{
  EFI_STATUS  Status;
  UINT8       Audit;
  UINT8       Deployed;

  Audit    = (UINT8)(mMode == ModeAudit);
  Deployed = (UINT8)(mMode == ModeDeployed);
  Status   = BridgeStoreWrite (BRIDGE_AUDIT_MODE_NAME, &gEfiGlobalVariableGuid, MODE_VARIABLE_ATTRIBUTES, sizeof (Audit), &Audit, NULL);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  return BridgeStoreWrite (BRIDGE_DEPLOYED_MODE_NAME, &gEfiGlobalVariableGuid, MODE_VARIABLE_ATTRIBUTES, sizeof (Deployed), &Deployed, NULL);
}

/// Keeps the mode on the coprocessor, then shows it; the standard mode keeps nothing.
STATIC
EFI_STATUS
Enter (
  IN UINT8  Mode
  )
{
  EFI_STATUS  Status;

  Status = (Mode == ModeStandard) ? BridgeStoreWrite (BRIDGE_MODE_NAME, &gCoprocVarSecureBootModeGuid, 0, 0, NULL, NULL)
                                  : BridgeStoreWrite (BRIDGE_MODE_NAME, &gCoprocVarSecureBootModeGuid, KEPT_MODE_ATTRIBUTES, sizeof (Mode), &Mode, NULL);
  if (EFI_ERROR (Status) && (Status != EFI_NOT_FOUND)) {
    return Status;
  }

  mMode = Mode;
  return Publish ();
}

VOID
BridgeSecureBootModesInitialize (
  IN BOOLEAN  Verified
  )
{
  VAR_CHECK_VARIABLE_PROPERTY  Property;
  EFI_STATUS                   Status;
  UINTN                        Size;
  UINT8                        Kept;
  UINT8                        Mode;

  mOffered = FALSE;
  mMode    = ModeStandard;
  if (!Verified) {
    return;
  }

  Kept     = ModeStandard;
  Size     = sizeof (Kept);
  if (EFI_ERROR (BridgeGetVariable (BRIDGE_MODE_NAME, &gCoprocVarSecureBootModeGuid, NULL, &Size, &Kept, FALSE)) || (Kept > ModeDeployed)) {
    Kept = ModeStandard;
  }

  // The key decides where the two disagree: a key enrolled in audit mode whose mode was not kept yet
  // is deployed mode; a deployed key cleared by the platform's own means is setup mode.
  Mode = Kept;
  if ((Mode == ModeAudit) && PlatformKeyPresent ()) {
    Mode = ModeDeployed;
  } else if ((Mode == ModeDeployed) && !PlatformKeyPresent ()) {
    Mode = ModeStandard;
  }

  mMode  = Mode;
  Status = (Mode == Kept) ? Publish () : Enter (Mode);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "CoprocVarBridge: the audit and deployed modes are not offered: %r\n", Status));
    return;
  }

  // UEFI's own variable checks know these two only once they have a property.
  ZeroMem (&Property, sizeof (Property));
  Property.Revision   = VAR_CHECK_VARIABLE_PROPERTY_REVISION;
  Property.Attributes = MODE_VARIABLE_ATTRIBUTES;
  Property.MinSize    = sizeof (UINT8);
  Property.MaxSize    = sizeof (UINT8);
  if (EFI_ERROR (VarCheckLibVariablePropertySet (BRIDGE_AUDIT_MODE_NAME, &gEfiGlobalVariableGuid, &Property)) ||
      EFI_ERROR (VarCheckLibVariablePropertySet (BRIDGE_DEPLOYED_MODE_NAME, &gEfiGlobalVariableGuid, &Property)))
  {
    DEBUG ((DEBUG_ERROR, "CoprocVarBridge: the audit and deployed modes are not offered: no variable property\n"));
    return;
  }

  mOffered = TRUE;
  DEBUG ((DEBUG_INFO, "CoprocVarBridge: Secure Boot mode %a\n", (mMode == ModeAudit) ? "audit" : (mMode == ModeDeployed) ? "deployed" : "setup or user"));
}

BOOLEAN
BridgeIsSecureBootModeVariable (
  IN CONST CHAR16    *Name,
  IN CONST EFI_GUID  *Guid
  )
{
  if (CompareGuid (Guid, &gCoprocVarSecureBootModeGuid)) {
    return (BOOLEAN)(StrCmp (Name, BRIDGE_MODE_NAME) == 0);
  }

  return CompareGuid (Guid, &gEfiGlobalVariableGuid) &&
         ((StrCmp (Name, BRIDGE_AUDIT_MODE_NAME) == 0) || (StrCmp (Name, BRIDGE_DEPLOYED_MODE_NAME) == 0));
}

EFI_STATUS
BridgeSetSecureBootMode (
  IN CONST CHAR16    *Name,
  IN CONST EFI_GUID  *Guid,
  IN UINT32          Attributes,
  IN UINTN           DataSize,
  IN CONST VOID      *Data OPTIONAL
  )
{
  BOOLEAN  Audit;
  UINT8    Value;

  // The mode is the firmware's to keep, and it is read-only from ExitBootServices on.
  if (!mOffered || CompareGuid (Guid, &gCoprocVarSecureBootModeGuid) || BridgeAtRuntime () ||
      (Attributes == 0) || (DataSize == 0))
  {
    return EFI_WRITE_PROTECTED;
  }

  if ((Attributes != MODE_VARIABLE_ATTRIBUTES) || (DataSize != sizeof (UINT8)) || (*(CONST UINT8 *)Data > 1)) {
    return EFI_INVALID_PARAMETER;
  }

  Audit = (BOOLEAN)(StrCmp (Name, BRIDGE_AUDIT_MODE_NAME) == 0);
  Value = *(CONST UINT8 *)Data;
  if (Value == 0) {
    // Writing what it already is changes nothing; no caller leaves audit or deployed mode.
    return (mMode == (Audit ? ModeAudit : ModeDeployed)) ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
  }

  if (mMode != ModeStandard) {
    return EFI_WRITE_PROTECTED;
  }

  // Audit mode is setup mode's; deployed mode is user mode's.
  if (Audit == PlatformKeyPresent ()) {
    return EFI_WRITE_PROTECTED;
  }

  return Enter (Audit ? ModeAudit : ModeDeployed);
}

EFI_STATUS
BridgeSecureBootModesCheckKeyWrite (
  IN UINT32      Attributes,
  IN UINTN       DataSize,
  IN CONST VOID  *Data
  )
{
  UINTN  DescriptorSize;

  // Other writes of the key are AuthVariableLib's to refuse or verify.
  if ((mMode != ModeDeployed) || ((Attributes & EFI_VARIABLE_APPEND_WRITE) != 0) ||
      ((Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) == 0))
  {
    return EFI_SUCCESS;
  }

  // A delete is an authenticated write whose descriptor is all its data (checked to fit it).
  DescriptorSize = OFFSET_OF (EFI_VARIABLE_AUTHENTICATION_2, AuthInfo) +
                   ReadUnaligned32 ((CONST UINT32 *)((CONST UINT8 *)Data + OFFSET_OF (EFI_VARIABLE_AUTHENTICATION_2, AuthInfo)));
  return (DescriptorSize == DataSize) ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
}

VOID
BridgeSecureBootModesAfterKeyWrite (
  VOID
  )
{
  EFI_STATUS  Status;

  if ((mMode != ModeAudit) || !PlatformKeyPresent ()) {
    return;
  }

  Status = Enter (ModeDeployed);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "CoprocVarBridge: the platform key was enrolled in audit mode, but deployed mode could not be kept: %r\n", Status));
  }
}
