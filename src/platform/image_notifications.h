// SPDX-License-Identifier: BSD-2-Clause-Patent
// The SMM protocol notifications this image registers. The SMM core unloads an image whose entry
// fails, and a notification left registered would then call into freed SMRAM: so every one is
// registered here and a failed entry unhooks them all.
#pragma once

#include "platform/pi_protocols.h"
#include "platform/uefi_types.h"

// Registers Function for installations of Protocol and keeps the registration for the unhooking.
[[nodiscard]] EFI_STATUS RegisterImageNotify(const EFI_GUID* Protocol, EFI_SMM_NOTIFY_FN Function);
// Unhooks every notification registered through RegisterImageNotify.
VOID UnhookImageNotifies(VOID);

VOID ResetImageNotifies(VOID);
