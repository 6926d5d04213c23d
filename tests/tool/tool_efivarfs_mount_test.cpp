// SPDX-License-Identifier: BSD-2-Clause-Patent
// coprocvar mount: the store as an efivarfs file system, used by the real efibootmgr and efivar and
// by plain shell tools. What they write is read back by coprocvar after the unmount, what coprocvar
// wrote before is shown by them, and where they rely on the kernel's efivarfs (whole-file writes,
// the immutable flag, errno values, sizes) the mount behaves as it does. Without /dev/fuse (or
// without the right to mount) these tests are skipped, and say why; the loop-device test likewise.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tool_runner.h"
#include "uefi_values.h"

namespace tooltest {
namespace {

const std::string kGlobalLower = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
const std::string kVendor = "11111111-2222-3333-4444-555555555555";

// Why this machine cannot run a FUSE mount, or "" when it may.
std::string FuseMissing() {
  const int Device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (Device < 0) return std::string("no usable /dev/fuse here: ") + std::strerror(errno);
  close(Device);
  if (geteuid() != 0 && !Installed("fusermount3")) return "not root, and fusermount3 (fuse3) is not installed";
  return "";
}

std::vector<uint8_t> FileBytes(const std::vector<uint8_t>& Attributes, const std::vector<uint8_t>& Data) {
  std::vector<uint8_t> Bytes = Attributes;
  Bytes.insert(Bytes.end(), Data.begin(), Data.end());
  return Bytes;
}
const std::vector<uint8_t> kNvBsRt = {0x07, 0x00, 0x00, 0x00};

class ToolEfivarfsMount : public ToolTest {
 protected:
  void SetUp() override {
    const std::string Missing = FuseMissing();
    if (!Missing.empty()) GTEST_SKIP() << Missing;
    Mount = Temp / "efivars";
    fs::create_directories(Mount);
    ServerErrors = Temp / "mount.err";
  }

  void TearDown() override {
    if (ServerPid > 0) {
      // A test that failed half way leaves no mount behind.
      umount2(Mount.c_str(), MNT_DETACH);
      WaitForServer();
    }
    for (const std::string& Device : LoopDevices) Program({"losetup", "-d", Device});
  }

  // Mounts the store with Args after "mount STORE DIR"; false, with the test skipped, when the
  // machine refuses FUSE mounts; the server's standard error goes to ServerErrors.
  bool MountStore(const std::vector<std::string>& Args = {}, const std::vector<std::string>& Global = {}) {
    std::vector<std::string> Words = {"/bin/sh", "-c", "exec \"$@\" 2>>\"$0\"", ServerErrors.string(), COPROCVAR_TOOL_PATH,
                                      "--format", "json"};
    Words.insert(Words.end(), Global.begin(), Global.end());
    Words.insert(Words.end(), {"mount", Store.string(), Mount.string()});
    Words.insert(Words.end(), Args.begin(), Args.end());
    const ToolRun Run = Program(Words);
    const std::string Err = ServerText();
    if (Run.Exit != 0 && (Err.find("Operation not permitted") != std::string::npos ||
                          Err.find("Permission denied") != std::string::npos)) {
      [&] { GTEST_SKIP() << "FUSE mounts are not allowed here: " << Err; }();
      return false;
    }
    EXPECT_EQ(Run.Exit, 0) << Err << Run.Out;
    if (Run.Exit != 0) return false;
    ServerPid = Run.Json()["pid"].get<int>();
    return true;
  }

  // Unmounts and waits until the server has let go of the store.
  void Unmount() {
    const ToolRun Run = Tool({"umount", Mount.string()});
    EXPECT_EQ(Run.Exit, 0) << Run.Err;
    WaitForServer();
    // Under the sanitizers, what they found in the server is on its standard error.
    for (const char* Finding : {"Sanitizer", "runtime error:"}) {
      EXPECT_EQ(ServerText().find(Finding), std::string::npos) << ServerText();
    }
  }

  void WaitForServer() {
    for (int Poll = 0; Poll < 400 && Running(ServerPid); ++Poll) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_FALSE(Running(ServerPid)) << "the server is still running";
    ServerPid = -1;
  }

  // Whether the process runs: it is there and no zombie (whoever inherited it may reap it late).
  static bool Running(int Pid) {
    std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
    std::string Line;
    if (!std::getline(Stat, Line)) return false;
    const size_t Name = Line.rfind(')');
    return Name != std::string::npos && Name + 2 < Line.size() && Line[Name + 2] != 'Z';
  }

  std::string ServerText() const {
    std::ifstream In(ServerErrors);
    return std::string((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  }

  // A program run with EFIVARFS_PATH naming the mount, as libefivar reads it.
  ToolRun OnMount(const std::vector<std::string>& Words, const std::string& Input = std::string()) const {
    return Program(Words, {"EFIVARFS_PATH=" + Mount.string() + "/"}, Input);
  }
  // bash, whose printf names the errno of a failed write.
  ToolRun Shell(const std::string& Command) const { return Program({"bash", "-c", Command}); }
  std::vector<uint8_t> File(const std::string& Name) const { return ReadBytes(Mount / Name); }

  void PutValue(const std::string& Variable, const std::vector<uint8_t>& Data) {
    WriteBytes(Temp / "value.bin", Data);
    Ok({"set", Variable, "--file", (Temp / "value.bin").string()});
  }

  fs::path Mount;
  fs::path ServerErrors;
  int ServerPid = -1;
  std::vector<std::string> LoopDevices;
};

TEST_F(ToolEfivarfsMount, EfibootmgrAndEfivarWorkOnTheMountAndCoprocvarReadsWhatTheyWrote) {
  for (const char* Program : {"efibootmgr", "efivar"}) {
    if (!Installed(Program)) GTEST_SKIP() << Program << " is not installed";
  }
  PutValue("Boot0000-" + kGlobal, LoadOption(1, "first", DiskFilePath("\\EFI\\first.efi")));
  PutValue("Boot0001-" + kGlobal, LoadOption(1, "second", DiskFilePath("\\EFI\\second.efi")));
  PutValue("BootOrder-" + kGlobal, {0x00, 0x00, 0x01, 0x00});
  PutValue("Timeout-" + kGlobal, {0x05, 0x00});
  if (!MountStore()) return;

  // What coprocvar wrote, as efibootmgr shows it.
  const ToolRun Listed = OnMount({"efibootmgr", "-v"});
  ASSERT_EQ(Listed.Exit, 0) << Listed.Err;
  for (const std::string& Line : {std::string("BootOrder: 0000,0001"), std::string("Timeout: 5 seconds"),
                                  "Boot0000* first\t" + DiskFilePathText("\\EFI\\first.efi"),
                                  "Boot0001* second\t" + DiskFilePathText("\\EFI\\second.efi")}) {
    EXPECT_NE(Listed.Out.find(Line), std::string::npos) << Line << "\n" << Listed.Out;
  }
  // Each change of efibootmgr, as the file shows it afterwards: a shorter BootOrder leaves nothing
  // of the longer one behind.
  const struct {
    std::vector<std::string> Args;
    std::string File;
    std::vector<uint8_t> Data;
  } Changes[] = {
      {{"-o", "0001,0000"}, "BootOrder", {0x01, 0x00, 0x00, 0x00}},
      {{"-o", "0001"}, "BootOrder", {0x01, 0x00}},
      {{"-n", "0000"}, "BootNext", {0x00, 0x00}},
      {{"-t", "9"}, "Timeout", {0x09, 0x00}},
  };
  for (const auto& Change : Changes) {
    std::vector<std::string> Words = {"efibootmgr"};
    Words.insert(Words.end(), Change.Args.begin(), Change.Args.end());
    const ToolRun Run = OnMount(Words);
    EXPECT_EQ(Run.Exit, 0) << Change.Args[0] << "\n" << Run.Err;
    EXPECT_EQ(File(Change.File + "-" + kGlobalLower), FileBytes(kNvBsRt, Change.Data)) << Change.Args[0];
  }
  // -A and -a clear and set the option's LOAD_OPTION_ACTIVE; -B deletes it and takes it out of BootOrder.
  const std::string Second = "Boot0001-" + kGlobalLower;
  ASSERT_EQ(OnMount({"efibootmgr", "-b", "0001", "-A"}).Exit, 0);
  EXPECT_EQ(File(Second)[4], 0x00);
  ASSERT_EQ(OnMount({"efibootmgr", "-b", "0001", "-a"}).Exit, 0);
  EXPECT_EQ(File(Second)[4], 0x01);
  ASSERT_EQ(OnMount({"efibootmgr", "-b", "0000", "-B"}).Exit, 0);
  EXPECT_FALSE(fs::exists(Mount / ("Boot0000-" + kGlobalLower)));

  // efivar lists and prints what is there, writes a new variable and "appends", which this driver
  // turns into a replacement.
  const ToolRun Names = OnMount({"efivar", "-l"});
  EXPECT_NE(Names.Out.find(kGlobalLower + "-Boot0001\n"), std::string::npos) << Names.Out;
  const ToolRun Printed = OnMount({"efivar", "-p", "-n", kGlobalLower + "-Timeout"});
  EXPECT_NE(Printed.Out.find("Name: \"Timeout\""), std::string::npos) << Printed.Out;
  EXPECT_NE(Printed.Out.find("00000000  09 00"), std::string::npos) << Printed.Out;
  WriteBytes(Temp / "first.bin", {'o', 'n', 'e'});
  WriteBytes(Temp / "second.bin", {'t', 'w', 'o', '!'});
  EXPECT_EQ(OnMount({"efivar", "-t", "7", "-w", "-n", kVendor + "-Written", "-f", "first.bin"}).Exit, 0);
  EXPECT_EQ(File("Written-" + kVendor), FileBytes(kNvBsRt, {'o', 'n', 'e'}));
  EXPECT_EQ(OnMount({"efivar", "-t", "7", "-a", "-n", kVendor + "-Written", "-f", "second.bin"}).Exit, 0);
  EXPECT_EQ(File("Written-" + kVendor), FileBytes(kNvBsRt, {'t', 'w', 'o', '!'})) << "APPEND_WRITE replaces";
  EXPECT_NE(ServerText().find("replaces its data with APPEND_WRITE: it does not append"), std::string::npos)
      << ServerText();

  Unmount();
  const ToolRun Check = Tool({"check"});
  EXPECT_EQ(Check.Exit, 0) << Check.Out;
  EXPECT_NE(Check.Out.find("consistent"), std::string::npos);
  std::map<std::string, json> Decoded;
  const json Listing = Ok({"--format", "json", "list", "--decode"}).Json();
  for (const json& Variable : Listing["variables"]) Decoded[Variable["name"].get<std::string>()] = Variable["decoded"];
  SCOPED_TRACE(Listing.dump(1));
  EXPECT_EQ(Decoded.count("Boot0000"), 0u);
  EXPECT_EQ(Decoded["BootOrder"]["options"], json({"Boot0001"}));
  EXPECT_EQ(Decoded["BootNext"]["option"], "Boot0000");
  EXPECT_EQ(Decoded["Timeout"]["seconds"], 9);
  EXPECT_EQ(Decoded["Boot0001"]["attribute_names"], "ACTIVE");
  EXPECT_EQ(Ok({"--format", "json", "get", "Written-" + kVendor}).Json()["data"], "74776f21");
}

TEST_F(ToolEfivarfsMount, EfibootmgrMakesABootOptionForADiskOnALoopDevice) {
  for (const char* Program : {"efibootmgr", "losetup", "sfdisk"}) {
    if (!Installed(Program)) GTEST_SKIP() << Program << " is not installed";
  }
  if (!fs::exists("/dev/loop-control")) GTEST_SKIP() << "no loop devices here (/dev/loop-control is missing)";
  const fs::path Image = Temp / "disk.img";
  WriteBytes(Image, {});
  fs::resize_file(Image, 16u << 20);
  ASSERT_EQ(Program({"sfdisk", "-q", Image.string()}, {}, "label: gpt\n,,U\n").Exit, 0);
  const ToolRun Attached = Program({"losetup", "--find", "--show", Image.string()});
  if (Attached.Exit != 0) GTEST_SKIP() << "no loop device can be attached here: " << Attached.Err;
  const std::string Device = Attached.Out.substr(0, Attached.Out.find('\n'));
  LoopDevices.push_back(Device);
  if (!MountStore()) return;
  const ToolRun Made = OnMount({"efibootmgr", "-c", "-d", Device, "-p", "1", "-L", "coprocvar test", "-l",
                                "\\EFI\\test\\grubx64.efi"});
  ASSERT_EQ(Made.Exit, 0) << Made.Err << Made.Out;
  EXPECT_NE(Made.Out.find("Boot0000* coprocvar test"), std::string::npos) << Made.Out;
  Unmount();
  const json Option = Ok({"--format", "json", "get", "Boot0000-" + kGlobal, "--decode"}).Json()["decoded"];
  EXPECT_EQ(Option["description"], "coprocvar test");
  const std::string Path = Option["device_path"];
  EXPECT_EQ(Path.rfind("HD(1,GPT,", 0), 0u) << Path;
  EXPECT_NE(Path.find("/File(\\EFI\\test\\grubx64.efi)"), std::string::npos) << Path;
  EXPECT_EQ(Ok({"--format", "json", "get", "BootOrder-" + kGlobal, "--decode"}).Json()["decoded"]["options"],
            json({"Boot0000"}));
}

TEST_F(ToolEfivarfsMount, PlainFileToolsMeetTheKernelsRules) {
  for (const char* Program : {"chattr", "lsattr"}) {
    if (!Installed(Program)) GTEST_SKIP() << Program << " is not installed";
  }
  PutValue("Kept-" + kVendor, {0x4B});
  const fs::path Settings = Temp / "small.json";
  std::ofstream(Settings) << R"({"critical_store_size": 4096})";
  Ok({"--platform", Settings.string(), "set", "Setup-A04A27F4-DF00-4D42-B552-39511302113D", "--hex", "0102"});
  if (!MountStore({}, {"--platform", Settings.string()})) return;
  const std::string Kept = (Mount / ("Kept-" + kVendor)).string();
  const std::string Setup = (Mount / "Setup-a04a27f4-df00-4d42-b552-39511302113d").string();
  const std::string New = (Mount / ("New-" + kVendor)).string();

  // A variable of no GUID the kernel lets be removed is immutable: neither written nor removed
  // until the flag is cleared.
  EXPECT_NE(Shell("lsattr '" + Kept + "'").Out.find("----i"), std::string::npos);
  for (const std::string& Command : {"printf '\\007\\000\\000\\000x' > '" + Kept + "'", "rm '" + Kept + "'"}) {
    const ToolRun Run = Shell(Command);
    EXPECT_NE(Run.Exit, 0) << Command;
    EXPECT_NE(Run.Err.find("Operation not permitted"), std::string::npos) << Command << "\n" << Run.Err;
  }
  EXPECT_EQ(ReadBytes(Kept), FileBytes(kNvBsRt, {0x4B}));
  ASSERT_EQ(Shell("chattr -i '" + Kept + "' '" + Setup + "'").Exit, 0);
  EXPECT_EQ(Shell("lsattr '" + Kept + "'").Out.find("----i"), std::string::npos);
  std::vector<uint8_t> Large = kNvBsRt;
  Large.resize(4 + 5000, 0x5A);
  WriteBytes(Temp / "large.bin", Large);

  // Each write is the whole file; a write the driver refuses, or that is no variable's file, leaves
  // the variable as it was, with the kernel's errno.
  const struct {
    std::string Command;
    std::string Error;
    std::string File;
    std::vector<uint8_t> After;
  } Writes[] = {
      {"printf '\\007\\000\\000\\000xyz' > '" + Kept + "'", "", Kept, FileBytes(kNvBsRt, {'x', 'y', 'z'})},
      {"printf '\\007\\000\\000\\000q' > '" + Kept + "'", "", Kept, FileBytes(kNvBsRt, {'q'})},
      {"printf '\\007\\000' > '" + Kept + "'", "Invalid argument", Kept, FileBytes(kNvBsRt, {'q'})},
      {"printf '\\007\\001\\000\\000q' > '" + Kept + "'", "Invalid argument", Kept, FileBytes(kNvBsRt, {'q'})},
      {"printf 'z' | dd of='" + Kept + "' bs=1 seek=4 conv=notrunc", "Invalid argument", Kept, FileBytes(kNvBsRt, {'q'})},
      {"cat large.bin > '" + Setup + "'", "No space left on device", Setup, FileBytes(kNvBsRt, {0x01, 0x02})},
      {"printf '\\007\\000\\000\\000new' > '" + New + "'", "", New, FileBytes(kNvBsRt, {'n', 'e', 'w'})},
  };
  for (const auto& Write : Writes) {
    const ToolRun Run = Shell(Write.Command);
    if (Write.Error.empty()) {
      EXPECT_EQ(Run.Exit, 0) << Write.Command << "\n" << Run.Err;
    } else {
      EXPECT_NE(Run.Err.find(Write.Error), std::string::npos) << Write.Command << "\n" << Run.Err << ServerText();
    }
    EXPECT_EQ(ReadBytes(Write.File), Write.After) << Write.Command;
    EXPECT_EQ(fs::file_size(Write.File), Write.After.size()) << "stat's size is the file's";
  }
  EXPECT_NE(ServerText().find("EFI_OUT_OF_RESOURCES"), std::string::npos) << ServerText();
  EXPECT_NE(ServerText().find("2 bytes are fewer than the 4 of the attributes"), std::string::npos) << ServerText();

  // Only variables' files and nothing else: no folder, no other name, no rename.
  for (const std::string& Command : {"mkdir '" + (Mount / "folder").string() + "'",
                                     "mv '" + New + "' '" + (Mount / ("Moved-" + kVendor)).string() + "'"}) {
    EXPECT_NE(Shell(Command).Err.find("Operation not permitted"), std::string::npos) << Command;
  }
  EXPECT_NE(Shell("touch '" + (Mount / "README").string() + "'").Err.find("Invalid argument"), std::string::npos);
  // A new file of such a GUID is immutable too, once made, as the kernel makes it.
  EXPECT_NE(Shell("rm '" + New + "'").Err.find("Operation not permitted"), std::string::npos);
  ASSERT_EQ(Shell("chattr -i '" + New + "' && rm '" + Kept + "' '" + New + "'").Exit, 0);
  EXPECT_FALSE(fs::exists(Kept));

  Unmount();
  EXPECT_EQ(Tool({"get", "Kept-" + kVendor}).Exit, 1) << "deleted";
  EXPECT_EQ(Tool({"get", "New-" + kVendor}).Exit, 1) << "deleted";
  EXPECT_EQ(Ok({"--platform", Settings.string(), "--format", "json", "get", "Setup-A04A27F4-DF00-4D42-B552-39511302113D"})
                .Json()["data"],
            "0102");
  EXPECT_EQ(Tool({"--platform", Settings.string(), "check"}).Exit, 0);
}

TEST_F(ToolEfivarfsMount, AHostFailureIsEioWithTheStatusOnTheServersStandardError) {
  PutValue("Kept-" + kVendor, {0x4B});
  if (!MountStore()) return;
  // Every data file a new variable could get is a folder now: its write fails on the host.
  for (int Number = 0; Number <= 252; ++Number) {
    char Name[16];
    std::snprintf(Name, sizeof(Name), "NVS/VAR_%03d", Number);
    if (!fs::exists(Store / Name)) fs::create_directory(Store / Name);
  }
  const ToolRun Run = Shell("printf '\\007\\000\\000\\000x' > '" + (Mount / ("Doomed-" + kVendor)).string() + "'");
  EXPECT_NE(Run.Err.find("Input/output error"), std::string::npos) << Run.Err << ServerText();
  EXPECT_NE(ServerText().find("mount: set Doomed-11111111-2222-3333-4444-555555555555: EFI_"), std::string::npos)
      << ServerText();
  EXPECT_NE(ServerText().find("host I/O error in the store folder"), std::string::npos) << ServerText();
  EXPECT_EQ(ReadBytes(Mount / ("Kept-" + kVendor)), FileBytes(kNvBsRt, {0x4B})) << "what was there stays readable";
  Unmount();
}

TEST_F(ToolEfivarfsMount, TheRuntimePhaseDeferralAndReadOnlyAreMountOptions) {
  const fs::path Trace = Temp / "trace";
  if (!MountStore({"-o", "runtime,defer"}, {"--trace", Trace.string()})) return;
  const std::string Deferred = (Mount / ("Deferred-" + kVendor)).string();
  ASSERT_EQ(Shell("printf '\\007\\000\\000\\000de' > '" + Deferred + "'").Exit, 0);
  EXPECT_EQ(ReadBytes(Deferred), FileBytes(kNvBsRt, {'d', 'e'}));
  Unmount();
  const std::string Traced = std::string((std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(Trace))),
                                         std::istreambuf_iterator<char>());
  EXPECT_NE(Traced.find("# boot (runtime: End of DXE follows)"), std::string::npos);
  EXPECT_NE(Traced.find("# agent drains the queue"), std::string::npos) << "the write was deferred, then carried";
  EXPECT_NE(Traced.find("agent-deliver"), std::string::npos);
  EXPECT_EQ(Ok({"--format", "json", "get", "Deferred-" + kVendor}).Json()["data"], "6465");

  if (!MountStore({"-o", "ro"})) return;
  const ToolRun Refused = Shell("printf '\\007\\000\\000\\000x' > '" + Deferred + "'");
  EXPECT_NE(Refused.Err.find("Read-only file system"), std::string::npos) << Refused.Err;
  EXPECT_EQ(ReadBytes(Deferred), FileBytes(kNvBsRt, {'d', 'e'}));
  Unmount();
}

TEST_F(ToolEfivarfsMount, TheMountHoldsTheStoreForItsLife) {
  PutValue("Kept-" + kVendor, {0x4B});
  if (!MountStore()) return;
  const ToolRun Busy = Tool({"--wait", "0", "list"});
  EXPECT_EQ(Busy.Exit, 4) << Busy.Err;
  EXPECT_NE(Busy.Err.find("is in use by pid " + std::to_string(ServerPid)), std::string::npos) << Busy.Err;
  fs::create_directories(Temp / "second");
  const ToolRun Twice = Tool({"--wait", "0", "mount", Store.string(), (Temp / "second").string()});
  EXPECT_EQ(Twice.Exit, 4) << Twice.Err;
  Unmount();
  EXPECT_EQ(Ok({"list"}).Out.find("Kept-11111111-2222-3333-4444-555555555555") != std::string::npos, true);
}

// What is refused before FUSE is ever asked, on any machine.
class ToolMountArguments : public ToolTest {};

TEST_F(ToolMountArguments, UnknownOptionsAndMissingFoldersAreRefusedBeforeMounting) {
  fs::create_directories(Temp / "folder");
  const struct {
    std::vector<std::string> Args;
    int Exit;
    const char* Message;
  } Cases[] = {
      {{"mount", Store.string(), (Temp / "folder").string(), "-o", "defer,nosuch"}, 2, "unknown option \"nosuch\""},
      {{"mount", Store.string(), (Temp / "missing").string()}, 4, "No such file or directory"},
      {{"mount", Store.string()}, 2, "folder is required"},
      {{"umount", (Temp / "folder").string()}, 4, "umount:"},
  };
  for (const auto& Case : Cases) {
    const ToolRun Run = Tool(Case.Args);
    EXPECT_EQ(Run.Exit, Case.Exit) << Case.Args[0] << "\n" << Run.Err;
    EXPECT_NE(Run.Err.find(Case.Message), std::string::npos) << Run.Err;
  }
  EXPECT_FALSE(fs::exists(Store)) << "nothing made";
}

}  // namespace
}  // namespace tooltest
