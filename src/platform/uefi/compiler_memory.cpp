// SPDX-License-Identifier: BSD-2-Clause-Patent
// The memory functions that the compiler emits calls to (the driver's CopyMem and friends lower to
// them). String instructions and a volatile loop, so the optimiser cannot turn any of them back into
// a call to itself.
#include "platform/uefi_types.h"

extern "C" {

VOID* memcpy(VOID* Destination, const VOID* Source, size_t Length) {
  VOID* const Result = Destination;
  __asm__ __volatile__("rep movsb" : "+D"(Destination), "+S"(Source), "+c"(Length) : : "memory");
  return Result;
}

// A forward copy is safe unless the destination starts inside the source; then copy downwards.
VOID* memmove(VOID* Destination, const VOID* Source, size_t Length) {
  const UINTN To = reinterpret_cast<UINTN>(Destination);
  const UINTN From = reinterpret_cast<UINTN>(Source);
  if (Length == 0 || To <= From || To - From >= Length) return memcpy(Destination, Source, Length);
  VOID* LastTo = static_cast<UINT8*>(Destination) + Length - 1;
  const VOID* LastFrom = static_cast<const UINT8*>(Source) + Length - 1;
  __asm__ __volatile__("std\n\trep movsb\n\tcld" : "+D"(LastTo), "+S"(LastFrom), "+c"(Length) : : "memory");
  return Destination;
}

VOID* memset(VOID* Buffer, int Value, size_t Length) {
  VOID* const Result = Buffer;
  __asm__ __volatile__("rep stosb" : "+D"(Buffer), "+c"(Length) : "a"(Value) : "memory");
  return Result;
}

int memcmp(const VOID* Left, const VOID* Right, size_t Length) {
  const volatile UINT8* L = static_cast<const volatile UINT8*>(Left);
  const volatile UINT8* R = static_cast<const volatile UINT8*>(Right);
  for (size_t Index = 0; Index < Length; ++Index) {
    if (L[Index] != R[Index]) return L[Index] < R[Index] ? -1 : 1;
  }
  return 0;
}

}  // extern "C"
