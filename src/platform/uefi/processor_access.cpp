// SPDX-License-Identifier: BSD-2-Clause-Patent
// Registers, I/O ports, interrupt state and the time-stamp counter, by direct processor access.
#include "platform/platform.h"

namespace {

constexpr UINT64 kInterruptFlag = 0x200;

// Keeps the compiler from moving ordinary memory accesses across a device access: a buffer must be
// complete before the register write that hands it over, and read only after the one that says so.
inline VOID DeviceBarrier() { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

template <typename T>
T MmioRead(UINT64 Address) {
  DeviceBarrier();
  const T Value = *reinterpret_cast<volatile const T*>(static_cast<UINTN>(Address));
  DeviceBarrier();
  return Value;
}

template <typename T>
VOID MmioWrite(UINT64 Address, T Value) {
  DeviceBarrier();
  *reinterpret_cast<volatile T*>(static_cast<UINTN>(Address)) = Value;
  DeviceBarrier();
}

}  // namespace

extern "C" {

UINT8 PlatformMmioRead8(UINT64 Address) { return MmioRead<UINT8>(Address); }
UINT16 PlatformMmioRead16(UINT64 Address) { return MmioRead<UINT16>(Address); }
UINT32 PlatformMmioRead32(UINT64 Address) { return MmioRead<UINT32>(Address); }
VOID PlatformMmioWrite8(UINT64 Address, UINT8 Value) { MmioWrite<UINT8>(Address, Value); }
VOID PlatformMmioWrite32(UINT64 Address, UINT32 Value) { MmioWrite<UINT32>(Address, Value); }

UINT32 PlatformIoRead32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(Port) : "memory");
  return Value;
}

VOID PlatformIoWrite32(UINT16 Port, UINT32 Value) {
  __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
}

BOOLEAN PlatformSaveAndDisableInterrupts(VOID) {
  UINT64 Flags;
  __asm__ __volatile__("pushfq\n\tpopq %0\n\tcli" : "=r"(Flags) : : "memory");
  return (Flags & kInterruptFlag) != 0 ? TRUE : FALSE;
}

VOID PlatformRestoreInterrupts(BOOLEAN InterruptsWereEnabled) {
  if (InterruptsWereEnabled) __asm__ __volatile__("sti" : : : "memory");
}

UINT64 PlatformReadTimeStampCounter(VOID) {
  UINT32 Low;
  UINT32 High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return (static_cast<UINT64>(High) << 32) | Low;
}

VOID PlatformWaitTimeStampCounter(UINT64 Start, UINT64 Ticks) {
  while (PlatformReadTimeStampCounter() - Start < Ticks) __asm__ __volatile__("pause");
}

}  // extern "C"
