// SPDX-License-Identifier: BSD-2-Clause-Patent
// A fresh simulated machine and a freshly loaded driver for each test.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "sim/sim_machine.h"

class SimMachineTest : public ::testing::Test {
 protected:
  // Adjust Config in the constructor or the test body, then Boot().
  sim::SimMachineConfig Config;
  std::unique_ptr<sim::SimMachine> Machine;

  // Builds the machine from Config, without starting the driver (to install more first).
  void BuildMachine();
  // BuildMachine() unless it already ran, then the driver's image entry point.
  void Boot();
  sim::SimPlatform& Platform() { return Machine->Platform(); }
  sim::SimCoprocessor& Coprocessor() { return Machine->Coprocessor(); }
  // The machine's in-memory store (the default store).
  sim::MemoryFileStore& Files();
};
