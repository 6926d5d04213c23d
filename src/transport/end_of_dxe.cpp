// The End of DXE notification: from here on immediate file operations take the signed path.
#include "platform/platform.h"
#include "transport/file_ops.h"

EFI_STATUS EFIAPI EndOfDxeNotify(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle) {
  (VOID)Protocol, (VOID)Interface, (VOID)Handle;
  // Looked up at the first End of DXE only, found or not: a later signal never switches the path, nor
  // the interface that signed messages and a running flush use.
  if (gFileOps.EndOfDxeSeen) return EFI_SUCCESS;
  gFileOps.EndOfDxeSeen = TRUE;
  VOID* Located = nullptr;
  const EFI_STATUS Status = PlatformSmmLocateProtocol(&kCoprocMessagingProtocolGuid, &Located);
  if (EFI_ERROR(Status)) return Status;
  gFileOps.Messaging = static_cast<CoprocMessagingProtocol*>(Located);
  return EFI_SUCCESS;
}
