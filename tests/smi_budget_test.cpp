// SPDX-License-Identifier: BSD-2-Clause-Patent
// The SMI budget after End of DXE, through SmmVariableService on the simulated platform: whatever the
// coprocessor's latency and the critical store's size, no call waits on the coprocessor longer than
// the budget; one refused before it starts leaves the files as they were and the old value readable;
// after a wait that ran out, the next calls fail fast until the peer answers again.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sim/measured_machine.h"
#include "sim/sim_platform.h"
#include "support/signed_path_fixture.h"
#include "support/write_engine_fixture.h"
#include "transport/smi_budget.h"

namespace {

using wetest::kNvBsRt;
using wetest::Pattern;

constexpr uint64_t kMillisecond = 1000000;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kBudgetNs = kDefaultSmiBudgetMicroseconds * 1000;
// The signed path's reply bound: a peer just inside it answers every message after 49.9 s.
constexpr uint64_t kJustUnderReplyBoundNs = 49900 * kMillisecond;

using FileImage = std::map<std::string, std::vector<uint8_t>>;

class SmiBudget : public sqtest::AgentPathTest {
 protected:
  void BootPastEndOfDxe(uint32_t CriticalStoreSize) {
    Files = std::make_shared<sim::MemoryFileStore>();
    MachineConfig.Store = Files;
    MachineConfig.CriticalStoreSize = CriticalStoreSize;
    Boot();
    EndOfDxe();
  }
  FileImage Image() const {
    FileImage Out;
    for (const std::string& Name : Files->List()) Out[Name] = *Files->Find(Name);
    return Out;
  }
  // One call, and the virtual time it held the processor.
  template <typename Call>
  uint64_t Timed(Call&& Run) {
    const uint64_t Before = Platform().NowNs();
    Run();
    return Platform().NowNs() - Before;
  }
  sim::SetResult Set(const sim::NamedVariable& V, const std::vector<uint8_t>& Data) {
    return Service->Set(V.Name, V.Guid, kNvBsRt, Data, {});
  }
};

// A critical size change (delete, compact, append) on stores of three sizes, with peers from fast to
// just inside the reply bound. The first call after End of DXE teaches the budget the peer's latency
// (or runs out of it); the size change then either finishes, or is refused before it changes
// anything, or stops where the variable reads as its old or its new value, always within the budget.
TEST_F(SmiBudget, NoCallAfterEndOfDxeWaitsLongerThanTheBudget) {
  struct Case {
    const char* What;
    uint32_t CriticalStoreSize;
    uint64_t ReplyLatencyNs;
    EFI_STATUS Expected;  // the reclaim's messages follow the live data, so a fast peer fits
  };
  const Case Cases[] = {
      {"64 KiB store, 1 ms peer", 64u << 10, kMillisecond, EFI_SUCCESS},
      {"64 KiB store, 100 ms peer", 64u << 10, 100 * kMillisecond, EFI_TIMEOUT},
      {"64 KiB store, peer just under the reply bound", 64u << 10, kJustUnderReplyBoundNs, EFI_TIMEOUT},
      {"1 MiB store, 1 ms peer", 1u << 20, kMillisecond, EFI_SUCCESS},
      {"8 MiB store, 1 ms peer", 8u << 20, kMillisecond, EFI_SUCCESS},
      {"16 MiB store, 1 ms peer", 16u << 20, kMillisecond, EFI_SUCCESS},
  };
  const sim::NamedVariable& V = sim::CriticalListVariables()[0];
  const std::vector<uint8_t> Old = Pattern(3000, 1);
  const std::vector<uint8_t> New = Pattern(3004, 2);
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    Settings.Messaging.ReplyLatencyNs = kMillisecond;
    BootPastEndOfDxe(C.CriticalStoreSize);
    ASSERT_EQ(Set(V, Old).Status, EFI_SUCCESS);
    Coprocessor().SetReplyLatencyNs(C.ReplyLatencyNs);
    sim::GetResult Learn;
    EXPECT_LE(Timed([&] { Learn = Service->Get(V.Name, V.Guid); }), kBudgetNs);
    const FileImage Before = Image();

    sim::SetResult Changed;
    const uint64_t Held = Timed([&] { Changed = Set(V, New); });
    EXPECT_LE(Held, kBudgetNs) << "one SMI held for " << Held / kMillisecond << " ms";
    EXPECT_EQ(Changed.Status, C.Expected);
    // Whatever was cut off, once the late replies are in the variable reads as one of its values.
    Platform().AdvanceNs(10 * C.ReplyLatencyNs);
    Coprocessor().SetReplyLatencyNs(kMillisecond);
    if (Changed.Status == EFI_TIMEOUT && Learn.Status == EFI_SUCCESS) {
      EXPECT_EQ(Image(), Before) << "a refused change wrote to the files";
    }
    sim::GetResult Read;
    Read.Status = EFI_NOT_STARTED;
    for (int Attempt = 0; Attempt < 3 && Read.Status != EFI_SUCCESS; ++Attempt) {
      Read = Service->Get(V.Name, V.Guid);
    }
    ASSERT_EQ(Read.Status, EFI_SUCCESS);
    EXPECT_TRUE(Read.Data == Old || Read.Data == New) << "a mix of values";
    if (Changed.Status == EFI_SUCCESS) {
      EXPECT_EQ(Read.Data, New);
    }
  }
}

// A peer that has stopped answering costs the first call the budget, and each later one only a small
// share of it (a probe) until the peer answers again; then calls work as before. On the signed path,
// and on the mailbox when no messaging protocol came at End of DXE.
TEST_F(SmiBudget, AfterATimeOutCallsFailFastUntilAProbeAnswers) {
  for (const bool Mailbox : {false, true}) {
    SCOPED_TRACE(Mailbox ? "mailbox" : "signed messages");
    Settings.Messaging.ReplyLatencyNs = kMillisecond;
    Settings.InstallMessaging = !Mailbox;
    BootPastEndOfDxe(64u << 10);
    const auto Latency = [&](uint64_t Ns) {
      if (Mailbox) {
        Machine->Coprocessor().SetAnswerLatencyNs(Ns);
      } else {
        Coprocessor().SetReplyLatencyNs(Ns);
      }
    };
    const sim::NamedVariable General = {u"General", wetest::kVendorGuid};
    ASSERT_EQ(Set(General, Pattern(100, 1)).Status, EFI_SUCCESS);

    Latency(1000 * kSecond);
    sim::SetResult First;
    EXPECT_LE(Timed([&] { First = Set(General, Pattern(100, 2)); }), kBudgetNs);
    EXPECT_EQ(First.Status, EFI_TIMEOUT);
    for (int Call = 0; Call < 3; ++Call) {
      sim::GetResult Read;
      const uint64_t Held = Timed([&] { Read = Service->Get(General.Name, General.Guid); });
      EXPECT_TRUE(EFI_ERROR(Read.Status)) << Read.Status;
      EXPECT_LE(Held, kBudgetNs / 4) << "a second full wait: " << Held / kMillisecond << " ms";
    }

    Platform().AdvanceNs(2000 * kSecond);  // every late answer is in
    Latency(kMillisecond);
    EXPECT_EQ(Set(General, Pattern(100, 3)).Status, EFI_SUCCESS);
    const sim::GetResult Read = Service->Get(General.Name, General.Guid);
    ASSERT_EQ(Read.Status, EFI_SUCCESS);
    EXPECT_EQ(Read.Data, Pattern(100, 3));
  }
}

// A write refused on the estimate takes no reply that could lower it: after one slow reply, a caller
// that only writes must not be refused for good once the peer is fast again.
TEST_F(SmiBudget, OneSlowReplyDoesNotRefuseTheWritesAfterIt) {
  Settings.Messaging.ReplyLatencyNs = kMillisecond;
  BootPastEndOfDxe(64u << 10);
  const sim::NamedVariable General = {u"General", wetest::kVendorGuid};
  ASSERT_EQ(Set(General, Pattern(100, 1)).Status, EFI_SUCCESS);
  Coprocessor().SetReplyLatencyNs(400 * kMillisecond);
  ASSERT_EQ(Service->Get(General.Name, General.Guid).Status, EFI_SUCCESS);  // one slow reply learnt

  Coprocessor().SetReplyLatencyNs(kMillisecond);
  for (uint8_t Call = 2; Call < 5; ++Call) {
    SCOPED_TRACE(Call);
    EXPECT_EQ(Set(General, Pattern(100, Call)).Status, EFI_SUCCESS);
  }
  const sim::GetResult Read = Service->Get(General.Name, General.Guid);
  ASSERT_EQ(Read.Status, EFI_SUCCESS);
  EXPECT_EQ(Read.Data, Pattern(100, 4));
}

}  // namespace
