// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  CoprocVarBridgeSmm: UEFI variable services for UEFI callers, over CoprocVariableSmm's
  SmmVariableService. The declarations the bridge's files share.

  Non-volatile variables live in the driver's stores on the coprocessor; volatile ones live here, in
  SMRAM (VolatileStore.c), because the driver keeps only non-volatile ones. BridgeVariables.c gives
  both the UEFI rules; BridgeCommunicate.c reads and answers MdeModulePkg's SMM variable
  communication; BridgeEntry.c registers it all with the SMM core.
**/

#ifndef COPROCVAR_BRIDGE_H_
#define COPROCVAR_BRIDGE_H_

#include <PiSmm.h>
#include <Guid/SmmVariableCommon.h>
#include <Protocol/SmmVariable.h>
#include <Protocol/CoprocVarSmmVariableService.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/SmmMemLib.h>
#include <Library/VarCheckLib.h>
#include <Library/VariablePolicyLib.h>

///
/// The driver takes a name (terminator included) and its data of at most this many bytes together:
/// its transfer buffer less one record header, less one. Volatile variables keep the same limit, so
/// that a caller sees one rule.
///
#define BRIDGE_NAME_AND_DATA_LIMIT  65499

///
/// The largest payload of a communication: a variable's fixed fields, its name and its data.
///
#define BRIDGE_PAYLOAD_SIZE  (OFFSET_OF (SMM_VARIABLE_COMMUNICATE_ACCESS_VARIABLE, Name) + BRIDGE_NAME_AND_DATA_LIMIT)

///
/// SMRAM for volatile variables: names, data and the bookkeeping of each.
///
#define BRIDGE_VOLATILE_STORE_SIZE  0x10000

#define BRIDGE_KNOWN_ATTRIBUTES  (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |               \
                                  EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD |          \
                                  EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |                                  \
                                  EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_APPEND_WRITE)

extern EFI_GUID  gCoprocVarDroppedWritesVendorGuid;

//
// BridgeVariables.c: the variable services with UEFI semantics.
//

/**
  Starts the bridge afresh over the driver's service: allocates its SMRAM buffers and forgets every
  volatile variable and every event seen.

  @param[in] Service  The driver's SmmVariableService, or NULL when the driver offers none. Without
                      it, or when the driver loaded none of its stores, non-volatile variables read
                      as absent and their writes fail with EFI_DEVICE_ERROR.

  @retval EFI_SUCCESS           Ready to serve.
  @retval EFI_OUT_OF_RESOURCES  The SMRAM buffers could not be had.
**/
EFI_STATUS
BridgeInitialize (
  IN COPROCVAR_SMM_VARIABLE_SERVICE  *Service OPTIONAL
  );

/// UEFI GetVariable. With RuntimeRules set (UEFI callers), variables without runtime access are
/// absent once ExitBootServices was signalled.
EFI_STATUS
BridgeGetVariable (
  IN     CONST CHAR16    *VariableName,
  IN     CONST EFI_GUID  *VendorGuid,
  OUT    UINT32          *Attributes OPTIONAL,
  IN OUT UINTN           *DataSize,
  OUT    VOID            *Data OPTIONAL,
  IN     BOOLEAN         RuntimeRules
  );

/**
  The variable after (Name, Guid) in the walk over the non-volatile variables and then the volatile
  ones; the empty name starts the walk.

  @param[out] NextName  The next name, in the bridge's own buffer, valid until the next call.

  @retval EFI_NOT_FOUND          The walk is over.
  @retval EFI_INVALID_PARAMETER  (Name, Guid) is no variable.
**/
EFI_STATUS
BridgeNextVariable (
  IN  CONST CHAR16    *Name,
  IN  CONST EFI_GUID  *Guid,
  OUT CONST CHAR16    **NextName,
  OUT EFI_GUID        *NextGuid,
  IN  BOOLEAN         RuntimeRules
  );

/// UEFI SetVariable.
EFI_STATUS
BridgeSetVariable (
  IN CONST CHAR16    *VariableName,
  IN CONST EFI_GUID  *VendorGuid,
  IN UINT32          Attributes,
  IN UINTN           DataSize,
  IN CONST VOID      *Data OPTIONAL,
  IN BOOLEAN         RuntimeRules
  );

/// UEFI QueryVariableInfo.
EFI_STATUS
BridgeQueryVariableInfo (
  IN  UINT32   Attributes,
  OUT UINT64   *MaximumVariableStorageSize,
  OUT UINT64   *RemainingVariableStorageSize,
  OUT UINT64   *MaximumVariableSize,
  IN  BOOLEAN  RuntimeRules
  );

/// Marks (Name, Guid) read-only from End of DXE on. EFI_ACCESS_DENIED once End of DXE has passed.
EFI_STATUS
BridgeLockVariable (
  IN CONST CHAR16    *Name,
  IN CONST EFI_GUID  *Guid
  );

/// The variable checks take effect: called when End of DXE is signalled in SMM, and at ready to
/// boot should that notification not have come.
VOID
BridgeEndOfDxe (
  VOID
  );

BOOLEAN
BridgeAtEndOfDxe (
  VOID
  );

/// Ready to boot: the variable checks are in force and the variable policy is locked.
VOID
BridgeReadyToBoot (
  VOID
  );

/// ExitBootServices: from now on UEFI callers see only variables with runtime access.
VOID
BridgeExitBootServices (
  VOID
  );

/// The bridge's EFI_SMM_VARIABLE_PROTOCOL for other SMM drivers.
extern EFI_SMM_VARIABLE_PROTOCOL  gBridgeSmmVariable;

//
// BridgeAuthentication.c
//

/**
  A write of a variable with time-based authenticated write access. Verification is not linked into
  this build: every such write is refused.

  @retval EFI_SECURITY_VIOLATION  Always.
**/
EFI_STATUS
BridgeAuthenticatedWrite (
  IN CONST CHAR16    *VariableName,
  IN CONST EFI_GUID  *VendorGuid,
  IN UINT32          Attributes,
  IN UINTN           DataSize,
  IN CONST VOID      *Data OPTIONAL
  );

//
// BridgeCommunicate.c
//

/**
  The SMI handler of MdeModulePkg's SMM variable communication (handler type
  gEfiSmmVariableProtocolGuid): one SMM_VARIABLE_COMMUNICATE_HEADER and its payload.
  Always EFI_SUCCESS; the function's status goes in ReturnStatus.
**/
EFI_STATUS
EFIAPI
BridgeSmiHandler (
  IN     EFI_HANDLE  DispatchHandle,
  IN     CONST VOID  *Context OPTIONAL,
  IN OUT VOID        *CommBuffer OPTIONAL,
  IN OUT UINTN       *CommBufferSize OPTIONAL
  );

#endif
