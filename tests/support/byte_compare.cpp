// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "support/byte_compare.h"

#include <cstdio>

::testing::AssertionResult SameBytes(const std::vector<uint8_t>& Expected, const uint8_t* Actual, size_t ActualLength) {
  // Only the shared prefix can be compared, so a difference inside it is reported ahead of a
  // difference in length: {1,2,3} against {1,9} fails at offset 1.
  const size_t Common = Expected.size() < ActualLength ? Expected.size() : ActualLength;
  for (size_t Offset = 0; Offset < Common; ++Offset) {
    if (Expected[Offset] == Actual[Offset]) continue;
    char Text[96];
    std::snprintf(Text, sizeof(Text), "first difference at offset %zu: expected 0x%02X, got 0x%02X", Offset,
                  Expected[Offset], Actual[Offset]);
    return ::testing::AssertionFailure() << Text;
  }
  // Reached only when the shared prefix is equal, so Common is the length of the shorter buffer.
  if (Expected.size() != ActualLength) {
    return ::testing::AssertionFailure() << "lengths differ: expected " << Expected.size() << " bytes, got "
                                         << ActualLength << " (equal up to offset " << Common << ")";
  }
  return ::testing::AssertionSuccess();
}
