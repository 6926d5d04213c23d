// SPDX-License-Identifier: BSD-2-Clause-Patent
// The coprocessor's signed-message endpoint (client address 14) and the CoprocMessagingProtocol that
// carries messages to it on the simulated platform.
//
// The endpoint checks each message's code with the key it shares with the host, carries out GET_SIZE,
// READ and WRITE on the same FileStore that the mailbox file service uses, and answers with a signed
// reply that binds its request's code (sim/message_auth.h). Whether the reply also echoes the
// request's AuthWord at offsets 33..36 is a setting: the host is not promised that it does, and a
// peer that leaves those bytes zero is the harsher one. It answers only what it could carry out: a
// message that fails its check, is malformed, or names a missing file or a store failure gets no
// reply, since a reply has no field for a failure. Replies come in the order of their messages.
//
// Replies become available a configurable latency of virtual time after the message was handed over;
// a non-blocking Receive gives EFI_TIMEOUT until then, a blocking one moves the clock on to it, however
// long that is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "sim/file_store.h"
#include "transport/outside_services.h"

namespace sim {

struct CoprocMessagingSettings {
  uint64_t ReplyLatencyNs = 1000000;                 // 1 ms from a message to its reply
  uint64_t BlockingReceiveTimeoutNs = 1000000000;    // a blocking Receive with nothing pending gives up after 1 s
  bool ReplyEchoesAuthWord = true;                   // false: reply bytes 33..36 stay zero
};

// Running totals of what the driver handed over and took back, for measurements; never reset.
struct MessagingTrafficCounts {
  uint64_t Messages = 0;      // messages handed over by Send or SendAndReceive
  uint64_t MessageBytes = 0;
  uint64_t Replies = 0;       // replies taken by Receive
  uint64_t ReplyBytes = 0;
  uint64_t FileDataToDevice = 0;    // the data bytes that WRITE messages carried
  uint64_t FileDataFromDevice = 0;  // the data bytes that READ replies carried
  uint64_t EmptyReceives = 0;  // receives that found no reply ready (EFI_TIMEOUT)
};

class SimCoprocMessaging {
 public:
  SimCoprocMessaging(std::vector<uint8_t> Key, FileStore* Files, CoprocMessagingSettings Settings = {});
  ~SimCoprocMessaging();
  SimCoprocMessaging(const SimCoprocMessaging&) = delete;
  SimCoprocMessaging& operator=(const SimCoprocMessaging&) = delete;

  // Installs the protocol in the current platform's SMM database; the last one installed is the one
  // the operations reach (they carry no interface pointer).
  EFI_STATUS Install();
  CoprocMessagingProtocol* Protocol() { return &Protocol_; }

  // The endpoint itself, as an agent outside SMM reaches it: one message in, its signed reply out, or
  // nothing when it gives none. Time and the transport's faults play no part here.
  std::optional<std::vector<uint8_t>> Deliver(const std::vector<uint8_t>& Message);

  void SetReplyLatencyNs(uint64_t Latency) { Settings_.ReplyLatencyNs = Latency; }
  void SetReplyEchoesAuthWord(bool Echoes) { Settings_.ReplyEchoesAuthWord = Echoes; }
  void SetFiles(FileStore* Files) { Files_ = Files; }

  // Fault injection by message handed over through Send or SendAndReceive, counted from now
  // (1 = the next one); 0 disarms.
  void FailSendNumber(size_t N) { FailSendAt_ = Arm(N); }        // EFI_DEVICE_ERROR, nothing delivered
  void CorruptReplyNumber(size_t N) { CorruptAt_ = Arm(N); }     // carried out; its reply fails to verify
  void DropReplyNumber(size_t N) { DropAt_ = Arm(N); }           // carried out; its reply never comes
  // Carried out; its reply comes ExtraNs of virtual time later than the latency says. Later replies
  // queue behind it, as the replies of one link do.
  void DelayReplyNumber(size_t N, uint64_t ExtraNs) {
    DelayAt_ = Arm(N);
    DelayNs_ = ExtraNs;
  }
  // A coprocessor that answers wrongly but signs what it answers: the editor changes every reply
  // before it is signed (empty function disarms).
  void SetReplyEditor(std::function<void(std::vector<uint8_t>* Reply)> Editor) { Editor_ = std::move(Editor); }

  struct Delivery {
    std::vector<uint8_t> Message;
    uint64_t AtNs;   // virtual time of the hand-over
    bool Authentic;  // its code checked out
    bool Answered;   // a reply was made (before any transport fault)
  };
  const std::vector<Delivery>& Deliveries() const { return Deliveries_; }
  const MessagingTrafficCounts& Traffic() const { return Traffic_; }
  // Off: Deliveries() stops growing (long measurement runs); counting goes on.
  void SetHistoryKept(bool Kept) { HistoryKept_ = Kept; }
  size_t PendingReplies() const { return Pending_.size(); }

 private:
  struct PendingReply {
    std::vector<uint8_t> Bytes;
    uint64_t ReadyAtNs;
  };

  static EFI_STATUS EFIAPI SendAndReceive(UINT32 Selector, VOID* Message, UINT32 Length, UINT32* ReplyLength,
                                          UINT8 HostAddress, UINT8 ClientAddress);
  static EFI_STATUS EFIAPI Receive(UINT32 Selector, UINT32 Blocking, VOID* Buffer, UINT32* Length);
  static EFI_STATUS EFIAPI Send(UINT32 Selector, VOID* Message, UINT32 Length, UINT8 HostAddress,
                                UINT8 ClientAddress);
  EFI_STATUS HandOver(const uint8_t* Message, uint32_t Length);
  EFI_STATUS TakeReply(bool Blocking, uint8_t* Buffer, uint32_t* Length);
  std::optional<std::vector<uint8_t>> CarryOut(const std::vector<uint8_t>& Message);
  std::vector<uint8_t> SignedReply(const std::vector<uint8_t>& Request, const std::vector<uint8_t>& Operands) const;
  size_t Arm(size_t N) const { return N == 0 ? 0 : Sends_ + N; }

  CoprocMessagingProtocol Protocol_{SendAndReceive, Receive, Send};
  std::vector<uint8_t> Key_;
  FileStore* Files_;
  CoprocMessagingSettings Settings_;
  std::deque<PendingReply> Pending_;
  std::vector<Delivery> Deliveries_;
  bool HistoryKept_ = true;
  MessagingTrafficCounts Traffic_;
  size_t Sends_ = 0;
  size_t FailSendAt_ = 0;
  size_t CorruptAt_ = 0;
  size_t DropAt_ = 0;
  size_t DelayAt_ = 0;
  uint64_t DelayNs_ = 0;
  std::function<void(std::vector<uint8_t>* Reply)> Editor_;
};

}  // namespace sim
