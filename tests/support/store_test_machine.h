// SPDX-License-Identifier: BSD-2-Clause-Patent
// A fresh simulated machine per test for the store tests: the coprocessor with an in-memory file
// store that the test fills with store images before the driver starts, and readers for what the
// driver then holds and for the file requests that reached the coprocessor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/sim_machine.h"
#include "store/lookup.h"
#include "store/store_loading.h"
#include "support/store_image_builder.h"

namespace storetest {

inline constexpr char kCriticalFile[] = "critical/mrc_trg_data";
inline constexpr char kIndexFile[] = "NVS/INDEX";

// A file request as the coprocessor's file service decoded it.
struct FileRequest {
  uint8_t Command;  // 0x0E get size, 0x0C read, 0x0D write
  std::string Name;
  uint32_t Offset;
  uint32_t Count;
  uint32_t Truncate;
};

// One per test, or one per case of a table: the simulated platform allows one machine at a time.
class StoreBench {
 public:
  StoreBench() = default;
  StoreBench(const StoreBench&) = delete;
  StoreBench& operator=(const StoreBench&) = delete;
  ~StoreBench();

  // Settings for the machine, read when it is first used.
  sim::SimMachineConfig Config;
  // Where the machine's files live; a test may replace it before the machine is made.
  std::shared_ptr<sim::MemoryFileStore> Files = std::make_shared<sim::MemoryFileStore>();
  // When set, the coprocessor serves its requests from this store instead (one that wraps Files to
  // answer the way another coprocessor would).
  std::shared_ptr<sim::FileStore> Front;

  sim::SimMachine& Machine();
  void Put(const std::string& Name, const std::vector<uint8_t>& Bytes) { PutFile(*Files, Name, Bytes); }
  std::optional<std::vector<uint8_t>> File(const std::string& Name) const { return ReadWholeFile(*Files, Name); }
  // Starts the driver on the machine, as the SMM core dispatches it.
  EFI_STATUS Boot();

  // The first Length bytes of a loaded store's cache.
  std::vector<uint8_t> Cache(UINT32 Store, size_t Length) const;
  // Every file request the coprocessor has served so far, and those naming one file.
  std::vector<FileRequest> Requests() const;
  std::vector<FileRequest> RequestsFor(const std::string& Name) const;
  // Live pool allocations of exactly this size.
  size_t LiveAllocationsOfSize(size_t Size);

 private:
  std::unique_ptr<sim::SimMachine> Machine_;
};

// Well-known variables of the critical list and an ordinary vendor GUID.
inline constexpr EFI_GUID kSetupGuid = {0xA04A27F4, 0xDF00, 0x4D42, {0xB5, 0x52, 0x39, 0x51, 0x13, 0x02, 0x11, 0x3D}};
inline constexpr EFI_GUID kMemoryConfigGuid = {
    0xB0767CBC, 0x4705, 0x4D35, {0x88, 0x66, 0x17, 0xA9, 0xB8, 0x5E, 0x38, 0x43}};
inline constexpr EFI_GUID kVendorGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

}  // namespace storetest
