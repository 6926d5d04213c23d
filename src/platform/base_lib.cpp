// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "platform/base_lib.h"

#include "platform/platform.h"

// Reads on until a NUL, so the string must be known to be terminated; BoundedStrSize is for one
// that may not be.
UINTN StrSize(const CHAR16* String) {
  UINTN Characters = 0;
  while (String[Characters] != 0) {
    ++Characters;
  }
  return (Characters + 1) * sizeof(CHAR16);
}

UINTN StrnLen(const CHAR16* String, UINTN MaxLength) {
  UINTN Length = 0;
  // The bound is tested first, so String[MaxLength] is never read.
  while (Length < MaxLength && String[Length] != 0) {
    ++Length;
  }
  return Length;
}

UINTN BoundedStrSize(const CHAR16* String, UINTN MaxSize) {
  const UINTN MaxCharacters = MaxSize / sizeof(CHAR16);
  const UINTN Characters = StrnLen(String, MaxCharacters);
  // Reaching the limit means no NUL was found. 0 cannot be mistaken for a size, as an empty string
  // gives 2.
  return Characters < MaxCharacters ? (Characters + 1) * sizeof(CHAR16) : 0;
}

UINTN AsciiStrnLen(const CHAR8* String, UINTN MaxLength) {
  UINTN Length = 0;
  while (Length < MaxLength && String[Length] != 0) {
    ++Length;
  }
  return Length;
}

EFI_STATUS AsciiFormatDecimal(UINT32 Value, UINTN MinDigits, CHAR8* Buffer, UINTN BufferSize) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  constexpr UINTN kMaxDigits = 10;  // 4294967295
  CHAR8 Reversed[kMaxDigits];
  UINTN Digits = 0;
  // The body runs before the test so that 0 still yields one digit.
  do {
    Reversed[Digits++] = static_cast<CHAR8>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  const UINTN Width = Digits > MinDigits ? Digits : MinDigits;
  if (Width + 1 > BufferSize) return EFI_BUFFER_TOO_SMALL;
  UINTN Out = 0;
  // For 42 with MinDigits 4, two zeros go first, then Reversed is read backwards: "0042", five
  // bytes with the NUL.
  for (UINTN Pad = Digits; Pad < Width; ++Pad) {
    Buffer[Out++] = '0';
  }
  while (Digits != 0) {
    Buffer[Out++] = Reversed[--Digits];
  }
  Buffer[Out] = 0;
  return EFI_SUCCESS;
}

EFI_STATUS AllocateZeroPool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *Buffer = nullptr;
  VOID* Memory = nullptr;
  RETURN_IF_ERROR(PlatformAllocateZeroPool(PoolType, Size, &Memory));
  if (Memory == nullptr) return EFI_OUT_OF_RESOURCES;
  *Buffer = Memory;
  return EFI_SUCCESS;
}
