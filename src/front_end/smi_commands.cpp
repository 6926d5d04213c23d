#include "front_end/smi_commands.h"

// The commands are built with the deferred queue; until then no buffer is answered.
EFI_STATUS EFIAPI SmiCommandHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                                    UINTN* CommBufferSize) {
  (VOID)DispatchHandle, (VOID)Context, (VOID)CommBuffer, (VOID)CommBufferSize;
  return EFI_SUCCESS;
}
