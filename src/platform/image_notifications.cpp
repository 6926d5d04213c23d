// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "platform/image_notifications.h"

#include "platform/base_lib.h"
#include "platform/platform.h"

namespace {

// The image registers four: End of DXE, VariableClientProtocol for the flush and for the front end,
// and the sleep dispatcher.
constexpr UINTN kMaxImageNotifies = 4;

struct ImageNotify {
  EFI_GUID Protocol;
  VOID* Registration;
};

struct ImageNotifies {
  ImageNotify Entries[kMaxImageNotifies];
  UINTN Count;
};

ImageNotifies gImageNotifies = {};

}  // namespace

EFI_STATUS RegisterImageNotify(const EFI_GUID* Protocol, EFI_SMM_NOTIFY_FN Function) {
  if (Protocol == nullptr || Function == nullptr) return EFI_INVALID_PARAMETER;
  // One that could not be kept could not be unhooked either: it is not registered at all.
  if (gImageNotifies.Count == kMaxImageNotifies) return EFI_OUT_OF_RESOURCES;
  VOID* Registration = nullptr;
  RETURN_IF_ERROR(PlatformSmmRegisterProtocolNotify(Protocol, Function, &Registration));
  gImageNotifies.Entries[gImageNotifies.Count++] = {*Protocol, Registration};
  return EFI_SUCCESS;
}

VOID UnhookImageNotifies(VOID) {
  for (UINTN Index = 0; Index < gImageNotifies.Count; ++Index) {
    ImageNotify& Entry = gImageNotifies.Entries[Index];
    (VOID)PlatformSmmRegisterProtocolNotify(&Entry.Protocol, nullptr, &Entry.Registration);
  }
  gImageNotifies = {};
}

VOID ResetImageNotifies(VOID) { ZeroInstance(&gImageNotifies); }
