// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "front_end/driver_startup.h"

#include "front_end/smi_commands.h"
#include "front_end/variable_service.h"
#include "platform/base_lib.h"
#include "platform/image_notifications.h"
#include "platform/platform.h"
#include "store/cache_changes.h"
#include "store/store_loading.h"
#include "transport/coprocessor_mode.h"
#include "transport/deferred_queue.h"
#include "transport/file_ops.h"
#include "transport/mailbox.h"
#include "transport/outside_services.h"
#include "transport/reply_stream.h"
#include "transport/signed_messages.h"
#include "transport/smi_budget.h"
#include "transport/verified_replies.h"

namespace {

// Without a usable block both fields keep their load-time values, HandOffMode 3 and
// HandOffModeGiven 0, and DriverEntry then leaves deferral on.
VOID ReadHandOffMode() {
  const UINT8* Hob = static_cast<const UINT8*>(PlatformGetFirstGuidHob(&kHandOffModeHobGuid));
  if (Hob == nullptr) return;
  // The mode byte lies behind the header; a block too short to hold it supplies no mode.
  const UINT16 HobLength = ReadUnaligned16(Hob + 2);
  // The mode byte has index 28, so the length must be at least 29.
  if (HobLength <= kHandOffModeOffset) return;
  const UINT8 Mode = Hob[kHandOffModeOffset];
  // Modes 0 to 2 are accepted; a larger one counts as not given.
  if (Mode > kHandOffModeNoDeferral) return;
  gFrontEnd.HandOffMode = Mode;
  gFrontEnd.HandOffModeGiven = 1;
}

}  // namespace

VOID DriverLibrarySetup(VOID) {
  // First: an End of DXE already past fires its notification as it is registered, and the budget
  // it puts in force needs its setting.
  SmiBudgetSetup(PlatformPcdGet32(&kStoreTokenSpaceGuid, kSmiBudgetToken));
  SetCoprocessorModeOverride(PlatformGetFirstGuidHob(&kModeOverrideHobGuid) != nullptr);
  LocateMessageAuth();
  FlushSetup();
  (VOID)RegisterImageNotify(&kSmmEndOfDxeProtocolGuid, EndOfDxeNotify);
  ReadHandOffMode();
  FileOpsSetup();
}

EFI_STATUS DriverEntry(EFI_HANDLE ImageHandle, VOID* SystemTable) {
  (VOID)ImageHandle;
  (VOID)SystemTable;
  if (!PlatformPcdGetBool(&kStoreTokenSpaceGuid, kServicesEnabledToken)) return EFI_SUCCESS;
  if (PlatformPcdGetBool(&kStoreTokenSpaceGuid, kServicesSuppressedToken)) return EFI_SUCCESS;

  RETURN_IF_ERROR(CreateStoreDescriptors(gStoreTable.Stores));
  // A failed entry unloads the image, so it gives back every buffer it took: nothing could free them later.
  const EFI_STATUS Loaded = LoadStores(gStoreTable.Stores, TRUE);
  if (EFI_ERROR(Loaded)) {
    ReleaseStores(gStoreTable.Stores);
    return Loaded;
  }

  const BOOLEAN NoDeferral = gFrontEnd.HandOffModeGiven && gFrontEnd.HandOffMode == kHandOffModeNoDeferral;
  gFrontEnd.DeferralEnabled = NoDeferral ? 0 : 1;

  VOID* QueueMemory = nullptr;
  VOID* StagingBuffer = nullptr;
  if (EFI_ERROR(AllocateZeroPool(EfiRuntimeServicesData, kQueueCapacity, &QueueMemory))) {
    ReleaseStores(gStoreTable.Stores);
    return EFI_OUT_OF_RESOURCES;
  }
  if (EFI_ERROR(AllocateZeroPool(EfiRuntimeServicesData, kStagingBufferSize, &StagingBuffer))) {
    (VOID)PlatformFreePool(QueueMemory);
    ReleaseStores(gStoreTable.Stores);
    return EFI_OUT_OF_RESOURCES;
  }
  gDeferredQueue.Buffer = static_cast<UINT8*>(QueueMemory);
  gFrontEnd.StagingBuffer = static_cast<UINT8*>(StagingBuffer);
  gFrontEnd.ServicesRegistered = 1;

  EFI_HANDLE DispatchHandle = nullptr;
  (VOID)PlatformSmiHandlerRegister(SmiCommandHandler, &kSmiCommandHandlerGuid, &DispatchHandle);
  EFI_HANDLE ServiceHandle = nullptr;
  // The interface is handed out as the table the callers call through; none writes to it.
  (VOID)PlatformSmmInstallProtocolInterface(&ServiceHandle, &kSmmVariableServiceGuid, EFI_NATIVE_INTERFACE,
                                            const_cast<SmmVariableService*>(&gSmmVariableService));
  // Looked up once: a MessageAuthProtocol installed later is never seen by the SMI commands.
  VOID* ReplyAuth = nullptr;
  if (!EFI_ERROR(PlatformSmmLocateProtocol(&kMessageAuthProtocolGuid, &ReplyAuth))) {
    gFrontEnd.ReplyAuth = static_cast<MessageAuthProtocol*>(ReplyAuth);
  }
  ZeroMem(&gFrontEnd.Notice, sizeof(gFrontEnd.Notice));
  (VOID)RegisterImageNotify(&kVariableClientProtocolGuid, ClientProtocolNotify);
  (VOID)RegisterImageNotify(&kSmmSxDispatch2ProtocolGuid, SxDispatchNotify);

  EFI_HANDLE MarkerHandle = nullptr;
  return PlatformBsInstallProtocolInterface(&MarkerHandle, &kDriverMarkerProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
}

EFI_STATUS EFIAPI CoprocVariableSmmEntry(EFI_HANDLE ImageHandle, VOID* SystemTable) {
  RETURN_IF_ERROR(PlatformLibrarySetup(ImageHandle, SystemTable));
  DriverLibrarySetup();
  // Start-up is one SMI too: a driver dispatched after End of DXE loads its stores within the budget.
  SmiBudgetBegin();
  const EFI_STATUS Status = DriverEntry(ImageHandle, SystemTable);
  SmiBudgetEnd();
  if (EFI_ERROR(Status)) {
    // The core unloads the image: nothing may be left that calls into it.
    UnhookImageNotifies();
    PlatformLibraryTeardown();
  }
  return Status;
}

EFI_STATUS EFIAPI ClientProtocolNotify(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle) {
  (VOID)Protocol;
  (VOID)Interface;
  (VOID)Handle;
  const EFI_STATUS Status = LocateVariableClient(&gFrontEnd.Client);
  if (gFrontEnd.Client == nullptr) return EFI_NOT_FOUND;
  (VOID)gFrontEnd.Client->ClientConnect(gFrontEnd.Client);
  return Status;
}

EFI_STATUS EFIAPI SxDispatchNotify(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle) {
  (VOID)Protocol;
  (VOID)Interface;
  (VOID)Handle;
  VOID* Located = nullptr;
  if (EFI_ERROR(PlatformSmmLocateProtocol(&kSmmSxDispatch2ProtocolGuid, &Located)) || Located == nullptr) {
    return EFI_NOT_FOUND;
  }
  const auto* SxDispatch = static_cast<const EFI_SMM_SX_DISPATCH2_PROTOCOL*>(Located);
  const EFI_SMM_SX_REGISTER_CONTEXT S3Entry = {SxS3, SxEntry};
  EFI_HANDLE DispatchHandle = nullptr;
  const EFI_STATUS Status = SxDispatch->Register(SxDispatch, S3EntryHandler, &S3Entry, &DispatchHandle);
  // A chipset that does not raise the S4 or S5 entry SMI refuses them; the drain then cannot run.
  constexpr EFI_SLEEP_TYPE kSmramLossTypes[] = {SxS4, SxS5};
  for (const EFI_SLEEP_TYPE Type : kSmramLossTypes) {
    const EFI_SMM_SX_REGISTER_CONTEXT Entry = {Type, SxEntry};
    (VOID)SxDispatch->Register(SxDispatch, SmramLossEntryHandler, &Entry, &DispatchHandle);
  }
  return Status;
}

// Clearing both fields makes the first deferred write after resume prepare a new notice, because
// PrepareDeferral skips that step when either is nonzero. An AgentMode of 2 set before the sleep
// also stops refusing deferral until the agent sets it again.
EFI_STATUS EFIAPI S3EntryHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                                 UINTN* CommBufferSize) {
  (VOID)DispatchHandle;
  (VOID)Context;
  (VOID)CommBuffer;
  (VOID)CommBufferSize;
  // Only these two: the queue, the staging buffer and the notice keep their contents across S3, and a
  // running flush goes on after the resume.
  gFrontEnd.AgentMode = 0;
  gFrontEnd.NoticePrepared = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmramLossEntryHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                                        UINTN* CommBufferSize) {
  (VOID)DispatchHandle;
  (VOID)CommBuffer;
  (VOID)CommBufferSize;
  // The dispatcher may call a handler for other sleep types than it was registered for: only the
  // entry to S4 or S5 loses SMRAM.
  const auto* Entry = static_cast<const EFI_SMM_SX_REGISTER_CONTEXT*>(Context);
  if (Entry == nullptr || Entry->Phase != SxEntry || (Entry->Type != SxS4 && Entry->Type != SxS5)) return EFI_SUCCESS;
  (VOID)QueueDrainBeforeSmramLoss();
  return EFI_SUCCESS;
}

VOID ResetModuleState(VOID) {
  ResetFrontEndState();
  ResetSmiCommandsState();
  ResetImageNotifies();
  ResetStoreTable();
  ResetCacheChangesState();
  ResetStoreLoadingState();
  ResetFileOpsState();
  ResetOutsideServicesState();
  ResetCoprocessorModeState();
  ResetMailboxState();
  ResetSignedMessagesState();
  ResetReplyStreamState();
  ResetDeferredQueueState();
  ResetVerifiedRepliesState();
  ResetSmiBudgetState();
}
