// SPDX-License-Identifier: BSD-2-Clause-Patent
// The coprocessor's operating mode, and the gate that every immediate file operation of both paths
// passes before anything is sent: file operations run only in mode 0.
#pragma once

#include "platform/uefi_types.h"

// Start-up: whether the platform forces mode 4 (the front end finds out from a hand-off block). Set
// once, never changed.
VOID SetCoprocessorModeOverride(BOOLEAN Override);
[[nodiscard]] BOOLEAN CoprocessorModeOverridden(VOID);

[[nodiscard]] EFI_STATUS GetCoprocessorMode(UINT32 Selector, UINT32* Mode);
// EFI_UNSUPPORTED unless the coprocessor is in mode 0.
[[nodiscard]] EFI_STATUS CoprocessorModeGate(VOID);

VOID ResetCoprocessorModeState(VOID);
