// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  CoprocVarBridgeSmm: UEFI variable services for UEFI callers, over CoprocVariableSmm's
  SmmVariableService. The declarations the bridge's files share.

  Non-volatile variables live in the driver's stores on the coprocessor; volatile ones live here, in
  SMRAM (VolatileStore.c), because the driver keeps only non-volatile ones. BridgeStore.c keeps
  both; BridgeVariables.c gives them the UEFI rules; BridgeAuthentication.c has AuthVariableLib
  verify authenticated writes, and BridgeSecureBootModes.c keeps the audit and deployed modes;
  BridgeCommunicate.c reads and answers MdeModulePkg's SMM variable communication; BridgeEntry.c
  registers it all with the SMM core.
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
extern EFI_GUID  gCoprocVarSecureBootModeGuid;

///
/// A variable as one of the two stores holds it.
///
typedef struct {
  UINT32      Attributes;
  UINTN       DataSize;
  UINT8       *Data;       ///< a volatile variable's own bytes; a non-volatile one's copy in the store's work buffer
  EFI_TIME    *TimeStamp;  ///< its time stamp, kept as its data is
  BOOLEAN     Volatile;
} BRIDGE_VARIABLE;

//
// BridgeStore.c: the two stores, as the firmware sees them: no variable checks, no runtime rules.
//

/**
  Binds the stores to the driver's service: allocates the SMRAM buffers and forgets every volatile
  variable.

  @param[in] Service  The driver's SmmVariableService, or NULL when the driver offers none. Without
                      it, or when the driver loaded none of its stores, non-volatile variables read
                      as absent and their writes fail with EFI_DEVICE_ERROR.

  @retval EFI_OUT_OF_RESOURCES  The SMRAM buffers could not be had.
**/
EFI_STATUS
BridgeStoreInitialize (
  IN COPROCVAR_SMM_VARIABLE_SERVICE  *Service OPTIONAL
  );

/// Whether the stores' buffers were had; without them nothing is kept.
BOOLEAN
BridgeStoreReady (
  VOID
  );

/// Whether non-volatile variables are kept this boot.
BOOLEAN
BridgeStoreHasDriver (
  VOID
  );

/**
  Whether a variable is kept, in which store and with how much data, without reading its data (a
  non-volatile variable's size is in the driver's store cache).

  @retval EFI_NOT_FOUND  Neither store holds it.
**/
EFI_STATUS
BridgeStoreFind (
  IN  CONST CHAR16    *Name,
  IN  CONST EFI_GUID  *Guid,
  OUT BOOLEAN         *Volatile,
  OUT UINTN           *DataSize
  );

/// A variable's attributes without reading its data (a non-volatile one's from the driver's walk).
EFI_STATUS
BridgeStoreAttributes (
  IN  CONST CHAR16    *Name,
  IN  CONST EFI_GUID  *Guid,
  OUT UINT32          *Attributes
  );

/**
  Reads a variable whole. A volatile variable is handed out where it lies; a non-volatile one is read
  from the coprocessor into the store's work buffer, valid until the next read.
**/
EFI_STATUS
BridgeStoreRead (
  IN  CONST CHAR16     *Name,
  IN  CONST EFI_GUID   *Guid,
  OUT BRIDGE_VARIABLE  *Variable
  );

/**
  The variable after (Name, Guid) in the walk over the non-volatile variables and then the volatile
  ones; the empty name starts the walk. Name is a buffer of BRIDGE_NAME_AND_DATA_LIMIT bytes, as
  BridgeStoreNameBuffer's.

  @retval EFI_NOT_FOUND          The walk is over.
  @retval EFI_INVALID_PARAMETER  (Name, Guid) is no variable.
**/
EFI_STATUS
BridgeStoreNext (
  IN OUT CHAR16    *Name,
  IN OUT EFI_GUID  *Guid,
  OUT    UINT32    *Attributes
  );

/// The stores' buffer for a walk's name.
CHAR16 *
BridgeStoreNameBuffer (
  VOID
  );

/// The room of the non-volatile stores (the driver's capacity of both) or of the volatile one.
EFI_STATUS
BridgeStoreUsage (
  IN  BOOLEAN  NonVolatile,
  OUT UINT64   *Maximum,
  OUT UINT64   *Remaining
  );

/// Whether a write's attributes (APPEND_WRITE aside) are not the stored variable's; 0 deletes
/// whatever they are.
BOOLEAN
BridgeAttributesDiffer (
  IN UINT32  Requested,
  IN UINT32  Stored
  );

/**
  Writes a variable: deletes it (Attributes 0, or no data without APPEND_WRITE), replaces it,
  appends to it or creates it, in the store its attributes name.

  @param[in] TimeStamp  The time stamp of an authenticated write; NULL for none. An append keeps the
                        later of the stored one and this.

  @retval EFI_NOT_FOUND          A delete of a variable that does not exist.
  @retval EFI_INVALID_PARAMETER  An append or a volatile variable's write with other attributes.
  @retval EFI_WRITE_PROTECTED    A write the driver would report done without storing it.
**/
EFI_STATUS
BridgeStoreWrite (
  IN CONST CHAR16    *Name,
  IN CONST EFI_GUID  *Guid,
  IN UINT32          Attributes,
  IN UINTN           DataSize,
  IN CONST VOID      *Data OPTIONAL,
  IN CONST EFI_TIME  *TimeStamp OPTIONAL
  );

//
// BridgeVariables.c: the variable services with UEFI semantics.
//

/**
  Starts the bridge afresh over the driver's service: allocates its SMRAM buffers, forgets every
  volatile variable and every event seen, and starts the authenticated variables.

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

BOOLEAN
BridgeAtRuntime (
  VOID
  );

/// The bridge's EFI_SMM_VARIABLE_PROTOCOL for other SMM drivers.
extern EFI_SMM_VARIABLE_PROTOCOL  gBridgeSmmVariable;

//
// BridgeAuthentication.c: AuthVariableLib over the stores.
//

/**
  Starts AuthVariableLib: it finds the platform's keys in the stores and sets SetupMode, SecureBoot
  and the other variables it keeps; the variable properties it asks for are set, and the audit and
  deployed modes started. Without the library (AuthVariableLibNull) or when it cannot start, no
  authenticated write is verified and every one is refused.
**/
VOID
BridgeAuthenticationInitialize (
  VOID
  );

/**
  Checks the EFI_VARIABLE_AUTHENTICATION_2 descriptor at the start of a time-based authenticated
  write's data: an EFI_TIME, then a WIN_CERTIFICATE_UEFI_GUID whose length covers its own header and
  lies within the data.

  @retval EFI_SECURITY_VIOLATION  The descriptor does not fit the data.
**/
EFI_STATUS
BridgeCheckAuthenticationDescriptor (
  IN CONST VOID  *Data OPTIONAL,
  IN UINTN       DataSize
  );

/// The Secure Boot key and policy variables whose every write AuthVariableLib decides: PK, KEK,
/// db, dbx, dbt, SecureBootEnable and CustomMode.
BOOLEAN
BridgeIsSecureBootVariable (
  IN CONST CHAR16    *Name,
  IN CONST EFI_GUID  *Guid
  );

/**
  A caller's write that AuthVariableLib decides: it verifies the descriptor's PKCS#7 signature over
  name, GUID, attributes, time stamp and data against the key the variable answers to, refuses
  older time stamps and filters an append of signature lists, and only then writes through
  BridgeStoreWrite. The library may filter the data in place.

  @retval EFI_SECURITY_VIOLATION  Not verified, or no verification in this build.
**/
EFI_STATUS
BridgeAuthenticatedWrite (
  IN CONST CHAR16    *VariableName,
  IN CONST EFI_GUID  *VendorGuid,
  IN UINT32          Attributes,
  IN UINTN           DataSize,
  IN CONST VOID      *Data OPTIONAL
  );

/// Whether (Name, Guid) is the platform key: the Secure Boot modes follow its writes.
BOOLEAN
BridgeIsPlatformKey (
  IN CONST CHAR16    *Name,
  IN CONST EFI_GUID  *Guid
  );

//
// BridgeSecureBootModes.c: the audit and deployed modes beside AuthVariableLib's setup and user ones.
//

/// Reads the mode kept on the coprocessor, squares it with the platform key, and publishes
/// AuditMode and DeployedMode; without verification (Verified FALSE) no mode beyond setup and user
/// is offered.
VOID
BridgeSecureBootModesInitialize (
  IN BOOLEAN  Verified
  );

/// AuditMode and DeployedMode, and the variable the bridge keeps the mode in.
BOOLEAN
BridgeIsSecureBootModeVariable (
  IN CONST CHAR16    *Name,
  IN CONST EFI_GUID  *Guid
  );

/**
  A caller's write of AuditMode or DeployedMode: the transitions setup to audit, audit or user to
  deployed.

  @retval EFI_WRITE_PROTECTED    No such transition from the present mode, after ExitBootServices,
                                 or the bridge's own variable.
  @retval EFI_INVALID_PARAMETER  Not one byte of 0 or 1 with BOOTSERVICE_ACCESS and RUNTIME_ACCESS.
**/
EFI_STATUS
BridgeSetSecureBootMode (
  IN CONST CHAR16    *Name,
  IN CONST EFI_GUID  *Guid,
  IN UINT32          Attributes,
  IN UINTN           DataSize,
  IN CONST VOID      *Data OPTIONAL
  );

/**
  Before AuthVariableLib sees a write of the platform key: in deployed mode the key is not deleted
  (only the platform's own means clear it).

  @retval EFI_WRITE_PROTECTED  A delete of the platform key in deployed mode.
**/
EFI_STATUS
BridgeSecureBootModesCheckKeyWrite (
  IN UINT32      Attributes,
  IN UINTN       DataSize,
  IN CONST VOID  *Data
  );

/// After a platform key write that AuthVariableLib accepted: enrolling it in audit mode enters
/// deployed mode.
VOID
BridgeSecureBootModesAfterKeyWrite (
  VOID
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
