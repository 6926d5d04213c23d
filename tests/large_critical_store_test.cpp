// SPDX-License-Identifier: BSD-2-Clause-Patent
// A critical store larger than the direct path's 64 KiB transfer buffer, through SmmVariableService:
// a size change reclaims it on the mailbox and on the signed path alike; a reclaim that cannot be
// written is refused before the old variable is deleted; one whose write fails leaves cache and file
// in the old layout, with the variable in place.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/coprocessor.h"
#include "sim/variable_service_client.h"
#include "store/lookup.h"
#include "store/store_loading.h"
#include "store_write/reclaim.h"
#include "support/byte_compare.h"
#include "support/signed_path_fixture.h"
#include "support/store_check.h"
#include "support/write_engine_fixture.h"

namespace wetest {
namespace {

constexpr uint32_t kLargeStore = 131072;

class LargeCriticalStoreTest : public sqtest::SignedPathTest {
 protected:
  LargeCriticalStoreTest() { MachineConfig.CriticalStoreSize = kLargeStore; }

  sim::VariableServiceClient Service() { return *sim::VariableServiceClient::Locate(); }
  EFI_STATUS Set(const Variable& Var, const std::vector<uint8_t>& Data) {
    const EFI_STATUS Status = Service().Set(Var.Name, Var.Guid, kNvBsRt, Data).Status;
    if (Status == EFI_SUCCESS) Expected[Var.Name] = Data;
    return Status;
  }
  std::optional<std::vector<uint8_t>> Get(const Variable& Var) {
    const sim::GetResult Read = Service().Get(Var.Name, Var.Guid);
    if (Read.Status != EFI_SUCCESS) return std::nullopt;
    return Read.Data;
  }
  bool Listed(const Variable& Var) {
    std::vector<sim::ListedVariable> Variables;
    (void)Service().List(&Variables);
    for (const sim::ListedVariable& Each : Variables) {
      if (Each.Name == Var.Name) return true;
    }
    return false;
  }
  // Every variable written successfully reads back its last data, now or after a restart.
  void ExpectEveryVariable(const char* When) {
    for (const Variable* Var : {&kSetup, &kMemoryConfig, &kEpcsw, &kPerfData}) {
      auto It = Expected.find(Var->Name);
      const std::optional<std::vector<uint8_t>> Want =
          It == Expected.end() ? std::nullopt : std::optional<std::vector<uint8_t>>(It->second);
      EXPECT_EQ(Get(*Var), Want) << When << ": " << std::string(Var->Name.begin(), Var->Name.end());
    }
  }
  // Header and records as the cache holds them, against the file: the two agree on the layout.
  void ExpectFileLayoutIsTheCaches() {
    const StoreDescriptor* Store = gStoreTable.Stores[kCriticalStore];
    const auto* Header = reinterpret_cast<const StoreHeader*>(Store->Cache);
    const size_t Layout = kStoreHeaderSize + Header->RecordAreaSize;
    const std::vector<uint8_t> File = FileBytes(kCriticalFile);
    ASSERT_GE(File.size(), Layout);
    EXPECT_TRUE(SameBytes(std::vector<uint8_t>(Store->Cache, Store->Cache + Layout), File.data(), Layout));
  }
  // No store files and nothing expected yet, for the next Boot().
  void ForgetStores() {
    Files->Remove(kCriticalFile);
    Files->Remove(kIndexFile);
    Expected.clear();
  }
  void WriteThreeVariables() {
    ASSERT_EQ(Set(kSetup, Pattern(100, 1)), EFI_SUCCESS);
    ASSERT_EQ(Set(kMemoryConfig, Pattern(200, 2)), EFI_SUCCESS);
    ASSERT_EQ(Set(kEpcsw, Pattern(40, 3)), EFI_SUCCESS);
  }

  std::map<std::u16string, std::vector<uint8_t>> Expected;
};

// The reclaim's image is the whole store, far above 65536 bytes: the mailbox carries it in pieces.
TEST_F(LargeCriticalStoreTest, ASizeChangeReclaimsOnBothPathsAndLosesNothing) {
  for (const bool Signed : {false, true}) {
    SCOPED_TRACE(Signed ? "signed path" : "mailbox");
    ForgetStores();
    Boot();
    if (Signed) EndOfDxe();
    WriteThreeVariables();
    ASSERT_GT(FileBytes(kCriticalFile).size(), 65536u);

    ASSERT_EQ(Set(kSetup, Pattern(300, 4)), EFI_SUCCESS) << "the size change";
    ExpectFileLayoutIsTheCaches();
    ASSERT_EQ(Set(kMemoryConfig, Pattern(200, 5)), EFI_SUCCESS);
    ASSERT_EQ(Set(kPerfData, Pattern(16, 6)), EFI_SUCCESS);
    ExpectFileLayoutIsTheCaches();
    ExpectEveryVariable("before the restart");
    Boot();
    ExpectEveryVariable("after the restart");
  }
}

// The reclaim reads and writes the header, the records and the live data only: the same size change
// costs the same messages on a 1 MiB and on a 16 MiB store, on the mailbox and on the signed path, and
// leaves the same image, its data moved with the top of the store.
TEST_F(LargeCriticalStoreTest, AReclaimCarriesTheLiveBytesWhateverTheStoreSize) {
  constexpr uint32_t kSmaller = 1u << 20;
  constexpr uint32_t kLargest = 16u << 20;
  for (const bool Signed : {false, true}) {
    SCOPED_TRACE(Signed ? "signed path" : "mailbox");
    std::map<uint32_t, uint64_t> Messages;
    std::map<uint32_t, std::vector<uint8_t>> Images;
    for (const uint32_t Size : {kSmaller, kLargest}) {
      SCOPED_TRACE(Size);
      ForgetStores();
      MachineConfig.CriticalStoreSize = Size;
      Boot();
      WriteThreeVariables();
      if (Signed) EndOfDxe();
      // What a budget is told the reclaim will carry: the size change less the delete, the new data and
      // its record.
      auto* Cache = reinterpret_cast<StoreHeader*>(gStoreTable.Stores[kCriticalStore]->Cache);
      VariablePosition Found = {nullptr, GetFirstRecord(Cache), GetEndOfRecords(Cache), nullptr};
      ASSERT_EQ(FindVariableInStore(kSetup.Name.c_str(), &kSetup.Guid, Cache, &Found), EFI_SUCCESS);
      ReclaimTransfer Transfer = {};
      ASSERT_EQ(EstimateReclaimTransfer(Found.Current, &Transfer), EFI_SUCCESS);
      const uint64_t Before = Signed ? Coprocessor().Traffic().Messages : Machine->Coprocessor().Traffic().Requests;

      ASSERT_EQ(Set(kSetup, Pattern(300, 4)), EFI_SUCCESS) << "the size change";
      Messages[Size] = (Signed ? Coprocessor().Traffic().Messages : Machine->Coprocessor().Traffic().Requests) - Before;
      EXPECT_EQ(ReclaimMessageCount(Transfer), Messages[Size] - 3);
      Images[Size] = FileBytes(kCriticalFile);
      EXPECT_EQ(storetest::CheckDamage(*Files, Size), std::vector<std::string>{});
      ExpectFileLayoutIsTheCaches();
      Boot();
      ExpectEveryVariable("after the restart");
    }
    EXPECT_EQ(Messages[kSmaller], Messages[kLargest]);
    // Delete 1, file size 1, records 1, live data 1, data moved up 1, header and records 1, the new
    // data 1 and its record 1: every piece fits one message of either path.
    EXPECT_EQ(Messages[kLargest], 8u);
    // Header and records agree but for the data offsets, which follow the top of the store; the data
    // area, from the lowest block to the end of the file, is the same bytes.
    const std::vector<uint8_t>& Small = Images[kSmaller];
    const std::vector<uint8_t>& Large = Images[kLargest];
    const auto* Header = reinterpret_cast<const StoreHeader*>(Small.data());
    const size_t RecordEnd = kStoreHeaderSize + Header->RecordAreaSize;
    const size_t DataBottom = kSmaller - 1 - Header->DataAreaSize;
    ASSERT_EQ(Small.size() - DataBottom, Large.size() - (kLargest - 1 - Header->DataAreaSize));
    EXPECT_TRUE(SameBytes(std::vector<uint8_t>(Small.begin() + DataBottom, Small.end()),
                          Large.data() + (Large.size() - (Small.size() - DataBottom)), Small.size() - DataBottom));
    std::vector<uint8_t> Moved(Small.begin(), Small.begin() + RecordEnd);
    for (size_t Offset = kStoreHeaderSize; Offset < RecordEnd;) {
      auto* Record = reinterpret_cast<VariableRecord*>(Moved.data() + Offset);
      Record->DataOffset += kLargest - kSmaller;
      Offset += RecordLength(TRUE, Record->NameSize);
    }
    EXPECT_TRUE(SameBytes(Moved, Large.data(), RecordEnd));
  }
}

// When the path the reclaim's write would take cannot carry it now, the size change is refused before
// the old record is deleted: nothing is written, and the variable stays listed and readable.
TEST_F(LargeCriticalStoreTest, ASizeChangeWhoseReclaimCannotBeWrittenDeletesNothing) {
  struct Case {
    const char* What;
    bool Signed;
    EFI_STATUS Status;
  };
  const Case kCases[] = {
      {"mailbox: the coprocessor has left the mode of file operations", false, EFI_UNSUPPORTED},
      {"signed path: no MessageAuthProtocol to sign with", true, EFI_PROTOCOL_ERROR},
  };
  for (const Case& C : kCases) {
    SCOPED_TRACE(C.What);
    ForgetStores();
    Settings.InstallMessageAuth = !C.Signed;
    Boot();
    WriteThreeVariables();  // over the mailbox, before End of DXE
    if (C.Signed) EndOfDxe();
    if (!C.Signed) Machine->Coprocessor().SetOperatingState(0, 5);
    const std::vector<uint8_t> FileBefore = FileBytes(kCriticalFile);
    const size_t WritesBefore = Files->WriteCount();

    EXPECT_EQ(Service().Set(kSetup.Name, kSetup.Guid, kNvBsRt, Pattern(300, 4)).Status, C.Status);
    EXPECT_EQ(Files->WriteCount(), WritesBefore);
    EXPECT_TRUE(SameBytes(FileBefore, FileBytes(kCriticalFile)));
    EXPECT_TRUE(Listed(kSetup));
    Machine->Coprocessor().SetOperatingState(0, 0);
    if (!C.Signed) ExpectEveryVariable("the coprocessor back in mode 0");
    Settings.InstallMessageAuth = true;
    Boot();
    ExpectEveryVariable("after the restart");
  }
}

// A reclaim whose write fails puts nothing into the cache: the cache keeps the layout the file has,
// and the deleted record gets its state back, in the cache and in the file.
// So does one whose read of the live data fails.
TEST_F(LargeCriticalStoreTest, AReclaimWhoseWriteFailsKeepsTheOldLayoutAndTheVariable) {
  for (const bool FailRead : {false, true}) {
    SCOPED_TRACE(FailRead ? "the read of the live data fails" : "the first piece of the write fails");
    ForgetStores();
    Boot();
    WriteThreeVariables();
    const std::vector<uint8_t> FileBefore = FileBytes(kCriticalFile);
    if (FailRead) {
      // 1 the delete's record header, 2 the file size, 3 the header and records, 4 the live data
      Machine->Coprocessor().FaultOnlyRequest(4);
      Machine->Coprocessor().ForceStatus(sim::file_service::kStatusDeviceError);
    } else {
      Files->FailWriteNumber(2);  // 1 the delete's record header, 2 the first piece of the reclaim
    }

    EXPECT_EQ(Service().Set(kSetup.Name, kSetup.Guid, kNvBsRt, Pattern(300, 4)).Status, EFI_DEVICE_ERROR);
    Machine->Coprocessor().ForceStatus(std::nullopt);
    EXPECT_TRUE(SameBytes(FileBefore, FileBytes(kCriticalFile))) << "the record header is written back";
    ExpectFileLayoutIsTheCaches();
    ExpectEveryVariable("after the failed size change");
    ASSERT_EQ(Set(kMemoryConfig, Pattern(200, 5)), EFI_SUCCESS);
    ASSERT_EQ(Set(kSetup, Pattern(300, 6)), EFI_SUCCESS) << "the size change again";
    ExpectEveryVariable("after later writes");
    Boot();
    ExpectEveryVariable("after the restart");
  }
}

}  // namespace
}  // namespace wetest
