// SPDX-License-Identifier: BSD-2-Clause-Patent
// Hostile replies on the signed path: a coprocessor (or whoever sits on the messaging protocol)
// answers a request with a reply whose code is bad, a genuine reply to another request, an older
// genuine reply played again, a truncated reply, or one with bytes behind it. Each is refused with an
// error before its bytes are used: no wrong data reaches the caller, no wrong size is believed.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/variable_service_client.h"
#include "support/signed_path_fixture.h"
#include "support/write_engine_fixture.h"
#include "transport/signed_messages.h"

namespace {

using wetest::kNvBsRt;
using wetest::Pattern;

constexpr EFI_GUID kGuid = {0x3B6D1A2C, 0x7E4F, 0x4A11, {0x90, 0x12, 0x5C, 0x33, 0x81, 0xAB, 0xCD, 0xEF}};

// Stands between the driver and the messaging protocol: every reply the protocol gives is kept, and
// the tamper function may change the reply of one exchange before the driver sees it.
struct ReplyInterceptor {
  CoprocMessagingProtocol Original{};
  std::vector<std::vector<uint8_t>> Genuine;  // every reply as the coprocessor gave it, in order
  size_t TamperExchange = 0;                  // 1 = the first exchange from arming; 0 = none
  std::function<void(std::vector<uint8_t>* Reply)> Tamper;
  size_t Exchanges = 0;

  void Take(VOID* Buffer, UINT32* Length) {
    std::vector<uint8_t> Reply(static_cast<uint8_t*>(Buffer), static_cast<uint8_t*>(Buffer) + *Length);
    Genuine.push_back(Reply);
    if (++Exchanges != TamperExchange || !Tamper) return;
    Tamper(&Reply);
    std::memcpy(Buffer, Reply.data(), Reply.size());
    *Length = static_cast<UINT32>(Reply.size());
  }
};
ReplyInterceptor* gInterceptor = nullptr;

EFI_STATUS EFIAPI InterceptSendAndReceive(UINT32 Selector, VOID* Message, UINT32 Length, UINT32* ReplyLength,
                                          UINT8 HostAddress, UINT8 ClientAddress) {
  const EFI_STATUS Status =
      gInterceptor->Original.SendAndReceive(Selector, Message, Length, ReplyLength, HostAddress, ClientAddress);
  if (!EFI_ERROR(Status)) gInterceptor->Take(Message, ReplyLength);
  return Status;
}

EFI_STATUS EFIAPI InterceptReceive(UINT32 Selector, UINT32 Blocking, VOID* Buffer, UINT32* Length) {
  const EFI_STATUS Status = gInterceptor->Original.Receive(Selector, Blocking, Buffer, Length);
  if (!EFI_ERROR(Status)) gInterceptor->Take(Buffer, Length);
  return Status;
}

class ReplyAttackTest : public sqtest::SignedPathTest {
 protected:
  void SetUp() override {
    Boot();
    Service.emplace(*sim::VariableServiceClient::Locate());
    ASSERT_EQ(Service->Set(u"Target", kGuid, kNvBsRt, Target).Status, EFI_SUCCESS);  // NVS/VAR_000
    ASSERT_EQ(Service->Set(u"Other", kGuid, kNvBsRt, Other).Status, EFI_SUCCESS);    // NVS/VAR_001
    EndOfDxe();
    CoprocMessagingProtocol* Table = Coprocessor().Protocol();
    Interceptor.Original = *Table;
    Table->SendAndReceive = InterceptSendAndReceive;
    Table->Receive = InterceptReceive;
    gInterceptor = &Interceptor;
  }
  void TearDown() override {
    *Coprocessor().Protocol() = Interceptor.Original;
    gInterceptor = nullptr;
  }

 public:
  // A genuine reply to a READ the driver never sent: signed by the host, answered by the coprocessor.
  std::vector<uint8_t> ForeignReadReply(const std::string& File, uint32_t Offset, uint16_t Length) {
    std::vector<uint8_t> Request = sqtest::BuildFileMessage(kCommandRead, 0, File, Offset, Length, 0, nullptr);
    EXPECT_EQ(Path->Auth().Protocol()->SignMessage(Request.data(), kReadMessageSize, 0), EFI_SUCCESS);
    return *Coprocessor().Deliver(Request);
  }

  // The reply Back exchanges before the one being tampered with (1 = the one before it).
  std::vector<uint8_t> Genuine(size_t Back) const { return Interceptor.Genuine[Interceptor.Genuine.size() - 1 - Back]; }

  const std::vector<uint8_t> Target = Pattern(1000, 1);  // read in chunks of 468, 468 and 64
  const std::vector<uint8_t> Other = Pattern(1000, 2);
  std::optional<sim::VariableServiceClient> Service;
  ReplyInterceptor Interceptor;
};

// GetVariable of 1000 bytes on the signed path reads its data file in chunks of 468, 468 and 64
// (exchanges 1 to 3).
TEST_F(ReplyAttackTest, ReadRepliesThatDoNotAnswerTheRequestAreRefused) {
  struct Case {
    const char* What;
    size_t Exchange;
    std::function<void(ReplyAttackTest&, std::vector<uint8_t>*)> Tamper;
  };
  const Case Cases[] = {
      {"a bad code", 2, [](ReplyAttackTest&, std::vector<uint8_t>* R) { (*R)[3] ^= 0x40; }},
      {"a changed data byte", 2, [](ReplyAttackTest&, std::vector<uint8_t>* R) { R->back() ^= 1; }},
      {"a genuine reply to a read of another file", 2,
       [](ReplyAttackTest& T, std::vector<uint8_t>* R) { *R = T.ForeignReadReply("NVS/VAR_001", 468, 468); }},
      {"a genuine reply to a read of another offset", 2,
       [](ReplyAttackTest& T, std::vector<uint8_t>* R) { *R = T.ForeignReadReply("NVS/VAR_000", 0, 468); }},
      {"the first chunk's reply played again", 2,
       [](ReplyAttackTest& T, std::vector<uint8_t>* R) { *R = T.Genuine(2); }},
      {"the same chunk's reply of the previous read played again", 2,
       [](ReplyAttackTest& T, std::vector<uint8_t>* R) { *R = T.Genuine(3); }},
      {"the last chunk's reply from a read of another file", 3,
       [](ReplyAttackTest& T, std::vector<uint8_t>* R) { *R = T.ForeignReadReply("NVS/VAR_001", 936, 64); }},
      {"cut short by one byte", 3, [](ReplyAttackTest&, std::vector<uint8_t>* R) { R->pop_back(); }},
      {"four bytes behind it", 3, [](ReplyAttackTest&, std::vector<uint8_t>* R) { R->insert(R->end(), {1, 2, 3, 4}); }},
      {"a ReplyLength shorter than the bytes that came", 3,
       [](ReplyAttackTest&, std::vector<uint8_t>* R) { (*R)[kReplyLengthOffset] = 60; }},
  };

  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    // A clean read first, so that older genuine replies exist to be played again.
    Interceptor.TamperExchange = 0;
    ASSERT_EQ(Service->Get(u"Target", kGuid).Data, Target);
    Interceptor.Exchanges = 0;
    Interceptor.TamperExchange = C.Exchange;
    Interceptor.Tamper = [&](std::vector<uint8_t>* Reply) { C.Tamper(*this, Reply); };
    const sim::GetResult Read = Service->Get(u"Target", kGuid);
    Interceptor.TamperExchange = 0;
    EXPECT_TRUE(EFI_ERROR(Read.Status)) << "accepted with status " << Read.Status;
    // Nothing stays behind: the next read is whole.
    const sim::GetResult Next = Service->Get(u"Target", kGuid);
    EXPECT_EQ(Next.Status, EFI_SUCCESS) << "first " << Read.Status;
    EXPECT_EQ(Next.Data, Target);
  }
}

// SetVariable of 5000 bytes on the signed path writes the data file in chunks of 1976, 1976 and 1048;
// each chunk waits for its write reply (exchanges 1 to 3), then the index goes out (exchange 4).
TEST_F(ReplyAttackTest, WriteRepliesThatDoNotAnswerTheRequestFailTheWrite) {
  struct Case {
    const char* What;
    std::function<void(ReplyAttackTest&, std::vector<uint8_t>*)> Tamper;
  };
  const Case Cases[] = {
      {"a bad code", [](ReplyAttackTest&, std::vector<uint8_t>* R) { (*R)[5] ^= 1; }},
      {"the first chunk's reply played again", [](ReplyAttackTest& T, std::vector<uint8_t>* R) { *R = T.Genuine(1); }},
      {"cut short", [](ReplyAttackTest&, std::vector<uint8_t>* R) { R->pop_back(); }},
      {"bytes behind it", [](ReplyAttackTest&, std::vector<uint8_t>* R) { R->push_back(0); }},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    Interceptor.Exchanges = 0;
    Interceptor.TamperExchange = 2;
    Interceptor.Tamper = [&](std::vector<uint8_t>* Reply) { C.Tamper(*this, Reply); };
    const EFI_STATUS Status = Service->Set(u"Written", kGuid, kNvBsRt, Pattern(5000, 3)).Status;
    Interceptor.TamperExchange = 0;
    EXPECT_TRUE(EFI_ERROR(Status)) << "accepted with status " << Status;
    // The third chunk never went out: the write stopped at the refused reply.
    EXPECT_EQ(Interceptor.Exchanges, 2u);
  }
}

}  // namespace
