// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/driver_host.h"

#include "front_end/driver_startup.h"
#include "sim/sim_platform.h"
#include "store/store_loading.h"

namespace sim {

EFI_STATUS StartDriver() {
  SimPlatform::Current().Record("ImageEntry");
  // The critical store's file name is a build-time text of the image: the one a test or tool chose
  // for this image survives the return of the module state to its load-time values.
  const CHAR16* CriticalStoreFileName = gCriticalStoreFileName;
  ResetModuleState();
  gCriticalStoreFileName = CriticalStoreFileName;
  static UINT8 ImageHandle;
  SimPlatform::Current().BeginImageEntry();
  const EFI_STATUS Status = CoprocVariableSmmEntry(&ImageHandle, nullptr);
  // A failed entry unloads the image, as the SMM core does.
  SimPlatform::Current().EndImageEntry(Status);
  return Status;
}

}  // namespace sim
