// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  The entry of CoprocVarBridgeSmm: binds the bridge to the driver's SmmVariableService and announces
  the variable services, in SMM and to VariableSmmRuntimeDxe.

  The bridge is dispatched right after CoprocVariableSmm (its dependency names the driver's file),
  whether or not the driver started: without the driver's service it still serves volatile
  variables, non-volatile ones read as absent and their writes fail with EFI_DEVICE_ERROR, and the
  firmware log says why, so that the boot goes on to a console instead of stopping for want of a
  variable service.
**/

#include <Protocol/SmmEndOfDxe.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include "Bridge.h"

STATIC
EFI_STATUS
EFIAPI
EndOfDxeNotify (
  IN CONST EFI_GUID  *Protocol,
  IN VOID            *Interface,
  IN EFI_HANDLE      Handle
  )
{
  BridgeEndOfDxe ();
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
CoprocVarBridgeEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  COPROCVAR_SMM_VARIABLE_SERVICE  *Service;
  EFI_STATUS                      Status;
  EFI_HANDLE                      SmiHandle;
  EFI_HANDLE                      SmmHandle;
  EFI_HANDLE                      DxeHandle;
  VOID                            *Registration;

  Status = gSmst->SmmLocateProtocol (&gCoprocVarSmmVariableServiceProtocolGuid, NULL, (VOID **)&Service);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "CoprocVarBridge: CoprocVariableSmm offers no SmmVariableService (%r): "
                         "non-volatile variables are unavailable this boot\n", Status));
    Service = NULL;
  }

  Status = BridgeInitialize (Service);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "CoprocVarBridge: no SMRAM for the bridge: %r\n", Status));
    return Status;
  }

  SmiHandle = NULL;
  Status    = gSmst->SmiHandlerRegister (BridgeSmiHandler, &gEfiSmmVariableProtocolGuid, &SmiHandle);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  SmmHandle = NULL;
  Status    = gSmst->SmmInstallProtocolInterface (&SmmHandle, &gEfiSmmVariableProtocolGuid, EFI_NATIVE_INTERFACE, &gBridgeSmmVariable);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = gSmst->SmmRegisterProtocolNotify (&gEfiSmmEndOfDxeProtocolGuid, EndOfDxeNotify, &Registration);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // What VariableSmmRuntimeDxe waits for before it installs the variable architectural protocols:
  // reading, then writing, are served.
  DxeHandle = NULL;
  Status    = gBS->InstallMultipleProtocolInterfaces (&DxeHandle, &gEfiSmmVariableProtocolGuid, NULL, &gSmmVariableWriteGuid, NULL, NULL);
  DEBUG ((DEBUG_INFO, "CoprocVarBridge: serving the SMM variable communication: %r\n", Status));
  return Status;
}
