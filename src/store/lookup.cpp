#include "store/lookup.h"

EFI_STATUS EFIAPI GetNextVariableName(SmmVariableService* This, UINT64* VariableNameSize, CHAR16* VariableName,
                                      EFI_GUID* VendorGuid, UINT32* Attributes) {
  (VOID)This, (VOID)VariableNameSize, (VOID)VariableName, (VOID)VendorGuid, (VOID)Attributes;
  return EFI_UNSUPPORTED;
}
