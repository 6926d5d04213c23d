// SPDX-License-Identifier: BSD-2-Clause-Patent
// A hostile or broken coprocessor behind the mailbox: never ready, stuck busy, a link that drops in
// the middle of a transfer, responses longer or shorter than announced, garbage status. Reads and
// writes through SmmVariableService end with an error (or, where the link comes back, succeed), the
// polls and the virtual time of each call stay bounded, nothing lands past the caller's buffer, and
// once the coprocessor behaves again the variable reads back whole.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/variable_service_client.h"
#include "support/sim_machine_fixture.h"

namespace {

constexpr EFI_GUID kGuid = {0x9E3F1B20, 0x6A4C, 0x4D5E, {0x81, 0x72, 0x63, 0x54, 0x45, 0x36, 0x27, 0x18}};
constexpr uint32_t kNvBsRt = 0x07;
constexpr uint64_t kSecond = 1000000000ull;
// Each bounded wait gives up after about 50 s of polling; one call makes a handful of them.
constexpr uint64_t kCallTimeBound = 10 * 60 * kSecond;
constexpr uint64_t kCallMmioReadBound = 2000000;

class HostileCoprocessorTest : public SimMachineTest {};

TEST_F(HostileCoprocessorTest, EveryFaultEndsBoundedWithAnErrorAndNothingOverflows) {
  struct Case {
    const char* What;
    std::function<void(sim::SimCoprocessor&, uint64_t Now)> Arm;
    bool ReadMaySucceed;   // the link comes back within the call
    bool WriteMaySucceed;  // a write's response carries only its status, which the fault leaves whole
  };
  const Case Cases[] = {
      {"never ready", [](sim::SimCoprocessor& C, uint64_t Now) { C.BecomeReadyAt(Now + 24 * 3600 * kSecond); }, false, false},
      {"stuck busy: no answer", [](sim::SimCoprocessor& C, uint64_t) { C.SetNoAnswer(true); }, false, false},
      {"ready drops for 20 ms", [](sim::SimCoprocessor& C, uint64_t Now) { C.BecomeReadyAt(Now + 20000000); }, true, true},
      {"link reset asked for mid-transfer",
       [](sim::SimCoprocessor& C, uint64_t Now) { C.RequestResetAt(Now + 3000000); }, true, true},
      {"a response of 3 bytes, without its status", [](sim::SimCoprocessor& C, uint64_t) { C.TruncateResponses(3); },
       false, false},
      {"a response cut inside its count", [](sim::SimCoprocessor& C, uint64_t) { C.TruncateResponses(7); }, false, true},
      {"a count of 0xFFFFFFFF", [](sim::SimCoprocessor& C, uint64_t) { C.ForceReportedCount(0xFFFFFFFFu); }, false, true},
      {"a count one above the request",
       [](sim::SimCoprocessor& C, uint64_t) { C.ForceReportedCount(701); }, false, true},
      {"a garbage status byte", [](sim::SimCoprocessor& C, uint64_t) { C.ForceStatus(0x7F); }, false, false},
      {"responses in one-word fragments and garbage status",
       [](sim::SimCoprocessor& C, uint64_t) {
         C.SetResponseFragmentWords(1);
         C.ForceStatus(0xFF);
       },
       false, false},
  };
  const std::vector<uint8_t> Value(700, 0x42);
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    Machine.reset();
    Boot();
    const sim::VariableServiceClient Service = *sim::VariableServiceClient::Locate();
    ASSERT_EQ(Service.Set(u"Victim", kGuid, kNvBsRt, Value).Status, EFI_SUCCESS);

    C.Arm(Coprocessor(), Platform().NowNs());
    for (const bool Write : {false, true}) {
      SCOPED_TRACE(Write ? "SetVariable" : "GetVariable");
      const uint64_t Start = Platform().NowNs();
      const uint64_t ReadsBefore = Platform().DriverBusAccesses().MmioReads;
      EFI_STATUS Status = EFI_SUCCESS;
      if (Write) {
        Status = Service.Set(u"Victim", kGuid, kNvBsRt, std::vector<uint8_t>(700, 0x17)).Status;
      } else {
        const sim::GetResult Read = Service.Get(u"Victim", kGuid, 4096);
        Status = Read.Status;
        if (Status == EFI_SUCCESS) {
          EXPECT_EQ(Read.Data, Value);
        } else {
          // Nothing of a hostile response lands past the variable's size.
          for (size_t Offset = Value.size(); Offset < Read.Data.size(); ++Offset) {
            ASSERT_EQ(Read.Data[Offset], 0xC5) << "caller's buffer written at " << Offset;
          }
        }
      }
      if (!(Write ? C.WriteMaySucceed : C.ReadMaySucceed)) {
        EXPECT_TRUE(EFI_ERROR(Status)) << "status " << Status;
      }
      EXPECT_LT(Platform().NowNs() - Start, kCallTimeBound);
      EXPECT_LT(Platform().DriverBusAccesses().MmioReads - ReadsBefore, kCallMmioReadBound);
    }
    EXPECT_EQ(Coprocessor().Faults().HostBufferOverflows, 0u);

    // A sound coprocessor again: the driver recovers.
    Coprocessor().BecomeReadyAt(Platform().NowNs());
    Coprocessor().SetNoAnswer(false);
    Coprocessor().TruncateResponses(std::nullopt);
    Coprocessor().ForceReportedCount(std::nullopt);
    Coprocessor().ForceStatus(std::nullopt);
    Coprocessor().SetResponseFragmentWords(127);
    Platform().AdvanceNs(kSecond);
    const sim::GetResult After = Service.Get(u"Victim", kGuid);
    ASSERT_EQ(After.Status, EFI_SUCCESS);
    EXPECT_TRUE(After.Data == Value || After.Data == std::vector<uint8_t>(700, 0x17));
  }
}

}  // namespace
