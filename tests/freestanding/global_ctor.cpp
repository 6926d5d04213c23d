// SPDX-License-Identifier: BSD-2-Clause-Patent
// Must be rejected: nothing runs constructors before the driver entry.
volatile int gSeed = 3;

struct Counter {
  Counter() : Value(gSeed) {}
  int Value;
};

Counter gStartCount;
