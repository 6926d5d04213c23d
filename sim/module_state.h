// SPDX-License-Identifier: BSD-2-Clause-Patent
// The driver's module state as bytes: the data and bss of the driver core, which a program linked
// with the linker script of sim/ModuleState.cmake gathers between two symbols. Saved after a boot and
// put back later, it returns every module-level instance of the driver to that moment, whatever
// instances the driver has. A program linked without the script has no such state to save.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

bool ModuleStateAvailable();
std::vector<uint8_t> SaveModuleState();
void RestoreModuleState(const std::vector<uint8_t>& Saved);

}  // namespace sim
