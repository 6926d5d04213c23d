// SPDX-License-Identifier: BSD-2-Clause-Patent
// Must be rejected: memory comes from the SMM pool, there is no C library heap.
#include <stddef.h>

extern "C" void* malloc(size_t Size);

void* AllocateScratch(size_t Size) { return malloc(Size); }
