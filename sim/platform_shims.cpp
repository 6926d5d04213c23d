// SPDX-License-Identifier: BSD-2-Clause-Patent
// The platform operations of src/platform/platform.h, routed to the current simulated platform.
#include <cinttypes>
#include <cstdio>

#include "sim/sim_platform.h"

using sim::SimPlatform;

namespace {

// One line per bus access; the format is described in sim/README.md.
constexpr uint64_t kPciExpressWindow = 0xE0000000;
// The window spans 256 MiB, 0xE0000000 up to and including 0xEFFFFFFF, which is 1 MiB for each of
// 256 buses.
constexpr uint64_t kPciExpressWindowSize = 0x10000000;

// Width is in bytes and Value is padded to two hex digits per byte, so a 4-byte 0x1F prints as
// 0x0000001F. The line goes to the platform without asking whether tracing is on; TraceMmio and
// TraceIo check that first.
void TraceLine(const char* Kind, const char* Where, unsigned Width, uint64_t Value) {
  char Line[96];
  // The * in the format takes its width as an int, hence the cast.
  std::snprintf(Line, sizeof(Line), "%s %s %u 0x%0*" PRIX64, Kind, Where, Width, static_cast<int>(Width * 2), Value);
  SimPlatform::Current().Trace(Line);
}

// An address inside the PCI Express window is shown as bus:device.function/register, any other as
// a plain 64-bit address. The early return spares the formatting when nobody is tracing.
void TraceMmio(bool Write, uint64_t Address, unsigned Width, uint64_t Value) {
  if (!SimPlatform::Current().Tracing()) return;
  char Where[32];
  // The lower bound is tested first, since the unsigned subtraction would wrap for an address
  // below the window.
  if (Address >= kPciExpressWindow && Address - kPciExpressWindow < kPciExpressWindowSize) {
    const uint64_t Offset = Address - kPciExpressWindow;
    // Bus, device, function and register sit at bits 20, 15, 12 and 0 of the offset. Address
    // 0xE00FA0A8 has offset 0xFA0A8 and prints as 00:1F.2/0x0A8. The bus needs no mask, because
    // the window check keeps the offset below 0x10000000.
    std::snprintf(Where, sizeof(Where), "%02X:%02X.%X/0x%03X", static_cast<unsigned>(Offset >> 20),
                  static_cast<unsigned>((Offset >> 15) & 0x1F), static_cast<unsigned>((Offset >> 12) & 0x7),
                  static_cast<unsigned>(Offset & 0xFFF));
    TraceLine(Write ? "pci-write" : "pci-read", Where, Width, Value);
    return;
  }
  std::snprintf(Where, sizeof(Where), "0x%016" PRIX64, Address);
  TraceLine(Write ? "mmio-write" : "mmio-read", Where, Width, Value);
}

// Ports have 16 bits, so four hex digits always suffice.
void TraceIo(bool Write, uint16_t Port, unsigned Width, uint32_t Value) {
  if (!SimPlatform::Current().Tracing()) return;
  char Where[16];
  std::snprintf(Where, sizeof(Where), "0x%04X", static_cast<unsigned>(Port));
  TraceLine(Write ? "io-write" : "io-read", Where, Width, Value);
}

// The trace line follows the access because it carries the value read. The counter goes up whether
// or not tracing is on.
uint64_t MmioRead(uint64_t Address, unsigned Width) {
  ++SimPlatform::Current().MutableDriverBusAccesses().MmioReads;
  const uint64_t Value = SimPlatform::Current().MmioRead(Address, Width);
  TraceMmio(false, Address, Width, Value);
  return Value;
}

// Unlike a read, a write is traced before it is carried out: its value is already known, and
// anything the platform traces while handling the write then comes after the line that caused it.
void MmioWrite(uint64_t Address, unsigned Width, uint64_t Value) {
  ++SimPlatform::Current().MutableDriverBusAccesses().MmioWrites;
  TraceMmio(true, Address, Width, Value);
  SimPlatform::Current().MmioWrite(Address, Width, Value);
}

}  // namespace

extern "C" {

// Both arguments are ignored and setup cannot fail here. The SMRAM ranges are recorded at this
// point, and PlatformOverlapsSmram answers from the recorded ranges, so setup has to run before
// that check means anything.
EFI_STATUS PlatformLibrarySetup(EFI_HANDLE, VOID*) {
  SimPlatform::Current().Record("LibrarySetup");
  SimPlatform::Current().RecordSmramRanges();
  return EFI_SUCCESS;
}

VOID PlatformLibraryTeardown(VOID) { SimPlatform::Current().Record("LibraryTeardown"); }

EFI_STATUS PlatformAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  return SimPlatform::Current().AllocatePool(PoolType, Size, Buffer);
}

EFI_STATUS PlatformAllocateZeroPool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  return SimPlatform::Current().AllocateZeroPool(PoolType, Size, Buffer);
}

EFI_STATUS PlatformFreePool(VOID* Buffer) { return SimPlatform::Current().FreePool(Buffer); }

EFI_STATUS PlatformSmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID* HandlerType,
                                      EFI_HANDLE* DispatchHandle) {
  return SimPlatform::Current().SmiHandlerRegister(Handler, HandlerType, DispatchHandle);
}

// The interface type is dropped; the simulated platform is not told of it.
EFI_STATUS PlatformSmmInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol, EFI_INTERFACE_TYPE,
                                               VOID* Interface) {
  return SimPlatform::Current().SmmInstallProtocolInterface(Handle, Protocol, Interface);
}

EFI_STATUS PlatformSmmLocateProtocol(const EFI_GUID* Protocol, VOID** Interface) {
  return SimPlatform::Current().SmmLocateProtocol(Protocol, Interface);
}

EFI_STATUS PlatformSmmRegisterProtocolNotify(const EFI_GUID* Protocol, EFI_SMM_NOTIFY_FN Function,
                                             VOID** Registration) {
  return SimPlatform::Current().SmmRegisterProtocolNotify(Protocol, Function, Registration);
}

EFI_STATUS PlatformBsInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol, EFI_INTERFACE_TYPE,
                                              VOID* Interface) {
  return SimPlatform::Current().BsInstallProtocolInterface(Handle, Protocol, Interface);
}

// The allocation type is not passed on, so the platform cannot tell a request for any pages from
// one for a given address or an upper limit.
EFI_STATUS PlatformBsAllocatePages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                   EFI_PHYSICAL_ADDRESS* Memory) {
  return SimPlatform::Current().BsAllocatePages(MemoryType, Pages, Memory);
}

BOOLEAN PlatformPcdGetBool(const EFI_GUID* TokenSpace, UINTN TokenNumber) {
  // The platform answers with a C++ bool, which is turned into the firmware's BOOLEAN explicitly,
  // here and in the two checks below.
  return SimPlatform::Current().PcdGetBool(TokenSpace, TokenNumber) ? TRUE : FALSE;
}

UINT32 PlatformPcdGet32(const EFI_GUID* TokenSpace, UINTN TokenNumber) {
  return SimPlatform::Current().PcdGet32(TokenSpace, TokenNumber);
}

const VOID* PlatformGetFirstGuidHob(const EFI_GUID* Guid) { return SimPlatform::Current().GetFirstGuidHob(Guid); }

BOOLEAN PlatformIsCommBufferValid(const VOID* Buffer, UINT64 Length) {
  return SimPlatform::Current().IsCommBufferValid(Buffer, Length) ? TRUE : FALSE;
}

BOOLEAN PlatformOverlapsSmram(EFI_PHYSICAL_ADDRESS Base, UINT64 Length) {
  return SimPlatform::Current().OverlapsRecordedSmram(Base, Length) ? TRUE : FALSE;
}

VOID PlatformCopyFromOutside(VOID* Destination, const VOID* OutsideSource, UINTN Length) {
  SimPlatform::Current().CopyFromOutside(Destination, OutsideSource, Length);
}

VOID PlatformCopyToOutside(VOID* OutsideDestination, const VOID* Source, UINTN Length) {
  SimPlatform::Current().CopyToOutside(OutsideDestination, Source, Length);
}

VOID* PlatformMapPhysical(EFI_PHYSICAL_ADDRESS Address, UINT64 Length) {
  return SimPlatform::Current().MapPhysical(Address, Length);
}

// The width given to the helper has to match the type cast to, since the helper carries every
// value as 64 bits.
UINT8 PlatformMmioRead8(UINT64 Address) { return static_cast<UINT8>(MmioRead(Address, 1)); }
UINT16 PlatformMmioRead16(UINT64 Address) { return static_cast<UINT16>(MmioRead(Address, 2)); }
UINT32 PlatformMmioRead32(UINT64 Address) { return static_cast<UINT32>(MmioRead(Address, 4)); }
VOID PlatformMmioWrite8(UINT64 Address, UINT8 Value) { MmioWrite(Address, 1, Value); }
VOID PlatformMmioWrite32(UINT64 Address, UINT32 Value) { MmioWrite(Address, 4, Value); }

// Port accesses keep the order of the MMIO helpers: count, read, then trace the value.
UINT32 PlatformIoRead32(UINT16 Port) {
  ++SimPlatform::Current().MutableDriverBusAccesses().IoReads;
  const uint32_t Value = SimPlatform::Current().IoRead(Port, 4);
  TraceIo(false, Port, 4, Value);
  return Value;
}

VOID PlatformIoWrite32(UINT16 Port, UINT32 Value) {
  ++SimPlatform::Current().MutableDriverBusAccesses().IoWrites;
  TraceIo(true, Port, 4, Value);
  SimPlatform::Current().IoWrite(Port, 4, Value);
}

// Returns the state found, for PlatformRestoreInterrupts. That lets pairs nest: the outer call
// gets TRUE and the inner one FALSE, so the inner restore leaves interrupts off and only the outer
// one turns them on again.
BOOLEAN PlatformSaveAndDisableInterrupts(VOID) {
  SimPlatform& Platform = SimPlatform::Current();
  const bool WereEnabled = Platform.InterruptsEnabled();
  Platform.SetInterruptsEnabled(false);
  return WereEnabled ? TRUE : FALSE;
}

// Compared with FALSE rather than TRUE, so any nonzero value counts as enabled.
VOID PlatformRestoreInterrupts(BOOLEAN InterruptsWereEnabled) {
  SimPlatform::Current().SetInterruptsEnabled(InterruptsWereEnabled != FALSE);
}

UINT64 PlatformReadTimeStampCounter(VOID) {
  SimPlatform& Platform = SimPlatform::Current();
  ++Platform.MutableDriverBusAccesses().TimeStampReads;
  return Platform.ReadTimeStampCounter();
}

VOID PlatformWaitTimeStampCounter(UINT64 Start, UINT64 Ticks) {
  SimPlatform& Platform = SimPlatform::Current();
  // The wait returns a number that is added to the time stamp reads, so polling inside the
  // platform is counted along with the single reads above.
  Platform.MutableDriverBusAccesses().TimeStampReads += Platform.WaitTimeStampCounter(Start, Ticks);
}

}  // extern "C"
