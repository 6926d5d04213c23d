// SPDX-License-Identifier: BSD-2-Clause-Patent
// The driver as the q35 image builds it (configuration space at 0xB0000000, the power-management
// timer at 0x608, a 100 MHz event timer), on a simulated machine as harsh as QEMU's q35 with OVMF:
// it finds its device, stores variables, and its delays and deadlines keep their lengths; on a
// chipset that does not fit the image it refuses rather than run at a wrong rate.
#include <gtest/gtest.h>

#include <vector>

#include "sim/variable_service_client.h"
#include "support/delay_check.h"
#include "support/sim_machine_fixture.h"
#include "transport/file_ops.h"
#include "transport/mailbox.h"

namespace {

constexpr uint64_t kSecond = 1000000000;
constexpr EFI_GUID kVendor = {0x3B3C2BBA, 0x6F0E, 0x4A44, {0x9E, 0x25, 0x61, 0x34, 0x0A, 0x2B, 0x7C, 0x11}};
constexpr uint32_t kNvBsRt = 0x7;

class Q35ImageTest : public SimMachineTest {
 protected:
  Q35ImageTest() { Config.Chipset = sim::ChipsetSettings::Q35(); }
};

TEST_F(Q35ImageTest, OnQ35TheDriverFindsItsDeviceAndKeepsAVariable) {
  Boot();
  const sim::VariableServiceClient Service = *sim::VariableServiceClient::Locate();
  const std::vector<uint8_t> Value = {0x51, 0x33, 0x35, 0x00, 0xC5};
  ASSERT_EQ(Service.Set(u"OnQ35", kVendor, kNvBsRt, Value).Status, EFI_SUCCESS);
  const sim::GetResult Read = Service.Get(u"OnQ35", kVendor);
  ASSERT_EQ(Read.Status, EFI_SUCCESS);
  EXPECT_EQ(Read.Data, Value);
  EXPECT_GT(Coprocessor().Traffic().Requests, 0u);
  EXPECT_TRUE(Files().Size("NVS/INDEX").has_value());
}

TEST_F(Q35ImageTest, OnQ35ADelayAndAHandshakeDeadlineKeepTheirLengths) {
  Config.ServicesEnabled = false;
  BuildMachine();
  Coprocessor().BecomeReadyAt(UINT64_MAX);
  Boot();
  ExpectDelaysKeepTheirLength(Platform());
  // 15,000,000 units of the event timer: 15 s whatever its rate, not 2.1 s at 100 MHz.
  const uint64_t Start = Platform().NowNs();
  UINT64 Size = 0;
  EXPECT_EQ(GetFileSize("NVS/INDEX", &Size), EFI_DEVICE_ERROR);
  const uint64_t Spent = Platform().NowNs() - Start;
  EXPECT_GE(Spent, 14 * kSecond);
  EXPECT_LE(Spent, 16 * kSecond);
}

TEST_F(Q35ImageTest, OnAChipsetOfOtherTimersTheMailboxRefusesToStart) {
  Config.Chipset = sim::ChipsetSettings();  // the default image's platform: a 14.31818 MHz event timer
  Config.ServicesEnabled = false;
  Boot();
  UINT64 Size = 0;
  EXPECT_EQ(GetFileSize("NVS/INDEX", &Size), EFI_UNSUPPORTED);
  EXPECT_EQ(Coprocessor().Traffic().HostFragments, 0u);
}

}  // namespace
