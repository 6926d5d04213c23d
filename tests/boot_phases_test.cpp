// SPDX-License-Identifier: BSD-2-Clause-Patent
// The driver across the events of a boot as the platform delivers them: an entry that fails and has
// its image unloaded, End of DXE signalled more than once, and ExitBootServices, after which the
// operating system owns every page of boot-services memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "front_end/driver_startup.h"
#include "sim/coproc_messaging.h"
#include "sim/message_crypto.h"
#include "sim/signed_path.h"
#include "sim/sx_dispatch.h"
#include "sim/variable_client.h"
#include "sim/variable_service_client.h"
#include "support/sim_machine_fixture.h"
#include "transport/deferred_queue.h"

namespace {

constexpr EFI_GUID kVendor = {0x2F0B7C41, 0x6A1D, 0x4E93, {0x8C, 0x05, 0x3E, 0x71, 0xA2, 0x5B, 0x9D, 0x16}};
constexpr uint32_t kNvBsRt = 0x07;

class BootPhasesTest : public SimMachineTest {
 protected:
  sim::VariableServiceClient Service() { return *sim::VariableServiceClient::Locate(); }
};

// PI unloads an image whose entry fails. Whatever the entry registered (the library stage's End of DXE
// and end-of-flush notifications included) would then call into freed SMRAM at the next boot event.
TEST_F(BootPhasesTest, AFailedEntryLeavesNothingThatCallsIntoTheUnloadedImage) {
  struct Case {
    const char* What;
    size_t FailedAllocationNumber;  // 0: by size
    size_t FailedAllocationSize;
  };
  const Case kCases[] = {
      {"store descriptors", 1, 0},
      {"queue memory", 0, kQueueCapacity},
      {"staging buffer", 0, kStagingBufferSize},
  };
  const EFI_GUID kNotified[] = {kSmmEndOfDxeProtocolGuid, kVariableClientProtocolGuid, kSmmSxDispatch2ProtocolGuid};
  for (const Case& C : kCases) {
    SCOPED_TRACE(C.What);
    BuildMachine();
    Platform().FailAllocationNumber(C.FailedAllocationNumber);
    Platform().FailAllocationsOfSize(C.FailedAllocationSize);
    ASSERT_TRUE(EFI_ERROR(Machine->StartDriver()));
    Platform().FailAllocationNumber(0);
    Platform().FailAllocationsOfSize(0);
    for (const EFI_GUID& Guid : kNotified) EXPECT_EQ(Platform().SmmNotificationCount(Guid), 0u) << sim::GuidToString(Guid);

    // The rest of the boot goes on without the driver.
    ASSERT_EQ(sim::SignalEndOfDxe(), EFI_SUCCESS);
    sim::SimVariableClient Client;
    ASSERT_EQ(Client.Install(), EFI_SUCCESS);
    sim::SmmSxDispatch SxDispatch;
    ASSERT_EQ(SxDispatch.Install(), EFI_SUCCESS);
    EXPECT_EQ(Platform().UnloadedImageCalls(), 0u);
    EXPECT_EQ(Client.ConnectCalls(), 0u);
  }
}

// The messaging protocol is looked up at the first End of DXE only. A driver that found none keeps the
// direct path for the boot, also when the protocol and a second End of DXE signal come later.
TEST_F(BootPhasesTest, EndOfDxeLooksForTheMessagingProtocolOnce) {
  Boot();
  ASSERT_EQ(sim::SignalEndOfDxe(), EFI_SUCCESS);
  const std::vector<uint8_t> Key = sim::MakeRandomKey();
  sim::SimCoprocMessaging Messaging(Key, &Machine->Store());
  ASSERT_EQ(Messaging.Install(), EFI_SUCCESS);
  ASSERT_EQ(sim::SignalEndOfDxe(), EFI_SUCCESS);

  const size_t MailboxRequests = Coprocessor().Requests().size();
  ASSERT_EQ(Service().Set(u"AfterEndOfDxe", kVendor, kNvBsRt, {1, 2, 3}).Status, EFI_SUCCESS);
  EXPECT_EQ(Service().Get(u"AfterEndOfDxe", kVendor).Data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_GT(Coprocessor().Requests().size(), MailboxRequests) << "the writes went over the mailbox";
  EXPECT_TRUE(Messaging.Deliveries().empty()) << "nothing went to the late messaging protocol";
}

// A platform without the messaging protocol serves variables over the direct path at runtime too. Its
// transfer buffer must be memory the operating system does not take over at ExitBootServices.
TEST_F(BootPhasesTest, TheDirectPathAtRuntimeWritesNoPageTheOperatingSystemOwns) {
  Boot();
  ASSERT_EQ(sim::SignalEndOfDxe(), EFI_SUCCESS);
  Platform().ExitBootServices();
  const std::vector<uint8_t> Data(300, 0x3C);
  ASSERT_EQ(Service().Set(u"AtRuntime", kVendor, kNvBsRt, Data).Status, EFI_SUCCESS);
  EXPECT_EQ(Service().Get(u"AtRuntime", kVendor).Data, Data);
  EXPECT_EQ(Platform().OsOwnedBytesChanged(), 0u);
}

}  // namespace
