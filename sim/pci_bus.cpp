// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/pci_bus.h"

#include <bit>
#include <cstring>

namespace sim {
namespace {

// Routes PCI configuration accesses from a memory window, an I/O port pair and direct calls to the
// function attached at a bus, device and function number. Every route ends in Access, which turns
// away absent functions and bad registers and otherwise calls the target's ConfigRead or
// ConfigWrite. The port route takes two steps: a write to the address port latches the target in
// ConfigAddress_, and later data port accesses use that latch. Snapshots save the attachments, the
// latch and the plain configuration spaces together.
uint32_t AllOnes(unsigned Width) { return Width >= 4 ? 0xFFFFFFFFu : (1u << (8 * Width)) - 1; }

// Bus 2, device 3, function 1 gives 0x200 | 0x18 | 1 = 0x219. The fields stay apart only while the
// device is below 32 and the function below 8.
uint32_t Key(uint32_t Bus, uint32_t Device, uint32_t Function) { return Bus << 8 | Device << 3 | Function; }

// Natural alignment keeps an access inside one dword. Register 0xFFE passes with width 2, ending
// exactly at 4096, and fails with width 4.
bool ValidAccess(uint32_t Register, unsigned Width) {
  return (Width == 1 || Width == 2 || Width == 4) && Register % Width == 0 && Register + Width <= kPciConfigSpaceSize;
}

}  // namespace

PciConfigSpace::PciConfigSpace(uint16_t VendorId, uint16_t DeviceId) {
  Set(0x00, 2, VendorId);
  Set(0x02, 2, DeviceId);
}

// The host is little-endian, as the configuration space is: a field is its bytes. One load rather
// than a loop of bytes, since the mailbox model reads its BAR and command register on every access.
static_assert(std::endian::native == std::endian::little);
// Any width other than 1 or 2 loads four bytes, and nothing here checks bounds, so the caller must
// keep Register + Width within the array.
uint32_t PciConfigSpace::Get(uint16_t Register, unsigned Width) const {
  if (Width == 1) return Bytes_[Register];
  if (Width == 2) {
    uint16_t Half = 0;
    std::memcpy(&Half, &Bytes_[Register], sizeof(Half));
    return Half;
  }
  uint32_t Word = 0;
  std::memcpy(&Word, &Bytes_[Register], sizeof(Word));
  return Word;
}

// Stores the low byte first and ignores the writable mask: 0x1234 with width 2 puts 0x34 at
// Register and 0x12 after it.
void PciConfigSpace::Set(uint16_t Register, unsigned Width, uint32_t Value) {
  for (unsigned Index = 0; Index < Width; ++Index) Bytes_[Register + Index] = static_cast<uint8_t>(Value >> (8 * Index));
}

// Replaces the earlier mask of these bytes and leaves their values alone. Masks start as zero, so
// a register ignores ConfigWrite until its bits are opened here.
void PciConfigSpace::SetWritable(uint16_t Register, unsigned Width, uint32_t Mask) {
  for (unsigned Index = 0; Index < Width; ++Index) Writable_[Register + Index] = static_cast<uint8_t>(Mask >> (8 * Index));
}

uint32_t PciConfigSpace::ConfigRead(uint16_t Register, unsigned Width) { return Get(Register, Width); }

void PciConfigSpace::ConfigWrite(uint16_t Register, unsigned Width, uint32_t Value) {
  for (unsigned Index = 0; Index < Width; ++Index) {
    const uint8_t Mask = Writable_[Register + Index];
    const uint8_t Byte = static_cast<uint8_t>(Value >> (8 * Index));
    // Bits outside the mask keep their old value: 0xA5 written with 0x3C under mask 0x0F becomes
    // 0xA0 | 0x0C = 0xAC.
    Bytes_[Register + Index] = static_cast<uint8_t>((Bytes_[Register + Index] & ~Mask) | (Byte & Mask));
  }
}

// A function already attached at this address is replaced, and the bus shares ownership of the new
// one.
void SimPciBus::Attach(uint8_t Bus, uint8_t Device, uint8_t Function, std::shared_ptr<PciFunction> Target) {
  Functions_[Key(Bus, Device & 0x1F, Function & 0x7)] = std::move(Target);
}

void SimPciBus::Detach(uint8_t Bus, uint8_t Device, uint8_t Function) {
  Functions_.erase(Key(Bus, Device & 0x1F, Function & 0x7));
}

SimPciBus::Snapshot SimPciBus::TakeSnapshot() const {
  Snapshot Saved{Functions_, ConfigAddress_, {}};
  for (const auto& [Address, Target] : Functions_) {
    // The raw pointer stays valid because the snapshot's copy of Functions_ shares ownership of
    // the same object. Only the PciConfigSpace part is copied, writable masks included; state that
    // a derived class adds, or a function of another kind, is not saved.
    if (auto* Space = dynamic_cast<PciConfigSpace*>(Target.get())) Saved.Spaces.emplace_back(Space, *Space);
  }
  return Saved;
}

void SimPciBus::RestoreSnapshot(const Snapshot& Saved) {
  Functions_ = Saved.Functions;
  ConfigAddress_ = Saved.ConfigAddress;
  // Writes back into the original object instead of replacing it, so pointers held elsewhere see
  // the restored bytes.
  for (const auto& [Space, Bytes] : Saved.Spaces) *Space = Bytes;
}

PciFunction* SimPciBus::Find(uint32_t Bus, uint32_t Device, uint32_t Function) const {
  auto It = Functions_.find(Key(Bus, Device, Function));
  return It == Functions_.end() ? nullptr : It->second.get();
}

// A null WriteValue means a read; a write returns 0, which its callers ignore.
uint32_t SimPciBus::Access(uint32_t Bus, uint32_t Device, uint32_t Function, uint32_t Register, unsigned Width,
                           const uint32_t* WriteValue) {
  PciFunction* Target = Find(Bus, Device, Function);
  // A refused write is dropped silently, while a refused read gives all ones of the given width,
  // such as 0xFFFF for two bytes.
  if (Target == nullptr || !ValidAccess(Register, Width)) return AllOnes(Width);
  if (WriteValue != nullptr) {
    Target->ConfigWrite(static_cast<uint16_t>(Register), Width, *WriteValue & AllOnes(Width));
    return 0;
  }
  return Target->ConfigRead(static_cast<uint16_t>(Register), Width) & AllOnes(Width);
}

uint32_t SimPciBus::Read(uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t Register, unsigned Width) {
  return Access(Bus, Device, Function, Register, Width, nullptr);
}

void SimPciBus::Write(uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t Register, unsigned Width,
                      uint32_t Value) {
  Access(Bus, Device, Function, Register, Width, &Value);
}

bool SimPciBus::MmioRead(uint64_t Address, unsigned Width, uint64_t* Value) {
  // The first test keeps the subtraction in the second from wrapping below zero.
  if (Address < ExpressBase_ || Address - ExpressBase_ >= kPciExpressSize) return false;
  // Each function owns 4 KB of the window: offset 0x119004 is bus 1, device 3, function 1,
  // register 0x004.
  const uint64_t Offset = Address - ExpressBase_;
  *Value = Access(static_cast<uint32_t>(Offset >> 20), (Offset >> 15) & 0x1F, (Offset >> 12) & 0x7, Offset & 0xFFF,
                  Width, nullptr);
  return true;
}

bool SimPciBus::MmioWrite(uint64_t Address, unsigned Width, uint64_t Value) {
  if (Address < ExpressBase_ || Address - ExpressBase_ >= kPciExpressSize) return false;
  const uint64_t Offset = Address - ExpressBase_;
  const uint32_t Word = static_cast<uint32_t>(Value);
  Access(static_cast<uint32_t>(Offset >> 20), (Offset >> 15) & 0x1F, (Offset >> 12) & 0x7, Offset & 0xFFF, Width,
         &Word);
  return true;
}

bool SimPciBus::IoRead(uint16_t Port, unsigned Width, uint32_t* Value) {
  // Only a four-byte access reaches the latch. A narrower one at this port falls through to the
  // range test below and returns false.
  if (Port == kPciConfigAddressPort && Width == 4) {
    *Value = ConfigAddress_;
    return true;
  }
  if (Port < kPciConfigDataPort || Port >= kPciConfigDataPort + 4) return false;
  // The port adds the byte offset within the latched dword: latch 0x80001904 selects bus 0, device
  // 3, function 1, register 4, so port 0xCFE reaches register 6. With eight register bits, only
  // the first 256 bytes are reachable this way.
  const uint32_t Latch = ConfigAddress_;
  if ((Latch & 0x80000000u) == 0) {
    *Value = AllOnes(Width);
    return true;
  }
  *Value = Access((Latch >> 16) & 0xFF, (Latch >> 11) & 0x1F, (Latch >> 8) & 0x7,
                  (Latch & 0xFC) + (Port - kPciConfigDataPort), Width, nullptr);
  return true;
}

bool SimPciBus::IoWrite(uint16_t Port, unsigned Width, uint32_t Value) {
  if (Port == kPciConfigAddressPort && Width == 4) {
    ConfigAddress_ = Value & 0x80FFFFFCu;  // enable, bus, device, function, dword register
    return true;
  }
  if (Port < kPciConfigDataPort || Port >= kPciConfigDataPort + 4) return false;
  const uint32_t Latch = ConfigAddress_;
  // With the enable bit clear the write is discarded, yet the port still counts as handled.
  if ((Latch & 0x80000000u) == 0) return true;
  Access((Latch >> 16) & 0xFF, (Latch >> 11) & 0x1F, (Latch >> 8) & 0x7, (Latch & 0xFC) + (Port - kPciConfigDataPort),
         Width, &Value);
  return true;
}

bool PciQuietAperture::MmioRead(uint64_t Address, unsigned Width, uint64_t* Value) {
  if (!Covers(Address, Width)) return false;
  *Value = 0;
  return true;
}

// The value is discarded; the result only says whether the whole access lies inside the range.
bool PciQuietAperture::MmioWrite(uint64_t Address, unsigned Width, uint64_t) { return Covers(Address, Width); }

}  // namespace sim
