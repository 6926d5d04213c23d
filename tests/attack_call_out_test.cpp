// SPDX-License-Identifier: BSD-2-Clause-Patent
// No call-outs: after the ready-to-lock point (here right after End of DXE) the boot-services table
// and every protocol outside SMRAM are poisoned, and every way an SMI reaches the driver runs once:
// the SMI commands, SmmVariableService calls on the signed path, a deferred write with its periodic
// flush, and S3 entry. None may touch a poisoned service.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "front_end/smi_commands.h"
#include "platform/uefi/uefi_tables.h"
#include "sim/call_out_guard.h"
#include "sim/sx_dispatch.h"
#include "support/smi_attack_fixture.h"
#include "transport/outside_services.h"

namespace {

constexpr EFI_GUID kGuid = {0x0C7A5E11, 0x42D3, 0x4B6F, {0x9A, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD}};
constexpr uint32_t kNvBsRt = 0x07;

UINT64 EFIAPI ProviderBase() { return 0; }

class CallOutTest : public attack::SmiAttackTest {};

std::string Listing(const std::vector<std::string>& Lines) {
  std::string Text;
  for (const std::string& Line : Lines) Text += "\n  " + Line;
  return Text;
}

TEST_F(CallOutTest, NoSmiAfterTheLockCallsBootServicesOrAProtocolOutsideSmram) {
  sim::SmmSxDispatch Sx;
  BootWithState();
  ASSERT_EQ(Sx.Install(), EFI_SUCCESS);
  // The mailbox's base provider, as a DXE driver outside SMRAM would offer it: the device answers,
  // so nothing should ever need it.
  static MailboxBaseProvider Provider = {nullptr, nullptr, nullptr, ProviderBase};
  ASSERT_EQ(Platform().InstallSmmProtocol(kMailboxBaseProviderGuid, &Provider), EFI_SUCCESS);

  sim::CallOutGuard Guard(Platform());
  for (const EFI_GUID& Guid : {kCoprocMessagingProtocolGuid, kMessageAuthProtocolGuid, kVariableClientProtocolGuid,
                               kMailboxBaseProviderGuid, kPcdProtocolGuid}) {
    Guard.PoisonBsProtocol(Guid);
  }
  Guard.MarkOutside(&Provider, sizeof(Provider) / sizeof(void*), "MailboxBaseProvider");
  Guard.Lock();

  // Every SMI command.
  for (const attack::AcceptedCommand& Command : AcceptedCommands()) {
    UINTN Size = 0;
    uint8_t* Buffer = LayInCommunication(Command, &Size);
    ASSERT_EQ(Raise(Buffer, Size), 1u);
    EXPECT_NE(ReturnStatusAt(Buffer), attack::kMarker) << Command.Name;
    Platform().ReleaseCommunication();
  }
  // SmmVariableService on the signed path, then a deferred write whose flush runs on periodic SMIs.
  EXPECT_EQ(Service->Set(u"AfterLock", kGuid, kNvBsRt, std::vector<uint8_t>(3000, 7)).Status, EFI_SUCCESS);
  EXPECT_EQ(Service->Get(u"AfterLock", kGuid).Status, EFI_SUCCESS);
  EXPECT_EQ(Service->Delete(u"AfterLock", kGuid).Status, EFI_SUCCESS);
  std::vector<sim::ListedVariable> All;
  EXPECT_EQ(Service->List(&All), EFI_NOT_FOUND);
  EXPECT_EQ(Service->Query().Status, EFI_SUCCESS);
  sim::SetOptions Flush;
  Flush.Defer = true;
  Flush.Flush = true;
  EXPECT_EQ(Service->Set(u"Flushed", kGuid, kNvBsRt, {1, 2, 3}, Flush).Status, EFI_SUCCESS);
  EXPECT_GT(Timer().FireTicks(1000), 0u);
  EXPECT_EQ(Timer().HandlerCount(), 0u) << "the flush did not finish";
  // S3 entry.
  EXPECT_EQ(Sx.Enter(SxS3, SxEntry), 1u);

  EXPECT_TRUE(Guard.Violations().empty()) << Listing(Guard.Violations());
}

// The guard itself: a boot-services call and a call through a poisoned table after the lock are
// both seen.
TEST_F(CallOutTest, TheGuardSeesBootServiceCallsAndCallsThroughPoisonedTables) {
  BootWithState();
  static MailboxBaseProvider Provider = {nullptr, nullptr, nullptr, ProviderBase};
  sim::CallOutGuard Guard(Platform());
  Guard.MarkOutside(&Provider, sizeof(Provider) / sizeof(void*), "MailboxBaseProvider");
  (void)PlatformPcdGetBool(&kGuid, 1);  // before the lock: allowed
  Guard.Lock();
  EXPECT_TRUE(Guard.Violations().empty());
  (void)PlatformPcdGetBool(&kGuid, 1);
  (void)Provider.GetMailboxBase();
  EXPECT_EQ(Guard.Violations().size(), 2u) << Listing(Guard.Violations());
}

}  // namespace
