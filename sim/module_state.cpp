// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/module_state.h"

#include <stdexcept>

#include "sim/asan_poison.h"

// Defined by the linker script around the core's data and bss; absent (null) without it.
extern "C" {
extern uint8_t coprocvar_module_state_begin[] __attribute__((weak));
extern uint8_t coprocvar_module_state_end[] __attribute__((weak));
}

namespace sim {
namespace {

uint8_t* Begin() { return coprocvar_module_state_begin; }
uint8_t* End() { return coprocvar_module_state_end; }

size_t ModuleStateSize() {
  if (!ModuleStateAvailable()) throw std::logic_error("the program was not linked with the module-state script");
  return static_cast<size_t>(End() - Begin());
}

}  // namespace

bool ModuleStateAvailable() {
  return Begin() != nullptr && End() > Begin();
}

// The sanitizer poisons the red zones between the core's instrumented globals, and these copies cross
// them. The state is a run of whole words (the script aligns it).
std::vector<uint8_t> SaveModuleState() {
  std::vector<uint8_t> Saved(ModuleStateSize());
  CopyUnchecked(Saved.data(), Begin(), Saved.size());
  return Saved;
}

void RestoreModuleState(const std::vector<uint8_t>& Saved) {
  if (Saved.size() != ModuleStateSize()) throw std::logic_error("module state of another program");
  CopyUnchecked(Begin(), Saved.data(), Saved.size());
}

}  // namespace sim
