// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "support/store_test_machine.h"

#include <cstring>

#include "sim/driver_host.h"

namespace storetest {

// The critical file name a test chose must not outlive it.
StoreBench::~StoreBench() { ResetStoreLoadingState(); }

sim::SimMachine& StoreBench::Machine() {
  if (!Machine_) {
    Config.Store = Front ? Front : Files;
    Machine_ = std::make_unique<sim::SimMachine>(Config);
  }
  return *Machine_;
}

EFI_STATUS StoreBench::Boot() { return Machine().StartDriver(); }

std::vector<uint8_t> StoreBench::Cache(UINT32 Store, size_t Length) const {
  const StoreDescriptor* Descriptor = gStoreTable.Stores[Store];
  if (Descriptor == nullptr || Descriptor->Cache == nullptr) return {};
  return std::vector<uint8_t>(Descriptor->Cache, Descriptor->Cache + Length);
}

std::vector<FileRequest> StoreBench::Requests() const {
  std::vector<FileRequest> Decoded;
  if (!Machine_) return Decoded;
  for (const sim::MailboxMessage& Message : Machine_->Coprocessor().Requests()) {
    const std::vector<uint8_t>& Bytes = Message.Bytes;
    // The 25-byte name field starts at offset 4, so a message shorter than 29 bytes cannot hold
    // it. strnlen() copes with a name that fills the field without a NUL.
    if (Bytes.size() < 29) continue;
    FileRequest Request = {};
    Request.Command = Bytes[1] & 0x7F;
    Request.Name = std::string(reinterpret_cast<const char*>(&Bytes[4]), strnlen(reinterpret_cast<const char*>(&Bytes[4]), 25));
    auto Operand = [&](size_t Index, uint32_t* Value) {
      // Operand 0 occupies bytes 29 to 32 and so needs a length of 33; an operand the message
      // lacks stays zero.
      if (Bytes.size() >= 33 + 4 * Index) std::memcpy(Value, &Bytes[29 + 4 * Index], 4);
    };
    Operand(0, &Request.Offset);
    Operand(1, &Request.Count);
    if (Request.Command == 0x0D) Operand(2, &Request.Truncate);
    Decoded.push_back(Request);
  }
  return Decoded;
}

std::vector<FileRequest> StoreBench::RequestsFor(const std::string& Name) const {
  std::vector<FileRequest> Named;
  for (const FileRequest& Request : Requests()) {
    if (Request.Name == Name) Named.push_back(Request);
  }
  return Named;
}

size_t StoreBench::LiveAllocationsOfSize(size_t Size) {
  size_t Count = 0;
  for (const auto& [Address, Allocation] : Machine().Platform().LiveAllocations()) {
    if (Allocation.Size == Size) ++Count;
  }
  return Count;
}

}  // namespace storetest
