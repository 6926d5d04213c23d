#include "front_end/variable_service.h"

#include "store/lookup.h"

// The service operations are built with the write engine; until then every slot says so.
namespace {

EFI_STATUS EFIAPI GetCommandHandlerGuid(SmmVariableService*, EFI_GUID*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetVariable(SmmVariableService*, UINT8, UINT8, const CHAR16*, const EFI_GUID*, UINT32*, UINT64*,
                              VOID*, UINT8*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetAuthenticatedVariable(SmmVariableService*, UINT8, UINT8, const CHAR16*, const EFI_GUID*,
                                           UINT32*, UINT64*, VOID*, UINT32*, UINT64*, EFI_TIME*, UINT8*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI QueryStorageUsage(SmmVariableService*, UINT32, UINT32*, UINT32*, UINT32*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetServiceReady(SmmVariableService*, UINT8*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetVariable(SmmVariableService*, UINT8, UINT8, const CHAR16*, const EFI_GUID*, UINT32, UINT64,
                              const VOID*, UINT32, UINT64, const EFI_TIME*, UINT8*) {
  return EFI_UNSUPPORTED;
}
BOOLEAN EFIAPI IsServiceAvailable(SmmVariableService*) { return FALSE; }
EFI_STATUS EFIAPI NoOperation(SmmVariableService*) { return EFI_UNSUPPORTED; }
BOOLEAN EFIAPI IsDeferralActive(SmmVariableService*) { return FALSE; }

}  // namespace

SmmVariableService gSmmVariableService = {
    GetCommandHandlerGuid, GetVariable,     GetAuthenticatedVariable, GetNextVariableName, QueryStorageUsage,
    GetServiceReady,       SetVariable,     IsServiceAvailable,       NoOperation,         IsDeferralActive,
};
