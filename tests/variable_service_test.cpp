// SPDX-License-Identifier: BSD-2-Clause-Patent
// SmmVariableService through the installed protocol table only, as another SMM driver calls it.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "front_end/driver_startup.h"
#include "front_end/smi_commands.h"
#include "sim/variable_service_client.h"
#include "support/sim_machine_fixture.h"
#include "support/store_image_builder.h"

namespace {

constexpr EFI_GUID kVendor = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
constexpr EFI_GUID kSetupGuid = {0xA04A27F4, 0xDF00, 0x4D42, {0xB5, 0x52, 0x39, 0x51, 0x13, 0x02, 0x11, 0x3D}};
// A write under this GUID reports success without storing anything while deferral is possible;
// otherwise it is an ordinary write.
constexpr EFI_GUID kSpecialGuid = {0xBA57E015, 0x65B3, 0x4C3C, {0xB2, 0x74, 0x65, 0x91, 0x92, 0xF6, 0x99, 0xE3}};
constexpr uint32_t kNvBsRt = 0x07;
// The bits of kNvBsRt plus 0x08, the UEFI attribute of a hardware error record. The storage query
// counts such records apart from the rest.
constexpr uint32_t kHardwareError = 0x0F;

class VariableServiceTest : public SimMachineTest {
 protected:
  // Hides the base class's Boot to look up the service table once the driver has started. Service
  // is empty before this, so Table and the client calls need a Boot first. On a restart emplace
  // replaces the client that used the old table.
  void Boot() {
    SimMachineTest::Boot();
    Service.emplace(*sim::VariableServiceClient::Locate());
  }
  // The driver again on the same coprocessor files: SMRAM and all driver state are gone.
  void Restart() {
    // The store has to be put into the configuration before the machine is dropped, since Boot
    // builds on that configuration. Sharing it is what lets the files outlive the machine.
    Config.Store = Machine->SharedStore();
    Machine.reset();
    Boot();
  }
  // For calls the client wrapper does not offer, such as those with null arguments.
  SmmVariableService* Table() { return Service->Protocol(); }
  size_t FileCount() { return Machine->Store().List().size(); }

  std::optional<sim::VariableServiceClient> Service;
};

TEST_F(VariableServiceTest, FrontEndRulesDecideBeforeAnythingIsWritten) {
  Boot();
  // The three rows about "Stored" rely on this variable having attributes 0x7.
  ASSERT_EQ(Service->Set(u"Stored", kVendor, kNvBsRt, {1, 2}).Status, EFI_SUCCESS);
  // Nine characters and the NUL make 10 * 2 = 20 bytes. With 65479 bytes of data the sum is 65499
  // and accepted; one byte more gives 65500 and is refused.
  const std::u16string Name19(9, u'N');  // 20 bytes with its NUL
  struct RuleCase {
    const char* What;
    std::u16string Name;
    EFI_GUID Guid;
    uint32_t Attributes;
    std::vector<uint8_t> Data;
    // When set, this is the size passed to the driver in place of the real length of Data, so that
    // a row can lie about it.
    std::optional<uint64_t> DataSize;
    EFI_STATUS Status;
  };
  const RuleCase Cases[] = {
      {"empty name", u"", kVendor, kNvBsRt, {1}, std::nullopt, EFI_INVALID_PARAMETER},
      {"data size without data", u"A", kVendor, kNvBsRt, {}, 4, EFI_INVALID_PARAMETER},
      {"volatile with data", u"A", kVendor, 0x2, {1, 2, 3, 4}, std::nullopt, EFI_INVALID_PARAMETER},
      {"a delete of nothing reaches the engine", u"Absent", kVendor, 0, {}, std::nullopt, EFI_INVALID_PARAMETER},
      {"name and data of 65499 bytes", Name19, kVendor, kNvBsRt, std::vector<uint8_t>(65479, 7), std::nullopt,
       EFI_SUCCESS},
      {"name and data of 65500 bytes", Name19, kVendor, kNvBsRt, std::vector<uint8_t>(65480, 7), std::nullopt,
       EFI_INVALID_PARAMETER},
      {"a size near 2^64", u"A", kVendor, kNvBsRt, {1}, UINT64_MAX, EFI_INVALID_PARAMETER},
      {"a size that wraps the sum", u"A", kVendor, kNvBsRt, {1}, UINT64_MAX - 3, EFI_INVALID_PARAMETER},
      {"stored 0x7, asked 0x47", u"Stored", kVendor, 0x47, {3}, std::nullopt, EFI_SUCCESS},
      {"stored 0x7, asked 0x3", u"Stored", kVendor, 0x3, {3}, std::nullopt, EFI_INVALID_PARAMETER},
      {"stored 0x7, asked 0", u"Stored", kVendor, 0, {}, std::nullopt, EFI_SUCCESS},
      {"special GUID while deferral is possible", u"Any", kSpecialGuid, 0x2, {1, 2}, std::nullopt, EFI_SUCCESS},
  };
  // The rows share one store and run in order. The name "A" takes 4 bytes, so with a size of
  // UINT64_MAX - 3 the sum wraps to exactly 0 and would pass a plain limit check. Asking 0x47 of a
  // stored 0x7 adds just the append bit 0x40 and is allowed, while 0x3 drops a stored bit and is
  // refused.
  for (const RuleCase& Case : Cases) {
    sim::SetOptions Options;
    Options.DataSize = Case.DataSize;
    EXPECT_EQ(Service->Set(Case.Name, Case.Guid, Case.Attributes, Case.Data, Options).Status, Case.Status)
        << Case.What;
  }
  // The write was answered with success, yet nothing was stored.
  EXPECT_EQ(Service->Get(u"Any", kSpecialGuid).Status, EFI_NOT_FOUND);
  EXPECT_EQ(Service->Get(u"Stored", kVendor).Status, EFI_NOT_FOUND);  // deleted by the 0-attribute call
  // The refused write of 65480 bytes left the earlier value whole.
  EXPECT_EQ(Service->Get(Name19, kVendor).Data.size(), 65479u);

  // A marker, to show that a refused call does not touch its output. The table is called directly
  // to pass a null GUID and then a null name.
  UINT8 Deferred = 0xC5;
  const uint8_t Byte = 1;
  EXPECT_EQ(Table()->SetVariable(Table(), 0, 0, u"A", nullptr, kNvBsRt, 1, &Byte, 0, 0, nullptr, &Deferred),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Table()->SetVariable(Table(), 0, 0, nullptr, &kVendor, kNvBsRt, 1, &Byte, 0, 0, nullptr, &Deferred),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Deferred, 0xC5);
}

TEST_F(VariableServiceTest, SpecialGuidIsAnOrdinaryWriteWithoutDeferral) {
  BuildMachine();
  // Mode 2 turns deferral off. The block has to be added between BuildMachine and Boot, because
  // the driver looks for it as it starts.
  Platform().AddGuidHob(kHandOffModeHobGuid, {0, 0, 0, 0, 2});
  Boot();
  // Written with 0x7 here, since the ordinary rules now apply and volatile attributes with data
  // would be refused.
  ASSERT_EQ(Service->Set(u"Any", kSpecialGuid, kNvBsRt, {1, 2}).Status, EFI_SUCCESS);
  EXPECT_EQ(Service->Get(u"Any", kSpecialGuid).Data, (std::vector<uint8_t>{1, 2}));
}

TEST_F(VariableServiceTest, AbsentOutputsAreRefusedBeforeAnythingChanges) {
  Boot();
  const size_t FilesBefore = FileCount();
  const uint8_t Byte = 1;
  EXPECT_EQ(Table()->SetVariable(Table(), 0, 0, u"A", &kVendor, kNvBsRt, 1, &Byte, 0, 0, nullptr, nullptr),
            EFI_INVALID_PARAMETER);
  // The missing output has to be noticed before the write, or the caller would get an error for a
  // variable that was in fact stored.
  EXPECT_EQ(FileCount(), FilesBefore);
  UINT64 Size = 16;
  UINT8 Data[16];
  EXPECT_EQ(Table()->GetVariable(Table(), 0, 0, u"A", &kVendor, nullptr, &Size, Data, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Table()->GetServiceReady(Table(), nullptr), EFI_INVALID_PARAMETER);
  UINT32 Value = 0;
  // Two of the three outputs are present, so one missing pointer is enough for a refusal.
  EXPECT_EQ(Table()->QueryStorageUsage(Table(), 0, &Value, &Value, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Table()->GetCommandHandlerGuid(Table(), nullptr), EFI_INVALID_PARAMETER);
  UINT8 Ready = 0;
  EXPECT_EQ(Table()->GetServiceReady(Table(), &Ready), EFI_SUCCESS);
  EXPECT_EQ(Ready, 1);
  EXPECT_TRUE(sim::GuidEquals(Service->CommandHandlerGuid(), kSmiCommandHandlerGuid));
  EXPECT_TRUE(Table()->IsServiceAvailable(Table()));
  EXPECT_EQ(Table()->NoOperation(Table()), EFI_SUCCESS);
}

TEST_F(VariableServiceTest, StorageQueryOverEmptyStoresReportsTheCapacitiesOnly) {
  Boot();
  const sim::StorageUsage Usage = Service->Query();
  ASSERT_EQ(Usage.Status, EFI_SUCCESS);
  // Both stores count, each less 40 bytes: 65496 + 491480 = 556976.
  EXPECT_EQ(Usage.Maximum, (65536u - 40) + (491520u - 40));
  EXPECT_EQ(Usage.Used, 0u);
  EXPECT_EQ(Usage.HardwareError, 0u);
}

TEST_F(VariableServiceTest, StorageQuerySumsRecordHeaderNameAndDataAndReleasesItsBuffer) {
  Boot();
  ASSERT_EQ(Service->Set(u"Setup", kSetupGuid, kNvBsRt, std::vector<uint8_t>(100, 1)).Status, EFI_SUCCESS);
  ASSERT_EQ(Service->Set(u"A-rather-long-variable-name", kVendor, kNvBsRt, {1, 2, 3}).Status, EFI_SUCCESS);
  ASSERT_EQ(Service->Set(u"HwErrRec0001", kVendor, kHardwareError, std::vector<uint8_t>(50, 9)).Status, EFI_SUCCESS);
  // Measured after the writes, so that memory they keep is not blamed on the query.
  const size_t PoolBefore = Platform().PoolBytesInUse();
  const size_t AllocationsBefore = Platform().PoolAllocationsInUse();
  const sim::StorageUsage Usage = Service->Query();
  ASSERT_EQ(Usage.Status, EFI_SUCCESS);
  // Names count with their NUL at two bytes a character: "Setup" takes 12 and the long name 56.
  // The records come to 176 and 123 bytes, 299 together.
  EXPECT_EQ(Usage.Used, (64u + 12 + 100) + (64u + 56 + 3));
  // The name takes 13 * 2 = 26 bytes, so the record comes to 140. It is not part of Used.
  EXPECT_EQ(Usage.HardwareError, 64u + 26 + 50);
  EXPECT_EQ(Platform().PoolBytesInUse(), PoolBefore);
  EXPECT_EQ(Platform().PoolAllocationsInUse(), AllocationsBefore);
}

TEST_F(VariableServiceTest, StorageQueryWithoutPoolMemoryIsOutOfResources) {
  Boot();
  ASSERT_EQ(Service->Set(u"A-rather-long-variable-name", kVendor, kNvBsRt, {1}).Status, EFI_SUCCESS);
  // Fails the first allocation and then the second. The second case matters for cleanup, as the
  // query already holds a buffer when it gives up.
  for (const size_t Failing : {1u, 2u}) {
    Platform().FailAllocationNumber(Failing);
    UINT32 Maximum = 0xC5C5C5C5, Used = 0xC5C5C5C5, HardwareError = 0xC5C5C5C5;
    EXPECT_EQ(Table()->QueryStorageUsage(Table(), 0, &Maximum, &Used, &HardwareError), EFI_OUT_OF_RESOURCES)
        << "allocation " << Failing;
    EXPECT_EQ(Used, 0xC5C5C5C5u);
    // Ends the injected failure, so that it does not reach into the next round or the final check.
    Platform().FailAllocationNumber(0);
  }
  // The failure paths must not free a buffer they never got.
  EXPECT_EQ(Platform().PoolFaults(), 0u);
}

TEST_F(VariableServiceTest, WrittenVariablesReadBackWithTheirFieldsAlsoAfterARestart) {
  Boot();
  struct Written {
    std::u16string Name;
    EFI_GUID Guid;
    std::vector<uint8_t> Data;
    uint32_t PubKeyIndex;
    uint64_t MonotonicCount;
  };
  const std::vector<Written> Variables = {
      {u"Setup", kSetupGuid, std::vector<uint8_t>(300, 0x5A), 3, 0x1122334455667788},
      {u"Boot0001", kVendor, {1, 2, 3}, 0, 7},
      {u"Big", kVendor, std::vector<uint8_t>(5000, 0x77), 9, 1},
  };
  for (const Written& Variable : Variables) {
    sim::SetOptions Options;
    Options.PubKeyIndex = Variable.PubKeyIndex;
    Options.MonotonicCount = Variable.MonotonicCount;
    Options.TimeStamp = EFI_TIME{2026, 12, 18, 12, 30, 1, 0, 5, 0, 0, 0};
    const sim::SetResult Result = Service->Set(Variable.Name, Variable.Guid, kNvBsRt, Variable.Data, Options);
    ASSERT_EQ(Result.Status, EFI_SUCCESS);
    EXPECT_EQ(Result.Deferred, 0);
  }
  // The first round reads from the driver that did the writing. The second follows a restart, so
  // its answers can only come from the files.
  for (int Round = 0; Round < 2; ++Round) {
    for (const Written& Variable : Variables) {
      const sim::GetResult Plain = Service->Get(Variable.Name, Variable.Guid);
      ASSERT_EQ(Plain.Status, EFI_SUCCESS);
      EXPECT_EQ(Plain.Data, Variable.Data);
      EXPECT_EQ(Plain.Attributes, kNvBsRt);
      EXPECT_EQ(Plain.Deferred, 0);
      // The same read in its authenticated form, which also returns the key index, the count and
      // the time stamp.
      const sim::GetResult Auth = Service->Get(Variable.Name, Variable.Guid, 65536, /*Authenticated=*/true);
      ASSERT_EQ(Auth.Status, EFI_SUCCESS);
      EXPECT_EQ(Auth.Data, Variable.Data);
      EXPECT_EQ(Auth.PubKeyIndex, Variable.PubKeyIndex);
      EXPECT_EQ(Auth.MonotonicCount, Variable.MonotonicCount);
      EXPECT_EQ(Auth.TimeStamp.Year, 2026);
      EXPECT_EQ(Auth.TimeStamp.Nanosecond, 5u);
    }
    Restart();
  }
}

TEST_F(VariableServiceTest, PlainLayoutRecordsReadWithZeroAuthenticationFields) {
  BuildMachine();
  // Records in this layout have no authentication fields, so the driver has to supply zeros
  // instead of reading bytes that belong to something else.
  storetest::StoreImage Image(storetest::Layout::Plain);
  storetest::RecordSpec Record;
  Record.Name = u"Plain";
  Record.Guid = kVendor;
  Record.DataSize = 2;
  // Has to match the number in the data file's name, VAR_004, through which the driver finds the
  // two bytes.
  Record.DataOffset = 4;
  Image.Add(Record);
  // Both files must exist before Boot, as the driver loads the store when it starts.
  storetest::PutFile(Machine->Store(), "NVS/INDEX", Image.Bytes());
  storetest::PutFile(Machine->Store(), "NVS/VAR_004", {0xAB, 0xCD});
  Boot();
  const sim::GetResult Auth = Service->Get(u"Plain", kVendor, 16, /*Authenticated=*/true);
  ASSERT_EQ(Auth.Status, EFI_SUCCESS);
  EXPECT_EQ(Auth.Data, (std::vector<uint8_t>{0xAB, 0xCD}));
  EXPECT_EQ(Auth.PubKeyIndex, 0u);
  EXPECT_EQ(Auth.MonotonicCount, 0u);
  const EFI_TIME Zero = {};
  EXPECT_EQ(std::memcmp(&Auth.TimeStamp, &Zero, sizeof(Zero)), 0);
}

TEST_F(VariableServiceTest, LastReadRecordChangesOnlyOnASuccessfulRead) {
  Boot();
  ASSERT_EQ(Service->Set(u"First", kVendor, kNvBsRt, {1, 2, 3, 4}).Status, EFI_SUCCESS);
  ASSERT_EQ(Service->Set(u"Second", kVendor, kNvBsRt, {5}).Status, EFI_SUCCESS);
  EXPECT_EQ(gFrontEnd.LastReadRecord, nullptr);
  ASSERT_EQ(Service->Get(u"First", kVendor).Status, EFI_SUCCESS);
  VariableRecord* AfterFirst = gFrontEnd.LastReadRecord;
  ASSERT_NE(AfterFirst, nullptr);
  // The variable exists, but a limit of 0 bytes leaves no room for its data. Finding the record is
  // not enough to make it the last one read.
  EXPECT_EQ(Service->Get(u"Second", kVendor, 0).Status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Service->Get(u"Missing", kVendor).Status, EFI_NOT_FOUND);
  EXPECT_EQ(gFrontEnd.LastReadRecord, AfterFirst);
  ASSERT_EQ(Service->Get(u"Second", kVendor).Status, EFI_SUCCESS);
  EXPECT_NE(gFrontEnd.LastReadRecord, AfterFirst);
}

TEST_F(VariableServiceTest, EnumerationListsCriticalVariablesFirstThroughTheTable) {
  Boot();
  ASSERT_EQ(Service->Set(u"Zeta", kVendor, kNvBsRt, {1}).Status, EFI_SUCCESS);
  ASSERT_EQ(Service->Set(u"Setup", kSetupGuid, kNvBsRt, {2}).Status, EFI_SUCCESS);
  std::vector<sim::ListedVariable> Listed;
  // EFI_NOT_FOUND is the normal end of an enumeration; the names collected up to then are valid.
  EXPECT_EQ(Service->List(&Listed), EFI_NOT_FOUND);
  ASSERT_EQ(Listed.size(), 2u);
  // "Setup" comes first although "Zeta" was written before it, so the order follows the store and
  // not the time of writing.
  EXPECT_EQ(Listed[0].Name, u"Setup");
  EXPECT_EQ(Listed[1].Name, u"Zeta");
}

}  // namespace
