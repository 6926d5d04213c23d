// SPDX-License-Identifier: BSD-2-Clause-Patent
// PI SMM handler and notification forms and the platform dispatch protocols the driver uses,
// declared from the PI specification (volume 4).
#pragma once

#include "platform/uefi_types.h"

// Describes the binary interface for SMM callbacks and for the sleep and periodic timer
// dispatchers. A driver fills a register context, passes it with a handler of this form to a
// dispatcher's Register, and gets back a handle that UnRegister later takes. Protocol
// notifications use a separate, simpler function form. The layouts are shared with separately
// built firmware, so field order and widths must stay as they are.
typedef EFI_STATUS(EFIAPI* EFI_SMM_HANDLER_ENTRY_POINT2)(EFI_HANDLE DispatchHandle, const VOID* Context,
                                                          VOID* CommBuffer, UINTN* CommBufferSize);
// Interface can be null, as it is for the End of DXE protocol, so a handler must not dereference
// it without knowing the protocol.
typedef EFI_STATUS(EFIAPI* EFI_SMM_NOTIFY_FN)(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle);

// EFI_SMM_SX_DISPATCH2_PROTOCOL.
inline constexpr EFI_GUID kSmmSxDispatch2ProtocolGuid = {
    0x456D2859, 0xA84B, 0x4E47, {0xA2, 0xEE, 0x32, 0x76, 0xD8, 0x86, 0x99, 0x7D}};

// The fixed UINT32 base keeps each enum at four bytes, which the register context's layout depends
// on.
enum EFI_SLEEP_TYPE : UINT32 { SxS0 = 0, SxS1 = 1, SxS2 = 2, SxS3 = 3, SxS4 = 4, SxS5 = 5 };
enum EFI_SLEEP_PHASE : UINT32 { SxEntry = 0, SxExit = 1 };

#pragma pack(push, 1)
// Type and Phase together select the event: SxS3 with SxEntry means going into S3, and SxS3 with
// SxExit means coming out of it.
struct EFI_SMM_SX_REGISTER_CONTEXT {
  EFI_SLEEP_TYPE Type;
  EFI_SLEEP_PHASE Phase;
};
#pragma pack(pop)
static_assert(sizeof(EFI_SMM_SX_REGISTER_CONTEXT) == 8);

struct EFI_SMM_SX_DISPATCH2_PROTOCOL {
  EFI_STATUS(EFIAPI* Register)(const EFI_SMM_SX_DISPATCH2_PROTOCOL* This,
                               EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                               const EFI_SMM_SX_REGISTER_CONTEXT* RegisterContext, EFI_HANDLE* DispatchHandle);
  EFI_STATUS(EFIAPI* UnRegister)(const EFI_SMM_SX_DISPATCH2_PROTOCOL* This, EFI_HANDLE DispatchHandle);
};
static_assert(sizeof(EFI_SMM_SX_DISPATCH2_PROTOCOL) == 16);

// EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL. Intervals are in 100-ns units.
inline constexpr EFI_GUID kSmmPeriodicTimerDispatch2ProtocolGuid = {
    0x4CEC368E, 0x8E8E, 0x4D71, {0x8B, 0xE1, 0x95, 0x8C, 0x45, 0xFC, 0x8A, 0x53}};

#pragma pack(push, 1)
// Period is how often the handler should run, SmiTickInterval how often the timer raises an SMI. A
// period of 100 ms is 1,000,000 units.
struct EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT {
  UINT64 Period;
  UINT64 SmiTickInterval;
};
#pragma pack(pop)
static_assert(sizeof(EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT) == 16);

struct EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL {
  EFI_STATUS(EFIAPI* Register)(const EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL* This,
                               EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                               const EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT* RegisterContext,
                               EFI_HANDLE* DispatchHandle);
  EFI_STATUS(EFIAPI* UnRegister)(const EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL* This, EFI_HANDLE DispatchHandle);
  // Walks the supported tick intervals from longest to shortest: the pointer starts as null, moves
  // on with each call and is null again at the end.
  EFI_STATUS(EFIAPI* GetNextShorterInterval)(const EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL* This,
                                             UINT64** SmiTickInterval);
};
// Three 8-byte pointers, so this table holds only on a 64-bit target.
static_assert(sizeof(EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL) == 24);

// EFI_SMM_END_OF_DXE_PROTOCOL: installed with a null interface; only its installation matters.
inline constexpr EFI_GUID kSmmEndOfDxeProtocolGuid = {
    0x24E70042, 0xD5C5, 0x4260, {0x8C, 0x39, 0x0A, 0xD3, 0xAA, 0x32, 0xE9, 0x3D}};

// Size of the generic header plus the GUID of a GUID-extension hand-off block.
constexpr UINTN kGuidHobHeaderSize = 24;
