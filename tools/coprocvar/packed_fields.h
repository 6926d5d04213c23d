// SPDX-License-Identifier: BSD-2-Clause-Patent
// Fields of packed structures (store headers, records, descriptors) may sit at unaligned addresses;
// code that takes its arguments by reference, as the JSON library does, gets a copy instead.
#pragma once

namespace tool {

template <typename T>
constexpr T ByValue(T Value) {
  return Value;
}

}  // namespace tool
