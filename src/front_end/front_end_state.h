// SPDX-License-Identifier: BSD-2-Clause-Patent
// The front-end state: what start-up sets up and the variable service and the SMI commands share.
#pragma once

#include "platform/uefi_types.h"
#include "store/store_format.h"
#include "transport/file_messages.h"
#include "transport/outside_services.h"

struct FrontEndState {
  UINT8 ServicesRegistered;
  UINT8 DeferralEnabled;
  UINT8 FlushRequested;
  UINT32 AgentMode;  // 2 refuses deferred writes
  UINT8 NoticePrepared;
  NoticeMessage Notice;
  VariableRecord* LastReadRecord;
  UINT64 StagingFill;
  UINT8* StagingBuffer;
  VariableClientProtocol* Client;
  MessageAuthProtocol* ReplyAuth;  // the SMI command copy, looked up once at the entry
  INT32 HandOffMode;               // 3: the hand-off block gave no mode
  UINT8 HandOffModeGiven;
};
extern FrontEndState gFrontEnd;

constexpr UINT64 kStagingBufferSize = 275081;
constexpr INT32 kHandOffModeNone = 3;
constexpr INT32 kHandOffModeNoDeferral = 2;

// Back to the load-time values.
VOID ResetFrontEndState(VOID);
