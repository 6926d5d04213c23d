// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  SmmVariableService: the ten-operation SMM protocol of CoprocVariableSmm, as other SMM drivers call
  it. The table holds the operations only, in this slot order; every operation takes the table as
  its first argument and uses none of it.

  Sizes are 64-bit on every platform; Defer and Flush are byte flags (nonzero set), and Deferred is a
  byte the operations that take it always write, so it must always be supplied.
**/

#ifndef COPROCVAR_SMM_VARIABLE_SERVICE_H_
#define COPROCVAR_SMM_VARIABLE_SERVICE_H_

#define COPROCVAR_SMM_VARIABLE_SERVICE_PROTOCOL_GUID \
  { 0xA073A3A6, 0x96EC, 0x4173, { 0xA9, 0xBC, 0x39, 0x95, 0x06, 0xCD, 0xEA, 0xC6 } }

typedef struct _COPROCVAR_SMM_VARIABLE_SERVICE COPROCVAR_SMM_VARIABLE_SERVICE;

typedef
EFI_STATUS
(EFIAPI *COPROCVAR_GET_COMMAND_HANDLER_GUID)(
  IN  COPROCVAR_SMM_VARIABLE_SERVICE  *This,
  OUT EFI_GUID                        *Guid
  );

typedef
EFI_STATUS
(EFIAPI *COPROCVAR_GET_VARIABLE)(
  IN     COPROCVAR_SMM_VARIABLE_SERVICE  *This,
  IN     UINT8                           Defer,
  IN     UINT8                           Flush,
  IN     CONST CHAR16                    *VariableName,
  IN     CONST EFI_GUID                  *VendorGuid,
  OUT    UINT32                          *Attributes OPTIONAL,
  IN OUT UINT64                          *DataSize,
  OUT    VOID                            *Data,
  OUT    UINT8                           *Deferred
  );

typedef
EFI_STATUS
(EFIAPI *COPROCVAR_GET_AUTHENTICATED_VARIABLE)(
  IN     COPROCVAR_SMM_VARIABLE_SERVICE  *This,
  IN     UINT8                           Defer,
  IN     UINT8                           Flush,
  IN     CONST CHAR16                    *VariableName,
  IN     CONST EFI_GUID                  *VendorGuid,
  OUT    UINT32                          *Attributes OPTIONAL,
  IN OUT UINT64                          *DataSize,
  OUT    VOID                            *Data OPTIONAL,
  OUT    UINT32                          *PubKeyIndex,
  OUT    UINT64                          *MonotonicCount,
  OUT    EFI_TIME                        *TimeStamp,
  OUT    UINT8                           *Deferred
  );

typedef
EFI_STATUS
(EFIAPI *COPROCVAR_GET_NEXT_VARIABLE_NAME)(
  IN     COPROCVAR_SMM_VARIABLE_SERVICE  *This,
  IN OUT UINT64                          *VariableNameSize,
  IN OUT CHAR16                          *VariableName,
  IN OUT EFI_GUID                        *VendorGuid,
  OUT    UINT32                          *Attributes
  );

typedef
EFI_STATUS
(EFIAPI *COPROCVAR_QUERY_STORAGE_USAGE)(
  IN  COPROCVAR_SMM_VARIABLE_SERVICE  *This,
  IN  UINT32                          Unused,
  OUT UINT32                          *MaximumStorageSize,
  OUT UINT32                          *UsedStorageSize,
  OUT UINT32                          *UsedHardwareErrorSize
  );

typedef
EFI_STATUS
(EFIAPI *COPROCVAR_GET_SERVICE_READY)(
  IN  COPROCVAR_SMM_VARIABLE_SERVICE  *This,
  OUT UINT8                           *Ready
  );

typedef
EFI_STATUS
(EFIAPI *COPROCVAR_SET_VARIABLE)(
  IN  COPROCVAR_SMM_VARIABLE_SERVICE  *This,
  IN  UINT8                           Defer,
  IN  UINT8                           Flush,
  IN  CONST CHAR16                    *VariableName,
  IN  CONST EFI_GUID                  *VendorGuid,
  IN  UINT32                          Attributes,
  IN  UINT64                          DataSize,
  IN  CONST VOID                      *Data,
  IN  UINT32                          PubKeyIndex,
  IN  UINT64                          MonotonicCount,
  IN  CONST EFI_TIME                  *TimeStamp,
  OUT UINT8                           *Deferred
  );

typedef
BOOLEAN
(EFIAPI *COPROCVAR_IS_SERVICE_AVAILABLE)(
  IN COPROCVAR_SMM_VARIABLE_SERVICE  *This
  );

typedef
EFI_STATUS
(EFIAPI *COPROCVAR_NO_OPERATION)(
  IN COPROCVAR_SMM_VARIABLE_SERVICE  *This
  );

/// TRUE while a write asked to be deferred would be deferred; the same condition makes the driver
/// drop writes of the vendor GUID gCoprocVarDroppedWritesVendorGuid.
typedef
BOOLEAN
(EFIAPI *COPROCVAR_IS_DEFERRAL_ACTIVE)(
  IN COPROCVAR_SMM_VARIABLE_SERVICE  *This
  );

struct _COPROCVAR_SMM_VARIABLE_SERVICE {
  COPROCVAR_GET_COMMAND_HANDLER_GUID      GetCommandHandlerGuid;
  COPROCVAR_GET_VARIABLE                  GetVariable;
  COPROCVAR_GET_AUTHENTICATED_VARIABLE    GetAuthenticatedVariable;
  COPROCVAR_GET_NEXT_VARIABLE_NAME        GetNextVariableName;
  COPROCVAR_QUERY_STORAGE_USAGE           QueryStorageUsage;
  COPROCVAR_GET_SERVICE_READY             GetServiceReady;
  COPROCVAR_SET_VARIABLE                  SetVariable;
  COPROCVAR_IS_SERVICE_AVAILABLE          IsServiceAvailable;
  COPROCVAR_NO_OPERATION                  NoOperation;
  COPROCVAR_IS_DEFERRAL_ACTIVE            IsDeferralActive;
};

extern EFI_GUID  gCoprocVarSmmVariableServiceProtocolGuid;

#endif
