// SPDX-License-Identifier: BSD-2-Clause-Patent
// Driver start-up: the library-stage steps, the configuration gate, the two SMRAM buffers and the
// registrations.
#pragma once

#include "front_end/front_end_state.h"  // what start-up sets up, found through this header too
#include "platform/uefi_types.h"

constexpr UINTN kHandOffModeOffset = 28;  // byte 4 of the data behind the 24-byte header

inline constexpr EFI_GUID kHandOffModeHobGuid = {
    0x79E5F681, 0x59F4, 0x4415, {0x8E, 0x46, 0x8C, 0x22, 0x3C, 0xF5, 0x17, 0xE6}};
inline constexpr EFI_GUID kModeOverrideHobGuid = {
    0x7E4B2ACB, 0x7391, 0x408F, {0xB1, 0x43, 0x3A, 0x0B, 0x07, 0xC6, 0xE1, 0x65}};
inline constexpr EFI_GUID kDriverMarkerProtocolGuid = {
    0x47622C1F, 0x1A1E, 0x4322, {0xA4, 0xFB, 0x76, 0xD1, 0x7E, 0x9D, 0x07, 0x4E}};

// The image entry point: library stage, driver entry, and when the entry fails the unhooking of every
// notification the image registered and the tear-down (the SMM core then unloads the image). Unmangled,
// so that the firmware image's linker can name it as the entry.
extern "C" [[nodiscard]] EFI_STATUS EFIAPI CoprocVariableSmmEntry(EFI_HANDLE ImageHandle, VOID* SystemTable);

// The library-stage steps of the driver, in order; none of them can stop the start-up.
VOID DriverLibrarySetup(VOID);
[[nodiscard]] EFI_STATUS DriverEntry(EFI_HANDLE ImageHandle, VOID* SystemTable);

[[nodiscard]] EFI_STATUS EFIAPI ClientProtocolNotify(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle);
[[nodiscard]] EFI_STATUS EFIAPI SxDispatchNotify(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle);
[[nodiscard]] EFI_STATUS EFIAPI S3EntryHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                                               UINTN* CommBufferSize);
// S4 and S5 entry: SMRAM is about to be lost with everything still queued; the queue is carried to
// the coprocessor first, within a bounded time.
[[nodiscard]] EFI_STATUS EFIAPI SmramLossEntryHandler(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                                                      UINTN* CommBufferSize);

// Returns every module-level instance of the driver to its load-time bytes, as loading a fresh image
// does, whatever it held: each unit's reset puts its instance back whole (tests/module_state checks
// every byte). The host loader calls it before each entry.
VOID ResetModuleState(VOID);
