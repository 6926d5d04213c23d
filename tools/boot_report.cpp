// SPDX-License-Identifier: BSD-2-Clause-Patent
// Starts the driver on a fresh simulated platform and tells, in plain words, what it registered.
#include <cstdio>

#include "front_end/smi_commands.h"
#include "front_end/variable_service.h"
#include "platform/status_names.h"
#include "sim/sim_machine.h"
#include "store/store_format.h"
#include "store/store_loading.h"

int main() {
  sim::SimMachine Machine;
  sim::SimPlatform& Platform = Machine.Platform();
  const EFI_STATUS Status = Machine.StartDriver();
  const char* Name = StatusName(Status);
  std::printf("driver entry returned %s\n", Name != nullptr ? Name : "an unnamed status");
  std::printf("SMI command handler registered: %s\n",
              Platform.SmiHandlerCount(kSmiCommandHandlerGuid) != 0 ? "yes" : "no");
  std::printf("SmmVariableService installed: %s\n",
              Platform.FindSmmProtocol(kSmmVariableServiceGuid) != nullptr ? "yes" : "no");
  for (UINT32 Index = 0; Index < kStoreCount; ++Index) {
    const StoreDescriptor* Store = gStoreTable.Stores[Index];
    const char* Which = Index == kCriticalStore ? "critical" : "general";
    if (Store == nullptr || !Store->Present) {
      std::printf("%s store: not present\n", Which);
      continue;
    }
    std::printf("%s store \"%s\": %s, size %u bytes", Which, Store->FileName, Store->Loaded ? "loaded" : "not loaded",
                Store->StoreSize);
    if (Store->Loaded) {
      const auto* Header = reinterpret_cast<const StoreHeader*>(Store->Cache);
      std::printf(", %u records", Header->RecordCount);
    }
    std::printf("\n");
  }
  return EFI_ERROR(Status) ? 1 : 0;
}
