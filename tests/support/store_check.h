// SPDX-License-Identifier: BSD-2-Clause-Patent
// What `coprocvar check` reports as damage on the store files a test leaves, one line a finding
// ("general: RecordCount is 3, but the walk visits 2 records"). Header-only: only the test programs
// that include it link the tool's decoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/file_store.h"
#include "store/store_indices.h"
#include "tools/coprocvar/store_decode.h"

namespace storetest {

inline std::vector<std::string> CheckDamage(const sim::FileStore& Files, uint32_t CriticalStoreSize) {
  tool::PlatformSettings Settings;
  Settings.CriticalStoreSize = CriticalStoreSize;
  std::vector<std::string> Damage;
  for (const uint32_t Store : {kCriticalStore, kGeneralStore}) {
    const tool::DecodedStore Decoded = tool::DecodeStore(Files, Settings, Store, false);
    Decoded.ForEachFinding([&](const tool::Finding& Item) {
      if (Item.Level == tool::Severity::Damage) Damage.push_back(Decoded.Which + ": " + Item.Text);
    });
  }
  return Damage;
}

}  // namespace storetest
