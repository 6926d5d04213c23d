// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "transport/coprocessor_mode.h"

#include "transport/mailbox.h"

namespace {

constexpr UINT32 kModeSelectorDirect = 0;
constexpr UINT32 kModeFileOperations = 0;
constexpr UINT32 kModeForced = 4;

BOOLEAN gModeOverride = FALSE;

}  // namespace

VOID SetCoprocessorModeOverride(BOOLEAN Override) { gModeOverride = Override ? TRUE : FALSE; }

BOOLEAN CoprocessorModeOverridden(VOID) { return gModeOverride; }

EFI_STATUS GetCoprocessorMode(UINT32 Selector, UINT32* Mode) {
  if (Mode == nullptr) return EFI_INVALID_PARAMETER;
  if (gModeOverride) {
    *Mode = kModeForced;
    return EFI_SUCCESS;
  }
  // Any selector other than 1 or 2 falls back to function 0.
  const UINT32 Function = Selector == 1 || Selector == 2 ? Selector : 0;
  const UINT32 Value = PciConfigRead32(PciAddress(kMailboxBus, kMailboxDevice, Function, kPciFirmwareStatusOffset));
  // Bits 16 to 19 are the index, so the mask keeps it within the 16 entries: 0x00050000 gives
  // index 5, mode 4. Only index 0 yields mode 0 and opens the gate.
  static constexpr UINT8 kModeOfState[16] = {0, 6, 2, 3, 4, 4, 4, 6, 6, 6, 6, 6, 6, 6, 6, 6};
  *Mode = kModeOfState[(Value >> 16) & 0xF];
  return EFI_SUCCESS;
}

EFI_STATUS CoprocessorModeGate(VOID) {
  UINT32 Mode = 0;
  if (EFI_ERROR(GetCoprocessorMode(kModeSelectorDirect, &Mode)) || Mode != kModeFileOperations) {
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

VOID ResetCoprocessorModeState(VOID) { gModeOverride = FALSE; }
