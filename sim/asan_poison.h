// Poisoning of simulated memory under AddressSanitizer: SMRAM that the pool has not handed out is
// poisoned, so that a driver reading or writing it is caught. Nothing in other builds.
#pragma once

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
#define SIM_ANY_POISONED(Address, Size) (__asan_region_is_poisoned(const_cast<uint8_t*>(Address), Size) != nullptr)
#else
#define SIM_POISON(Address, Size) ((void)(Address), (void)(Size))
#define SIM_UNPOISON(Address, Size) ((void)(Address), (void)(Size))
#define SIM_ANY_POISONED(Address, Size) ((void)(Address), (void)(Size), false)
#endif
