// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "bench/tool_memory.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "sim/measured_machine.h"
#include "store/store_format.h"

namespace perf {
namespace {

namespace fs = std::filesystem;

constexpr size_t kCriticalData = 60000;  // each of the seven critical variables; "Setup" then grows by 4
constexpr uint64_t kSlowPeerUs = 49000000;  // just within the driver's reply wait of 50 s
constexpr uint32_t kLargestCriticalStore = 16u << 20;
constexpr uint32_t kMiddleCriticalStore = 1u << 20;
constexpr size_t kFullGeneralStore = 253;
constexpr size_t kGeneralData = 256;

struct PreparedStore {
  fs::path Folder;
};

struct Case {
  ToolMemoryCase Row;
  const PreparedStore* Store;
  std::vector<std::string> Arguments;  // after --store and --platform
};

void WriteFolder(const sim::MemoryFileStore& Files, const fs::path& Folder) {
  fs::remove_all(Folder);
  for (const std::string& Name : Files.List()) {
    const fs::path Path = Folder / Name;
    fs::create_directories(Path.parent_path());
    const std::vector<uint8_t>& Content = *Files.Find(Name);
    std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char*>(Content.data()),
                                                 static_cast<std::streamsize>(Content.size()));
  }
}

// A critical store of StoreSize bytes with the seven variables of the critical list, and a full
// general store beside it.
PreparedStore FilledStore(uint32_t StoreSize, const fs::path& Folder) {
  sim::MeasuredMachineSettings Settings;
  Settings.CriticalStoreSize = StoreSize;
  sim::MeasuredMachine Machine(Settings);
  if (Machine.StartStatus() == EFI_SUCCESS) {
    (void)Machine.AddGeneralVariables(0, kFullGeneralStore, kGeneralData);
    (void)Machine.AddCriticalVariables(kCriticalData);
  }
  WriteFolder(Machine.Files(), Folder);
  return PreparedStore{Folder};
}

void WriteText(const fs::path& Path, const std::string& Text) { std::ofstream(Path, std::ios::binary) << Text; }

// The store the reports find most to say about: a critical store of StoreSize bytes as full of
// records as it can be, each the smallest a variable has (the name "A", live, a GUID of its own) with
// one byte of data, so that dump shows every record, a data span each in the map and a finding each
// (none is a variable of the critical list). Crafted here, since the driver never writes such a store,
// and sound otherwise: check finds notes only. No general store beside it.
constexpr uint32_t kCrowdedNameSize = 4;  // "A" and its NUL
constexpr uint32_t kCrowdedRecordBytes = kPlainRecordHeaderSize + kCrowdedNameSize;

// Each record and its byte of data, between the header and the last byte of the store.
uint32_t CrowdedRecords(uint32_t StoreSize) { return (StoreSize - kStoreHeaderSize - 1) / (kCrowdedRecordBytes + 1); }

// What the crowded store is compared with by diff: the same store with every kind of difference at
// scale, the variables of odd index under another GUID (only in one folder each) and those of even
// index with other data.
enum class Crowding { AsIs, Compared };

PreparedStore CrowdedStore(uint32_t StoreSize, const fs::path& Folder, Crowding Variant = Crowding::AsIs) {
  constexpr uint32_t kNameSize = kCrowdedNameSize;
  constexpr uint32_t kRecordBytes = kCrowdedRecordBytes;
  const uint32_t Records = CrowdedRecords(StoreSize);
  std::vector<uint8_t> Image(StoreSize, 0);
  StoreHeader Header = {};
  Header.Signature = kPlainStoreGuid;
  Header.Reserved1 = kCreatedReserved1;
  Header.Format = kStoreFormatValid;
  Header.StoreState = kStoreStateValid;
  Header.DataAreaSize = Records;
  Header.RecordCount = Records;
  Header.RecordAreaSize = Records * kRecordBytes;
  Header.Size = kStoreHeaderSize + Header.RecordAreaSize + Header.DataAreaSize;
  Header.Reserved3 = kCreatedReserved3;
  std::memcpy(Image.data(), &Header, sizeof(Header));
  const CHAR16 Name[] = u"A";
  for (uint32_t Index = 0; Index < Records; ++Index) {
    VariableRecord Record = {};
    Record.StartId = kRecordStartId;
    Record.State = kRecordLive;
    Record.Attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
    Record.NameSize = kNameSize;
    Record.DataSize = 1;
    Record.DataOffset = StoreSize - 2 - Index;  // from the last data byte down
    Record.VendorGuid.Data1 = Index;
    const bool Odd = Index % 2 != 0;
    if (Variant == Crowding::Compared && Odd) Record.VendorGuid.Data2 = 0xFFFF;
    uint8_t* At = Image.data() + kStoreHeaderSize + static_cast<size_t>(Index) * kRecordBytes;
    std::memcpy(At, &Record, sizeof(Record));
    std::memcpy(At + sizeof(Record), Name, kNameSize);
    Image[Record.DataOffset] = Variant == Crowding::Compared && !Odd ? 0xA5 : 0x5A;
  }
  fs::remove_all(Folder);
  fs::create_directories(Folder / "critical");
  fs::create_directories(Folder / "NVS");
  std::ofstream(Folder / "critical/mrc_trg_data", std::ios::binary)
      .write(reinterpret_cast<const char*>(Image.data()), static_cast<std::streamsize>(Image.size()));
  return PreparedStore{Folder};
}

// The runner's end of its two pipes, in this program; -1 while there is no runner.
int gToRunner = -1;
int gFromRunner = -1;

bool WriteAllBytes(int Descriptor, const void* Data, size_t Size) {
  const auto* Bytes = static_cast<const uint8_t*>(Data);
  for (size_t Done = 0; Done < Size;) {
    const ssize_t Written = ::write(Descriptor, Bytes + Done, Size - Done);
    if (Written <= 0) return false;
    Done += static_cast<size_t>(Written);
  }
  return true;
}

bool ReadAllBytes(int Descriptor, void* Data, size_t Size) {
  auto* Bytes = static_cast<uint8_t*>(Data);
  for (size_t Done = 0; Done < Size;) {
    const ssize_t Got = ::read(Descriptor, Bytes + Done, Size - Done);
    if (Got <= 0) return false;
    Done += static_cast<size_t>(Got);
  }
  return true;
}

// A request: the count of words, then each word's length and bytes; a count of 0 ends the runner.
// The answer: the exit code and the largest resident set in KiB.
struct Answer {
  int32_t Exit;
  uint64_t PeakKiB;
};

Answer RunOne(const std::vector<std::string>& Words) {
  std::vector<std::string> Owned = Words;
  std::vector<char*> Argv;
  for (std::string& Word : Owned) Argv.push_back(Word.data());
  Argv.push_back(nullptr);
  const pid_t Child = fork();
  if (Child == 0) {
    const int Null = ::open("/dev/null", O_RDWR);
    for (int Descriptor : {0, 1, 2}) ::dup2(Null, Descriptor);
    ::execv(Argv[0], Argv.data());
    ::_exit(127);
  }
  int Status = 0;
  rusage Usage{};
  if (Child < 0 || wait4(Child, &Status, 0, &Usage) != Child) return {-1, 0};
  return {WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status), static_cast<uint64_t>(Usage.ru_maxrss)};
}

[[noreturn]] void ServeRequests(int In, int Out) {
  for (;;) {
    uint32_t Count = 0;
    if (!ReadAllBytes(In, &Count, sizeof(Count)) || Count == 0) ::_exit(0);
    std::vector<std::string> Words(Count);
    for (std::string& Word : Words) {
      uint32_t Length = 0;
      if (!ReadAllBytes(In, &Length, sizeof(Length))) ::_exit(1);
      Word.resize(Length);
      if (!ReadAllBytes(In, Word.data(), Length)) ::_exit(1);
    }
    const Answer Result = RunOne(Words);
    if (!WriteAllBytes(Out, &Result, sizeof(Result))) ::_exit(1);
  }
}

// Runs the tool through the runner; nothing when there is none.
std::optional<Answer> RunTool(const std::vector<std::string>& Words) {
  if (gToRunner < 0) return std::nullopt;
  const uint32_t Count = static_cast<uint32_t>(Words.size());
  bool Sent = WriteAllBytes(gToRunner, &Count, sizeof(Count));
  for (const std::string& Word : Words) {
    const uint32_t Length = static_cast<uint32_t>(Word.size());
    Sent = Sent && WriteAllBytes(gToRunner, &Length, sizeof(Length)) && WriteAllBytes(gToRunner, Word.data(), Length);
  }
  Answer Result{};
  if (!Sent || !ReadAllBytes(gFromRunner, &Result, sizeof(Result)) || Result.Exit < 0) return std::nullopt;
  return Result;
}

const char* const kLargest = "16 MiB critical store, the 7 critical variables of 60000 B; general store, 253 variables";
const char* const kMiddle = "1 MiB critical store, the 7 critical variables of 60000 B; general store, 253 variables";
const std::string kCrowded = "16 MiB critical store crowded with " + std::to_string(CrowdedRecords(kLargestCriticalStore)) +
                             " live variables of 1 B, a finding each; no general store";
const std::string kOtherCrowded = "OTHER: the crowded store with another GUID for its odd variables and other data for "
                                  "its even ones";

// The copy of a case's store folder that the tool runs on.
fs::path CopyOfStore(const fs::path& Root) { return Root / "store"; }

std::vector<Case> Cases(const PreparedStore* Largest, const PreparedStore* Middle, const PreparedStore* Crowded,
                        const fs::path& Scratch, const fs::path& Compared) {
  const std::string Data = (Scratch / "setup.bin").string();
  const std::string Variable = "Setup-A04A27F4-DF00-4D42-B552-39511302113D";
  const std::vector<std::string> SetSetup = {"set", Variable, "--file", Data};
  auto With = [](std::vector<std::string> Front, const std::vector<std::string>& Back) {
    Front.insert(Front.end(), Back.begin(), Back.end());
    return Front;
  };
  const std::string Trace = (Scratch / "trace.txt").string();
  const std::string Out = (Scratch / "out").string();
  const std::string Copy = CopyOfStore(Scratch).string();
  return {
      {{"set, a size change of Setup (the critical store compacts), before End of DXE", kLargest}, Largest, SetSetup},
      {{"set, a size change of Setup (the critical store compacts), after End of DXE", kLargest},
       Largest,
       With({"--phase", "runtime"}, SetSetup)},
      {{"set, a size change of Setup (the critical store compacts), after End of DXE, every reply 49 s late, "
        "--trace",
        kMiddle},
       Middle,
       With({"--phase", "runtime", "--trace", Trace}, SetSetup)},
      {{"list", kLargest}, Largest, {"list"}},
      {{"get Setup", kLargest}, Largest, {"get", Variable}},
      {{"dump", kLargest}, Largest, {"dump"}},
      {{"dump --svg FILE", kLargest}, Largest, {"dump", "--svg", Out + ".svg"}},
      {{"check", kLargest}, Largest, {"check"}},
      {{"export -o FILE", kLargest}, Largest, {"export", "-o", Out + ".json"}},
      {{"export --dmpstore FILE", kLargest}, Largest, {"export", "--dmpstore", Out + ".dmp"}},
      {{"dump", kCrowded}, Crowded, {"dump"}},
      {{"dump --format json", kCrowded}, Crowded, {"--format", "json", "dump"}},
      {{"dump --all-records", kCrowded}, Crowded, {"dump", "--all-records"}},
      {{"check", kCrowded}, Crowded, {"check"}},
      {{"check --format json", kCrowded}, Crowded, {"--format", "json", "check"}},
      {{"list --format json (the driver boots on the crowded store)", kCrowded}, Crowded, {"--format", "json", "list"}},
      {{"dump --svg FILE", kCrowded}, Crowded, {"dump", "--svg", Out + ".svg"}},
      {{"diff STORE STORE (the crowded store with itself)", kCrowded}, Crowded, {"diff", Copy, Copy}},
      {{"diff STORE OTHER (" + kOtherCrowded + ")", kCrowded}, Crowded, {"diff", Copy, Compared.string()}},
      {{"diff --format json STORE OTHER (the same)", kCrowded}, Crowded,
       {"--format", "json", "diff", Copy, Compared.string()}},
  };
}

}  // namespace

void StartToolRunner() {
  int Requests[2];
  int Answers[2];
  if (::pipe(Requests) != 0) return;
  if (::pipe(Answers) != 0) {
    ::close(Requests[0]);
    ::close(Requests[1]);
    return;
  }
  const pid_t Runner = fork();
  if (Runner == 0) {
    ::close(Requests[1]);
    ::close(Answers[0]);
    ServeRequests(Requests[0], Answers[1]);
  }
  ::close(Requests[0]);
  ::close(Answers[1]);
  if (Runner < 0) {
    ::close(Requests[1]);
    ::close(Answers[0]);
    return;
  }
  // The runner ends when this program closes its end of the requests at exit.
  gToRunner = Requests[1];
  gFromRunner = Answers[0];
}

std::vector<ToolMemoryCase> ToolMemoryCases() {
  std::vector<ToolMemoryCase> Rows;
  for (const Case& Each : Cases(nullptr, nullptr, nullptr, fs::path(), fs::path())) Rows.push_back(Each.Row);
  return Rows;
}

std::vector<ToolMemoryMeasurement> MeasureToolMemory(const std::string& Tool, const std::string& Scratch) {
  const fs::path Root = fs::path(Scratch) / "tool-memory";
  fs::remove_all(Root);
  fs::create_directories(Root);
  const PreparedStore Largest = FilledStore(kLargestCriticalStore, Root / "largest");
  const PreparedStore Middle = FilledStore(kMiddleCriticalStore, Root / "middle");
  const PreparedStore Crowded = CrowdedStore(kLargestCriticalStore, Root / "crowded");
  const PreparedStore Compared = CrowdedStore(kLargestCriticalStore, Root / "compared", Crowding::Compared);
  WriteText(Root / "largest.json", "{\"critical_store_size\": " + std::to_string(kLargestCriticalStore) + "}");
  WriteText(Root / "middle.json", "{\"critical_store_size\": " + std::to_string(kMiddleCriticalStore) +
                                      ", \"coprocessor_latency_us\": " + std::to_string(kSlowPeerUs) + "}");
  std::vector<ToolMemoryMeasurement> Measured;
  for (const Case& Each : Cases(&Largest, &Middle, &Crowded, Root, Compared.Folder)) {
    const bool Large = Each.Store != &Middle;
    // A size change of "Setup", which compacts the critical store.
    const std::vector<char> Data(kCriticalData + 4, 0x5C);
    std::ofstream(Root / "setup.bin", std::ios::binary).write(Data.data(), static_cast<std::streamsize>(Data.size()));
    const fs::path Copy = CopyOfStore(Root);
    fs::remove_all(Copy);
    fs::copy(Each.Store->Folder, Copy, fs::copy_options::recursive);
    std::vector<std::string> Words = {Tool, "--store", Copy.string(), "--platform",
                                      (Root / (Large ? "largest.json" : "middle.json")).string()};
    Words.insert(Words.end(), Each.Arguments.begin(), Each.Arguments.end());
    ToolMemoryMeasurement Result{Each.Row, std::nullopt, -1};
    if (const std::optional<Answer> Ran = RunTool(Words)) {
      Result.Exit = Ran->Exit;
      Result.PeakKiB = Ran->PeakKiB;
    }
    Measured.push_back(Result);
  }
  fs::remove_all(Root);
  return Measured;
}

}  // namespace perf
