#include "transport/deferred_queue.h"

DeferredQueue gDeferredQueue = {0, 0, kQueueCapacity, 0, nullptr};

// The periodic-timer lookup and the flush interval come with the flush.
VOID FlushSetup(VOID) {}

VOID ResetDeferredQueueState(VOID) { gDeferredQueue = {0, 0, kQueueCapacity, 0, nullptr}; }
