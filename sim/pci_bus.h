// SPDX-License-Identifier: BSD-2-Clause-Patent
// PCI configuration access of the simulated machine: the memory-mapped configuration window at
// 0xE0000000 (or where the chipset puts it) and configuration mechanism 1 on I/O ports 0xCF8/0xCFC,
// both reaching the same functions. A function that is not attached reads as all ones, as on a
// real bus.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "sim/sim_platform.h"

namespace sim {

constexpr uint64_t kPciExpressBase = 0xE0000000;
constexpr uint64_t kPciExpressSize = 0x10000000;  // buses 0..255
constexpr uint16_t kPciConfigAddressPort = 0xCF8;
constexpr uint16_t kPciConfigDataPort = 0xCFC;
constexpr uint16_t kPciConfigSpaceSize = 4096;

class PciFunction {
 public:
  virtual ~PciFunction() = default;
  // Register is aligned to Width (1, 2 or 4) and below 4096.
  virtual uint32_t ConfigRead(uint16_t Register, unsigned Width) = 0;
  virtual void ConfigWrite(uint16_t Register, unsigned Width, uint32_t Value) = 0;
};

// A configuration space of plain bytes: software writes change only the bits marked writable;
// the device model sets any byte directly.
class PciConfigSpace : public PciFunction {
 public:
  PciConfigSpace(uint16_t VendorId, uint16_t DeviceId);
  uint32_t ConfigRead(uint16_t Register, unsigned Width) override;
  void ConfigWrite(uint16_t Register, unsigned Width, uint32_t Value) override;

  uint32_t Get(uint16_t Register, unsigned Width) const;
  void Set(uint16_t Register, unsigned Width, uint32_t Value);
  void SetWritable(uint16_t Register, unsigned Width, uint32_t Mask);

 private:
  std::array<uint8_t, kPciConfigSpaceSize> Bytes_{};
  std::array<uint8_t, kPciConfigSpaceSize> Writable_{};
};

class SimPciBus : public SimDevice {
 public:
  explicit SimPciBus(uint64_t ExpressBase = kPciExpressBase) : ExpressBase_(ExpressBase) {}
  uint64_t ExpressBase() const { return ExpressBase_; }
  void Attach(uint8_t Bus, uint8_t Device, uint8_t Function, std::shared_ptr<PciFunction> Target);
  void Detach(uint8_t Bus, uint8_t Device, uint8_t Function);

  // Configuration access by other software (the operating system, a test): not traced.
  uint32_t Read(uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t Register, unsigned Width);
  void Write(uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t Register, unsigned Width, uint32_t Value);
  uint32_t ConfigAddressLatch() const { return ConfigAddress_; }

  // The functions attached, the address latch and the bytes of every configuration space among them.
  struct Snapshot {
    std::map<uint32_t, std::shared_ptr<PciFunction>> Functions;
    uint32_t ConfigAddress = 0;
    std::vector<std::pair<PciConfigSpace*, PciConfigSpace>> Spaces;
  };
  Snapshot TakeSnapshot() const;
  void RestoreSnapshot(const Snapshot& Saved);

  bool MmioRead(uint64_t Address, unsigned Width, uint64_t* Value) override;
  bool MmioWrite(uint64_t Address, unsigned Width, uint64_t Value) override;
  bool IoRead(uint16_t Port, unsigned Width, uint32_t* Value) override;
  bool IoWrite(uint16_t Port, unsigned Width, uint32_t Value) override;

 private:
  PciFunction* Find(uint32_t Bus, uint32_t Device, uint32_t Function) const;
  uint32_t Access(uint32_t Bus, uint32_t Device, uint32_t Function, uint32_t Register, unsigned Width,
                  const uint32_t* WriteValue);

  uint64_t ExpressBase_;
  std::map<uint32_t, std::shared_ptr<PciFunction>> Functions_;  // by bus << 8 | device << 3 | function
  uint32_t ConfigAddress_ = 0;
};

// A stretch of the PCI memory aperture where nothing decodes. On QEMU's q35 such memory reads 0,
// not all ones: a driver that looks for its device at the wrong configuration base finds a
// "device" whose every register is 0.
class PciQuietAperture : public SimDevice {
 public:
  PciQuietAperture(uint64_t First, uint64_t Last) : First_(First), Last_(Last) {}
  bool MmioRead(uint64_t Address, unsigned Width, uint64_t* Value) override;
  bool MmioWrite(uint64_t Address, unsigned Width, uint64_t Value) override;

 private:
  bool Covers(uint64_t Address, unsigned Width) const {
    return Address >= First_ && Address <= Last_ && Last_ - Address >= Width - 1;
  }
  uint64_t First_;
  uint64_t Last_;
};

}  // namespace sim
