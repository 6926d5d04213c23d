// SPDX-License-Identifier: BSD-2-Clause-Patent
// Memory, string and number-formatting primitives of the driver. The copies lower to the
// compiler's memory builtins, which the platform backend provides on the firmware target.
#pragma once

#include "platform/uefi_types.h"

// Inline, so that the record walk's comparisons cost no call each.
inline VOID CopyMem(VOID* Destination, const VOID* Source, UINTN Length) {
  if (Length != 0) __builtin_memmove(Destination, Source, Length);
}
inline VOID SetMem(VOID* Buffer, UINTN Length, UINT8 Value) {
  if (Length != 0) __builtin_memset(Buffer, Value, Length);
}
inline VOID ZeroMem(VOID* Buffer, UINTN Length) { SetMem(Buffer, Length, 0); }
[[nodiscard]] inline INTN CompareMem(const VOID* Left, const VOID* Right, UINTN Length) {
  return Length == 0 ? 0 : __builtin_memcmp(Left, Right, Length);
}
[[nodiscard]] inline BOOLEAN CompareGuid(const EFI_GUID* Left, const EFI_GUID* Right) {
  return CompareMem(Left, Right, sizeof(EFI_GUID)) == 0;
}

// Bytes of a NUL-terminated UCS-2 string, terminator included.
[[nodiscard]] UINTN StrSize(const CHAR16* String);
// StrSize looking at no more than MaxSize bytes: 0 when no terminator lies within them.
[[nodiscard]] UINTN BoundedStrSize(const CHAR16* String, UINTN MaxSize);
// Characters before the first NUL, looking at no more than MaxLength characters.
[[nodiscard]] UINTN StrnLen(const CHAR16* String, UINTN MaxLength);
[[nodiscard]] UINTN AsciiStrnLen(const CHAR8* String, UINTN MaxLength);

// Prints Value in decimal with at least MinDigits digits (leading zeros) and a NUL, like "%0*u".
// EFI_BUFFER_TOO_SMALL when the digits and the NUL do not fit.
[[nodiscard]] EFI_STATUS AsciiFormatDecimal(UINT32 Value, UINTN MinDigits, CHAR8* Buffer, UINTN BufferSize);

// Little-endian field access for byte images.
[[nodiscard]] inline UINT16 ReadUnaligned16(const VOID* Source) {
  UINT16 Value;
  CopyMem(&Value, Source, sizeof(Value));
  return Value;
}
[[nodiscard]] inline UINT32 ReadUnaligned32(const VOID* Source) {
  UINT32 Value;
  CopyMem(&Value, Source, sizeof(Value));
  return Value;
}
[[nodiscard]] inline UINT64 ReadUnaligned64(const VOID* Source) {
  UINT64 Value;
  CopyMem(&Value, Source, sizeof(Value));
  return Value;
}
inline VOID WriteUnaligned32(VOID* Destination, UINT32 Value) { CopyMem(Destination, &Value, sizeof(Value)); }
inline VOID WriteUnaligned64(VOID* Destination, UINT64 Value) { CopyMem(Destination, &Value, sizeof(Value)); }

// Returns a module-level instance to its load-time bytes, padding included, from the constant it is
// initialised with; ZeroInstance, to all zero bytes, one that starts so. A reset by assignment may
// leave the padding as the instance's use left it.
template <typename State>
inline VOID ResetInstance(State* Instance, const State& Initial) {
  CopyMem(Instance, &Initial, sizeof(State));
}
template <typename State>
inline VOID ZeroInstance(State* Instance) {
  ZeroMem(Instance, sizeof(State));
}

// Zero-filled pool memory of the given type; the driver's only allocator.
[[nodiscard]] EFI_STATUS AllocateZeroPool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
