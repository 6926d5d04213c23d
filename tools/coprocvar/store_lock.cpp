// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/coprocvar/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sim/directory_file_store.h"
#include "tools/coprocvar/text_codec.h"
#include "tools/coprocvar/tool_error.h"

namespace tool {
namespace {

// A blocked flock(2) wakes as soon as the holder lets go; a timer only bounds the wait. It repeats
// every slice, so that one that fires just before the call is made costs one slice more, no more.
constexpr std::chrono::milliseconds kWaitSlice{100};

void Interrupted(int) {}

// Blocks in flock for at most Slice; true when the lock was taken.
bool LockWithin(int File, int Operation, std::chrono::milliseconds Slice) {
  struct sigaction Quiet {}, Saved {};
  Quiet.sa_handler = Interrupted;  // no SA_RESTART: the signal ends the blocked call
  sigemptyset(&Quiet.sa_mask);
  ::sigaction(SIGALRM, &Quiet, &Saved);
  itimerval Timer{};
  Timer.it_value.tv_sec = Slice.count() / 1000;
  Timer.it_value.tv_usec = static_cast<suseconds_t>((Slice.count() % 1000) * 1000);
  Timer.it_interval = Timer.it_value;
  ::setitimer(ITIMER_REAL, &Timer, nullptr);
  const int Result = ::flock(File, Operation);
  const int Error = errno;
  const itimerval Off{};
  ::setitimer(ITIMER_REAL, &Off, nullptr);
  ::sigaction(SIGALRM, &Saved, nullptr);
  if (Result != 0 && Error != EINTR) HostIoError(std::string("the store lock: ") + std::strerror(Error));
  return Result == 0;
}

std::string CommandLine(const std::string& Pid) {
  std::ifstream In("/proc/" + Pid + "/cmdline", std::ios::binary);
  std::string Words((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  while (!Words.empty() && Words.back() == '\0') Words.pop_back();
  for (char& Character : Words) {
    if (Character == '\0') Character = ' ';
  }
  return EscapeText(Words);
}

}  // namespace

StoreLock StoreLock::Acquire(const sim::SandboxedFolder& Folder, LockMode Mode, std::chrono::milliseconds Wait) {
  const char* Name = sim::DirectoryFileStore::kLockFile;
  sim::HostDescriptor File(
      ::openat(Folder.Descriptor(), Name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
  if (!File.Valid() && Mode == LockMode::Shared && (errno == EROFS || errno == EACCES)) {
    File = sim::HostDescriptor(::openat(Folder.Descriptor(), Name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!File.Valid() && (errno == ENOENT || errno == EACCES)) return StoreLock(sim::HostDescriptor());
  }
  if (!File.Valid()) {
    HostIoError("the store lock " + (Folder.Root() / Name).string() + ": " +
                (errno == ELOOP ? std::string("a symbolic link (refused)") : std::strerror(errno)));
  }
  struct stat Status {};
  if (::fstat(File.Get(), &Status) != 0 || !S_ISREG(Status.st_mode)) {
    HostIoError("the store lock " + (Folder.Root() / Name).string() + ": not a regular file (refused)");
  }
  const int Operation = Mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH;
  if (::flock(File.Get(), Operation | LOCK_NB) == 0) return StoreLock(std::move(File));
  const auto Deadline = std::chrono::steady_clock::now() + Wait;
  for (;;) {
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
    if (Left.count() <= 0) break;
    if (LockWithin(File.Get(), Operation, std::min(Left, kWaitSlice))) return StoreLock(std::move(File));
  }
  HostIoError("the store folder " + Folder.Root().string() + " is in use by " + LockHolders(File.Get()) +
              "; gave up after waiting " + std::to_string(Wait.count() / 1000) + " s (see --wait)");
}

std::string LockHolders(int File) {
  struct stat Status {};
  if (::fstat(File, &Status) != 0) return "another process";
  // /proc/locks: "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF", the file as major:minor:inode.
  std::ifstream Locks("/proc/locks");
  std::string Line, Holders;
  while (std::getline(Locks, Line)) {
    std::istringstream Fields(Line);
    std::string Number, Kind, Advice, Access, Pid, Where;
    Fields >> Number >> Kind >> Advice >> Access >> Pid >> Where;
    // Waiters are listed as "->" lines under the lock they wait for; only holders are named.
    if (Kind != "FLOCK" || Pid == std::to_string(::getpid())) continue;
    const size_t Colon = Where.rfind(':');
    if (Colon == std::string::npos || Where.substr(Colon + 1) != std::to_string(Status.st_ino)) continue;
    if (!Holders.empty()) Holders += ", ";
    const std::string Command = CommandLine(Pid);
    Holders += "pid " + Pid + (Command.empty() ? "" : " (" + Command + ")");
  }
  return Holders.empty() ? "another process" : Holders;
}

}  // namespace tool
