// SPDX-License-Identifier: BSD-2-Clause-Patent
// Driver start-up on the simulated machine: the hand-off mode, the buffers, the registrations in
// order, the late MessageAuthProtocol, the client and sleep notifications, and S3 entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "front_end/driver_startup.h"
#include "front_end/smi_commands.h"
#include "front_end/variable_service.h"
#include "sim/sx_dispatch.h"
#include "sim/variable_client.h"
#include "sim/variable_service_client.h"
#include "store/store_loading.h"
#include "support/sim_machine_fixture.h"
#include "transport/coprocessor_mode.h"
#include "transport/deferred_queue.h"
#include "transport/outside_services.h"

namespace {

using sim::GuidToString;

class DriverStartupTest : public SimMachineTest {
 protected:
  // Call this before Boot, because the entry reads the block while it starts. The machine is built
  // here first, since the block is added to its platform. The mode lands at index 4 of the eight
  // bytes.
  void AddHandOffMode(uint8_t Mode) {
    BuildMachine();
    // Four bytes of data come before the mode byte.
    Platform().AddGuidHob(kHandOffModeHobGuid, {0, 0, 0, 0, Mode, 0, 0, 0});
  }

  // The calls the driver entry made from its first configuration read on.
  std::vector<sim::CallRecord> EntryCalls() {
    // The token number is compared as decimal text, because that is how a call record holds it in
    // Detail. If the token was never read, the result is empty.
    const auto& Calls = Platform().Calls();
    auto Gate = std::find_if(Calls.begin(), Calls.end(), [](const sim::CallRecord& Call) {
      return Call.Operation == "PcdGetBool" && Call.Detail == std::to_string(kServicesEnabledToken);
    });
    return std::vector<sim::CallRecord>(Gate, Calls.end());
  }

  // Finds a block by its exact size, not by its address, so it tells whether some block of that
  // size is still held, not which one.
  bool HasLiveAllocationOfSize(size_t Size) {
    for (const auto& [Address, Allocation] : Platform().LiveAllocations()) {
      if (Allocation.Size == Size) return true;
    }
    return false;
  }
};

TEST_F(DriverStartupTest, HandOffModeTwoAloneTurnsDeferralOff) {
  struct ModeCase {
    std::optional<uint8_t> Mode;
    bool DeferralActive;
  };
  // No value stands for a machine without the hand-off block. The neighbours 1 and 3 and the
  // extreme 255 show that the test is for equality with 2, not for a range or a bit: 3 has that
  // bit set as well, yet keeps deferral on.
  const ModeCase Cases[] = {{std::nullopt, true}, {0, true}, {1, true}, {2, false}, {3, true}, {255, true}};
  for (const ModeCase& Case : Cases) {
    // Drops the machine of the previous case, so that its hand-off block cannot decide the next
    // one. This matters most where a case adds no block of its own.
    Machine.reset();
    if (Case.Mode) AddHandOffMode(*Case.Mode);
    Boot();
    auto Service = sim::VariableServiceClient::Locate();
    ASSERT_TRUE(Service.has_value());
    EXPECT_EQ(Service->DeferralActive(), Case.DeferralActive) << "mode " << (Case.Mode ? int(*Case.Mode) : -1);
    EXPECT_EQ(gFrontEnd.DeferralEnabled, Case.DeferralActive ? 1 : 0);
  }
}

TEST_F(DriverStartupTest, OnlyTheFirstHandOffBlockOfTheModeCounts) {
  AddHandOffMode(2);
  // The second block is just long enough to hold a mode byte at index 4, and that byte is 0. Taken
  // alone it would leave deferral on, so a mode of 2 with deferral off shows that the first block
  // won.
  Platform().AddGuidHob(kHandOffModeHobGuid, {0, 0, 0, 0, 0});
  Boot();
  EXPECT_EQ(gFrontEnd.HandOffMode, 2);
  EXPECT_EQ(gFrontEnd.DeferralEnabled, 0);
}

TEST_F(DriverStartupTest, RegistersInOrderAndAnnouncesItselfLast) {
  Boot();
  std::vector<std::string> Registrations;
  for (const sim::CallRecord& Call : EntryCalls()) {
    // The lookup of MessageAuthProtocol registers nothing, but it is kept in the list because its
    // place among the registrations is checked too. Lookups of other protocols are left out.
    if (Call.Operation == "SmiHandlerRegister" || Call.Operation == "SmmInstallProtocolInterface" ||
        Call.Operation == "SmmRegisterProtocolNotify" || Call.Operation == "BsInstallProtocolInterface" ||
        (Call.Operation == "SmmLocateProtocol" && Call.Detail == GuidToString(kMessageAuthProtocolGuid))) {
      Registrations.push_back(Call.Operation + " " + Call.Detail);
    }
  }
  const std::vector<std::string> Expected = {
      "SmiHandlerRegister " + GuidToString(kSmiCommandHandlerGuid),
      "SmmInstallProtocolInterface " + GuidToString(kSmmVariableServiceGuid),
      "SmmLocateProtocol " + GuidToString(kMessageAuthProtocolGuid),
      "SmmRegisterProtocolNotify " + GuidToString(kVariableClientProtocolGuid),
      "SmmRegisterProtocolNotify " + GuidToString(kSmmSxDispatch2ProtocolGuid),
      "BsInstallProtocolInterface " + GuidToString(kDriverMarkerProtocolGuid),
  };
  // Comparing whole lists also catches a registration that is repeated or unexpected, not just one
  // out of order.
  EXPECT_EQ(Registrations, Expected);
  // This looks at the unfiltered record, so no call of any kind may follow the marker.
  EXPECT_EQ(Platform().Calls().back().Operation, "BsInstallProtocolInterface");
  EXPECT_EQ(gFrontEnd.ServicesRegistered, 1);
  EXPECT_EQ(gDeferredQueue.Capacity, kQueueCapacity);
  EXPECT_NE(gDeferredQueue.Buffer, nullptr);
  EXPECT_TRUE(HasLiveAllocationOfSize(kQueueCapacity));
  EXPECT_TRUE(HasLiveAllocationOfSize(kStagingBufferSize));
}

// A failed entry gives its queue memory back (a failed start otherwise leaks it for the whole boot).
TEST_F(DriverStartupTest, StagingBufferFailureRegistersNothingAndGivesTheQueueMemoryBack) {
  BuildMachine();
  // The failure has to be set between building the machine and starting the driver, which is why
  // this test does not use Boot.
  Platform().FailAllocationsOfSize(kStagingBufferSize);
  EXPECT_EQ(Machine->StartDriver(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Platform().SmiHandlerCount(kSmiCommandHandlerGuid), 0u);
  EXPECT_EQ(Platform().FindSmmProtocol(kSmmVariableServiceGuid), nullptr);
  EXPECT_FALSE(Platform().HasBsProtocol(kDriverMarkerProtocolGuid));
  EXPECT_FALSE(HasLiveAllocationOfSize(kQueueCapacity));
  EXPECT_EQ(Platform().PoolAllocationsInUse(), 0u);
  // The library teardown must still run after a failed entry, and as the last call.
  EXPECT_EQ(Platform().CallNames().back(), "LibraryTeardown");
}

TEST_F(DriverStartupTest, QueueMemoryFailureStopsTheEntryToo) {
  BuildMachine();
  Platform().FailAllocationsOfSize(kQueueCapacity);
  EXPECT_EQ(Machine->StartDriver(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Platform().SmiHandlerCount(kSmiCommandHandlerGuid), 0u);
  // The staging buffer must not be held either, whichever of the two allocations the entry tries
  // first.
  EXPECT_FALSE(HasLiveAllocationOfSize(kStagingBufferSize));
}

TEST_F(DriverStartupTest, MessageAuthInstalledAfterTheEntryIsNeverSeenBySmiCommands) {
  Boot();
  // Static, so the interface outlives the test body and the installed pointer stays valid while
  // the fixture is torn down.
  static MessageAuthProtocol LateAuth = {};
  ASSERT_EQ(Platform().InstallSmmProtocol(kMessageAuthProtocolGuid, &LateAuth), EFI_SUCCESS);
  // The pointer stays null because the entry looks for this protocol once and registers no
  // notification for it, unlike the client and sleep protocols.
  EXPECT_EQ(gFrontEnd.ReplyAuth, nullptr);
}

TEST_F(DriverStartupTest, ClientInstalledLaterIsConnectedWithItsOwnInterface) {
  Boot();
  sim::SimVariableClient Client;
  ASSERT_EQ(Client.Install(), EFI_SUCCESS);
  EXPECT_EQ(Client.ConnectCalls(), 1u);
  EXPECT_EQ(gFrontEnd.Client, Client.Protocol());
}

TEST_F(DriverStartupTest, S3EntryResetsAgentModeAndNoticeOnly) {
  Boot();
  sim::SmmSxDispatch SxDispatch;
  ASSERT_EQ(SxDispatch.Install(), EFI_SUCCESS);
  ASSERT_EQ(SxDispatch.HandlerCount(), 3u) << "S3, S4 and S5 entry";

  gFrontEnd.AgentMode = 2;
  gFrontEnd.NoticePrepared = 1;
  gFrontEnd.Notice.AuthWord = 0x1234;
  gFrontEnd.StagingFill = 17;
  gDeferredQueue.Count = 3;
  const FrontEndState Before = gFrontEnd;
  EXPECT_EQ(SxDispatch.Enter(SxS3, SxExit), 0u);
  EXPECT_EQ(SxDispatch.Enter(SxS1, SxEntry), 0u);
  EXPECT_EQ(gFrontEnd.AgentMode, 2u);
  EXPECT_EQ(SxDispatch.Enter(SxS3, SxEntry), 1u);

  EXPECT_EQ(gFrontEnd.AgentMode, 0u);
  EXPECT_EQ(gFrontEnd.NoticePrepared, 0);
  const uint32_t AuthWord = gFrontEnd.Notice.AuthWord;  // a packed field: compared by value
  EXPECT_EQ(AuthWord, 0x1234u);
  EXPECT_EQ(gFrontEnd.StagingFill, Before.StagingFill);
  EXPECT_EQ(gFrontEnd.LastReadRecord, Before.LastReadRecord);
  EXPECT_EQ(gFrontEnd.DeferralEnabled, Before.DeferralEnabled);
  EXPECT_EQ(gDeferredQueue.Count, 3u);
}

TEST_F(DriverStartupTest, ModeOverrideHandOffBlockIsNotedInTheLibraryStage) {
  // Set before Boot, since the configuration has to be in place when the machine is built.
  Config.ModeOverrideHob = true;
  Boot();
  EXPECT_EQ(CoprocessorModeOverridden(), 1);
}

}  // namespace
