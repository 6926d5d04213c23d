// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulation's clock that jumps: a wait on the time-stamp counter ends exactly where a loop of
// counter reads would have ended it (the same virtual time, the same count of reads, the same
// busy-wait acceleration afterwards), whatever the wait's length, the acceleration and where in its
// doubling the clock stands; and the driver's own delays, waits and timeouts keep their timing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/sim_platform.h"

namespace {

struct ClockState {
  uint64_t NowNs;
  uint64_t Reads;
  uint64_t NextRead;  // the value of one more read: it shows the step the clock has reached
};

// On a fresh platform: Earlier reads, the wait's start read, then the wait, by reads or by a jump.
ClockState Wait(bool Accelerate, unsigned Earlier, uint64_t Ticks, bool Jump) {
  sim::SimPlatform Platform;
  Platform.SetBusyWaitAcceleration(Accelerate);
  for (unsigned Read = 0; Read < Earlier; ++Read) (void)Platform.ReadTimeStampCounter();
  const uint64_t Start = Platform.ReadTimeStampCounter();
  uint64_t Reads = 0;
  if (Jump) {
    Reads = Platform.WaitTimeStampCounter(Start, Ticks);
  } else {
    do {
      ++Reads;
    } while (Platform.ReadTimeStampCounter() - Start < Ticks);
  }
  const uint64_t Now = Platform.NowNs();
  return {Now, Reads, Platform.ReadTimeStampCounter()};
}

TEST(VirtualClock, AWaitEndsWhereItsReadsWouldHaveEndedIt) {
  const uint64_t kTicks[] = {0, 1, 999, 1000, 1001, 15999, 16000, 16001, 1000000, 32000000, 50000000000};
  for (const bool Accelerate : {false, true}) {
    for (const unsigned Earlier : {0u, 1u, 3u, 7u, 15u, 16u, 40u}) {
      for (const uint64_t Ticks : kTicks) {
        if (!Accelerate && Ticks > 32000000) continue;  // a step of 1 us: the loop alone would take seconds
        const std::string Case = std::string(Accelerate ? "accelerated" : "plain") + ", " + std::to_string(Earlier) +
                                 " reads before, " + std::to_string(Ticks) + " ticks";
        const ClockState Stepped = Wait(Accelerate, Earlier, Ticks, false);
        const ClockState Jumped = Wait(Accelerate, Earlier, Ticks, true);
        EXPECT_EQ(Jumped.NowNs, Stepped.NowNs) << Case;
        EXPECT_EQ(Jumped.Reads, Stepped.Reads) << Case;
        EXPECT_EQ(Jumped.NextRead, Stepped.NextRead) << Case;
      }
    }
  }
}

}  // namespace
