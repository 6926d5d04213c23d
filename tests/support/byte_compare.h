// SPDX-License-Identifier: BSD-2-Clause-Patent
// Byte-for-byte comparison that names the first differing offset.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

::testing::AssertionResult SameBytes(const std::vector<uint8_t>& Expected, const uint8_t* Actual, size_t ActualLength);
// Passes the vector's own size as the length, so differing sizes fail here too; two empty vectors
// compare equal without any read.
inline ::testing::AssertionResult SameBytes(const std::vector<uint8_t>& Expected, const std::vector<uint8_t>& Actual) {
  return SameBytes(Expected, Actual.data(), Actual.size());
}
