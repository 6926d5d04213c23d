#include "transport/file_ops.h"

FileOpsState gFileOps = {};

// The transfer buffer and the End of DXE lookup come with the direct path and the signed path.
VOID FileOpsSetup(VOID) {}

EFI_STATUS EFIAPI EndOfDxeNotify(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle) {
  (VOID)Protocol, (VOID)Interface, (VOID)Handle;
  return EFI_UNSUPPORTED;
}

VOID ResetFileOpsState(VOID) { gFileOps = {}; }
