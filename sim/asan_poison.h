// SPDX-License-Identifier: BSD-2-Clause-Patent
// Poisoning of simulated memory under AddressSanitizer: SMRAM that the pool has not handed out is
// poisoned, so that a driver reading or writing it is caught. Nothing in other builds. And the copy
// that the simulation itself makes of memory that may be poisoned.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define SIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_ASAN 1
#endif
#endif

#ifdef SIM_ASAN
#include <sanitizer/asan_interface.h>
#define SIM_POISON(Address, Size) ASAN_POISON_MEMORY_REGION(Address, Size)
#define SIM_UNPOISON(Address, Size) ASAN_UNPOISON_MEMORY_REGION(Address, Size)
#else
#define SIM_POISON(Address, Size) ((void)(Address), (void)(Size))
#define SIM_UNPOISON(Address, Size) ((void)(Address), (void)(Size))
#endif

namespace sim {

// Copies Size bytes with plain loads and stores that the sanitizers do not check, for memory that may
// hold poisoned bytes (free SMRAM, the red zones between instrumented globals). The volatile accesses
// keep the compiler from turning the loop back into a checked memcpy. Whole words first, as the
// regions copied are word-aligned; any bytes after them one at a time.
__attribute__((no_sanitize("address", "undefined"))) inline void CopyUnchecked(uint8_t* To, const uint8_t* From,
                                                                               size_t Size) {
  auto* ToWords = reinterpret_cast<volatile uint64_t*>(To);
  const auto* FromWords = reinterpret_cast<const volatile uint64_t*>(From);
  size_t Index = 0;
  for (; Index < Size / sizeof(uint64_t); ++Index) ToWords[Index] = FromWords[Index];
  for (Index *= sizeof(uint64_t); Index < Size; ++Index) {
    reinterpret_cast<volatile uint8_t*>(To)[Index] = reinterpret_cast<const volatile uint8_t*>(From)[Index];
  }
}

}  // namespace sim
