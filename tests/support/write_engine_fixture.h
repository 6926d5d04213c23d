// SPDX-License-Identifier: BSD-2-Clause-Patent
// A driver on the simulated machine for the write engine's tests: the coprocessor's in-memory files
// record every write that reaches them, the files outlive a restart of the driver, and a small helper
// does what SetVariable does (look the variable up, then WriteVariable).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/uefi_types.h"
#include "sim/memory_file_store.h"
#include "sim/signed_path.h"
#include "sim/sim_machine.h"
#include "store/store_format.h"

namespace wetest {

inline constexpr EFI_GUID kSetupGuid = {0xA04A27F4, 0xDF00, 0x4D42, {0xB5, 0x52, 0x39, 0x51, 0x13, 0x02, 0x11, 0x3D}};
inline constexpr EFI_GUID kMemoryGuid = {0xB0767CBC, 0x4705, 0x4D35, {0x88, 0x66, 0x17, 0xA9, 0xB8, 0x5E, 0x38, 0x43}};
inline constexpr EFI_GUID kEpcswGuid = {0xD69A279B, 0x58EB, 0x45D1, {0xA1, 0x48, 0x77, 0x1B, 0xB9, 0xEB, 0x52, 0x51}};
inline constexpr EFI_GUID kPerfGuid = {0x59D1C24F, 0x50F1, 0x401A, {0xB1, 0x01, 0xF3, 0x3E, 0x0D, 0xAE, 0xD4, 0x43}};
// A vendor GUID of no critical variable: its variables go to the general store.
inline constexpr EFI_GUID kVendorGuid = {0x6C1F83D2, 0x2B1E, 0x4F0A, {0x9D, 0x3C, 0x51, 0x7E, 0x22, 0xA4, 0x90, 0x0B}};

inline const char* const kCriticalFile = "critical/mrc_trg_data";
inline const char* const kIndexFile = "NVS/INDEX";
constexpr uint32_t kNvBsRt = 0x07;

struct Variable {
  std::u16string Name;
  EFI_GUID Guid;
};
// Four variables of the critical list.
extern const Variable kSetup;
extern const Variable kMemoryConfig;
extern const Variable kEpcsw;
extern const Variable kPerfData;

std::string DataFileName(uint32_t FileNumber);  // "NVS/VAR_%03u"
std::vector<uint8_t> Pattern(size_t Size, uint8_t Seed);

// One write as it reached the coprocessor's file store.
struct FileWrite {
  std::string Name;
  uint64_t Offset;
  std::vector<uint8_t> Data;
  bool Truncate;
};
std::string Describe(const FileWrite& Write);

class RecordingFiles : public sim::MemoryFileStore {
 public:
  sim::FileResult Write(const std::string& Name, uint64_t Offset, const uint8_t* Data, uint64_t Count,
                        bool Truncate) override;
  std::vector<FileWrite> Log;
};

class WriteEngineTest : public ::testing::Test {
 protected:
  WriteEngineTest();
  ~WriteEngineTest() override;

  // Settings for the next Boot(). With SignedPath the host's MessageAuthProtocol and the coprocessor's
  // signed endpoint are there too, so deferred writes can be queued and then delivered.
  sim::SimMachineConfig Config;
  bool SignedPath = false;

  // Starts the driver (again) on the same files and clears the write log.
  void Boot();

  // As SetVariable would: FindVariable, then WriteVariable with the position found.
  EFI_STATUS Set(const Variable& Var, const std::vector<uint8_t>& Data, uint32_t Attributes = kNvBsRt,
                 bool Deferred = false);
  EFI_STATUS Delete(const Variable& Var, bool Deferred = false) { return Set(Var, {}, kNvBsRt, Deferred); }
  // The variable's data read through the lookup and the file layer, or nothing when it is not found.
  std::optional<std::vector<uint8_t>> Get(const Variable& Var);
  // The live record in the store cache, or null.
  VariableRecord* Find(const Variable& Var);
  sim::SimPlatform& Platform() { return Machine->Platform(); }
  sim::SimCoprocessor& Coprocessor() { return Machine->Coprocessor(); }
  StoreHeader& Header(uint32_t Store);
  uint8_t* Cache(uint32_t Store);
  uint32_t OffsetInCache(uint32_t Store, const VariableRecord* Record);

  std::vector<uint8_t> File(const std::string& Name) const;
  bool HasFile(const std::string& Name) const { return Files->Find(Name) != nullptr; }
  // The writes since the last call (or Boot), and forgets them.
  std::vector<FileWrite> TakeWrites();
  // Delivers every queued message to the coprocessor's signed endpoint, as the agent would, and
  // empties the queue. Needs SignedPath.
  void DeliverQueue();

  // Authentication fields of the next Set.
  uint32_t PubKeyIndex = 0;
  uint64_t MonotonicCount = 0;
  const EFI_TIME* TimeStamp = nullptr;

  std::shared_ptr<RecordingFiles> Files;
  std::unique_ptr<sim::SimMachine> Machine;
  std::unique_ptr<sim::SignedPath> Path;
};

// The writes WriteBackRecord makes for a record of Length bytes at Offset: the image up to the
// record's end in one write, or the record and then the header, as the build's option says.
std::vector<FileWrite> ExpectedWriteBack(const uint8_t* Cache, const std::string& File, uint32_t Offset,
                                         uint32_t Length);

// Expects Actual to be exactly Expected, naming the first write and byte that differ.
::testing::AssertionResult SameWrites(const std::vector<FileWrite>& Expected, const std::vector<FileWrite>& Actual);

}  // namespace wetest
