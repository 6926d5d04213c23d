// SPDX-License-Identifier: BSD-2-Clause-Patent
// The driver's module state resets by construction: whatever its globals hold, ResetModuleState (which
// the host loader calls before each entry) returns every byte of the driver's data and bss to what the
// image holds at its start. The program is linked with the module-state script (sim/ModuleState.cmake),
// which gathers those bytes; it keeps them as they are before any driver code runs, runs the driver
// through its entry points (both stores, both transports, a reclaim, deferred writes with the flush and
// with the agent's commands, an enumeration, the sleep entries), then overwrites each of the driver's
// globals with a marker, as a state no reset may assume anything of, resets and compares. A global
// that does not come back is named, so a unit that adds one without resetting it fails here:
//   FAIL: ResetModuleState leaves globals of the driver as they were: <name> (<bytes> bytes), ...
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "front_end/driver_startup.h"
#include "sim/asan_poison.h"
#include "sim/message_crypto.h"
#include "sim/module_state.h"
#include "sim/reference_agent.h"
#include "sim/signed_path.h"
#include "sim/sim_machine.h"
#include "sim/sx_dispatch.h"
#include "sim/variable_service_client.h"

extern "C" {
extern uint8_t coprocvar_module_state_begin[] __attribute__((weak));
}

namespace {

constexpr uint8_t kMarker = 0xC5;
constexpr EFI_GUID kVendor = {0x2B1D6C7E, 0x43A0, 0x4F5D, {0x8C, 0x11, 0x5A, 0x9E, 0x07, 0x3D, 0x64, 0xB2}};
constexpr EFI_GUID kSetupGuid = {0xA04A27F4, 0xDF00, 0x4D42, {0xB5, 0x52, 0x39, 0x51, 0x13, 0x02, 0x11, 0x3D}};

// One of the driver's globals, by where it lies in the module state.
struct Global {
  std::string Name;
  size_t Offset;
  size_t Size;
};

// The defined data and bss symbols of this program that lie in the module state, from its symbol
// table; addresses are moved by where the program was loaded, told by the module state's own start.
std::vector<Global> GlobalsOfTheDriver(size_t StateSize) {
  std::vector<Global> Globals;
  const std::string Command = "nm --defined-only -S -C /proc/" + std::to_string(getpid()) + "/exe";
  std::unique_ptr<FILE, int (*)(FILE*)> Pipe(popen(Command.c_str(), "r"), pclose);
  if (!Pipe) return Globals;
  const std::regex Line("^([0-9a-f]+) (?:([0-9a-f]+) )?([A-Za-z]) (.+)$");
  struct Symbol {
    uint64_t Address;
    uint64_t Size;
    std::string Name;
  };
  std::vector<Symbol> Symbols;
  uint64_t Begin = 0;
  char Buffer[4096];
  while (fgets(Buffer, sizeof(Buffer), Pipe.get()) != nullptr) {
    std::string Text(Buffer);
    if (!Text.empty() && Text.back() == '\n') Text.pop_back();
    std::smatch Match;
    if (!std::regex_match(Text, Match, Line)) continue;
    const uint64_t Address = std::stoull(Match[1].str(), nullptr, 16);
    const std::string Name = Match[4].str();
    if (Name == "coprocvar_module_state_begin") Begin = Address;
    if (!Match[2].matched || std::strchr("bBdD", Match[3].str()[0]) == nullptr) continue;
    // The sanitizers' own records beside the driver's globals are theirs, not module state.
    if (Name.rfind("__", 0) == 0) continue;
    Symbols.push_back({Address, std::stoull(Match[2].str(), nullptr, 16), Name});
  }
  for (const Symbol& Entry : Symbols) {
    if (Entry.Address < Begin || Entry.Address + Entry.Size > Begin + StateSize || Entry.Size == 0) continue;
    Globals.push_back({Entry.Name, static_cast<size_t>(Entry.Address - Begin), static_cast<size_t>(Entry.Size)});
  }
  return Globals;
}

int Fail(const std::string& Why) {
  std::printf("FAIL: %s\n", Why.c_str());
  return 1;
}

// The driver through its entry points, so that every unit's state has held something.
std::string RunTheDriver() {
  sim::SimMachineConfig Config;
  Config.CriticalStoreSize = 2048;  // small: a size change of Setup needs a reclaim
  sim::SimMachine Machine(Config);
  sim::SignedPathSettings Settings;
  Settings.Key = sim::MakeRandomKey();
  sim::SignedPath Path(Settings, &Machine.Store());
  sim::SmmSxDispatch Sleep;
  Path.InstallStartUpProtocols();
  if (Sleep.Install() != EFI_SUCCESS) return "the sleep dispatcher could not be installed";
  if (Machine.StartDriver() != EFI_SUCCESS) return "the driver did not start";
  Path.InstallClient();
  const sim::VariableServiceClient Service = *sim::VariableServiceClient::Locate();
  const sim::ReferenceAgent Agent(Machine.Platform(), Service.CommandHandlerGuid(),
                                  [&Path](const std::vector<uint8_t>& Message) {
                                    return Path.Coprocessor().Deliver(Message);
                                  });
  std::string Failed;
  const auto Expect = [&Failed](const char* Step, EFI_STATUS Status, EFI_STATUS Wanted = EFI_SUCCESS) {
    if (Status != Wanted && Failed.empty()) Failed = std::string(Step) + " answered " + std::to_string(Status);
  };
  const std::vector<uint8_t> Data(200, 0x11);
  // Before End of DXE: the mailbox, both stores, a reclaim of the critical store.
  Expect("Set Setup", Service.Set(u"Setup", kSetupGuid, 0x7, Data).Status);
  for (size_t Size = 300; Size <= 900; Size += 300) {
    Expect("Set Setup again", Service.Set(u"Setup", kSetupGuid, 0x7, std::vector<uint8_t>(Size, 0x22)).Status);
  }
  Expect("Set Alpha", Service.Set(u"Alpha", kVendor, 0x7, Data).Status);
  Expect("Get Alpha", Service.Get(u"Alpha", kVendor).Status);
  Expect("Delete Alpha", Service.Delete(u"Alpha", kVendor).Status);
  Expect("Set Alpha again", Service.Set(u"Alpha", kVendor, 0x7, Data).Status);
  // After it: signed messages, deferred writes carried by the flush and by the agent.
  Path.EndOfDxe();
  Expect("Set Beta", Service.Set(u"Beta", kVendor, 0x7, Data).Status);
  sim::SetOptions Flushed;
  Flushed.Defer = true;
  Flushed.Flush = true;
  Expect("Set Gamma deferred", Service.Set(u"Gamma", kVendor, 0x7, Data, Flushed).Status);
  (void)Path.Timer().FireTicks(64);
  sim::SetOptions Deferred;
  Deferred.Defer = true;
  Expect("Set Delta deferred", Service.Set(u"Delta", kVendor, 0x7, Data, Deferred).Status);
  std::vector<uint8_t> Notice;
  uint32_t AgentMode = 0;
  Expect("GET_NOTICE", Agent.GetNotice(&Notice, &AgentMode));
  Expect("the agent's drain", Agent.Drain().Status);
  Expect("Set Epsilon deferred", Service.Set(u"Epsilon", kVendor, 0x7, Data, Deferred).Status);
  Expect("a discarding RESET_QUEUE", Agent.ResetQueue());
  Expect("SET_AGENT_MODE", Agent.SetAgentMode(1));
  std::vector<sim::ListedVariable> Listed;
  Expect("the enumeration", Service.List(&Listed), EFI_NOT_FOUND);
  Expect("QueryStorageUsage", Service.Query().Status);
  // The sleep entries, the last with writes still queued for the drain before SMRAM is lost.
  (void)Sleep.Enter(SxS3, SxEntry);
  Expect("Set Zeta deferred", Service.Set(u"Zeta", kVendor, 0x7, Data, Deferred).Status);
  (void)Sleep.Enter(SxS5, SxEntry);
  return Failed;
}

// Every byte of the driver's globals overwritten, red zones between them left alone.
__attribute__((no_sanitize("address", "undefined"))) void Overwrite(uint8_t* State,
                                                                    const std::vector<Global>& Globals) {
  for (const Global& Entry : Globals) {
    for (size_t Index = 0; Index < Entry.Size; ++Index) {
      reinterpret_cast<volatile uint8_t*>(State + Entry.Offset)[Index] = kMarker;
    }
  }
}

}  // namespace

int main() {
  if (!sim::ModuleStateAvailable()) return Fail("the program was not linked with the module-state script");
  const std::vector<uint8_t> ImageStart = sim::SaveModuleState();
  const std::vector<Global> Globals = GlobalsOfTheDriver(ImageStart.size());
  if (Globals.empty()) return Fail("no global of the driver was found in the module state (is nm installed?)");

  const std::string Workload = RunTheDriver();
  if (!Workload.empty()) return Fail("the driver's run went wrong: " + Workload);
  Overwrite(coprocvar_module_state_begin, Globals);
  ResetModuleState();

  const std::vector<uint8_t> After = sim::SaveModuleState();
  std::string Left;
  size_t Named = 0;
  for (const Global& Entry : Globals) {
    Named += Entry.Size;
    if (std::memcmp(After.data() + Entry.Offset, ImageStart.data() + Entry.Offset, Entry.Size) == 0) continue;
    Left += (Left.empty() ? "" : ", ") + Entry.Name + " (" + std::to_string(Entry.Size) + " bytes)";
  }
  if (!Left.empty()) return Fail("ResetModuleState leaves globals of the driver as they were: " + Left);
  if (After != ImageStart) return Fail("ResetModuleState leaves bytes of the module state outside any global changed");
  std::printf("PASS: ResetModuleState returns the %zu globals of the driver (%zu bytes) to the image's start\n",
              Globals.size(), Named);
  return 0;
}
