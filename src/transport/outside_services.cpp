// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "transport/outside_services.h"

#include "platform/base_lib.h"
#include "platform/platform.h"
#include "transport/smi_budget.h"

OutsideServicesState gOutsideServices = {};

VOID LocateMessageAuth(VOID) {
  VOID* Interface = nullptr;
  if (EFI_ERROR(PlatformSmmLocateProtocol(&kMessageAuthProtocolGuid, &Interface))) return;
  gOutsideServices.MessageAuth = static_cast<MessageAuthProtocol*>(Interface);
}

EFI_STATUS LocateVariableClient(VariableClientProtocol** Client) {
  VOID* Located = nullptr;
  const EFI_STATUS Status = PlatformSmmLocateProtocol(&kVariableClientProtocolGuid, &Located);
  *Client = static_cast<VariableClientProtocol*>(Located);
  return Status;
}

// From here on immediate file operations take the signed path.
EFI_STATUS EFIAPI EndOfDxeNotify(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle) {
  (VOID)Protocol, (VOID)Interface, (VOID)Handle;
  // Looked up at the first End of DXE only, found or not: a later signal never switches the path, nor
  // the interface that signed messages and a running flush use.
  if (gOutsideServices.EndOfDxeSeen) return EFI_SUCCESS;
  gOutsideServices.EndOfDxeSeen = TRUE;
  // The budget holds from End of DXE rather than from ExitBootServices: from here on code the
  // platform did not build runs (option ROMs, boot loaders, then the operating system), every
  // platform signals it, and the driver already takes its notification.
  SmiBudgetEnforce();
  VOID* Located = nullptr;
  const EFI_STATUS Status = PlatformSmmLocateProtocol(&kCoprocMessagingProtocolGuid, &Located);
  if (EFI_ERROR(Status)) return Status;
  gOutsideServices.Messaging = static_cast<CoprocMessagingProtocol*>(Located);
  return EFI_SUCCESS;
}

VOID ResetOutsideServicesState(VOID) { ZeroInstance(&gOutsideServices); }
