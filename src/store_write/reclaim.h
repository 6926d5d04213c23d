// Compaction of the critical store: live records packed at the front, their data restacked at the end.
#pragma once

#include "platform/uefi_types.h"

[[nodiscard]] EFI_STATUS ReclaimCriticalStore(VOID);
