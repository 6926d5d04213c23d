// SPDX-License-Identifier: BSD-2-Clause-Patent
// Variables written after End of DXE: immediately as signed messages, or deferred into the queue
// and delivered by the periodic flush; each time the coprocessor's files carry the variable across a
// restart of the driver.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "front_end/driver_startup.h"
#include "sim/sx_dispatch.h"
#include "sim/variable_service_client.h"
#include "support/signed_path_fixture.h"
#include "transport/deferred_queue.h"
#include "transport/file_ops.h"
#include "transport/signed_messages.h"

namespace {

constexpr EFI_GUID kVendor = {0x6D3C1F0A, 0x4B2E, 0x47A9, {0x91, 0x3C, 0x55, 0x0E, 0x2B, 0x7A, 0x10, 0xC4}};
constexpr UINT32 kAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Byte Index is Seed plus three times Index, modulo 256, so Seed 0x21 gives 0x21, 0x24, 0x27 and
// the sequence repeats after 256 bytes.
std::vector<uint8_t> Pattern(size_t Size, uint8_t Seed) {
  std::vector<uint8_t> Bytes(Size);
  for (size_t Index = 0; Index < Size; ++Index) Bytes[Index] = static_cast<uint8_t>(Seed + Index * 3);
  return Bytes;
}

class SignedEndToEnd : public sqtest::SignedPathTest {
 protected:
  sim::VariableServiceClient Service() {
    const std::optional<sim::VariableServiceClient> Located = sim::VariableServiceClient::Locate();
    // Throwing makes a missing service fail the test here, where dereferencing an empty optional
    // would be undefined behaviour.
    if (!Located) throw std::logic_error("SmmVariableService is not installed");
    return *Located;
  }

  // Without Defer the write goes out at once. With Defer it is queued, and Flush decides whether
  // the queue also starts to drain on the timer.
  [[nodiscard]] EFI_STATUS SetVariable(const std::u16string& Name, const std::vector<uint8_t>& Data, bool Defer,
                                       bool Flush) {
    sim::SetOptions Options;
    Options.Defer = Defer;
    Options.Flush = Flush;
    return Service().Set(Name, kVendor, kAttributes, Data, Options).Status;
  }

  // Data is overwritten whatever the status, so callers check the status before they trust the
  // bytes.
  [[nodiscard]] EFI_STATUS GetVariable(const std::u16string& Name, std::vector<uint8_t>* Data) {
    const sim::GetResult Result = Service().Get(Name, kVendor);
    *Data = Result.Data;
    return Result.Status;
  }

  // A fresh driver on the same coprocessor files (before End of DXE: the direct path) reads it back.
  void ExpectAfterRestart(const std::u16string& Name, const std::vector<uint8_t>& Data) {
    // Boot replaces the running driver, so the read below is answered from the files and not from
    // what the old driver held in memory.
    Boot();
    std::vector<uint8_t> ReadBack;
    ASSERT_EQ(GetVariable(Name, &ReadBack), EFI_SUCCESS);
    EXPECT_EQ(ReadBack, Data);
  }

  // Contents are copied, so a snapshot stays as it was while files change. Comparing two of them
  // shows added, removed and altered files alike.
  std::map<std::string, std::vector<uint8_t>> Snapshot() const {
    std::map<std::string, std::vector<uint8_t>> Content;
    for (const std::string& Name : Files->List()) Content[Name] = *Files->Find(Name);
    return Content;
  }

  size_t RunFlushToEnd() { return Timer().FireTicks(200); }

  // Notices are recognised by their header length alone.
  size_t NoticeSignings() const {
    size_t Count = 0;
    for (const sim::SimMessageAuth::Signing& Signing : Path->Auth().Signings()) {
      Count += Signing.HeaderLength == kNoticeMessageSize ? 1 : 0;
    }
    return Count;
  }
};

TEST_F(SignedEndToEnd, ImmediateWriteTravelsSignedAndARestartReadsItBack) {
  Boot();
  EndOfDxe();
  // Taken after startup, so the mailbox requests of the boot itself do not count.
  const size_t MailboxRequests = Machine->Coprocessor().Requests().size();
  const std::vector<uint8_t> Data = Pattern(300, 0x21);

  ASSERT_EQ(SetVariable(u"SignedVar", Data, false, false), EFI_SUCCESS);

  // Data file, then the index header and record: nothing went over the mailbox any more.
  EXPECT_EQ(Machine->Coprocessor().Requests().size(), MailboxRequests);
  // The loop below would pass on an empty list, so the number of deliveries is checked first.
  ASSERT_GE(Deliveries().size(), 2u);
  for (const sim::SimCoprocMessaging::Delivery& Delivery : Deliveries()) {
    EXPECT_TRUE(Delivery.Authentic);
    EXPECT_TRUE(Delivery.Answered);
    EXPECT_EQ(CommandCode(Delivery.Message[offsetof(FileMessage, Command)]), kCommandWrite);
  }

  ExpectAfterRestart(u"SignedVar", Data);
}

TEST_F(SignedEndToEnd, DeferredWriteWithFlushReachesTheFilesAfterTheTicks) {
  Boot();
  EndOfDxe();
  const auto Before = Snapshot();
  const std::vector<uint8_t> Data = Pattern(2500, 0x42);

  ASSERT_EQ(SetVariable(u"Deferred", Data, true, true), EFI_SUCCESS);

  // The flush is only scheduled at this point: messages wait, one timer handler is registered and
  // no file has changed.
  EXPECT_GT(gDeferredQueue.Count, 0u);
  EXPECT_EQ(Timer().HandlerCount(), 1u);
  EXPECT_EQ(Snapshot(), Before);
  // Saved now because the flush brings Count down to zero.
  const uint64_t Messages = gDeferredQueue.Count;
  // Each queued message takes two handler runs, so four messages would need eight.
  EXPECT_EQ(RunFlushToEnd(), 2 * Messages);
  EXPECT_EQ(Deliveries().size(), Messages);
  EXPECT_EQ(gDeferredQueue.Count, 0u);
  // The client gets one report for the whole flush, not one for each message.
  ASSERT_EQ(Client().FlushReports().size(), 1u);
  EXPECT_EQ(Client().FlushReports()[0].Status, EFI_SUCCESS);

  ExpectAfterRestart(u"Deferred", Data);
}

TEST_F(SignedEndToEnd, DeferredWriteWithoutFlushStaysQueuedAndChangesNoFile) {
  Boot();
  EndOfDxe();
  const auto Before = Snapshot();

  ASSERT_EQ(SetVariable(u"Waiting", Pattern(40, 0x07), true, false), EFI_SUCCESS);
  // With no handler registered, these ticks must not move the queue.
  Timer().FireTicks(10);

  EXPECT_GT(gDeferredQueue.Count, 0u);
  EXPECT_EQ(Timer().HandlerCount(), 0u);
  EXPECT_TRUE(Deliveries().empty());
  EXPECT_EQ(Snapshot(), Before);
  EXPECT_TRUE(Client().FlushReports().empty());
}

TEST_F(SignedEndToEnd, NoticeIsPreparedOncePerBootAndAgainAfterS3Entry) {
  Boot();
  // Installed before End of DXE so the driver can register for sleep entry; Enter below must reach
  // exactly one handler.
  sim::SmmSxDispatch Sleep;
  ASSERT_EQ(Sleep.Install(), EFI_SUCCESS);
  EndOfDxe();
  // End of DXE signs no notice. The first deferred write does, and later ones reuse it until S3
  // entry.
  ASSERT_EQ(NoticeSignings(), 0u);

  ASSERT_EQ(SetVariable(u"First", Pattern(8, 1), true, false), EFI_SUCCESS);
  ASSERT_EQ(NoticeSignings(), 1u);
  const uint32_t FirstAuthWord = gFrontEnd.Notice.AuthWord;
  EXPECT_NE(FirstAuthWord, 0u);
  EXPECT_EQ(gFrontEnd.Notice.Command, CommandByte(kCommandNotice));
  ASSERT_EQ(SetVariable(u"Second", Pattern(8, 2), true, false), EFI_SUCCESS);
  EXPECT_EQ(NoticeSignings(), 1u);

  ASSERT_EQ(Sleep.Enter(SxS3, SxEntry), 1u);
  ASSERT_EQ(SetVariable(u"Third", Pattern(8, 3), true, false), EFI_SUCCESS);
  EXPECT_EQ(NoticeSignings(), 2u);
  const uint32_t SecondAuthWord = gFrontEnd.Notice.AuthWord;
  // A different AuthWord shows that the stored notice itself was replaced, not just that another
  // signing took place.
  EXPECT_NE(SecondAuthWord, FirstAuthWord);
}

}  // namespace
