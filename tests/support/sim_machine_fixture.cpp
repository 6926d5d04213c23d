// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "support/sim_machine_fixture.h"

void SimMachineTest::BuildMachine() {
  Machine.reset();
  Machine = std::make_unique<sim::SimMachine>(Config);
}

void SimMachineTest::Boot() {
  if (!Machine) BuildMachine();
  ASSERT_EQ(Machine->StartDriver(), EFI_SUCCESS);
}

sim::MemoryFileStore& SimMachineTest::Files() {
  sim::MemoryFileStore* Store = Machine->MemoryStore();
  if (Store == nullptr) throw std::logic_error("the machine does not run on the in-memory store");
  return *Store;
}
