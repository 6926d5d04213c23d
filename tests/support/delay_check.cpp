// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "support/delay_check.h"

#include <gtest/gtest.h>

#include "transport/mailbox.h"

// Measures Delay on the platform's virtual clock, after a first call that keeps calibration time
// out of the measurement.
void ExpectDelaysKeepTheirLength(sim::SimPlatform& Platform) {
  Delay(1);  // the calibration, once
  for (const UINT32 Microseconds : {1000u, 20000u}) {
    const uint64_t Start = Platform.NowNs();
    Delay(Microseconds);
    const uint64_t Spent = Platform.NowNs() - Start;
    EXPECT_GE(Spent, Microseconds * 1000ull) << Microseconds;
    // For 1000 microseconds this allows 1,050,000 + 20,000 ns.
    EXPECT_LE(Spent, Microseconds * 1050ull + 20000) << Microseconds;
  }
}
