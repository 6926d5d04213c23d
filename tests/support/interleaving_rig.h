// SPDX-License-Identifier: BSD-2-Clause-Patent
// The interleaving model: a driver on the simulated machine with the signed path and the agent, driven
// by a schedule of steps that mixes SmmVariableService calls (immediate and deferred, with and without
// the flush, both stores, size changes), flush ticks, the agent's commands, a peer whose replies come
// late, never or damaged, and restarts, against a model of what every call promised.
//
// After every step it checks that the call's status agrees with what happened: a success left the
// write in the files or (reported Deferred) in the queue; a refusal changed nothing and sent nothing;
// a transport failure happens only while a fault injected since the last recovery is outstanding.
// Quiesce() delivers everything, lets late replies come, and then holds the driver to its word: every
// call succeeds again, and after a restart every variable reads its last successful write. Schedules
// come from a seeded generator (the property test) or from fuzz input (the fuzz target): both choose
// through the Chooser.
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
  std::optional<std::string> CheckEveryVariable(const char* When);
  void RelearnDoubtful();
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
  uint32_t NextSeed_ = 1;
  std::vector<std::string> Log_;
};

}  // namespace interleaving
