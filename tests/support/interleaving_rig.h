// SPDX-License-Identifier: BSD-2-Clause-Patent
// The interleaving model: a driver on the simulated machine with the signed path and the agent, driven
// by a schedule of steps that mixes SmmVariableService calls (immediate and deferred, with and without
// the flush, both stores, size changes, values of several chunks), flush ticks, the agent's commands
// (its RESET_QUEUE with and without a READ_QUEUE before it, SET_AGENT_MODE 0 and 2), a peer whose
// replies come late, never or damaged, S3, S4 and S5 entries and restarts, before and after End of
// DXE, against a model of what every call promised.
//
// After every step it checks that the call's status agrees with what happened: a success left the
// write in the files or (reported Deferred, asked for) in the queue, and a write made without Defer
// is on the files when its call returns, behind the store's queued writes, with no agent; a refusal
// changed nothing of its own and sent nothing of it; a transport failure happens only while a fault
// injected since the last recovery is outstanding; no read answers EFI_SUCCESS with bytes that are
// none of the values the variable may hold (its last write, or, in doubt, one of the writes since it
// was last known on the files); every successful flush request ends with exactly one FlushComplete.
// A restart, and an S4 or S5 entry, check every variable against the files, with no agent: only the
// deferred writes still queued may be lost. Quiesce() delivers everything, lets late replies come, and
// then holds the driver to its word: every call succeeds again, and after a restart every variable
// reads its last successful write. Schedules come from a seeded generator (the property test) or from
// fuzz input (the fuzz target): both choose through the Chooser.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/kept_machine.h"
#include "sim/reference_agent.h"
#include "sim/signed_path.h"
#include "sim/sim_machine.h"
#include "sim/variable_service_client.h"

namespace interleaving {

// Where the schedule's choices come from: a value below Bound (Bound > 0).
using Chooser = std::function<uint32_t(uint32_t Bound)>;

struct RigSettings {
  bool ReplyEchoesAuthWord = true;
  uint64_t ReplyLatencyNs = 1000000;
  std::vector<uint8_t> Key;  // empty: a fixed key, so that runs repeat
  // The rig boots through these (the fuzz target's, made from RigMachine() and RigPath() with the
  // same key), which restore its first boot instead of running it again: that boot is the same for
  // every schedule and every peer. Null: the rig builds a machine of its own for every boot.
  sim::KeptBoots* Machines = nullptr;
};

// The machine and the signed path the rig boots on; the peer's settings are made on it after every
// boot, so only the key of Settings goes into kept boots made from these.
sim::SimMachineConfig RigMachine();
sim::SignedPathSettings RigPath(const RigSettings& Settings);

class InterleavingRig {
 public:
  explicit InterleavingRig(const RigSettings& Settings);
  ~InterleavingRig();
  InterleavingRig(const InterleavingRig&) = delete;
  InterleavingRig& operator=(const InterleavingRig&) = delete;

  // One step chosen by Choose; a description of the broken promise, or nothing.
  std::optional<std::string> Step(const Chooser& Choose);
  // Delivers everything, lets every late reply come, checks that calls succeed again, restarts and
  // checks every variable against its last successful write.
  std::optional<std::string> Quiesce();
  // The steps taken so far, one line each, for a failure's report.
  const std::vector<std::string>& Log() const { return Log_; }

 private:
  struct Model;

  std::optional<std::string> Set(size_t Index, std::vector<uint8_t> Data, bool Defer, bool Flush);
  std::optional<std::string> Get(size_t Index);
  std::optional<std::string> AgentStep(uint32_t Kind);
  std::optional<std::string> PeerFault(uint32_t Kind);
  std::optional<std::string> SleepStep(uint32_t Kind);
  std::optional<std::string> CheckEveryVariable(const char* When);
  // Whether a successful read of the variable may answer these bytes.
  std::optional<std::string> CheckRead(size_t Index, const std::vector<uint8_t>& Read) const;
  // The FlushComplete reports since the last look: none unless a flush request is waiting for one.
  std::optional<std::string> CheckFlushReports();
  void RelearnDoubtful();
  // The deferred writes of a store whose messages have all been delivered are on the files.
  void SettleDelivered();
  // A restart on the files as they are.
  void Boot();
  // The driver and the services as they come up after a boot of Kept_.
  void Started();
  void EndOfDxe();
  void RunFlushToEnd();
  void DoubtPending();
  std::string Note(const std::string& Line);

  sim::SimMachine& Machine() { return Kept_->Machine(); }
  sim::SignedPath& Path() { return Kept_->Path(); }

  RigSettings Settings_;
  std::unique_ptr<sim::KeptBoots> OwnMachines_;  // when the settings bring none
  sim::KeptBoots* Machines_ = nullptr;
  sim::KeptMachine* Kept_ = nullptr;
  std::optional<sim::VariableServiceClient> Service_;
  std::optional<sim::ReferenceAgent> Agent_;
  std::unique_ptr<Model> Model_;
  bool Runtime_ = false;         // End of DXE has been signalled
  bool AgentHasRead_ = false;    // READ_QUEUE since the last reset: RESET_QUEUE removes only that
  bool FaultOutstanding_ = false;  // a peer fault injected since the last recovery
  // A reply lost or damaged since the last recovery. Until the driver has seen the peer echo an
  // AuthWord, a reply that never comes is told lost only when a later reply of another kind comes;
  // with one of every kind owed, calls keep refusing (nothing sent) until a restart, so recovery is
  // not required then.
  bool ReplyLost_ = false;
  size_t FlushRequests_ = 0;  // successful flush requests not answered by a FlushComplete yet
  size_t FlushReportsSeen_ = 0;
  uint32_t NextSeed_ = 1;
  std::vector<std::string> Log_;
};

}  // namespace interleaving
