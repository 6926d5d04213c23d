#include "sim/module_state.h"

#include <stdexcept>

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

// The sanitizer poisons the red zones between the core's instrumented globals, and these copies
// cross them: plain loads and stores it does not check, which the compiler cannot merge into a
// checked memcpy either. The state is a run of whole words (the script aligns it), copied as such.
__attribute__((no_sanitize("address"))) void CopyUnchecked(uint8_t* To, const uint8_t* From, size_t Size) {
  auto* ToWords = reinterpret_cast<volatile uint64_t*>(To);
  const auto* FromWords = reinterpret_cast<const volatile uint64_t*>(From);
  size_t Index = 0;
  for (; Index < Size / sizeof(uint64_t); ++Index) ToWords[Index] = FromWords[Index];
  for (Index *= sizeof(uint64_t); Index < Size; ++Index) reinterpret_cast<volatile uint8_t*>(To)[Index] = From[Index];
}

}  // namespace

bool ModuleStateAvailable() {
  return Begin() != nullptr && End() > Begin();
}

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
