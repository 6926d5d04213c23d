// SPDX-License-Identifier: BSD-2-Clause-Patent
// Putting back the state of an object that others hold by its address (a device on the platform's
// bus, a protocol whose table the driver keeps a pointer into): the object is destroyed and built
// again at the same place, from a saved copy or from its constructor's arguments.
#pragma once

#include <memory>
#include <stdexcept>
#include <typeinfo>
#include <utility>

namespace sim {

template <typename T, typename... Arguments>
void RebuildInPlace(T& Live, Arguments&&... With) {
  // Built again as a T, an object of a derived type would lose what its type adds.
  if (typeid(Live) != typeid(T)) throw std::logic_error("only an object of exactly this type is rebuilt in place");
  std::destroy_at(&Live);
  std::construct_at(&Live, std::forward<Arguments>(With)...);
}

}  // namespace sim
