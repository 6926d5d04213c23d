// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "front_end/front_end_state.h"

namespace {

constexpr FrontEndState kFrontEndInitial = {
    .ServicesRegistered = 0,
    .DeferralEnabled = 0,
    .FlushRequested = 0,
    .AgentMode = 0,
    .NoticePrepared = 0,
    .Notice = {},
    .LastReadRecord = nullptr,
    .StagingFill = 0,
    .StagingBuffer = nullptr,
    .Client = nullptr,
    .ReplyAuth = nullptr,
    .HandOffMode = kHandOffModeNone,
    .HandOffModeGiven = 0,
};

}  // namespace

FrontEndState gFrontEnd = kFrontEndInitial;

VOID ResetFrontEndState(VOID) { ResetInstance(&gFrontEnd, kFrontEndInitial); }
