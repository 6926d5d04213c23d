// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tool_runner.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tooltest {
namespace {

// Runs a program as a child process in a temporary folder that each test gets for itself, and
// collects its exit code, output and resource use; the rest builds, reads and compares files. Ok
// calls Tool, Tool calls ToolOn, and ToolOn puts the binary and its store option before the
// arguments and calls Program, which forks. The standard streams are files rather than pipes, so a
// child can write any amount without the parent having to drain it. Snapshot and FirstDifference
// work as a pair, to show whether a command changed a folder.
std::string ReadText(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}

}  // namespace

// Output that does not parse is recorded as a test failure instead of being thrown. The null value
// returned can still be indexed by the caller, so the test carries on to its own comparisons.
nlohmann::json ToolRun::Json() const {
  try {
    return nlohmann::json::parse(Out);
  } catch (const nlohmann::json::exception& Error) {
    ADD_FAILURE() << "not JSON: " << Error.what() << "\n" << Out << Err;
    return nlohmann::json();
  }
}

// A line that does not parse is reported and left out, which moves later lines down by one index.
std::vector<nlohmann::json> ToolRun::Lines() const {
  std::vector<nlohmann::json> Lines;
  std::istringstream In(Out);
  std::string Line;
  while (std::getline(In, Line)) {
    try {
      Lines.push_back(nlohmann::json::parse(Line));
    } catch (const nlohmann::json::exception& Error) {
      ADD_FAILURE() << "not a JSON line: " << Line;
    }
  }
  return Lines;
}

ToolTest::ToolTest() {
  std::string Pattern = (fs::temp_directory_path() / "coprocvar-tool-XXXXXX").string();
  // mkdtemp writes the real name over the X characters, so Pattern holds the new folder's path
  // afterwards.
  if (mkdtemp(Pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
  Temp = Pattern;
  // Only the path is set; the folder is not created, so a test starts without a store.
  Store = Temp / "store";
}

ToolTest::~ToolTest() {
  // With an error code remove_all reports failure instead of throwing, and an exception leaving a
  // destructor would end the whole test program.
  std::error_code Error;
  fs::remove_all(Temp, Error);
}

ToolRun ToolTest::Program(const std::vector<std::string>& Words, const std::vector<std::string>& Environment,
                         const std::string& Input) const {
  // Names of this process and call, so that runs from several processes at once keep apart.
  static unsigned Calls = 0;
  const std::string Tag = std::to_string(getpid()) + "-" + std::to_string(++Calls);
  const fs::path InPath = Temp / ("stdin-" + Tag), OutPath = Temp / ("stdout-" + Tag), ErrPath = Temp / ("stderr-" + Tag);
  // The temporary stream closes at the end of this statement, so the input is fully on disk before
  // the child opens it.
  std::ofstream(InPath, std::ios::binary) << Input;
  // execvp takes writable pointers. Argv points into Owned, so Owned must not change once Argv is
  // filled.
  std::vector<std::string> Owned = Words;
  std::vector<char*> Argv;
  for (std::string& Word : Owned) Argv.push_back(Word.data());
  Argv.push_back(nullptr);
  // putenv keeps the pointer it is given, so these copies have to live until the exec.
  std::vector<std::string> Variables = Environment;

  const pid_t Child = fork();
  if (Child == 0) {
    const int In = open(InPath.c_str(), O_RDONLY);
    const int Out = open(OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int Err = open(ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 126 means the set-up failed and 127 below that the program could not be started. _exit skips
    // the parent's exit handlers and buffered output, which the child inherited and would
    // otherwise run or print again.
    if (In < 0 || Out < 0 || Err < 0 || chdir(Temp.c_str()) != 0) _exit(126);
    dup2(In, 0);
    dup2(Out, 1);
    dup2(Err, 2);
    for (std::string& Variable : Variables) putenv(Variable.data());
    execvp(Argv[0], Argv.data());
    _exit(127);
  }
  ToolRun Run;
  int Status = 0;
  rusage Usage{};
  // wait4 gives the usage of this one child, not a total over earlier runs. If the fork or the
  // wait fails, Exit stays -1.
  if (Child < 0 || wait4(Child, &Status, 0, &Usage) != Child) return Run;
  // Death by a signal gives 128 plus its number, such as 139 for SIGSEGV (11), so a crash cannot
  // pass for one of the small exit codes tests expect.
  Run.Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
  Run.PeakMemoryKiB = static_cast<uint64_t>(Usage.ru_maxrss);
  const auto Seconds = [](const timeval& Time) { return static_cast<double>(Time.tv_sec) + Time.tv_usec / 1e6; };
  Run.CpuSeconds = Seconds(Usage.ru_utime) + Seconds(Usage.ru_stime);
  Run.Out = ReadText(OutPath);
  Run.Err = ReadText(ErrPath);
  std::error_code Error;
  // Removed at once, because a test may list Temp and expect to find only its own files.
  for (const fs::path& Path : {InPath, OutPath, ErrPath}) fs::remove(Path, Error);
  return Run;
}

ToolRun ToolTest::ToolOn(const fs::path& Folder, const std::vector<std::string>& Args, const std::string& Input) const {
  // The store option comes first, so Args may begin with further options, such as --format json,
  // before the command.
  std::vector<std::string> Words = {COPROCVAR_TOOL_PATH, "--store", Folder.string()};
  Words.insert(Words.end(), Args.begin(), Args.end());
  return Program(Words, {}, Input);
}

ToolRun ToolTest::Tool(const std::vector<std::string>& Args, const std::string& Input) const {
  return ToolOn(Store, Args, Input);
}

ToolRun ToolTest::Ok(const std::vector<std::string>& Args, const std::string& Input) const {
  ToolRun Run = Tool(Args, Input);
  std::string Command;
  for (const std::string& Arg : Args) Command += " " + Arg;
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; the caller
  // gets the run even after a failure.
  EXPECT_EQ(Run.Exit, 0) << "coprocvar" << Command << "\n" << Run.Err << Run.Out;
  return Run;
}

std::string ToolTest::TextFile(const std::string& Name, const std::string& Content) const {
  const fs::path Path = Temp / Name;
  std::ofstream(Path, std::ios::binary) << Content;
  return Path.string();
}

bool Installed(const std::string& Program) {
  const char* Path = std::getenv("PATH");
  std::istringstream Folders(Path != nullptr ? Path : "");
  std::string Folder;
  while (std::getline(Folders, Folder, ':')) {
    // An empty element of PATH means the current folder and is not counted.
    if (!Folder.empty() && access((fs::path(Folder) / Program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

FileSnapshot Snapshot(const fs::path& Folder) {
  FileSnapshot Files;
  std::error_code Error;
  if (!fs::exists(Folder, Error)) return Files;
  for (const fs::directory_entry& Entry : fs::recursive_directory_iterator(Folder)) {
    // This test follows links, so a link to a regular file is recorded with its target's bytes.
    // FIFOs and sockets are skipped, as are folders, so an empty folder leaves no trace.
    if (!Entry.is_regular_file()) continue;
    const std::string Name = fs::relative(Entry.path(), Folder).generic_string();
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    if (Name.rfind(".partial/", 0) == 0) continue;
    Files[Name] = ReadBytes(Entry.path());
  }
  return Files;
}

std::vector<uint8_t> ReadBytes(const fs::path& Path) {
  // A file that cannot be opened gives an empty vector, the same as an empty file.
  std::ifstream In(Path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}

void PutLittleEndian(std::vector<uint8_t>* Out, uint64_t Value, size_t Bytes) {
  // Lowest byte first: 0x0102 in 4 bytes becomes 02 01 00 00. Bytes must be at most 8, as a shift
  // by 64 or more is undefined.
  for (size_t Index = 0; Index < Bytes; ++Index) Out->push_back(static_cast<uint8_t>(Value >> (8 * Index)));
}

void WriteBytes(const fs::path& Path, const std::vector<uint8_t>& Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
}

bool MakeSocket(const fs::path& Path) {
  sockaddr_un Address{};
  Address.sun_family = AF_UNIX;
  // The path must leave room for a final zero byte, which the zeroed Address supplies since memcpy
  // copies only the characters.
  if (Path.string().size() >= sizeof(Address.sun_path)) return false;
  std::memcpy(Address.sun_path, Path.c_str(), Path.string().size());
  const int Socket = socket(AF_UNIX, SOCK_STREAM, 0);
  if (Socket < 0) return false;
  const bool Bound = bind(Socket, reinterpret_cast<const sockaddr*>(&Address), sizeof(Address)) == 0;
  close(Socket);
  return Bound;
}

std::string TerminalHazard(const std::string& Text) {
  // Index moves on by whole characters inside the loop. A line feed is the one control byte let
  // through, so a tab counts as a hazard.
  for (size_t Index = 0; Index < Text.size();) {
    const unsigned char Lead = static_cast<unsigned char>(Text[Index]);
    const auto At = [&](const char* What) { return std::string(What) + " at offset " + std::to_string(Index); };
    if (Lead == '\n') {
      ++Index;
      continue;
    }
    if (Lead < 0x20 || Lead == 0x7F) return At("a control byte");
    const size_t Length = Lead < 0x80 ? 1 : (Lead & 0xE0) == 0xC0 ? 2 : (Lead & 0xF0) == 0xE0 ? 3 : (Lead & 0xF8) == 0xF0 ? 4 : 0;
    // Length is 0 for a stray continuation byte. The size check also keeps the loop below from
    // reading past the end of a cut-off sequence.
    if (Length == 0 || Index + Length > Text.size()) return At("a byte that is not UTF-8");
    // The mask keeps the lead byte's payload bits and each following byte adds six. For E2 80 AE
    // that is 0x2, then 0x80, then 0x202E, which falls in a refused range.
    uint32_t CodePoint = Length == 1 ? Lead : Lead & (0x7F >> Length);
    for (size_t Follow = 1; Follow < Length; ++Follow) {
      const unsigned char Byte = static_cast<unsigned char>(Text[Index + Follow]);
      if ((Byte & 0xC0) != 0x80) return At("a byte that is not UTF-8");
      CodePoint = CodePoint << 6 | (Byte & 0x3F);
    }
    // C1 controls, and the format characters that change what is shown around them.
    const bool Hazard = (CodePoint >= 0x80 && CodePoint <= 0x9F) || CodePoint == 0xAD || CodePoint == 0x061C ||
                        CodePoint == 0x180E || (CodePoint >= 0x200B && CodePoint <= 0x200F) ||
                        (CodePoint >= 0x2028 && CodePoint <= 0x202E) || (CodePoint >= 0x2060 && CodePoint <= 0x206F) ||
                        CodePoint == 0xFEFF || (CodePoint >= 0xFFF9 && CodePoint <= 0xFFFB) ||
                        (CodePoint >= 0xE0000 && CodePoint <= 0xE007F);
    if (Hazard) return At("a C1 control or format character");
    Index += Length;
  }
  return std::string();
}

std::string FirstDifference(const FileSnapshot& Actual, const FileSnapshot& Expected) {
  for (const auto& [Name, Bytes] : Expected) {
    const auto Found = Actual.find(Name);
    if (Found == Actual.end()) return Name + " is missing";
    const std::vector<uint8_t>& Other = Found->second;
    for (size_t Offset = 0; Offset < std::min(Bytes.size(), Other.size()); ++Offset) {
      if (Bytes[Offset] != Other[Offset]) return Name + " differs first at offset " + std::to_string(Offset);
    }
    // Reached only when the shared part is equal, so one file is the start of the other.
    if (Bytes.size() != Other.size()) {
      return Name + " is " + std::to_string(Other.size()) + " bytes, expected " + std::to_string(Bytes.size());
    }
  }
  // The first loop walks only the expected names, so files that were added need this second pass.
  for (const auto& [Name, Bytes] : Actual) {
    if (Expected.count(Name) == 0) return Name + " is not expected";
  }
  return std::string();
}

}  // namespace tooltest
