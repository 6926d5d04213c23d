// SPDX-License-Identifier: BSD-2-Clause-Patent
/** @file
  MdeModulePkg's SMM variable communication, as VariableSmmRuntimeDxe sends it: one
  SMM_VARIABLE_COMMUNICATE_HEADER (Function, ReturnStatus) and the function's payload.

  The buffer lies outside SMRAM, where its sender can change it at any time. The handler reads the
  size once, copies the whole payload into SMRAM, checks and serves the copy, and writes back only
  the answer. A payload whose sizes do not add up is answered EFI_BAD_BUFFER_SIZE; a name that does
  not end where its size says, EFI_INVALID_PARAMETER.
**/

#include "Bridge.h"

// The layouts this handler reads, as VariableSmmRuntimeDxe writes them on X64.
STATIC_ASSERT (SMM_VARIABLE_COMMUNICATE_HEADER_SIZE == 16, "communicate header");
STATIC_ASSERT (OFFSET_OF (SMM_VARIABLE_COMMUNICATE_ACCESS_VARIABLE, DataSize) == 16, "access: DataSize");
STATIC_ASSERT (OFFSET_OF (SMM_VARIABLE_COMMUNICATE_ACCESS_VARIABLE, NameSize) == 24, "access: NameSize");
STATIC_ASSERT (OFFSET_OF (SMM_VARIABLE_COMMUNICATE_ACCESS_VARIABLE, Attributes) == 32, "access: Attributes");
STATIC_ASSERT (OFFSET_OF (SMM_VARIABLE_COMMUNICATE_ACCESS_VARIABLE, Name) == 36, "access: Name");
STATIC_ASSERT (OFFSET_OF (SMM_VARIABLE_COMMUNICATE_GET_NEXT_VARIABLE_NAME, NameSize) == 16, "next: NameSize");
STATIC_ASSERT (OFFSET_OF (SMM_VARIABLE_COMMUNICATE_GET_NEXT_VARIABLE_NAME, Name) == 24, "next: Name");
STATIC_ASSERT (sizeof (SMM_VARIABLE_COMMUNICATE_QUERY_VARIABLE_INFO) == 32, "query");
STATIC_ASSERT (OFFSET_OF (SMM_VARIABLE_COMMUNICATE_QUERY_VARIABLE_INFO, Attributes) == 24, "query: Attributes");
STATIC_ASSERT (sizeof (VAR_CHECK_VARIABLE_PROPERTY) == 24, "variable property");
STATIC_ASSERT (OFFSET_OF (SMM_VARIABLE_COMMUNICATE_VAR_CHECK_VARIABLE_PROPERTY, VariableProperty) == 24, "property: VariableProperty");
STATIC_ASSERT (OFFSET_OF (SMM_VARIABLE_COMMUNICATE_VAR_CHECK_VARIABLE_PROPERTY, Name) == 48, "property: Name");
STATIC_ASSERT (sizeof (SMM_VARIABLE_COMMUNICATE_GET_PAYLOAD_SIZE) == 8, "payload size");

// The SMRAM copy of the payload, allocated at the first communication that needs it and kept.
STATIC UINT8  *mPayload;

/**
  Checks a name of NameSize bytes at Name: whole characters, a terminator at its end and none
  before it, so that the string and its stated size agree.
**/
STATIC
EFI_STATUS
CheckName (
  IN CONST CHAR16  *Name,
  IN UINTN         NameSize
  )
{
  if ((NameSize < sizeof (CHAR16)) || ((NameSize % sizeof (CHAR16)) != 0)) {
    return EFI_INVALID_PARAMETER;
  }

  if (StrnLenS (Name, NameSize / sizeof (CHAR16)) != NameSize / sizeof (CHAR16) - 1) {
    return EFI_INVALID_PARAMETER;
  }

  return EFI_SUCCESS;
}

/**
  Checks a payload whose fixed fields take FixedSize bytes, followed by a name of NameSize bytes and
  then ExtraSize bytes. Name points at the name in the payload and is read only once the sizes are
  known to lie inside it. (The sizes may have been read from past a short payload, within the SMRAM
  copy, which is always of the largest size: such a payload is refused all the same.)
**/
STATIC
EFI_STATUS
CheckNamed (
  IN UINTN         PayloadSize,
  IN UINTN         FixedSize,
  IN CONST CHAR16  *Name,
  IN UINTN         NameSize,
  IN UINTN         ExtraSize
  )
{
  if ((PayloadSize < FixedSize) || (NameSize > PayloadSize - FixedSize) || (ExtraSize > PayloadSize - FixedSize - NameSize)) {
    return EFI_BAD_BUFFER_SIZE;
  }

  return CheckName (Name, NameSize);
}

STATIC
EFI_STATUS
AccessVariable (
  IN UINTN    Function,
  IN UINTN    PayloadSize,
  OUT UINTN   *AnswerSize
  )
{
  SMM_VARIABLE_COMMUNICATE_ACCESS_VARIABLE  *Access;
  UINT8                                     *Data;
  EFI_STATUS                                Status;
  UINTN                                     DataSize;

  Access = (SMM_VARIABLE_COMMUNICATE_ACCESS_VARIABLE *)mPayload;
  Status = CheckNamed (PayloadSize, OFFSET_OF (SMM_VARIABLE_COMMUNICATE_ACCESS_VARIABLE, Name), Access->Name, Access->NameSize, Access->DataSize);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Data = (UINT8 *)Access->Name + Access->NameSize;
  if (Function == SMM_VARIABLE_FUNCTION_SET_VARIABLE) {
    return BridgeSetVariable (Access->Name, &Access->Guid, Access->Attributes, Access->DataSize, Data, TRUE);
  }

  DataSize = Access->DataSize;
  Status   = BridgeGetVariable (Access->Name, &Access->Guid, &Access->Attributes, &DataSize, Data, TRUE);
  if ((Status == EFI_SUCCESS) || (Status == EFI_BUFFER_TOO_SMALL)) {
    Access->DataSize = DataSize;
    *AnswerSize      = OFFSET_OF (SMM_VARIABLE_COMMUNICATE_ACCESS_VARIABLE, Name) + Access->NameSize;
    if (Status == EFI_SUCCESS) {
      *AnswerSize += DataSize;
    }
  }

  return Status;
}

STATIC
EFI_STATUS
NextVariableName (
  IN  UINTN  PayloadSize,
  OUT UINTN  *AnswerSize
  )
{
  SMM_VARIABLE_COMMUNICATE_GET_NEXT_VARIABLE_NAME  *Walk;
  CONST CHAR16                                     *Next;
  EFI_GUID                                         NextGuid;
  EFI_STATUS                                       Status;
  UINTN                                            Room;
  UINTN                                            NextSize;

  Walk = (SMM_VARIABLE_COMMUNICATE_GET_NEXT_VARIABLE_NAME *)mPayload;
  if (PayloadSize < OFFSET_OF (SMM_VARIABLE_COMMUNICATE_GET_NEXT_VARIABLE_NAME, Name) + sizeof (CHAR16)) {
    return EFI_BAD_BUFFER_SIZE;
  }

  // NameSize is the caller's buffer; the current name may be longer than it, never longer than the
  // payload.
  Room = PayloadSize - OFFSET_OF (SMM_VARIABLE_COMMUNICATE_GET_NEXT_VARIABLE_NAME, Name);
  if (Walk->NameSize > Room) {
    return EFI_BAD_BUFFER_SIZE;
  }

  if (StrnLenS (Walk->Name, Room / sizeof (CHAR16)) == Room / sizeof (CHAR16)) {
    return EFI_INVALID_PARAMETER;
  }

  Status = BridgeNextVariable (Walk->Name, &Walk->Guid, &Next, &NextGuid, TRUE);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  NextSize    = StrSize (Next);
  *AnswerSize = OFFSET_OF (SMM_VARIABLE_COMMUNICATE_GET_NEXT_VARIABLE_NAME, Name);
  if (NextSize > Walk->NameSize) {
    Walk->NameSize = NextSize;
    return EFI_BUFFER_TOO_SMALL;
  }

  CopyMem (Walk->Name, Next, NextSize);
  CopyGuid (&Walk->Guid, &NextGuid);
  Walk->NameSize = NextSize;
  *AnswerSize   += NextSize;
  return EFI_SUCCESS;
}

STATIC
EFI_STATUS
QueryVariableInfo (
  IN  UINTN  PayloadSize,
  OUT UINTN  *AnswerSize
  )
{
  SMM_VARIABLE_COMMUNICATE_QUERY_VARIABLE_INFO  *Query;
  EFI_STATUS                                    Status;

  Query = (SMM_VARIABLE_COMMUNICATE_QUERY_VARIABLE_INFO *)mPayload;
  if (PayloadSize < sizeof (*Query)) {
    return EFI_BAD_BUFFER_SIZE;
  }

  Status = BridgeQueryVariableInfo (
             Query->Attributes,
             &Query->MaximumVariableStorageSize,
             &Query->RemainingVariableStorageSize,
             &Query->MaximumVariableSize,
             TRUE
             );
  if (!EFI_ERROR (Status)) {
    *AnswerSize = sizeof (*Query);
  }

  return Status;
}

STATIC
EFI_STATUS
LockVariable (
  IN UINTN  PayloadSize
  )
{
  SMM_VARIABLE_COMMUNICATE_LOCK_VARIABLE  *Lock;
  EFI_STATUS                              Status;

  Lock = (SMM_VARIABLE_COMMUNICATE_LOCK_VARIABLE *)mPayload;
  Status = CheckNamed (PayloadSize, OFFSET_OF (SMM_VARIABLE_COMMUNICATE_LOCK_VARIABLE, Name), Lock->Name, Lock->NameSize, 0);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  return BridgeLockVariable (Lock->Name, &Lock->Guid);
}

STATIC
EFI_STATUS
VariableProperty (
  IN  UINTN  Function,
  IN  UINTN  PayloadSize,
  OUT UINTN  *AnswerSize
  )
{
  SMM_VARIABLE_COMMUNICATE_VAR_CHECK_VARIABLE_PROPERTY  *Property;
  EFI_STATUS                                            Status;

  Property = (SMM_VARIABLE_COMMUNICATE_VAR_CHECK_VARIABLE_PROPERTY *)mPayload;
  Status = CheckNamed (PayloadSize, OFFSET_OF (SMM_VARIABLE_COMMUNICATE_VAR_CHECK_VARIABLE_PROPERTY, Name), Property->Name, Property->NameSize, 0);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (Function == SMM_VARIABLE_FUNCTION_VAR_CHECK_VARIABLE_PROPERTY_SET) {
    // Properties are the firmware's to set, before End of DXE only.
    if (BridgeAtEndOfDxe ()) {
      return EFI_ACCESS_DENIED;
    }

    return VarCheckLibVariablePropertySet (Property->Name, &Property->Guid, &Property->VariableProperty);
  }

  Status = VarCheckLibVariablePropertyGet (Property->Name, &Property->Guid, &Property->VariableProperty);
  if (!EFI_ERROR (Status)) {
    *AnswerSize = OFFSET_OF (SMM_VARIABLE_COMMUNICATE_VAR_CHECK_VARIABLE_PROPERTY, Name);
  }

  return Status;
}

/**
  Serves one function on the SMRAM copy of its payload.

  @param[out] AnswerSize  How many bytes of the copy, from its start, are the answer to write back.
**/
STATIC
EFI_STATUS
Serve (
  IN  UINTN  Function,
  IN  UINTN  PayloadSize,
  OUT UINTN  *AnswerSize
  )
{
  *AnswerSize = 0;
  switch (Function) {
    case SMM_VARIABLE_FUNCTION_GET_PAYLOAD_SIZE:
      if (PayloadSize < sizeof (SMM_VARIABLE_COMMUNICATE_GET_PAYLOAD_SIZE)) {
        return EFI_BAD_BUFFER_SIZE;
      }

      ((SMM_VARIABLE_COMMUNICATE_GET_PAYLOAD_SIZE *)mPayload)->VariablePayloadSize = BRIDGE_PAYLOAD_SIZE;
      *AnswerSize                                                               = sizeof (SMM_VARIABLE_COMMUNICATE_GET_PAYLOAD_SIZE);
      return EFI_SUCCESS;

    case SMM_VARIABLE_FUNCTION_GET_VARIABLE:
    case SMM_VARIABLE_FUNCTION_SET_VARIABLE:
      return AccessVariable (Function, PayloadSize, AnswerSize);

    case SMM_VARIABLE_FUNCTION_GET_NEXT_VARIABLE_NAME:
      return NextVariableName (PayloadSize, AnswerSize);

    case SMM_VARIABLE_FUNCTION_QUERY_VARIABLE_INFO:
      return QueryVariableInfo (PayloadSize, AnswerSize);

    case SMM_VARIABLE_FUNCTION_READY_TO_BOOT:
      BridgeReadyToBoot ();
      return EFI_SUCCESS;

    case SMM_VARIABLE_FUNCTION_EXIT_BOOT_SERVICE:
      BridgeExitBootServices ();
      return EFI_SUCCESS;

    case SMM_VARIABLE_FUNCTION_LOCK_VARIABLE:
      return LockVariable (PayloadSize);

    case SMM_VARIABLE_FUNCTION_VAR_CHECK_VARIABLE_PROPERTY_SET:
    case SMM_VARIABLE_FUNCTION_VAR_CHECK_VARIABLE_PROPERTY_GET:
      return VariableProperty (Function, PayloadSize, AnswerSize);

    default:
      // Statistics are not collected, and there is no runtime cache to keep in step.
      return EFI_UNSUPPORTED;
  }
}

EFI_STATUS
EFIAPI
BridgeSmiHandler (
  IN     EFI_HANDLE  DispatchHandle,
  IN     CONST VOID  *Context OPTIONAL,
  IN OUT VOID        *CommBuffer OPTIONAL,
  IN OUT UINTN       *CommBufferSize OPTIONAL
  )
{
  SMM_VARIABLE_COMMUNICATE_HEADER  *Header;
  EFI_STATUS                       Status;
  UINTN                            BufferSize;
  UINTN                            PayloadSize;
  UINTN                            Function;
  UINTN                            AnswerSize;

  if ((CommBuffer == NULL) || (CommBufferSize == NULL)) {
    return EFI_SUCCESS;
  }

  // Too small to carry an answer, or not where a caller's buffer may lie: left untouched.
  BufferSize = *CommBufferSize;
  if ((BufferSize < SMM_VARIABLE_COMMUNICATE_HEADER_SIZE) || !SmmIsBufferOutsideSmmValid ((UINTN)CommBuffer, BufferSize)) {
    return EFI_SUCCESS;
  }

  Header      = (SMM_VARIABLE_COMMUNICATE_HEADER *)CommBuffer;
  PayloadSize = BufferSize - SMM_VARIABLE_COMMUNICATE_HEADER_SIZE;
  if (mPayload == NULL) {
    mPayload = AllocatePool (BRIDGE_PAYLOAD_SIZE);
  }

  if (mPayload == NULL) {
    Header->ReturnStatus = EFI_OUT_OF_RESOURCES;
    return EFI_SUCCESS;
  }

  if (PayloadSize > BRIDGE_PAYLOAD_SIZE) {
    Header->ReturnStatus = EFI_BAD_BUFFER_SIZE;
    return EFI_SUCCESS;
  }

  Function = Header->Function;
  CopyMem (mPayload, Header->Data, PayloadSize);
  Status = Serve (Function, PayloadSize, &AnswerSize);
  ASSERT (AnswerSize <= PayloadSize);
  if (AnswerSize != 0) {
    CopyMem (Header->Data, mPayload, AnswerSize);
  }

  Header->ReturnStatus = Status;
  return EFI_SUCCESS;
}
