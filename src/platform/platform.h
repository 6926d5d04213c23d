// SPDX-License-Identifier: BSD-2-Clause-Patent
// The one seam between the driver and everything outside it: SMM and boot-services tables, the
// configuration database, hand-off blocks, SMRAM knowledge, PCI, MMIO, I/O ports and timers.
// A platform backend implements these (the host simulation, or real firmware tables); the driver
// reaches nothing else, and never dereferences a hardware address itself.
#pragma once

#include "platform/pi_protocols.h"
#include "platform/uefi_types.h"

extern "C" {

// Platform library stage around the driver entry. The set-up runs before any step of the driver's
// own: it finds the tables, records the SMRAM ranges (until then every range counts as SMRAM) and
// arms the platform's End of DXE and ready-to-lock notifications that fix where a communication
// buffer may lie.
[[nodiscard]] EFI_STATUS PlatformLibrarySetup(EFI_HANDLE ImageHandle, VOID* SystemTable);
VOID PlatformLibraryTeardown(VOID);

// SMM system table.
[[nodiscard]] EFI_STATUS PlatformAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
// The same, the allocation zeroed: a platform that knows which of its pool is still zero clears
// only the rest.
[[nodiscard]] EFI_STATUS PlatformAllocateZeroPool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
[[nodiscard]] EFI_STATUS PlatformFreePool(VOID* Buffer);
[[nodiscard]] EFI_STATUS PlatformSmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID* HandlerType,
                                                    EFI_HANDLE* DispatchHandle);
[[nodiscard]] EFI_STATUS PlatformSmmInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                             EFI_INTERFACE_TYPE InterfaceType, VOID* Interface);
[[nodiscard]] EFI_STATUS PlatformSmmLocateProtocol(const EFI_GUID* Protocol, VOID** Interface);
[[nodiscard]] EFI_STATUS PlatformSmmRegisterProtocolNotify(const EFI_GUID* Protocol, EFI_SMM_NOTIFY_FN Function,
                                                           VOID** Registration);

// Boot services.
[[nodiscard]] EFI_STATUS PlatformBsInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                            EFI_INTERFACE_TYPE InterfaceType, VOID* Interface);
[[nodiscard]] EFI_STATUS PlatformBsAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                                 EFI_PHYSICAL_ADDRESS* Memory);

// Configuration database, by token space and token number. An unknown token reads as 0.
BOOLEAN PlatformPcdGetBool(const EFI_GUID* TokenSpace, UINTN TokenNumber);
UINT32 PlatformPcdGet32(const EFI_GUID* TokenSpace, UINTN TokenNumber);

// The first GUID-extension hand-off block with this GUID: the address of its 24-byte header, or null.
const VOID* PlatformGetFirstGuidHob(const EFI_GUID* Guid);

// SMRAM knowledge. A communication buffer is acceptable only when it lies wholly outside SMRAM in
// memory marked for communication; a range whose end wraps is never acceptable.
BOOLEAN PlatformIsCommBufferValid(const VOID* Buffer, UINT64 Length);
BOOLEAN PlatformOverlapsSmram(EFI_PHYSICAL_ADDRESS Base, UINT64 Length);

// Memory that an outside caller controls is read and written only through these two copies.
VOID PlatformCopyFromOutside(VOID* Destination, const VOID* OutsideSource, UINTN Length);
VOID PlatformCopyToOutside(VOID* OutsideDestination, const VOID* Source, UINTN Length);

// Physical memory handed to the driver (the transfer buffers): its address for the processor, or
// null when the range is not memory.
VOID* PlatformMapPhysical(EFI_PHYSICAL_ADDRESS Address, UINT64 Length);

// Memory-mapped registers and I/O ports.
UINT8 PlatformMmioRead8(UINT64 Address);
UINT16 PlatformMmioRead16(UINT64 Address);
UINT32 PlatformMmioRead32(UINT64 Address);
VOID PlatformMmioWrite8(UINT64 Address, UINT8 Value);
VOID PlatformMmioWrite32(UINT64 Address, UINT32 Value);
UINT32 PlatformIoRead32(UINT16 Port);
VOID PlatformIoWrite32(UINT16 Port, UINT32 Value);

// Processor state.
BOOLEAN PlatformSaveAndDisableInterrupts(VOID);
VOID PlatformRestoreInterrupts(BOOLEAN InterruptsWereEnabled);
UINT64 PlatformReadTimeStampCounter(VOID);
// Busy-waits until the time-stamp counter reads at least Ticks past Start, a value read from it
// before. A platform that knows its clock may end the wait without reading the counter each time
// round (the simulation moves its clock straight to the end); the wait ends where the reads would.
VOID PlatformWaitTimeStampCounter(UINT64 Start, UINT64 Ticks);

}  // extern "C"
