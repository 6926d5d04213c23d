// SPDX-License-Identifier: BSD-2-Clause-Patent
// coprocvar serve, with this test in the place of the QEMU mailbox device: the store link's frames
// byte for byte, the DMA the device is asked to do, the answer faults on the chosen requests, the
// store lock held for the server's life, and a peer that is not a device.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>

#include "qemu/include/hw/misc/coproc_store_link.h"
#include "tool_runner.h"

namespace tooltest {
namespace {

// One link frame in host form. The payload length is not a field: Encode takes it from
// Payload.size(). What Argument means depends on Kind: the client of a request, the byte count of
// a DMA read, the outcome in a DMA_DONE, the status word in a FIRMWARE_STATUS. The tests fill
// frames by position, so the order of the fields matters.
struct Frame {
  uint16_t Kind = 0;
  uint32_t Sequence = 0;
  uint64_t Address = 0;
  uint32_t Argument = 0;
  std::vector<uint8_t> Payload;
};

// Adds up Width bytes, lowest first: 45 02 03 00 gives 0x00030245. Each byte is widened to 64 bits
// before its shift, because an 8-byte field shifts by up to 56, more than an int can take. Width
// must not exceed 8.
uint64_t Little(const uint8_t* Bytes, unsigned Width) {
  uint64_t Value = 0;
  for (unsigned Index = 0; Index < Width; ++Index) Value |= uint64_t{Bytes[Index]} << (8 * Index);
  return Value;
}

// Writes the header fields in wire order, 4+2+2+4+4+8+4+4 = 32 bytes, then the payload. Magic is a
// parameter so that a test can send a frame that is well formed in everything else.
std::vector<uint8_t> Encode(const Frame& Each, uint32_t Magic = COPROC_LINK_MAGIC) {
  std::vector<uint8_t> Bytes;
  PutLittleEndian(&Bytes, Magic, 4);
  PutLittleEndian(&Bytes, COPROC_LINK_VERSION, 2);
  PutLittleEndian(&Bytes, Each.Kind, 2);
  PutLittleEndian(&Bytes, Each.Sequence, 4);
  PutLittleEndian(&Bytes, Each.Payload.size(), 4);
  PutLittleEndian(&Bytes, Each.Address, 8);
  PutLittleEndian(&Bytes, Each.Argument, 4);
  // Four zero bytes fill the header up to 32; Receive takes no value from them.
  PutLittleEndian(&Bytes, 0, 4);
  Bytes.insert(Bytes.end(), Each.Payload.begin(), Each.Payload.end());
  return Bytes;
}

// A MailboxFileRequest: group, command, 0, 0, the 25-byte name field, then the u32 operands.
std::vector<uint8_t> FileRequest(uint8_t Command, const std::string& Name, const std::vector<uint32_t>& Operands) {
  // 4 bytes of prefix and the 25-byte name field make 29. The zero fill pads the name:
  // "NVS/VAR_001" takes 11 bytes and leaves 14 zeros. Name must fit the field, as the copy below
  // goes by its length alone.
  std::vector<uint8_t> Bytes(29, 0);
  Bytes[0] = 0x0A;
  Bytes[1] = Command;
  std::memcpy(Bytes.data() + 4, Name.data(), Name.size());
  // The operands depend on the command. A write passes offset, count, truncate, then the low and
  // high halves of the buffer address; a read passes the same without truncate; a size query
  // passes none.
  for (const uint32_t Operand : Operands) PutLittleEndian(&Bytes, Operand, 4);
  return Bytes;
}

// The device's end of one connection.
class DeviceEnd {
 public:
  // Keeps the result of the connect for Connected() instead of asserting here, since a fatal gtest
  // assertion returns from its function and cannot be used in a constructor.
  explicit DeviceEnd(const fs::path& Socket) {
    File_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un Address{};
    Address.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; the zeroed Address supplies the
    // terminator, even for a path that is cut short.
    std::strncpy(Address.sun_path, Socket.c_str(), sizeof(Address.sun_path) - 1);
    Connected_ = ::connect(File_, reinterpret_cast<const sockaddr*>(&Address), sizeof(Address)) == 0;
    const timeval Limit{10, 0};  // a test that waits for a frame that never comes fails, not hangs
    ::setsockopt(File_, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof(Limit));
  }
  ~DeviceEnd() { ::close(File_); }
  bool Connected() const { return Connected_; }

  void Send(const Frame& Each) { SendBytes(Encode(Each)); }
  // Sends raw bytes, so a test can also send what is not a valid frame. MSG_NOSIGNAL turns a write
  // to a closed connection into a failed assertion, where SIGPIPE would end the whole test
  // program.
  void SendBytes(const std::vector<uint8_t>& Bytes) {
    ASSERT_EQ(::send(File_, Bytes.data(), Bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(Bytes.size()));
  }
  // The client number travels in Argument and the address stays 0. The tests get answers as client
  // 7, the default; client 3 is the one that has no endpoint.
  void Request(uint32_t Sequence, const std::vector<uint8_t>& Message, uint8_t Client = 7) {
    Send({COPROC_LINK_REQUEST, Sequence, 0, Client, Message});
  }
  // The next frame; none when the server closed the connection (or stayed silent for 10 s).
  std::optional<Frame> Receive() {
    uint8_t Header[COPROC_LINK_HEADER_SIZE];
    if (!ReadExactly(Header, sizeof(Header))) return std::nullopt;
    Frame Each;
    // Magic and version are checked without stopping, so a wrong header is reported and the frame
    // is still decoded for the test's own checks.
    EXPECT_EQ(Little(Header + COPROC_LINK_OFFSET_MAGIC, 4), COPROC_LINK_MAGIC);
    EXPECT_EQ(Little(Header + COPROC_LINK_OFFSET_VERSION, 2), uint64_t{COPROC_LINK_VERSION});
    Each.Kind = static_cast<uint16_t>(Little(Header + COPROC_LINK_OFFSET_KIND, 2));
    Each.Sequence = static_cast<uint32_t>(Little(Header + COPROC_LINK_OFFSET_SEQUENCE, 4));
    Each.Address = Little(Header + COPROC_LINK_OFFSET_ADDRESS, 8);
    Each.Argument = static_cast<uint32_t>(Little(Header + COPROC_LINK_OFFSET_ARGUMENT, 4));
    // The length field decides how much more to read. If the connection ends inside the payload,
    // the caller gets no frame, not a shortened one.
    Each.Payload.resize(Little(Header + COPROC_LINK_OFFSET_LENGTH, 4));
    if (!Each.Payload.empty() && !ReadExactly(Each.Payload.data(), Each.Payload.size())) return std::nullopt;
    return Each;
  }
  // Whether the server closed the connection (with unread bytes left, a close is a reset).
  bool Closed() {
    // A timeout leaves errno at another value and so counts as not closed: a server that merely
    // stays silent does not pass. A byte that does arrive is consumed and also gives false.
    uint8_t Byte = 0;
    const ssize_t Got = ::recv(File_, &Byte, 1, 0);
    return Got == 0 || (Got < 0 && errno == ECONNRESET);
  }

 private:
  // A stream socket may hand over a frame in pieces, so this loops until Length bytes are in. End
  // of stream, an error or the receive timeout gives false; the 10 s limit applies to each recv,
  // not to the whole read.
  bool ReadExactly(uint8_t* Data, size_t Length) {
    while (Length > 0) {
      const ssize_t Got = ::recv(File_, Data, Length, 0);
      if (Got <= 0) return false;
      Data += Got;
      Length -= static_cast<size_t>(Got);
    }
    return true;
  }
  int File_ = -1;
  bool Connected_ = false;
};

// Runs the server as a child process, one at a time, tracked in Pid_. The destructor stops it, so
// a test that leaves early through a failed ASSERT does not leave a server behind.
class ToolServe : public ToolTest {
 protected:
  ~ToolServe() override { Stop(); }

  // coprocvar --store <Store> [Global...] serve --socket <Temp>/link.sock --log <Temp>/serve.log Args...,
  // once it says it listens.
  void Start(const std::vector<std::string>& Args, const std::vector<std::string>& Global = {}) {
    // Global options have to stand before the word "serve" and the server's own options after it,
    // hence the two separate lists.
    std::vector<std::string> Words = {COPROCVAR_TOOL_PATH, "--store", Store.string()};
    Words.insert(Words.end(), Global.begin(), Global.end());
    Words.insert(Words.end(), {"serve", "--socket", Socket().string(), "--log", Log().string()});
    Words.insert(Words.end(), Args.begin(), Args.end());
    int Out[2];
    // Both pipe ends close on exec. The copy that dup2 makes on descriptor 1 does not inherit that
    // flag, so the server keeps the pipe only as its standard output.
    ASSERT_EQ(::pipe2(Out, O_CLOEXEC), 0);
    Pid_ = ::fork();
    if (Pid_ == 0) {
      ::dup2(Out[1], 1);
      // The pointers lead into the strings of Words, which live until execv replaces the process.
      // The null entry ends the list, as execv requires.
      std::vector<char*> Argv;
      for (std::string& Word : Words) Argv.push_back(Word.data());
      Argv.push_back(nullptr);
      ::execv(Argv[0], Argv.data());
      ::_exit(127);
    }
    ::close(Out[1]);
    // Blocks until the server has printed one whole line. If the exec fails, the child exits with
    // 127, the last write end closes and the read loop ends with Said empty, so the check below
    // fails instead of hanging.
    std::string Said;
    char Character = 0;
    while (::read(Out[0], &Character, 1) == 1 && Character != '\n') Said += Character;
    ::close(Out[0]);
    // The tests connect right after Start without retrying, so the listening line has to be seen
    // first.
    ASSERT_NE(Said.find("answers at " + Socket().string()), std::string::npos) << Said;
  }
  // The server's exit status, once it ended (within 10 s).
  std::optional<int> Ended() {
    // Polls 1000 times, 10 ms apart. There is no result if the child still runs after that, or if
    // none was running. A death by signal is reported as 128 plus its number, so SIGTERM (15)
    // gives 143.
    for (int Tries = 0; Tries < 1000 && Pid_ > 0; ++Tries) {
      int Status = 0;
      if (::waitpid(Pid_, &Status, WNOHANG) == Pid_) {
        // The child has been reaped and its pid may be reused, so Stop must not signal it any
        // more.
        Pid_ = -1;
        return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
      }
      ::usleep(10000);
    }
    return std::nullopt;
  }
  // Waits until the child is gone, so that the next Start does not meet the old server still
  // holding the store lock. Does nothing once Ended has reaped the child.
  void Stop() {
    if (Pid_ <= 0) return;
    ::kill(Pid_, SIGTERM);
    ::waitpid(Pid_, nullptr, 0);
    Pid_ = -1;
  }
  fs::path Socket() const { return Temp / "link.sock"; }
  fs::path Log() const { return Temp / "serve.log"; }
  std::string LogText() const {
    std::ifstream In(Log());
    return std::string((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  }

  pid_t Pid_ = -1;
};

const std::vector<uint8_t> kHello = {'h', 'e', 'l', 'l', 'o'};

// Runs one exchange at a time on one connection. Between a transfer request and its answer the
// server sends a DMA frame, and the test replies with a DMA_DONE that repeats the request's
// sequence number.
TEST_F(ToolServe, AnswersEachRequestWithTheDeviceDoingTheDma) {
  Start({"--once"});
  DeviceEnd Device(Socket());
  ASSERT_TRUE(Device.Connected());

  Device.Request(1, FileRequest(0x0E, "NVS/VAR_001", {}));
  std::optional<Frame> Answer = Device.Receive();
  ASSERT_TRUE(Answer);
  EXPECT_EQ(Answer->Kind, COPROC_LINK_ANSWER);
  EXPECT_EQ(Answer->Sequence, 1u);
  // The answer repeats the group, sets the top bit of the command (0x0E becomes 0x8E), has the
  // status in byte 3, and ends with a 32-bit size, here 0.
  EXPECT_EQ(Answer->Payload, (std::vector<uint8_t>{0x0A, 0x8E, 0x00, 0x02, 0, 0, 0, 0})) << "not found";

  // A write: the server has the device read the transfer buffer, then stores what came.
  Device.Request(2, FileRequest(0x0D, "NVS/VAR_001", {0, 5, 1, 0x12345000, 0x1}));
  std::optional<Frame> Dma = Device.Receive();
  ASSERT_TRUE(Dma);
  EXPECT_EQ(Dma->Kind, COPROC_LINK_DMA_READ);
  EXPECT_EQ(Dma->Sequence, 2u);
  // The two address operands join as high half 0x1 and low half 0x12345000, which gives
  // 0x112345000. A lost high half would show here.
  EXPECT_EQ(Dma->Address, 0x112345000u);
  EXPECT_EQ(Dma->Argument, 5u);
  EXPECT_TRUE(Dma->Payload.empty());
  // For a DMA read, DMA_DONE carries the bytes the device fetched; for a DMA write it goes back
  // empty.
  Device.Send({COPROC_LINK_DMA_DONE, 2, 0, COPROC_LINK_DMA_OK, kHello});
  Answer = Device.Receive();
  ASSERT_TRUE(Answer);
  EXPECT_EQ(Answer->Payload, (std::vector<uint8_t>{0x0A, 0x8D, 0x00, 0x00}));
  EXPECT_EQ(ReadBytes(Store / "NVS" / "VAR_001"), kHello);

  // A read: the server has the device write the bytes into the transfer buffer.
  Device.Request(3, FileRequest(0x0C, "NVS/VAR_001", {1, 3, 0x2000, 0}));
  Dma = Device.Receive();
  ASSERT_TRUE(Dma);
  EXPECT_EQ(Dma->Kind, COPROC_LINK_DMA_WRITE);
  EXPECT_EQ(Dma->Address, 0x2000u);
  // Offset 1 and count 3 of "hello" select "ell".
  EXPECT_EQ(Dma->Payload, (std::vector<uint8_t>{'e', 'l', 'l'}));
  Device.Send({COPROC_LINK_DMA_DONE, 3, 0, COPROC_LINK_DMA_OK, {}});
  Answer = Device.Receive();
  ASSERT_TRUE(Answer);
  EXPECT_EQ(Answer->Payload, (std::vector<uint8_t>{0x0A, 0x8C, 0x00, 0x00, 3, 0, 0, 0}));

  // A transfer the device refuses (bus mastering off, memory it does not reach) is a device error.
  Device.Request(4, FileRequest(0x0C, "NVS/VAR_001", {0, 5, 0x2000, 0}));
  // The DMA_WRITE frame has to be taken off the stream first, or the next Receive would return it
  // in place of the answer.
  ASSERT_TRUE(Device.Receive());
  Device.Send({COPROC_LINK_DMA_DONE, 4, 0, COPROC_LINK_DMA_REFUSED, {}});
  Answer = Device.Receive();
  ASSERT_TRUE(Answer);
  // Status 3, and a transferred count of 0 although 5 bytes were asked for.
  EXPECT_EQ(Answer->Payload, (std::vector<uint8_t>{0x0A, 0x8C, 0x00, 0x03, 0, 0, 0, 0}));

  // The server is still running at this point, so the lines of requests 2 and 3 must already have
  // reached the file.
  const std::string Logged = LogText();
  EXPECT_NE(Logged.find("request 2 client 7 WRITE NVS/VAR_001 offset 0 count 5 truncate -> status 0, 5 bytes by DMA "
                        "from the host"),
            std::string::npos)
      << Logged;
  EXPECT_NE(Logged.find("request 3 client 7 READ NVS/VAR_001 offset 1 count 3 -> status 0, 3 bytes by DMA to the "
                        "host"),
            std::string::npos)
      << Logged;
}

TEST_F(ToolServe, TheFaultsTakeTheChosenRequestsAndNoOthers) {
  // Requests 1, 2 and 3 write "hello" to VAR_00<n>; the fault applies to request 2 only.
  struct Case {
    const char* What;
    std::vector<std::string> Args;
    uint8_t Status;        // of request 2's answer
    bool Answered;         // request 2 gets an answer
    bool Written;          // request 2's write was carried out
    bool ResetRequested;   // a RESET_REQUEST frame came in its place
    bool Dies;             // the server is gone after it
  };
  // The fault starts at request 2 and lasts for one request, so 1 and 3 show that the neighbours
  // are untouched.
  const std::vector<std::string> Second = {"--fault-from", "2", "--fault-count", "1"};
  // Appends the range after the fault option, which keeps that option at Args[0], where the delay
  // check below looks for it.
  auto With = [&](std::vector<std::string> Fault) {
    Fault.insert(Fault.end(), Second.begin(), Second.end());
    return Fault;
  };
  const Case kCases[] = {
      {"no answer", With({"--no-answer"}), 0, false, false, false, false},
      {"a forced status", With({"--status", "3"}), 3, true, true, false, false},
      {"a late answer", With({"--answer-delay-ms", "300"}), 0, true, true, false, false},
      {"a dropped link", With({"--drop-link"}), 0, false, false, true, false},
      {"a server that dies", With({"--die"}), 0, false, false, false, true},
  };
  for (const Case& Each : kCases) {
    SCOPED_TRACE(Each.What);
    // Each case starts without files; otherwise a VAR_002 left by an earlier case would hide a
    // write that did not happen.
    fs::remove_all(Store);
    Start(Each.Args);
    {
      DeviceEnd Device(Socket());
      ASSERT_TRUE(Device.Connected());
      for (uint32_t Sequence = 1; Sequence <= 3; ++Sequence) {
        const auto Started = std::chrono::steady_clock::now();
        Device.Request(Sequence, FileRequest(0x0D, "NVS/VAR_00" + std::to_string(Sequence), {0, 5, 1, 0x1000, 0}));
        if (Sequence == 2 && Each.Dies) {
          // Waiting for the close first means the server has acted on request 2. It is expected to
          // exit by itself with status 0, and request 3 is not sent.
          EXPECT_TRUE(Device.Closed());
          EXPECT_EQ(Ended(), std::optional<int>(0));
          break;
        }
        // Unanswered, request 2 leaves nothing to receive: the next frame belongs to request 3.
        if (Sequence == 2 && !Each.Answered && !Each.ResetRequested) continue;
        std::optional<Frame> Next = Device.Receive();
        ASSERT_TRUE(Next);
        if (Sequence == 2 && Each.ResetRequested) {
          // The connection stays open after the reset request: request 3 goes out on the same
          // socket and is answered normally.
          EXPECT_EQ(Next->Kind, COPROC_LINK_RESET_REQUEST);
          continue;
        }
        // The DMA comes before the answer in the forced-status case too: the write is carried out
        // and only the reported status changes.
        ASSERT_EQ(Next->Kind, COPROC_LINK_DMA_READ);
        EXPECT_EQ(Next->Sequence, Sequence);
        Device.Send({COPROC_LINK_DMA_DONE, Sequence, 0, COPROC_LINK_DMA_OK, kHello});
        Next = Device.Receive();
        ASSERT_TRUE(Next);
        ASSERT_EQ(Next->Kind, COPROC_LINK_ANSWER);
        EXPECT_EQ(Next->Sequence, Sequence);
        // Byte 3 is the status. at() throws on an answer that is too short, which fails the test
        // instead of reading past the end.
        EXPECT_EQ(Next->Payload.at(3), Sequence == 2 ? Each.Status : 0);
        const auto Waited = std::chrono::steady_clock::now() - Started;
        if (Sequence == 2 && Each.Args[0] == "--answer-delay-ms") {
          EXPECT_GE(Waited, std::chrono::milliseconds(300));
        }
      }
    }
    EXPECT_EQ(fs::exists(Store / "NVS" / "VAR_001"), true);
    // For the forced status the file exists although the answer said 3; for no answer, a dropped
    // link and a dying server there must be none.
    EXPECT_EQ(fs::exists(Store / "NVS" / "VAR_002"), Each.Written);
    Stop();
  }
}

// The status frame comes unasked, before any request. The server runs without --once, so the
// second round connects to the same process and must get the frame again.
TEST_F(ToolServe, ReportsTheOperatingStateAtEachConnection) {
  Start({"--firmware-status", "0x00030245"});
  for (int Connection = 0; Connection < 2; ++Connection) {
    DeviceEnd Device(Socket());
    ASSERT_TRUE(Device.Connected());
    const std::optional<Frame> First = Device.Receive();
    ASSERT_TRUE(First);
    EXPECT_EQ(First->Kind, COPROC_LINK_FIRMWARE_STATUS);
    EXPECT_EQ(First->Argument, 0x00030245u);
  }
}

TEST_F(ToolServe, AMessageForNoEndpointGetsNoAnswer) {
  Start({"--once"});
  DeviceEnd Device(Socket());
  // Client 3 has no endpoint. The same query from client 7 follows at once, so if the first frame
  // back carries sequence 2, request 1 was passed over.
  Device.Request(1, FileRequest(0x0E, "NVS/INDEX", {}), 3);
  Device.Request(2, FileRequest(0x0E, "NVS/INDEX", {}));
  const std::optional<Frame> Answer = Device.Receive();
  ASSERT_TRUE(Answer);
  EXPECT_EQ(Answer->Sequence, 2u);
  EXPECT_NE(LogText().find("request 1 client 3 GET_SIZE NVS/INDEX: no endpoint, no answer"), std::string::npos);
}

TEST_F(ToolServe, HoldsTheStoreLockUntilItEnds) {
  Ok({"set", "Kept", "--guid", "global", "--hex", "01"});
  Start({"--once"});
  // With a wait of 0 the second tool gives up on the lock immediately; exit status 4 is the
  // refusal.
  const ToolRun Refused = Tool({"--wait", "0", "list"});
  EXPECT_EQ(Refused.Exit, 4) << Refused.Err;
  EXPECT_NE(Refused.Err.find("serve"), std::string::npos) << "the holder is named: " << Refused.Err;
  {
    // Connecting and leaving without sending a frame is enough to end a server started with
    // --once.
    DeviceEnd Device(Socket());
    ASSERT_TRUE(Device.Connected());
  }
  EXPECT_EQ(Ended(), std::optional<int>(0)) << "--once: it ends when the device goes";
  EXPECT_NE(Ok({"list"}).Out.find("Kept"), std::string::npos);
}

TEST_F(ToolServe, APeerThatSpeaksNoStoreLinkIsDroppedAndTheNextServed) {
  Start({});
  {
    DeviceEnd Stranger(Socket());
    ASSERT_TRUE(Stranger.Connected());
    // A complete request with only the magic changed, so nothing but the magic can be the reason
    // for the drop.
    Stranger.SendBytes(Encode({COPROC_LINK_REQUEST, 1, 0, 7, FileRequest(0x0E, "NVS/INDEX", {})}, 0x50545448));
    EXPECT_TRUE(Stranger.Closed());
  }
  // Without --once the same process goes on accepting, and one bad peer does not end it.
  DeviceEnd Device(Socket());
  Device.Request(1, FileRequest(0x0E, "NVS/INDEX", {}));
  const std::optional<Frame> Answer = Device.Receive();
  ASSERT_TRUE(Answer);
  EXPECT_EQ(Answer->Kind, COPROC_LINK_ANSWER);
}

TEST_F(ToolServe, RefusesWhatIsNotASocketAtThePathAndADamagedStore) {
  // An ordinary file at the socket path. The server must refuse it and, as the last check on it
  // shows, leave its contents as they were instead of replacing it with a socket.
  WriteBytes(Socket(), kHello);
  const ToolRun NotASocket = Tool({"serve", "--socket", Socket().string()});
  EXPECT_EQ(NotASocket.Exit, 4) << NotASocket.Err;
  EXPECT_NE(NotASocket.Err.find("is not a socket"), std::string::npos) << NotASocket.Err;
  EXPECT_EQ(ReadBytes(Socket()), kHello);

  fs::create_directories(Store / "NVS");
  // 40 bytes is the size of a store header, so the index is long enough to be read but its
  // contents are not valid.
  WriteBytes(Store / "NVS" / "INDEX", std::vector<uint8_t>(40, 0x5A));
  // Uses another socket path, because the file left at the first one would cause a refusal with
  // status 4 before the store's own status 3 could be seen.
  const ToolRun Damaged = Tool({"serve", "--socket", (Temp / "other.sock").string()});
  EXPECT_EQ(Damaged.Exit, 3) << Damaged.Err;
  EXPECT_FALSE(fs::exists(Temp / "other.sock")) << "refused before it listened";
}

}  // namespace
}  // namespace tooltest
