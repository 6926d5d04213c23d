#include "sim/driver_host.h"

#include "front_end/driver_startup.h"
#include "sim/sim_platform.h"

namespace sim {

EFI_STATUS StartDriver() {
  SimPlatform::Current().Record("ImageEntry");
  ResetModuleState();
  static UINT8 ImageHandle;
  return CoprocVariableSmmEntry(&ImageHandle, nullptr);
}

}  // namespace sim
