// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/timers.h"

namespace sim {
namespace {

// The 128-bit product matters: at 14318180 Hz a 64-bit one would overflow after about 21 minutes
// of virtual time.
uint64_t TicksIn(uint64_t Nanoseconds, uint64_t Hz) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(Nanoseconds) * Hz / 1000000000u);
}

bool InWindow(uint64_t Address, unsigned Width) {
  return Address >= SimHpet::kBase && Address + Width <= SimHpet::kBase + SimHpet::kSize;
}

// Offset 4 with width 4 yields bits 32 to 63. Width 8 skips the mask, as shifting by 64 is
// undefined.
uint64_t Slice(uint64_t Register, uint64_t Offset, unsigned Width) {
  const uint64_t Shifted = Register >> (8 * Offset);
  return Width >= 8 ? Shifted : Shifted & ((uint64_t{1} << (8 * Width)) - 1);
}

}  // namespace

uint64_t SimHpet::CounterAt(uint64_t NowNs) const {
  if (!Enabled_) return CounterBase_;
  return CounterBase_ + TicksIn(NowNs - SinceNs_, Hz_);
}

void SimHpet::SetCounter(uint64_t Value) {
  CounterBase_ = Value;
  SinceNs_ = Platform_.NowNs();
}

bool SimHpet::MmioRead(uint64_t Address, unsigned Width, uint64_t* Value) {
  if (!InWindow(Address, Width)) return false;
  const uint64_t Offset = Address - kBase;
  // 64-bit registers, read whole or by halves.
  const uint64_t Register = Offset & ~uint64_t{7};
  const uint64_t Within = Offset & 7;
  uint64_t Content = 0;
  if (Register == kCapabilities) {
    Content = uint64_t{PeriodFs()} << 32 | 0x8086A201;  // counter 64 bits wide, 3 comparators, revision 1
  } else if (Register == kGeneralConfig) {
    Content = Config_;
  } else if (Register == kMainCounter) {
    Content = CounterAt(Platform_.ReadTimeSource(SimPlatform::kMaxDeadlineDoublings));
  }
  *Value = Slice(Content, Within, Width);
  return true;
}

bool SimHpet::MmioWrite(uint64_t Address, unsigned Width, uint64_t Value) {
  if (!InWindow(Address, Width)) return false;
  const uint64_t Offset = Address - kBase;
  if (Offset == kGeneralConfig) {
    ++ConfigWrites_;
    const bool Enable = (Value & 1) != 0;
    if (Enable != Enabled_) {
      // Fold the elapsed ticks in first: CounterAt still needs the old SinceNs_ and Enabled_.
      CounterBase_ = CounterAt(Platform_.NowNs());
      SinceNs_ = Platform_.NowNs();
      Enabled_ = Enable;
    }
    Config_ = Value & 0x3;
    return true;
  }
  if (Offset == kMainCounter && !Enabled_) {
    // A narrower write keeps the upper 32 bits.
    CounterBase_ = Width >= 8 ? Value : (CounterBase_ & ~uint64_t{0xFFFFFFFF}) | (Value & 0xFFFFFFFF);
  }
  return true;
}

bool SimPmTimer::IoRead(uint16_t Port, unsigned Width, uint32_t* Value) {
  if (Port != Port_ || Width != 4) return false;
  ++Reads_;
  *Value = static_cast<uint32_t>(TicksIn(Platform_.ReadTimeSource(), Hz_)) & kMask;
  return true;
}

}  // namespace sim
