// SPDX-License-Identifier: BSD-2-Clause-Patent
// coprocvar serve: the coprocessor's firmware behind the QEMU mailbox device. It answers the
// device's requests from the store folder with the simulated coprocessor's own file service, under
// the store lock, one connection at a time, with the simulation's answer faults on a chosen range
// of requests.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <thread>

#include "qemu/include/hw/misc/coproc_store_link.h"
#include "sim/file_service.h"
#include "tools/coprocvar/commands.h"
#include "tools/coprocvar/store_link.h"
#include "tools/coprocvar/text_codec.h"

namespace tool {
namespace {

constexpr uint64_t kLongestDelayMs = 24 * 60 * 60 * 1000;
constexpr size_t kNameOffset = 4;
constexpr size_t kNameField = 25;
constexpr size_t kOperandOffset = 29;

struct ServeFaults {
  uint64_t From = 1;   // the first request the faults apply to, counted from 1 over the process's life
  uint64_t Count = 0;  // how many; 0: every request from From on
  bool NoAnswer = false;
  uint64_t AnswerDelayMs = 0;
  std::optional<uint8_t> Status;
  bool Die = false;
  bool DropLink = false;

  bool Apply(uint64_t Request) const { return Request >= From && (Count == 0 || Request - From < Count); }
};

ServeFaults ParseFaults(const ServeArgs& Args) {
  ServeFaults Faults;
  Faults.From = ParseUnsigned(Args.FaultFrom, UINT32_MAX, "--fault-from");
  if (Faults.From == 0) UsageError("--fault-from counts requests from 1");
  Faults.Count = ParseUnsigned(Args.FaultCount, UINT32_MAX, "--fault-count");
  Faults.NoAnswer = Args.NoAnswer;
  Faults.AnswerDelayMs = ParseUnsigned(Args.AnswerDelayMs, kLongestDelayMs, "--answer-delay-ms");
  if (Args.Status) Faults.Status = static_cast<uint8_t>(ParseUnsigned(*Args.Status, 0xFF, "--status"));
  Faults.Die = Args.Die;
  Faults.DropLink = Args.DropLink;
  return Faults;
}

// "READ NVS/VAR_003 offset 0 count 14" from a file-service request, for the exchange log.
std::string DescribeRequest(const std::vector<uint8_t>& Message) {
  using namespace sim::file_service;
  if (Message.size() < kOperandOffset || Message[0] != kGroup) return "message of " + std::to_string(Message.size()) + " bytes";
  const uint8_t Command = Message[1] & 0x7F;
  const char* Name = reinterpret_cast<const char*>(Message.data() + kNameOffset);
  const std::string File = EscapeText(std::string(Name, strnlen(Name, kNameField)));
  auto Operand = [&](size_t Index) {
    const size_t Offset = kOperandOffset + 4 * Index;
    if (Message.size() < Offset + 4) return uint32_t{0};
    return uint32_t{Message[Offset]} | uint32_t{Message[Offset + 1]} << 8 | uint32_t{Message[Offset + 2]} << 16 |
           uint32_t{Message[Offset + 3]} << 24;
  };
  if (Command == kGetSize) return "GET_SIZE " + File;
  const std::string Range = " offset " + std::to_string(Operand(0)) + " count " + std::to_string(Operand(1));
  if (Command == kRead) return "READ " + File + Range;
  if (Command == kWrite) return "WRITE " + File + Range + (Operand(2) != 0 ? " truncate" : "");
  return "command " + ToHex(&Command, 1) + " " + File;
}

// The coprocessor's DMA engine, played by the device at the other end of the link: each transfer is
// one DMA frame and the device's DMA_DONE. Requests that arrive meanwhile wait their turn.
class LinkDma : public sim::DmaEngine {
 public:
  LinkDma(StoreLink& Link, uint32_t Sequence, std::deque<LinkFrame>* Waiting)
      : Link_(Link), Sequence_(Sequence), Waiting_(Waiting) {}

  bool ReadHost(uint64_t Address, uint8_t* Data, uint64_t Length) override {
    if (Length == 0) return true;
    LinkFrame Done;
    if (!Transfer({COPROC_LINK_DMA_READ, Sequence_, Address, static_cast<uint32_t>(Length), {}}, &Done)) return false;
    if (Done.Payload.size() != Length) return false;
    std::copy(Done.Payload.begin(), Done.Payload.end(), Data);
    BytesIn += Length;
    return true;
  }

  bool WriteHost(uint64_t Address, const uint8_t* Data, uint64_t Length) override {
    if (Length == 0) return true;
    LinkFrame Done;
    if (!Transfer({COPROC_LINK_DMA_WRITE, Sequence_, Address, 0, std::vector<uint8_t>(Data, Data + Length)}, &Done)) {
      return false;
    }
    BytesOut += Length;
    return true;
  }

  bool Lost() const { return Lost_; }
  uint64_t BytesIn = 0;
  uint64_t BytesOut = 0;

 private:
  bool Transfer(const LinkFrame& Request, LinkFrame* Done) {
    if (Lost_ || !Link_.Write(Request)) return Fail();
    for (;;) {
      std::string Why;
      if (!Link_.Read(Done, &Why)) return Fail();
      if (Done->Kind == COPROC_LINK_REQUEST) {
        Waiting_->push_back(std::move(*Done));
        continue;
      }
      if (Done->Kind == COPROC_LINK_DMA_DONE && Done->Sequence == Sequence_) {
        return Done->Argument == COPROC_LINK_DMA_OK;
      }
    }
  }
  bool Fail() {
    Lost_ = true;
    return false;
  }

  StoreLink& Link_;
  uint32_t Sequence_;
  std::deque<LinkFrame>* Waiting_;
  bool Lost_ = false;
};

class Server {
 public:
  Server(sim::FileStore& Files, const ServeFaults& Faults, std::ostream* Log)
      : Files_(Files), Faults_(Faults), Log_(Log), Started_(std::chrono::steady_clock::now()) {}

  // Answers one device until it disconnects.
  void ServeConnection(StoreLink& Link, const std::optional<uint32_t>& FirmwareStatus) {
    Note("connected");
    if (FirmwareStatus && !Link.Write({COPROC_LINK_FIRMWARE_STATUS, 0, 0, *FirmwareStatus, {}})) return;
    std::deque<LinkFrame> Waiting;
    for (;;) {
      LinkFrame Frame;
      if (!Waiting.empty()) {
        Frame = std::move(Waiting.front());
        Waiting.pop_front();
      } else {
        std::string Why;
        if (!Link.Read(&Frame, &Why)) {
          Note("disconnected: " + Why);
          return;
        }
      }
      if (Frame.Kind != COPROC_LINK_REQUEST) continue;  // the DMA_DONE of a request that ended
      if (!Answer(Link, Frame, &Waiting)) {
        Note("disconnected during a request");
        return;
      }
    }
  }

 private:
  bool Answer(StoreLink& Link, const LinkFrame& Request, std::deque<LinkFrame>* Waiting) {
    const uint64_t Number = ++Requests_;
    const bool Faulty = Faults_.Apply(Number);
    const uint8_t Client = static_cast<uint8_t>(Request.Argument);
    std::string Line = "request " + std::to_string(Number) + " client " + std::to_string(Client) + " " +
                       DescribeRequest(Request.Payload);
    if (Faulty && Faults_.Die) {
      Note(Line + ": dies (fault)");
      Log_->flush();
      ::_exit(kExitSuccess);
    }
    if (Faulty && Faults_.NoAnswer) {
      Note(Line + ": no answer (fault)");
      return true;
    }
    if (Faulty && Faults_.DropLink) {
      Note(Line + ": the link dropped, a reset asked for, no answer (fault)");
      return Link.Write({COPROC_LINK_RESET_REQUEST, 0, 0, 0, {}});
    }
    if (Client != kFileServiceClient) {
      Note(Line + ": no endpoint, no answer");
      return true;
    }
    LinkDma Dma(Link, Request.Sequence, Waiting);
    std::vector<uint8_t> Response = sim::ServeFileRequest(Files_, Dma, Request.Payload);
    if (Dma.Lost()) return false;
    if (Faulty && Faults_.Status) Response[3] = *Faults_.Status;
    Line += " -> status " + std::to_string(Response[3]);
    if (Dma.BytesIn != 0) Line += ", " + std::to_string(Dma.BytesIn) + " bytes by DMA from the host";
    if (Dma.BytesOut != 0) Line += ", " + std::to_string(Dma.BytesOut) + " bytes by DMA to the host";
    if (Faulty && Faults_.AnswerDelayMs != 0) {
      Line += ", answered " + std::to_string(Faults_.AnswerDelayMs) + " ms late (fault)";
      std::this_thread::sleep_for(std::chrono::milliseconds(Faults_.AnswerDelayMs));
    }
    Note(Line);
    return Link.Write({COPROC_LINK_ANSWER, Request.Sequence, 0, 0, std::move(Response)});
  }

  void Note(const std::string& Text) {
    const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Started_).count();
    char Stamp[32];
    std::snprintf(Stamp, sizeof(Stamp), "%.3f ", Seconds);
    *Log_ << Stamp << Text << "\n";
    Log_->flush();
  }

  static constexpr uint8_t kFileServiceClient = 7;
  sim::FileStore& Files_;
  ServeFaults Faults_;
  std::ostream* Log_;
  std::chrono::steady_clock::time_point Started_;
  uint64_t Requests_ = 0;
};

}  // namespace

int RunServe(ToolContext& Context, const ServeArgs& Args) {
  const ServeFaults Faults = ParseFaults(Args);
  std::optional<uint32_t> FirmwareStatus;
  if (Args.FirmwareStatus) {
    FirmwareStatus = static_cast<uint32_t>(ParseUnsigned(*Args.FirmwareStatus, UINT32_MAX, "--firmware-status"));
  }
  std::ofstream LogFile;
  std::ostream Quiet(nullptr);
  std::ostream* Log = &Quiet;
  if (Args.Log == "-") Log = &std::cerr;
  if (!Args.Log.empty() && Args.Log != "-") {
    LogFile.open(Args.Log, std::ios::out | std::ios::app);
    if (!LogFile) HostIoError("--log: cannot write \"" + Args.Log + "\"");
    Log = &LogFile;
  }
  sim::FileStore& Files = Context.ServedFiles();
  const sim::HostDescriptor Listener = ListenAt(Args.Socket);
  std::cout << "coprocvar serve: the store " << Context.StoreRoot().string() << " answers at " << Args.Socket
            << std::endl;
  Server Served(Files, Faults, Log);
  for (;;) {
    sim::HostDescriptor Connection = AcceptOn(Listener);
    if (!Connection.Valid()) HostIoError("--socket: accept failed at " + Args.Socket);
    StoreLink Link(std::move(Connection));
    Served.ServeConnection(Link, FirmwareStatus);
    if (Args.Once) return Context.Finish(kExitSuccess);
  }
}

}  // namespace tool
