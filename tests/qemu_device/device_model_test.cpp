// SPDX-License-Identifier: BSD-2-Clause-Patent
// The QEMU coprocessor mailbox device (qemu/hw/misc/coproc_mailbox.c, with `coprocvar serve` as its
// firmware) against the register-level model it stands for (sim/coprocessor): each conversation
// below runs on both, through QEMU's qtest protocol on one side and the simulated bus on the
// other; every value the host reads must be the same, and so must the files each leaves.
// Needs the QEMU that build_qemu.py makes (COPROCVAR_QEMU) and the tool (COPROCVAR_TOOL); where
// they are missing the tests skip and say so.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_machine.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::vector<uint8_t>>;

constexpr uint32_t kHostWindow = 0x0;
constexpr uint32_t kHostCsr = 0x4;
constexpr uint32_t kCoprocWindow = 0x8;
constexpr uint32_t kCoprocCsr = 0xC;
constexpr uint32_t kInterruptStatus = 0x2;
constexpr uint32_t kSignalAll = 0xF;
constexpr uint32_t kComplete = 0x80000000;
constexpr uint64_t kBar0 = 0xFE100000;
constexpr auto kSettleLimit = std::chrono::milliseconds(5000);
constexpr auto kSilenceWait = std::chrono::milliseconds(500);  // how long an answer that must not come is awaited

// What a conversation may ask of the machine under it: the registers, configuration space through
// the I/O ports, host memory the device may reach by DMA, and the coprocessor's files.
class Machine {
 public:
  virtual ~Machine() = default;
  virtual uint64_t Read(uint32_t Offset, unsigned Width) = 0;
  virtual void Write(uint32_t Offset, uint32_t Value) = 0;
  virtual uint32_t Config(uint16_t Register) = 0;
  virtual void SetConfig16(uint16_t Register, uint16_t Value) = 0;
  virtual uint64_t Buffer() = 0;  // 64 KiB of host memory
  virtual void PutMemory(uint64_t Address, const std::vector<uint8_t>& Bytes) = 0;
  virtual std::vector<uint8_t> GetMemory(uint64_t Address, size_t Length) = 0;
  virtual Files StoreFiles() = 0;
  // The device's answers may come later than the access that asked (QEMU: from the store process).
  virtual bool Asynchronous() const = 0;

  uint32_t Read32(uint32_t Offset) { return static_cast<uint32_t>(Read(Offset, 4)); }
  // Polls until the condition holds; false when it did not within the limit.
  bool Settle(const std::function<bool()>& Condition, std::chrono::milliseconds Limit = kSettleLimit) {
    const auto Deadline = std::chrono::steady_clock::now() + Limit;
    while (!Condition()) {
      if (!Asynchronous() || std::chrono::steady_clock::now() > Deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
};

// --- The model ------------------------------------------------------------------------------------

class ModelMachine : public Machine {
 public:
  explicit ModelMachine(const sim::SimMachineConfig& Config) : Sim_(Config) {
    // As the QEMU device's silicon initialisation does at reset: memory decoding on.
    Sim_.Pci().Write(0, 15, 0, 0x04, 2, 0x0002);
  }
  sim::SimMachine& Sim() { return Sim_; }

  uint64_t Read(uint32_t Offset, unsigned Width) override { return Sim_.Platform().MmioRead(kBar0 + Offset, Width); }
  void Write(uint32_t Offset, uint32_t Value) override { Sim_.Platform().MmioWrite(kBar0 + Offset, 4, Value); }
  uint32_t Config(uint16_t Register) override {
    Sim_.Platform().IoWrite(0xCF8, 4, 0x80000000 | 15u << 11 | (Register & 0xFC));
    return Sim_.Platform().IoRead(0xCFC, 4);
  }
  void SetConfig16(uint16_t Register, uint16_t Value) override { Sim_.Pci().Write(0, 15, 0, Register, 2, Value); }
  uint64_t Buffer() override { return reinterpret_cast<uint64_t>(Sim_.Platform().LowMemory().Base); }
  void PutMemory(uint64_t Address, const std::vector<uint8_t>& Bytes) override {
    std::memcpy(reinterpret_cast<void*>(Address), Bytes.data(), Bytes.size());
  }
  std::vector<uint8_t> GetMemory(uint64_t Address, size_t Length) override {
    const uint8_t* Bytes = reinterpret_cast<const uint8_t*>(Address);
    return std::vector<uint8_t>(Bytes, Bytes + Length);
  }
  Files StoreFiles() override {
    Files All;
    for (const std::string& Name : Sim_.Store().List()) (void)Sim_.Store().Read(Name, 0, UINT32_MAX, &All[Name]);
    return All;
  }
  bool Asynchronous() const override { return false; }

 private:
  sim::SimMachine Sim_;
};

// --- QEMU -----------------------------------------------------------------------------------------------

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llx", static_cast<unsigned long long>(Value));
  return Text;
}

pid_t Spawn(std::vector<std::string> Words, int Stdout) {
  const pid_t Pid = ::fork();
  if (Pid == 0) {
    if (Stdout >= 0) ::dup2(Stdout, 1);
    const int Null = ::open("/dev/null", O_RDWR);
    ::dup2(Null, 0);
    std::vector<char*> Argv;
    for (std::string& Word : Words) Argv.push_back(Word.data());
    Argv.push_back(nullptr);
    ::execv(Argv[0], Argv.data());
    ::_exit(127);
  }
  return Pid;
}

class QemuMachine : public Machine {
 public:
  // Device properties ("host-depth=4") and serve's options ("--no-answer"). With Reconnect the
  // device's chardev looks for a store process again every second after losing one.
  QemuMachine(const std::string& Qemu, const std::string& Tool, const std::vector<std::string>& Properties,
              const std::vector<std::string>& ServeOptions, bool Reconnect = false)
      : Tool_(Tool) {
    char Pattern[] = "/tmp/coprocvar-device-XXXXXX";
    Temp_ = ::mkdtemp(Pattern);
    const fs::path Link = Temp_ / "link.sock";
    StartServe(ServeOptions);
    const fs::path Qtest = Temp_ / "qtest.sock";
    const int Listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un Address{};
    Address.sun_family = AF_UNIX;
    std::strncpy(Address.sun_path, Qtest.c_str(), sizeof(Address.sun_path) - 1);
    ::bind(Listener, reinterpret_cast<const sockaddr*>(&Address), sizeof(Address));
    ::listen(Listener, 1);
    std::string Device = "coproc-mailbox,addr=0x0f,chardev=coproc";
    for (const std::string& Property : Properties) Device += "," + Property;
    Qemu_ = Spawn({Qemu, "-machine", "q35", "-accel", "qtest", "-qtest", "unix:" + Qtest.string(), "-qtest-log", (Temp_ / "qtest.log").string(), "-L",
                   "/usr/share/qemu", "-L", "/usr/share/seabios", "-display", "none", "-nodefaults", "-m", "64",
                   "-chardev", "socket,id=coproc,path=" + Link.string() + (Reconnect ? ",reconnect=1" : ""),
                   "-device", Device},
                  -1);
    pollfd Wait = {Listener, POLLIN, 0};
    if (::poll(&Wait, 1, 10000) == 1) Qtest_ = ::accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(Listener);
    if (Qtest_ < 0) throw std::runtime_error("QEMU did not connect its qtest socket");
    // A chardev that reconnects makes its first connection in the background too.
    if (!ServeConnected(1)) throw std::runtime_error("the device did not connect to the store process");
  }
  ~QemuMachine() override {
    ::close(Qtest_);
    ::kill(Qemu_, SIGTERM);
    ::waitpid(Qemu_, nullptr, 0);
    if (Serve_ > 0) {
      ::kill(Serve_, SIGTERM);
      ::waitpid(Serve_, nullptr, 0);
    }
    fs::remove_all(Temp_);
  }

  uint64_t Read(uint32_t Offset, unsigned Width) override {
    const char* Command = Width == 1 ? "readb " : Width == 2 ? "readw " : "readl ";
    return Value(Ask(Command + Hex(kBar0 + Offset)));
  }
  void Write(uint32_t Offset, uint32_t Value) override { Ask("writel " + Hex(kBar0 + Offset) + " " + Hex(Value)); }
  uint32_t Config(uint16_t Register) override {
    Ask("outl 0xcf8 " + Hex(0x80000000 | 15u << 11 | (Register & 0xFC)));
    return static_cast<uint32_t>(Value(Ask("inl 0xcfc")));
  }
  void SetConfig16(uint16_t Register, uint16_t Value) override {
    Ask("outl 0xcf8 " + Hex(0x80000000 | 15u << 11 | (Register & 0xFC)));
    Ask("outw " + Hex(0xCFC + (Register & 2)) + " " + Hex(Value));
  }
  uint64_t Buffer() override { return 0x200000; }
  void PutMemory(uint64_t Address, const std::vector<uint8_t>& Bytes) override {
    std::string Text;
    for (const uint8_t Byte : Bytes) Text += Hex(Byte + 0x100).substr(3);
    Ask("write " + Hex(Address) + " " + Hex(Bytes.size()) + " 0x" + Text);
  }
  std::vector<uint8_t> GetMemory(uint64_t Address, size_t Length) override {
    const std::string Answer = Ask("read " + Hex(Address) + " " + Hex(Length));
    std::vector<uint8_t> Bytes;
    for (size_t Index = 5; Index + 1 < Answer.size(); Index += 2) {
      Bytes.push_back(static_cast<uint8_t>(std::stoul(Answer.substr(Index, 2), nullptr, 16)));
    }
    return Bytes;
  }
  Files StoreFiles() override {
    Files All;
    const fs::path Root = Temp_ / "store";
    if (!fs::exists(Root)) return All;
    for (const auto& Entry : fs::recursive_directory_iterator(Root)) {
      const std::string Name = fs::relative(Entry.path(), Root).string();
      if (!Entry.is_regular_file() || Name == ".lock" || Name.rfind(".partial", 0) == 0) continue;
      std::ifstream In(Entry.path(), std::ios::binary);
      All[Name] = std::vector<uint8_t>((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    }
    return All;
  }
  bool Asynchronous() const override { return true; }

  // A store process on the device's socket, once it says it listens.
  void StartServe(const std::vector<std::string>& Options) {
    int Out[2];
    if (::pipe2(Out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> Serve = {Tool_, "--store", (Temp_ / "store").string(), "serve", "--socket",
                                      (Temp_ / "link.sock").string(), "--log", (Temp_ / "serve.log").string(), "--once"};
    Serve.insert(Serve.end(), Options.begin(), Options.end());
    Serve_ = Spawn(Serve, Out[1]);
    ::close(Out[1]);
    char Character = 0;
    while (::read(Out[0], &Character, 1) == 1 && Character != '\n') {
    }
    ::close(Out[0]);
  }
  // Whether the store processes' log tells of this many connections within 10 s.
  bool ServeConnected(int Connections) {
    for (int Tries = 0; Tries < 1000; ++Tries) {
      std::ifstream In(Temp_ / "serve.log");
      int Seen = 0;
      for (std::string Line; std::getline(In, Line);) Seen += Line.find(" connected") != std::string::npos;
      if (Seen >= Connections) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Whether the store process ended within 10 s.
  bool ServeEnded() {
    for (int Tries = 0; Tries < 1000; ++Tries) {
      if (::waitpid(Serve_, nullptr, WNOHANG) == Serve_) {
        Serve_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  // One qtest command and its "OK ..." answer (interrupt notices skipped).
  std::string Ask(const std::string& Command) {
    const std::string Line = Command + "\n";
    if (::send(Qtest_, Line.data(), Line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(Line.size())) {
      throw std::runtime_error("qtest: QEMU is gone");
    }
    for (;;) {
      std::string Answer;
      char Character = 0;
      while (::recv(Qtest_, &Character, 1, 0) == 1 && Character != '\n') Answer += Character;
      if (Answer.rfind("IRQ", 0) == 0) continue;
      if (Answer.rfind("OK", 0) != 0) throw std::runtime_error("qtest: " + Command + ": " + Answer);
      return Answer;
    }
  }
  static uint64_t Value(const std::string& Answer) { return std::stoull(Answer.substr(3), nullptr, 16); }

  std::string Tool_;
  fs::path Temp_;
  pid_t Serve_ = -1;
  pid_t Qemu_ = -1;
  int Qtest_ = -1;
};

// --- The host side of the conversations ------------------------------------------------------------------

struct Transcript {
  std::vector<uint64_t> Reads;  // every value the host read, in order, after each wait settled
  void Note(uint64_t Value) { Reads.push_back(Value); }
};

bool BufferHasData(Machine& On) {
  const uint32_t Csr = On.Read32(kCoprocCsr);
  return ((Csr >> 8) & 0xFF) != ((Csr >> 16) & 0xFF);
}

// The response, fragment by fragment, every settled read noted. False when none came within the
// limit.
bool Receive(Machine& On, Transcript* Log, std::chrono::milliseconds Limit = kSettleLimit) {
  for (;;) {
    if (!On.Settle([&] { return BufferHasData(On); }, Limit)) return false;
    Log->Note(On.Read32(kCoprocCsr));
    const uint32_t Header = On.Read32(kCoprocWindow);
    Log->Note(Header);
    for (uint32_t Index = 0; Index < (((Header >> 16) & 0x1FF) + 3) / 4; ++Index) Log->Note(On.Read32(kCoprocWindow));
    Log->Note(On.Read32(kHostCsr));
    On.Write(kHostCsr, On.Read32(kHostCsr) | kSignalAll);  // taken; the next fragment may come
    if ((Header & kComplete) != 0) return true;
  }
}

// One request message out in fragments of at most depth - 1 words, then its response.
bool Exchange(Machine& On, const std::vector<uint8_t>& Message, Transcript* Log,
              std::chrono::milliseconds Limit = kSettleLimit) {
  const uint32_t Depth = On.Read32(kHostCsr) >> 24;
  Log->Note(Depth);
  On.Write(kHostCsr, On.Read32(kHostCsr) | 0x8);
  std::vector<uint8_t> Padded = Message;
  Padded.resize((Padded.size() + 3) / 4 * 4, 0);
  const size_t Words = Padded.size() / 4;
  for (size_t Sent = 0; Sent < Words;) {
    const size_t Count = std::min<size_t>(Words - Sent, Depth - 1);
    const bool Last = Count == Words - Sent;
    const uint32_t Length = static_cast<uint32_t>(Last ? Message.size() - 4 * Sent : 4 * Count);
    On.Write(kHostWindow, 7 | Length << 16 | (Last ? kComplete : 0));
    for (size_t Index = 0; Index < Count; ++Index) {
      uint32_t Word = 0;
      std::memcpy(&Word, Padded.data() + 4 * (Sent + Index), 4);
      On.Write(kHostWindow, Word);
    }
    On.Write(kHostCsr, On.Read32(kHostCsr) | kSignalAll);
    Sent += Count;
  }
  return Receive(On, Log, Limit);
}

std::vector<uint8_t> FileRequest(uint8_t Command, const std::string& Name, const std::vector<uint32_t>& Operands) {
  std::vector<uint8_t> Bytes(29, 0);  // group, command, 0, 0, the 25-byte name field
  Bytes[0] = 0x0A;
  Bytes[1] = Command;
  std::memcpy(Bytes.data() + 4, Name.data(), Name.size());
  for (const uint32_t Operand : Operands) {
    for (int Byte = 0; Byte < 4; ++Byte) Bytes.push_back(static_cast<uint8_t>(Operand >> (8 * Byte)));
  }
  return Bytes;
}

uint32_t Low(uint64_t Address) { return static_cast<uint32_t>(Address); }
uint32_t High(uint64_t Address) { return static_cast<uint32_t>(Address >> 32); }

void BusMaster(Machine& On, bool Enabled) { On.SetConfig16(0x04, Enabled ? 0x0006 : 0x0002); }

// The conversation of each case, and what differs in how its two machines are set up.
struct Case {
  const char* Name;
  std::vector<std::string> Properties;    // of the QEMU device
  std::vector<std::string> ServeOptions;  // of the store process
  std::function<void(sim::SimMachineConfig&)> ModelSettings;
  std::function<void(ModelMachine&)> ModelFaults;
  std::function<void(Machine&, Transcript*)> Converse;
};

const std::vector<uint8_t> kData = {0x43, 0x6F, 0x70, 0x72, 0x6F, 0x63, 0x21};

void WriteThenReadBack(Machine& On, Transcript* Log) {
  BusMaster(On, true);
  On.PutMemory(On.Buffer(), kData);
  ASSERT_TRUE(Exchange(On, FileRequest(0x0D, "NVS/VAR_004", {0, 7, 1, Low(On.Buffer()), High(On.Buffer())}), Log));
  ASSERT_TRUE(Exchange(On, FileRequest(0x0E, "NVS/VAR_004", {}), Log));
  const uint64_t Into = On.Buffer() + 0x100;
  ASSERT_TRUE(Exchange(On, FileRequest(0x0C, "NVS/VAR_004", {2, 16, Low(Into), High(Into)}), Log));
  for (const uint8_t Byte : On.GetMemory(Into, 5)) Log->Note(Byte);
}

const Case kCases[] = {
    {"the state after reset", {}, {}, nullptr, nullptr,
     [](Machine& On, Transcript* Log) {
       for (const uint16_t Register : {0x00, 0x10, 0x40, 0xA0}) Log->Note(On.Config(Register));
       Log->Note(On.Read32(kHostCsr));
       Log->Note(On.Read32(kCoprocCsr));
     }},
    {"a get size of a missing file", {}, {}, nullptr, nullptr,
     [](Machine& On, Transcript* Log) {
       ASSERT_TRUE(Exchange(On, FileRequest(0x0E, "NVS/INDEX", {}), Log));
       // The response, golden: one complete fragment of 8 bytes, group, 0x8E, 0, status 2, size 0.
       const std::vector<uint64_t> Tail(Log->Reads.end() - 4, Log->Reads.end() - 1);
       EXPECT_EQ(Tail, (std::vector<uint64_t>{0x80080007, 0x02008E0A, 0}));
     }},
    {"a write by DMA, read back by DMA", {}, {}, nullptr, nullptr, WriteThenReadBack},
    {"small buffers: a request of five fragments, responses of one word each",
     {"host-depth=4", "coproc-depth=2"}, {},
     [](sim::SimMachineConfig& Config) {
       Config.Coprocessor.HostDepth = 4;
       Config.Coprocessor.CoprocDepth = 2;
     },
     nullptr, WriteThenReadBack},
    {"the link reset handshake", {}, {}, nullptr, nullptr,
     [](Machine& On, Transcript* Log) {
       On.Write(kHostCsr, 0x14);  // reset, interrupt generate
       On.Settle([&] { return (On.Read32(kHostCsr) & kInterruptStatus) != 0; });
       Log->Note(On.Read32(kHostCsr));
       Log->Note(On.Read32(kCoprocCsr));
       On.Write(kHostCsr, (On.Read32(kHostCsr) & ~0x10u) | 0xC);
       Log->Note(On.Read32(kHostCsr));
       ASSERT_TRUE(Exchange(On, FileRequest(0x0E, "NVS/INDEX", {}), Log));
     }},
    {"accesses other than aligned 32-bit ones", {}, {}, nullptr, nullptr,
     [](Machine& On, Transcript* Log) {
       Log->Note(On.Read(kHostCsr, 1));
       Log->Note(On.Read(kHostCsr, 2));
       Log->Note(On.Read(kHostCsr + 2, 2));
       Log->Note(On.Read32(0x100));           // past the registers, inside the window
       Log->Note(On.Read32(kCoprocWindow));   // the empty buffer
       Log->Note(On.Read32(kHostWindow));     // the write window
     }},
    {"bus mastering off: the transfer is a device error", {}, {}, nullptr, nullptr,
     [](Machine& On, Transcript* Log) {
       BusMaster(On, false);
       ASSERT_TRUE(Exchange(On, FileRequest(0x0D, "NVS/VAR_001", {0, 7, 1, Low(On.Buffer()), High(On.Buffer())}), Log));
     }},
    {"a coprocessor that does not answer", {}, {"--no-answer"}, nullptr,
     [](ModelMachine& Model) { Model.Sim().Coprocessor().SetNoAnswer(true); },
     [](Machine& On, Transcript* Log) {
       EXPECT_FALSE(Exchange(On, FileRequest(0x0E, "NVS/INDEX", {}), Log, kSilenceWait));
       Log->Note(On.Read32(kCoprocCsr));
       Log->Note(On.Read32(kHostCsr));
     }},
    {"a coprocessor that drops the link: doorbells wait for the handshake", {}, {"--drop-link", "--fault-count", "1"},
     nullptr,
     [](ModelMachine& Model) {
       // The model drops the link on its own clock; here, as the store process does, once it has the
       // first request.
       sim::SimCoprocessor& Coprocessor = Model.Sim().Coprocessor();
       sim::SimPlatform& Platform = Model.Sim().Platform();
       auto Dropped = std::make_shared<bool>(false);
       Coprocessor.SetRequestObserver([&Coprocessor, &Platform, Dropped](const sim::MailboxMessage&) {
         if (!*Dropped) Coprocessor.RequestResetAt(Platform.NowNs());
         *Dropped = true;
       });
     },
     [](Machine& On, Transcript* Log) {
       EXPECT_FALSE(Exchange(On, FileRequest(0x0E, "NVS/INDEX", {}), Log, kSilenceWait));
       On.Settle([&] { return (On.Read32(kCoprocCsr) & 0x10) != 0; });
       Log->Note(On.Read32(kCoprocCsr));
       Log->Note(On.Read32(kHostCsr));
       // A fragment and a doorbell now are not taken: the words stay in the host buffer.
       On.Write(kHostWindow, 7 | 4u << 16 | kComplete);
       On.Write(kHostWindow, 0);
       On.Write(kHostCsr, On.Read32(kHostCsr) | kSignalAll);
       Log->Note(On.Read32(kHostCsr));
       On.Write(kHostCsr, 0x14);
       On.Settle([&] { return (On.Read32(kHostCsr) & kInterruptStatus) != 0; });
       On.Write(kHostCsr, (On.Read32(kHostCsr) & ~0x10u) | 0xC);
       Log->Note(On.Read32(kCoprocCsr));
       ASSERT_TRUE(Exchange(On, FileRequest(0x0E, "NVS/INDEX", {}), Log));
     }},
    {"an operating state reported by the coprocessor", {}, {"--firmware-status", "0x00030245"}, nullptr,
     [](ModelMachine& Model) { Model.Sim().Coprocessor().SetFirmwareStatus(0, 0x00030245); },
     [](Machine& On, Transcript* Log) {
       On.Settle([&] { return On.Config(0x40) != 0x245; });
       Log->Note(On.Config(0x40));
     }},
};

std::string Environment(const char* Name) {
  const char* Value = std::getenv(Name);
  return Value == nullptr ? std::string() : Value;
}

class DeviceModelTest : public ::testing::TestWithParam<Case> {};

TEST_P(DeviceModelTest, TheDeviceAnswersAsTheModelDoes) {
  const std::string Qemu = Environment("COPROCVAR_QEMU");
  const std::string Tool = Environment("COPROCVAR_TOOL");
  if (Qemu.empty() || ::access(Qemu.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "no QEMU with the coprocessor mailbox device at COPROCVAR_QEMU=\"" << Qemu
                 << "\" (tests/real_firmware/build_qemu.py makes it)";
  }
  if (Tool.empty() || ::access(Tool.c_str(), X_OK) != 0) GTEST_SKIP() << "no coprocvar tool at COPROCVAR_TOOL";
  const Case& Each = GetParam();

  sim::SimMachineConfig Settings;
  Settings.ServicesEnabled = false;
  if (Each.ModelSettings) Each.ModelSettings(Settings);
  ModelMachine Model(Settings);
  if (Each.ModelFaults) Each.ModelFaults(Model);
  Transcript ByModel;
  Each.Converse(Model, &ByModel);

  QemuMachine Device(Qemu, Tool, Each.Properties, Each.ServeOptions);
  Transcript ByDevice;
  Each.Converse(Device, &ByDevice);

  ASSERT_FALSE(ByModel.Reads.empty());
  const size_t Common = std::min(ByModel.Reads.size(), ByDevice.Reads.size());
  for (size_t Index = 0; Index < Common; ++Index) {
    ASSERT_EQ(ByDevice.Reads[Index], ByModel.Reads[Index]) << "read " << Index << " differs (device, model)";
  }
  EXPECT_EQ(ByDevice.Reads.size(), ByModel.Reads.size());
  EXPECT_EQ(Device.StoreFiles(), Model.StoreFiles());
}

std::string CaseName(const ::testing::TestParamInfo<Case>& Info) {
  std::string Name;
  for (const char* Character = Info.param.Name; *Character != '\0'; ++Character) {
    if (std::isalnum(static_cast<unsigned char>(*Character))) Name += *Character;
  }
  return std::to_string(Info.index) + "_" + Name.substr(0, 40);
}

INSTANTIATE_TEST_SUITE_P(Conversations, DeviceModelTest, ::testing::ValuesIn(kCases), CaseName);

// What only the device has: a store process behind a socket, which may answer too late or die.
class DeviceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Qemu = Environment("COPROCVAR_QEMU");
    Tool = Environment("COPROCVAR_TOOL");
    if (Qemu.empty() || ::access(Qemu.c_str(), X_OK) != 0 || Tool.empty() || ::access(Tool.c_str(), X_OK) != 0) {
      GTEST_SKIP() << "no QEMU with the coprocessor mailbox device (COPROCVAR_QEMU, made by build_qemu.py) or no "
                      "coprocvar tool (COPROCVAR_TOOL)";
    }
  }
  std::string Qemu;
  std::string Tool;
};

void LinkReset(Machine& On) {
  On.Write(kHostCsr, 0x14);
  ASSERT_TRUE(On.Settle([&] { return (On.Read32(kHostCsr) & kInterruptStatus) != 0; }));
  On.Write(kHostCsr, (On.Read32(kHostCsr) & ~0x10u) | 0xC);
}

TEST_F(DeviceStoreTest, AStoreProcessThatDiesHangsNothingAndTheNextOneTakesOver) {
  QemuMachine Device(Qemu, Tool, {}, {"--die"}, true);
  Transcript Log;
  EXPECT_FALSE(Exchange(Device, FileRequest(0x0E, "NVS/INDEX", {}), &Log, kSilenceWait));
  ASSERT_TRUE(Device.ServeEnded());
  // The registers still answer at once: the device waits for nobody.
  const auto Started = std::chrono::steady_clock::now();
  for (int Read = 0; Read < 100; ++Read) (void)Device.Read32(kCoprocCsr);
  EXPECT_LT(std::chrono::steady_clock::now() - Started, std::chrono::seconds(2));

  // The chardev finds the new process within about a second, and the device gives it the request
  // the host still waits for.
  Device.StartServe({});
  ASSERT_TRUE(Device.ServeConnected(2));
  Log.Reads.clear();
  ASSERT_TRUE(Receive(Device, &Log));
  EXPECT_EQ(Log.Reads[Log.Reads.size() - 3], 0x02008E0Au) << "the new process answered: not found";
  LinkReset(Device);
  EXPECT_TRUE(Exchange(Device, FileRequest(0x0E, "NVS/INDEX", {}), &Log));
}

TEST_F(DeviceStoreTest, AnAnswerThatComesAfterTheHostGaveUpIsDropped) {
  QemuMachine Device(Qemu, Tool, {}, {"--answer-delay-ms", "400", "--fault-from", "2", "--fault-count", "1"});
  BusMaster(Device, true);
  Device.PutMemory(Device.Buffer(), kData);
  Transcript Log;
  const uint64_t Buffer = Device.Buffer();
  ASSERT_TRUE(Exchange(Device, FileRequest(0x0D, "NVS/VAR_000", {0, 7, 1, Low(Buffer), High(Buffer)}), &Log));
  // Request 2 asks the size of the file just written; its answer (status 0, 7 bytes) comes late.
  EXPECT_FALSE(Exchange(Device, FileRequest(0x0E, "NVS/VAR_000", {}), &Log, std::chrono::milliseconds(50)));
  LinkReset(Device);
  Log.Reads.clear();
  ASSERT_TRUE(Exchange(Device, FileRequest(0x0E, "NVS/VAR_009", {}), &Log));
  EXPECT_EQ(Log.Reads[Log.Reads.size() - 3], 0x02008E0Au) << "the answer is request 3's: not found";
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_FALSE(BufferHasData(Device)) << "request 2's answer came in after all";
}

}  // namespace
