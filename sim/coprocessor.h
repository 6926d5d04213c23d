// SPDX-License-Identifier: BSD-2-Clause-Patent
// The platform coprocessor as the host sees it: PCI functions at bus 0, device 15, the four-register
// mailbox behind BAR0 with its two circular buffers, the link reset handshake played from the
// coprocessor's side, message reassembly and fragmented responses, and the file service at client
// address 7 that moves file data by DMA through the host's transfer buffer. Faults are injected by
// request count, by virtual time and by address (DMA outside memory the platform handed out).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/file_service.h"
#include "sim/file_store.h"
#include "sim/pci_bus.h"
#include "sim/sim_platform.h"

namespace sim {

constexpr uint8_t kCoprocessorBus = 0;
constexpr uint8_t kCoprocessorDevice = 15;
constexpr uint16_t kCoprocessorVendorId = 0x8086;
constexpr uint16_t kCoprocessorDeviceId = 0x7E70;
constexpr uint64_t kDefaultRegisterBase32 = 0xFE100000;
constexpr uint64_t kDefaultRegisterBase64 = 0x0000004000100000;
constexpr uint64_t kRegisterWindowSize = 0x1000;  // BAR0 decodes 4 KiB; the registers are the first 16 bytes
// Configuration register 0x40 of function 0 as a healthy coprocessor reports it: operating state 0
// in bits 16..19, no error bits (5, 12..15).
constexpr uint32_t kHealthyFirmwareStatus = 0x00000245;
constexpr uint8_t kFileServiceClient = 7;

// Register offsets and control/status bits of the mailbox, as the device defines them.
namespace mailbox_regs {
constexpr uint64_t kHostWindow = 0x0;
constexpr uint64_t kHostCsr = 0x4;
constexpr uint64_t kCoprocWindow = 0x8;
constexpr uint64_t kCoprocCsr = 0xC;
constexpr uint32_t kInterruptEnable = 0x01;
constexpr uint32_t kInterruptStatus = 0x02;  // host side: set by the device, cleared by writing 1
constexpr uint32_t kInterruptGenerate = 0x04;  // host side: a doorbell, reads as 0
constexpr uint32_t kReady = 0x08;
constexpr uint32_t kReset = 0x10;
constexpr uint32_t kComplete = 0x80000000;
}  // namespace mailbox_regs

struct CoprocessorSettings {
  bool Present = true;      // false: nothing answers at function 0; its identifier reads 0xFFFF
  bool Bar64 = false;       // a 64-bit memory BAR (BAR0 and BAR1)
  uint64_t RegisterBase = 0;  // 0: kDefaultRegisterBase32 or kDefaultRegisterBase64
  uint32_t FirmwareStatus = kHealthyFirmwareStatus;  // register 0x40 of function 0
  uint8_t HostControlByte = 0x03;                    // register 0xA0 of function 0
  unsigned HostDepth = 128;    // words of the host circular buffer (0..255)
  unsigned CoprocDepth = 128;  // words of the coprocessor circular buffer (0..255)
  uint64_t AnswerLatencyNs = 0;  // virtual time from a complete request to the first response word
  uint64_t ResetLatencyNs = 0;   // virtual time the coprocessor needs for a link reset
  bool ReadyAtStart = true;      // the coprocessor ready bit at power-on
};

// Running totals of the mailbox traffic, for measurements; never reset, so callers take differences.
struct MailboxTrafficCounts {
  uint64_t Requests = 0;         // complete request messages reassembled
  uint64_t Responses = 0;        // response messages made
  uint64_t HostFragments = 0;    // fragments (header words) the host wrote
  uint64_t CoprocFragments = 0;  // response fragments put into the coprocessor buffer
  uint64_t RequestBytes = 0;     // message bytes of the requests
  uint64_t ResponseBytes = 0;    // message bytes of the responses
  uint64_t DmaBytesToDevice = 0;    // file data the device took from the transfer buffer (writes)
  uint64_t DmaBytesFromDevice = 0;  // file data the device placed in the transfer buffer (reads)
};

// One request message as the coprocessor reassembled it.
struct MailboxMessage {
  uint8_t ClientAddress;
  uint8_t HostAddress;
  std::vector<uint8_t> Bytes;
};

// Things the device saw that a correct host never causes.
struct CoprocessorFaultCounts {
  uint64_t HostBufferOverflows = 0;  // words written while the host buffer was full (lost)
  uint64_t ReadUnderflows = 0;       // reads of the empty coprocessor buffer
  uint64_t FragmentErrors = 0;       // a doorbell with fewer words than the header announced
  uint64_t DoorbellsWhileNotReady = 0;
  uint64_t DmaFaults = 0;            // transfer buffer outside memory the platform handed out
  uint64_t BadAccesses = 0;          // register accesses other than aligned 32-bit ones
};

class SimCoprocessor : public SimDevice, private DmaEngine {
 public:
  SimCoprocessor(SimPlatform& Platform, SimPciBus& Bus, std::shared_ptr<FileStore> Store,
                 const CoprocessorSettings& Settings = CoprocessorSettings());

  // --- Configuration ---------------------------------------------------------------------------
  PciConfigSpace& Function0() { return *Functions_[0]; }
  PciConfigSpace& AttachFunction(unsigned Function);
  uint64_t RegisterBase() const;
  // Operating state, bits 16..19 of register 0x40, of function 0, 1 or 2 (functions 1 and 2 are
  // attached on first use and carry only an identifier and this register; they have no BAR).
  void SetOperatingState(unsigned Function, uint32_t State);
  void SetFirmwareStatus(unsigned Function, uint32_t Value);
  void SetDepths(unsigned HostDepth, unsigned CoprocDepth);
  void SetAnswerLatencyNs(uint64_t Nanoseconds) { Settings_.AnswerLatencyNs = Nanoseconds; }
  FileStore& Store() { return *Store_; }

  // --- Fault injection ---------------------------------------------------------------------------
  // Which requests the answer faults below apply to: the Nth request from now (1 = the next), or
  // every request (0, the default).
  void FaultOnlyRequest(size_t N) { FaultRequest_ = N == 0 ? 0 : Traffic_.Requests + N; }
  void SetNoAnswer(bool NoAnswer) { NoAnswer_ = NoAnswer; }
  void ForceStatus(std::optional<uint8_t> Status) { ForcedStatus_ = Status; }
  // The u32 at offset 4 of get-size and read responses (bytes placed / file size) says this.
  void ForceReportedCount(std::optional<uint32_t> Count) { ForcedCount_ = Count; }
  // Responses end after this many bytes (a short, but complete, message).
  void TruncateResponses(std::optional<size_t> Bytes) { TruncateTo_ = Bytes; }
  // Responses go out in fragments of at most this many words (besides the buffer-depth limit).
  void SetResponseFragmentWords(unsigned Words) { ResponseFragmentWords_ = Words; }
  // The coprocessor asks for a link reset at this virtual time: reset bit set, both ready bits fall.
  void RequestResetAt(uint64_t VirtualNs) { ResetRequestAtNs_ = VirtualNs; }
  // The coprocessor ready bit stays clear until this virtual time.
  void BecomeReadyAt(uint64_t VirtualNs);

  // --- Observation ---------------------------------------------------------------------------------
  // Called with each complete request before the coprocessor acts on it (the transfer buffer still
  // holds what the host put there).
  void SetRequestObserver(std::function<void(const MailboxMessage&)> Observer) { Observer_ = std::move(Observer); }
  // Called with each response as it is made (also when the history is not kept).
  void SetResponseObserver(std::function<void(const std::vector<uint8_t>&)> Observer) {
    ResponseObserver_ = std::move(Observer);
  }
  const std::vector<MailboxMessage>& Requests() const { return Requests_; }
  const std::vector<std::vector<uint8_t>>& Responses() const { return Responses_; }
  const CoprocessorFaultCounts& Faults() const { return Faults_; }
  const MailboxTrafficCounts& Traffic() const { return Traffic_; }
  // Off: Requests() and Responses() stop growing (long measurement runs); counting goes on.
  void SetHistoryKept(bool Kept) { HistoryKept_ = Kept; }
  uint64_t LinkResets() const { return LinkResets_; }
  bool LinkReady() const;
  uint32_t HostCsrValue() const;
  uint32_t CoprocCsrValue() const;

  bool MmioRead(uint64_t Address, unsigned Width, uint64_t* Value) override;
  bool MmioWrite(uint64_t Address, unsigned Width, uint64_t Value) override;

 private:
  // A circular buffer of 32-bit words with free-running 8-bit read and write pointers, as the
  // control/status registers show them.
  class WordRing {
   public:
    explicit WordRing(unsigned Depth) : Slots_(Depth) {}
    bool Push(uint32_t Word);
    bool Pop(uint32_t* Word);
    size_t Count() const { return Count_; }
    size_t Depth() const { return Slots_.size(); }
    bool Empty() const { return Count_ == 0; }
    uint8_t ReadPointer() const { return ReadPointer_; }
    uint8_t WritePointer() const { return WritePointer_; }
    void Clear();

   private:
    std::vector<uint32_t> Slots_;
    size_t Head_ = 0;
    size_t Count_ = 0;
    uint8_t ReadPointer_ = 0;
    uint8_t WritePointer_ = 0;
  };

  // Whether the register window is decoded at Address, and the register offset there.
  bool Decodes(uint64_t Address, uint64_t* Offset) const;
  // Whether the access at Offset is an aligned 32-bit one; other widths are counted and go nowhere.
  bool RegisterAccess(unsigned Width, uint64_t Offset);
  void Advance();  // lets the coprocessor's own timeline catch up with virtual time
  void WriteHostCsr(uint32_t Value);
  void StartLinkReset();
  void ConsumeHostBuffer();
  void HandleMessage(const MailboxMessage& Message);
  // The DMA engine the file service uses: host memory the platform handed out, with bus mastering on.
  bool ReadHost(uint64_t Address, uint8_t* Data, uint64_t Length) override;
  bool WriteHost(uint64_t Address, const uint8_t* Data, uint64_t Length) override;
  bool DmaAllowed(uint64_t Address, uint64_t Length);
  void QueueResponse(const MailboxMessage& Request, std::vector<uint8_t> Response);
  void PushNextFragment();
  void DropTraffic();
  bool FaultApplies() const;

  SimPlatform& Platform_;
  SimPciBus& Bus_;
  std::shared_ptr<FileStore> Store_;
  CoprocessorSettings Settings_;
  std::shared_ptr<PciConfigSpace> Functions_[3];  // function 0 is the mailbox; 1 and 2 attach on first use

  // Link state.
  uint32_t HostBits_ = 0;  // interrupt enable, ready, reset as the host last wrote them
  bool HostInterrupt_ = false;
  bool CoprocReady_ = true;
  bool CoprocResetRequest_ = false;
  std::optional<uint64_t> ReadyAtNs_;
  std::optional<uint64_t> ResetRequestAtNs_;
  std::optional<uint64_t> ResetDoneAtNs_;
  WordRing HostRing_;
  WordRing CoprocRing_;

  // Message traffic.
  std::optional<MailboxMessage> Reassembly_;
  std::deque<std::vector<uint32_t>> PendingFragments_;  // header word first in each
  std::optional<uint64_t> AnswerAtNs_;                   // the first fragment goes out then
  bool AwaitingHostAck_ = false;                         // a fragment is out; the next follows the doorbell
  std::vector<MailboxMessage> Requests_;
  std::vector<std::vector<uint8_t>> Responses_;
  bool HistoryKept_ = true;
  MailboxTrafficCounts Traffic_;
  std::function<void(const MailboxMessage&)> Observer_;
  std::function<void(const std::vector<uint8_t>&)> ResponseObserver_;

  // Faults.
  size_t FaultRequest_ = 0;
  bool NoAnswer_ = false;
  std::optional<uint8_t> ForcedStatus_;
  std::optional<uint32_t> ForcedCount_;
  std::optional<size_t> TruncateTo_;
  unsigned ResponseFragmentWords_ = 127;
  CoprocessorFaultCounts Faults_;
  uint64_t LinkResets_ = 0;
};

}  // namespace sim
