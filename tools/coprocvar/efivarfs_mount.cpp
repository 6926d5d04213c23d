// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/coprocvar/efivarfs_mount.h"

// Serves the variables of one store as a FUSE file system with a single folder. RunMount checks
// its arguments, forks a server process unless told to stay in the foreground, boots the driver
// and gives libfuse a Mounted, which the callbacks get back through State(). A callback turns the
// path into a file name with InFolder, passes the work to VariableFiles and returns its result, a
// negative errno on failure. fuse_loop takes one request at a time, so the callbacks share that
// state without a lock. FUSE_USE_VERSION has to be defined before fuse.h, which selects its
// interface by it.
#define FUSE_USE_VERSION 35
#include <fuse.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>

#include "tools/coprocvar/commands.h"
#include "tools/coprocvar/text_codec.h"

namespace tool {
namespace {

// Lives on RunMount's stack and borrows Files, so both must outlast the libfuse loop that uses
// them.
struct Mounted {
  VariableFiles* Files;
  time_t Since;  // every file's times: the mount's start, as efivarfs gives them its own
};

// Valid only while libfuse is running a callback, because the context belongs to the current
// request. The pointer is the one that the init callback returned.
Mounted& State() { return *static_cast<Mounted*>(fuse_get_context()->private_data); }

// The mount's one folder holds every file: "/Boot0001-8be4df61-..." is the file Boot0001-8be4df61-...
bool InFolder(const char* Path, std::string* Name) {
  // A second slash would mean a subfolder, which the mount does not have: "/a/b" is refused here,
  // and "/" fails below because it leaves an empty name.
  if (Path[0] != '/' || std::strchr(Path + 1, '/') != nullptr) return false;
  *Name = Path + 1;
  return !Name->empty();
}

// Runs one request; nothing thrown ever reaches libfuse, a C library.
template <typename Body>
int Served(const char* Operation, const char* Path, Body&& Request) {
  try {
    return Request();
  } catch (const std::exception& Error) {
    // The calling program sees no more than EIO, so the cause goes to standard error, which the
    // background server keeps open.
    std::cerr << "coprocvar: mount: " << Operation << " " << EscapeText(Path) << ": " << Error.what() << "\n";
    return -EIO;
  }
}

void FileStat(struct stat* Stat, mode_t Mode, uint64_t Size) {
  std::memset(Stat, 0, sizeof(*Stat));
  Stat->st_mode = Mode;
  // A folder has two links by convention, its entry in the parent and its own "."; a file has one.
  Stat->st_nlink = S_ISDIR(Mode) ? 2 : 1;
  // The files belong to the user who runs the server. With the default_permissions mount option
  // the kernel checks access against this owner and the mode.
  Stat->st_uid = ::getuid();
  Stat->st_gid = ::getgid();
  Stat->st_size = static_cast<off_t>(Size);
  // st_blocks counts units of 512 bytes, rounded up: 1000 bytes give (1000 + 511) / 512 = 2.
  Stat->st_blocks = static_cast<blkcnt_t>((Size + 511) / 512);
  Stat->st_atime = Stat->st_mtime = Stat->st_ctime = State().Since;
}

int GetAttr(const char* Path, struct stat* Stat, fuse_file_info*) {
  return Served("stat", Path, [&] {
    if (std::strcmp(Path, "/") == 0) {
      FileStat(Stat, S_IFDIR | 0755, 0);
      return 0;
    }
    std::string Name;
    uint64_t Size = 0;
    if (!InFolder(Path, &Name)) return -ENOENT;
    // VariableFiles answers 0 or an error code that goes to libfuse unchanged, so it has to be a
    // negative errno. The other callbacks use the same pattern.
    if (const int Error = State().Files->Size(Name, &Size)) return Error;
    FileStat(Stat, S_IFREG | 0644, Size);
    return 0;
  });
}

int ReadFolder(const char* Path, void* Buffer, fuse_fill_dir_t Fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  return Served("list", Path, [&] {
    if (std::strcmp(Path, "/") != 0) return -ENOTDIR;
    std::vector<std::string> Names;
    if (const int Error = State().Files->List(&Names)) return Error;
    // An offset of 0 tells libfuse to collect the whole list itself, which is why the offset of
    // the request can be ignored.
    Fill(Buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    Fill(Buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    for (const std::string& Name : Names) Fill(Buffer, Name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
  });
}

// Called by both open and create, before the file is handed out. With direct_io the kernel passes
// on the caller's own sizes instead of filling whole cached pages.
void Uncached(fuse_file_info* Info) {
  // Every read and write goes to the driver: a variable's file is never what a cache kept.
  Info->direct_io = 1;
  Info->keep_cache = 0;
}

int OpenFile(const char* Path, fuse_file_info* Info) {
  return Served("open", Path, [&] {
    std::string Name;
    if (!InFolder(Path, &Name)) return -ENOENT;
    Uncached(Info);
    // Files->Open fills fh with its handle; reads, writes and the release then find the open file
    // by that handle and not by the path.
    return State().Files->Open(Name, Info->flags, &Info->fh);
  });
}

int CreateFile(const char* Path, mode_t, fuse_file_info* Info) {
  return Served("create", Path, [&] {
    std::string Name;
    // A name that cannot exist here is an invalid argument for create, whereas open reports it as
    // not found. The requested mode is ignored, since GetAttr shows 0644 for each file.
    if (!InFolder(Path, &Name)) return -EINVAL;
    Uncached(Info);
    return State().Files->Create(Name, Info->flags, &Info->fh);
  });
}

int ReadFile(const char* Path, char* Buffer, size_t Size, off_t Offset, fuse_file_info* Info) {
  return Served("read", Path, [&] {
    std::vector<uint8_t> Bytes;
    if (const int Error = State().Files->Read(Info->fh, static_cast<uint64_t>(Offset), Size, &Bytes)) return Error;
    // Buffer has room for Size bytes, so Files->Read must not return more. The test avoids a
    // memcpy from the null pointer that an empty vector may give; a result of 0 tells the reader
    // that the file has ended.
    if (!Bytes.empty()) std::memcpy(Buffer, Bytes.data(), Bytes.size());
    return static_cast<int>(Bytes.size());
  });
}

int WriteFile(const char* Path, const char* Buffer, size_t Size, off_t Offset, fuse_file_info* Info) {
  return Served("write", Path, [&] {
    return State().Files->Write(Info->fh, static_cast<uint64_t>(Offset), reinterpret_cast<const uint8_t*>(Buffer),
                                Size);
  });
}

int ReleaseFile(const char*, fuse_file_info* Info) {
  // libfuse calls this once for each successful open or create, after the last descriptor is
  // closed; the handle must not be used afterwards.
  State().Files->Release(Info->fh);
  return 0;
}

int RemoveFile(const char* Path) {
  return Served("unlink", Path, [&] {
    std::string Name;
    if (!InFolder(Path, &Name)) return -ENOENT;
    return State().Files->Unlink(Name);
  });
}

int TruncateFile(const char* Path, off_t, fuse_file_info*) {
  return Served("truncate", Path, [&] {
    std::string Name;
    if (!InFolder(Path, &Name)) return -ENOENT;
    return State().Files->Truncate(Name);
  });
}

int SetTimes(const char* Path, const timespec*, fuse_file_info*) {
  // touch(1) may: the times stay the mount's, as efivarfs keeps them only in memory.
  return Served("utimens", Path, [&] {
    std::string Name;
    uint64_t Size = 0;
    if (std::strcmp(Path, "/") == 0) return 0;
    if (!InFolder(Path, &Name)) return -ENOENT;
    // The size itself is not used: the call checks that the file exists, and its error code
    // becomes the answer.
    return State().Files->Size(Name, &Size);
  });
}

// These refusals are explicit because an operation left unset would be answered with ENOSYS, "not
// implemented", instead of "not permitted".
int NotHere(const char*, mode_t, fuse_file_info*) { return -EPERM; }
int NoOwners(const char*, uid_t, gid_t, fuse_file_info*) { return -EPERM; }
int NoFolders(const char*, mode_t) { return -EPERM; }
int NoRenames(const char*, const char*, unsigned int) { return -EPERM; }
int NoLinks(const char*, const char*) { return -EPERM; }

int Usage(const char* Path, struct statvfs* Stat) {
  return Served("statfs", Path, [&] {
    uint64_t Maximum = 0, Used = 0;
    if (const int Error = State().Files->Usage(&Maximum, &Used)) return Error;
    constexpr uint64_t kBlock = 4096;
    std::memset(Stat, 0, sizeof(*Stat));
    Stat->f_bsize = Stat->f_frsize = kBlock;
    Stat->f_blocks = Maximum / kBlock;
    // The comparison keeps the unsigned subtraction from wrapping when more is used than the
    // maximum. With a maximum of 65536 and 10000 used, 16 blocks exist and 55536 / 4096 = 13 are
    // free.
    Stat->f_bfree = Stat->f_bavail = (Maximum > Used ? Maximum - Used : 0) / kBlock;
    Stat->f_namemax = 255;
    return 0;
  });
}

// The immutable flag as chattr(1), lsattr(1) and libefivar ask for it (FS_IOC_GETFLAGS and
// FS_IOC_SETFLAGS, 4 bytes of flags as the kernel hands them to FUSE) and as the kernel itself asks
// for it before it changes the flags (FS_IOC_FSGETXATTR, FS_IOC_FSSETXATTR with a struct fsxattr).
int Control(const char* Path, unsigned int Command, void*, fuse_file_info*, unsigned int, void* Data) {
  return Served("ioctl", Path, [&] {
    std::string Name;
    // ENOTTY is the customary answer for an ioctl that a file does not support; the mount's folder
    // gets it too.
    if (!InFolder(Path, &Name)) return -ENOTTY;
    uint32_t Flags = 0;
    fsxattr Extended{};
    switch (Command) {
      case FS_IOC_GETFLAGS:
      // The command number encodes the size of its argument, so the 32-bit form is a different
      // number and needs a case of its own.
      case FS_IOC32_GETFLAGS:
        if (const int Error = State().Files->GetFlags(Name, &Flags)) return Error;
        std::memcpy(Data, &Flags, sizeof(Flags));
        return 0;
      case FS_IOC_SETFLAGS:
      case FS_IOC32_SETFLAGS:
        std::memcpy(&Flags, Data, sizeof(Flags));
        return State().Files->SetFlags(Name, Flags);
      case FS_IOC_FSGETXATTR:
        if (const int Error = State().Files->GetFlags(Name, &Flags)) return Error;
        // The two interfaces use different bits for the same flag, so it is translated here and
        // back again in FS_IOC_FSSETXATTR. The other fields stay zero.
        Extended.fsx_xflags = (Flags & kImmutableFlag) != 0 ? FS_XFLAG_IMMUTABLE : 0;
        std::memcpy(Data, &Extended, sizeof(Extended));
        return 0;
      case FS_IOC_FSSETXATTR:
        std::memcpy(&Extended, Data, sizeof(Extended));
        // Asking for a flag that cannot be kept is refused, so that the caller does not take it as
        // set.
        if ((Extended.fsx_xflags & ~FS_XFLAG_IMMUTABLE) != 0) return -EOPNOTSUPP;
        return State().Files->SetFlags(Name, (Extended.fsx_xflags & FS_XFLAG_IMMUTABLE) != 0 ? kImmutableFlag : 0);
      default:
        return -ENOTTY;
    }
  });
}

// With zero timeouts the kernel keeps neither attributes nor names, found or missing, and asks the
// server again at each lookup.
void* Start(fuse_conn_info*, fuse_config* Config) {
  Config->direct_io = 1;
  Config->kernel_cache = 0;
  Config->attr_timeout = 0;
  Config->entry_timeout = 0;
  Config->negative_timeout = 0;
  // What init returns replaces private_data, so returning anything else would break State() in the
  // callbacks that follow.
  return fuse_get_context()->private_data;
}

fuse_operations Operations() {
  fuse_operations Ops{};
  Ops.init = Start;
  Ops.getattr = GetAttr;
  Ops.readdir = ReadFolder;
  Ops.open = OpenFile;
  Ops.create = CreateFile;
  Ops.read = ReadFile;
  Ops.write = WriteFile;
  Ops.release = ReleaseFile;
  Ops.unlink = RemoveFile;
  Ops.truncate = TruncateFile;
  Ops.utimens = SetTimes;
  Ops.chmod = NotHere;
  Ops.chown = NoOwners;
  Ops.mkdir = NoFolders;
  Ops.rmdir = [](const char*) { return -EPERM; };
  Ops.rename = NoRenames;
  Ops.link = NoLinks;
  Ops.symlink = NoLinks;
  Ops.statfs = Usage;
  Ops.ioctl = Control;
  return Ops;
}

// The server runs in a process of its own, in a session of its own, which opens and locks the store,
// boots the driver and mounts; the command waits for it to say it is ready, then returns, or takes
// the server's exit code when it ends before. The server keeps standard error for what it reports.
class Server {
 public:
  // In the command: the exit code to return. In the server: nothing.
  std::optional<int> Start(const std::string& Folder, bool Json) {
    // The server reports through this pipe: one byte means that the mount is ready, and end of
    // file means that the server ended before that.
    int Pipe[2];
    if (::pipe(Pipe) != 0) HostIoError(std::string("mount: ") + std::strerror(errno));
    // Flushed before the fork, as text still in the buffers would be copied into the child and
    // could be printed twice.
    std::cout.flush();
    std::cerr.flush();
    const pid_t Child = ::fork();
    if (Child < 0) HostIoError(std::string("mount: cannot start the server: ") + std::strerror(errno));
    if (Child == 0) {
      ::close(Pipe[0]);
      ReadyPipe_ = Pipe[1];
      ::setsid();
      // No value tells RunMount that it now runs in the server and has to go on to boot and mount.
      return std::nullopt;
    }
    ::close(Pipe[1]);
    // The command has closed its own write end above; with it open, the read would wait forever if
    // the server died.
    char Byte = 0;
    const bool Ready = ::read(Pipe[0], &Byte, 1) == 1;
    ::close(Pipe[0]);
    if (!Ready) {
      int Status = 0;
      if (::waitpid(Child, &Status, 0) != Child || !WIFEXITED(Status)) return kExitHostIo;
      // An exit code of 0 without the ready byte still means that nothing was mounted, so it
      // becomes kExitHostIo. A failing code is passed on, and a server killed by a signal gives
      // kExitHostIo above.
      return WEXITSTATUS(Status) == kExitSuccess ? kExitHostIo : WEXITSTATUS(Status);
    }
    if (Json) {
      std::cout << nlohmann::ordered_json{{"mounted", Folder}, {"pid", Child}}.dump(2) << "\n";
    } else {
      std::cout << "mounted on " << EscapeText(Folder) << ", served by pid " << Child << "; unmount with `coprocvar umount "
                << EscapeText(Folder) << "`\n";
    }
    return kExitSuccess;
  }

  // In the server, once the mount is there: the command may return.
  void Ready() {
    // In the foreground no pipe was made and ReadyPipe_ is still -1, so the process keeps its
    // working folder and its standard streams.
    if (ReadyPipe_ < 0) return;
    if (::chdir("/") != 0) {
      // The server needs no working folder: every path it uses is open already.
    }
    // Standard output is let go before the byte is sent; a caller that reads the command's output
    // to its end would otherwise wait as long as the server lives.
    const int Null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (Null >= 0) {
      ::dup2(Null, STDIN_FILENO);
      ::dup2(Null, STDOUT_FILENO);
      ::close(Null);
    }
    (void)!::write(ReadyPipe_, "1", 1);
    ::close(ReadyPipe_);
    ReadyPipe_ = -1;
  }

 private:
  int ReadyPipe_ = -1;
};

}  // namespace

MountOptions ParseMountOptions(const std::string& Text, bool* Runtime) {
  MountOptions Options;
  *Runtime = false;
  size_t Start = 0;
  // An empty text sets no option. "runtime,ro" is cut at the comma at 7 and goes on from 8; a
  // trailing comma, as in "ro,", leaves an empty option, which is refused as unknown.
  while (Start <= Text.size() && !Text.empty()) {
    const size_t Comma = Text.find(',', Start);
    const std::string Option = Text.substr(Start, Comma == std::string::npos ? std::string::npos : Comma - Start);
    if (Option == "runtime") {
      *Runtime = true;
    } else if (Option == "boot") {
      *Runtime = false;
    } else if (Option == "defer") {
      Options.Defer = true;
    } else if (Option == "flush") {
      // Flush includes Defer, so "flush" alone sets both.
      Options.Defer = Options.Flush = true;
    } else if (Option == "ro") {
      Options.ReadOnly = true;
    } else if (Option != "rw") {
      UsageError("mount: unknown option " + Quote(Option) + " (known: boot, runtime, defer, flush, ro, rw)");
    }
    if (Comma == std::string::npos) break;
    Start = Comma + 1;
  }
  return Options;
}

int RunMount(ToolContext& Context, const MountArgs& Args) {
  bool Runtime = false;
  // Options and folder are checked before the fork, so a mistake is reported by the command itself
  // and no server is started for it.
  const MountOptions Options = ParseMountOptions(Args.Options, &Runtime);
  struct stat Folder {};
  if (::stat(Args.Folder.c_str(), &Folder) != 0) {
    HostIoError("mount: " + Quote(Args.Folder) + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(Folder.st_mode)) HostIoError("mount: " + Quote(Args.Folder) + " is not a folder");
  if (Runtime) Context.ChooseRuntime();
  Server Serving;
  if (!Args.Foreground) {
    // The fork comes before the boot and before libfuse is set up, so the store and the mount
    // belong to the server process alone. The command process leaves here with its exit code.
    if (const std::optional<int> Exit = Serving.Start(Args.Folder, Context.Json())) return *Exit;
  }
  (void)BootedService(Context);
  VariableFiles Files(Context, Options);
  Mounted State{&Files, std::time(nullptr)};

  std::vector<std::string> Words = {"coprocvar", "-o",
                                    std::string("fsname=coprocvar,subtype=coprocvar,default_permissions") +
                                        (Options.ReadOnly ? ",ro" : "")};
  std::vector<char*> Argv;
  // Argv points into the strings of Words, so Words must neither change nor go away while libfuse
  // reads the arguments.
  for (std::string& Word : Words) Argv.push_back(Word.data());
  fuse_args FuseArgs = FUSE_ARGS_INIT(static_cast<int>(Argv.size()), Argv.data());
  const fuse_operations Ops = Operations();
  fuse* Server = fuse_new(&FuseArgs, &Ops, sizeof(Ops), &State);
  fuse_opt_free_args(&FuseArgs);
  if (Server == nullptr) HostIoError("mount: libfuse could not set up the file system");
  if (fuse_mount(Server, Args.Folder.c_str()) != 0) {
    // The handle is released first, because HostIoError does not come back here.
    fuse_destroy(Server);
    HostIoError("mount: cannot mount on " + Quote(Args.Folder) + " (libfuse's reason is above; is /dev/fuse there?)");
  }
  // Called only once the mount exists, so a program started after the command returns finds it.
  // The kernel holds early requests until the loop below takes them.
  Serving.Ready();
  fuse_session* Session = fuse_get_session(Server);
  (void)fuse_set_signal_handlers(Session);
  const int Served = fuse_loop(Server);
  fuse_remove_signal_handlers(Session);
  fuse_unmount(Server);
  fuse_destroy(Server);
  if (Served != 0) {
    std::cerr << "coprocvar: mount: the server of " << EscapeText(Args.Folder) << " stopped on an error\n";
    return Context.Finish(kExitHostIo);
  }
  return Context.Finish(kExitSuccess);
}

int RunUmount(const std::string& Folder) {
  if (::umount2(Folder.c_str(), 0) == 0) return kExitSuccess;
  // Only missing permission is worth a second try with the helper; another error, such as a folder
  // that is not a mount point, would be the same there.
  if (errno != EPERM) HostIoError("umount: " + Quote(Folder) + ": " + std::strerror(errno));
  // Not allowed to unmount here: fusermount3, which may for the user who mounted, does it.
  const pid_t Child = ::fork();
  if (Child < 0) HostIoError(std::string("umount: ") + std::strerror(errno));
  if (Child == 0) {
    ::execlp("fusermount3", "fusermount3", "-u", Folder.c_str(), static_cast<char*>(nullptr));
    // Reached only when execlp fails, since on success the new program replaces this process.
    std::cerr << "coprocvar: umount: cannot run fusermount3: " << std::strerror(errno) << "\n";
    ::_exit(kExitHostIo);
  }
  int Status = 0;
  // No message is added here, as fusermount3 shares standard error and reports its own failures.
  if (::waitpid(Child, &Status, 0) != Child || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0) return kExitHostIo;
  return kExitSuccess;
}

}  // namespace tool
