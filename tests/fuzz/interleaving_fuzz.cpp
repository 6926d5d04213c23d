// SPDX-License-Identifier: BSD-2-Clause-Patent
// Fuzz target: the interleaving model (tests/support/interleaving_rig.h) on schedules the input
// chooses: SmmVariableService calls on both stores (values of several chunks in each), before and
// after End of DXE, flush ticks, the agent's commands (RESET_QUEUE with and without READ_QUEUE,
// SET_AGENT_MODE 0 and 2), late, lost and damaged replies, time passing, S3, S4 and S5 entries and
// restarts, with a peer that echoes AuthWords or one that leaves them zero (the first byte). Every
// step is checked against what the calls promised (no agent needed for a write made without Defer,
// no read of a torn value, one FlushComplete per flush); at the end everything is delivered and,
// after a restart, every variable reads its last successful write.
#include <string>

#include "fuzz_support.h"
#include "support/interleaving_rig.h"

namespace {

constexpr size_t kMaxSteps = 160;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::Execute(Data, Size, [](const uint8_t* Bytes, size_t Length) {
    fuzz::FuzzInput In(Bytes, Length);
    interleaving::RigSettings Settings;
    Settings.ReplyEchoesAuthWord = In.Bool();
    // The rig's first boot is the same for every input: the kept machine restores it.
    Settings.Machines = &fuzz::Boots(interleaving::RigMachine(), interleaving::RigPath(Settings));
    interleaving::InterleavingRig Rig(Settings);
    const interleaving::Chooser Choose = [&In](uint32_t Bound) { return In.Below(Bound); };
    std::optional<std::string> Broken;
    for (size_t Step = 0; Step < kMaxSteps && !In.Empty() && !Broken; ++Step) Broken = Rig.Step(Choose);
    if (!Broken) Broken = Rig.Quiesce();
    if (Broken) {
      std::string Report = *Broken + "\n";
      for (const std::string& Line : Rig.Log()) Report += "  " + Line + "\n";
      fuzz::Fail(Report);
    }
  });
  return 0;
}
