// SPDX-License-Identifier: BSD-2-Clause-Patent
// The two platform timers on the simulation's virtual clock: the high-precision event timer at
// 0xFED00000 (14.31818 MHz unless the chipset says otherwise: QEMU's q35 runs it at 100 MHz) and
// the ACPI power-management timer (3.579545 MHz, 24 bits) at I/O port 0x408 or where the chipset
// puts it. Each counter read is a time-source read of the platform, so polling them advances time.
#pragma once

#include <cstdint>

#include "sim/sim_platform.h"

namespace sim {

class SimHpet : public SimDevice {
 public:
  static constexpr uint64_t kBase = 0xFED00000;
  static constexpr uint64_t kSize = 0x400;
  static constexpr uint64_t kCapabilities = 0x000;
  static constexpr uint64_t kGeneralConfig = 0x010;
  static constexpr uint64_t kMainCounter = 0x0F0;
  static constexpr uint64_t kHz = 14318180;
  static constexpr uint32_t kPeriodFs = 69841279;  // 10^15 / kHz

  explicit SimHpet(SimPlatform& Platform, uint64_t Hz = kHz) : Platform_(Platform), Hz_(Hz) {}
  uint64_t Hz() const { return Hz_; }
  // The counter period in femtoseconds, as the capabilities register reports it.
  uint32_t PeriodFs() const { return static_cast<uint32_t>((1000000000000000ull + Hz_ / 2) / Hz_); }
  uint64_t Config() const { return Config_; }

  bool Enabled() const { return Enabled_; }
  // The counter value at this virtual time (no time passes).
  uint64_t CounterAt(uint64_t NowNs) const;
  // Sets the main counter, as software may while the timer is halted; it keeps counting if enabled.
  void SetCounter(uint64_t Value);
  uint64_t ConfigWrites() const { return ConfigWrites_; }

  bool MmioRead(uint64_t Address, unsigned Width, uint64_t* Value) override;
  bool MmioWrite(uint64_t Address, unsigned Width, uint64_t Value) override;

 private:
  SimPlatform& Platform_;
  uint64_t Hz_;
  bool Enabled_ = false;
  uint64_t Config_ = 0;
  uint64_t CounterBase_ = 0;  // counter value at SinceNs_
  uint64_t SinceNs_ = 0;
  uint64_t ConfigWrites_ = 0;
};

class SimPmTimer : public SimDevice {
 public:
  static constexpr uint16_t kPort = 0x408;
  static constexpr uint64_t kHz = 3579545;
  static constexpr uint32_t kMask = 0xFFFFFF;

  explicit SimPmTimer(SimPlatform& Platform, uint16_t Port = kPort, uint64_t Hz = kHz)
      : Platform_(Platform), Port_(Port), Hz_(Hz) {}
  uint64_t Reads() const { return Reads_; }

  bool IoRead(uint16_t Port, unsigned Width, uint32_t* Value) override;

 private:
  SimPlatform& Platform_;
  uint16_t Port_;
  uint64_t Hz_;
  uint64_t Reads_ = 0;
};

}  // namespace sim
