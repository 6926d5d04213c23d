// SPDX-License-Identifier: BSD-2-Clause-Patent
// The interleaving model test: random schedules of calls, flush ticks, agent commands, late, lost and
// damaged replies and restarts, with both peers, each checked step by step against what the calls
// promised (tests/support/interleaving_rig.h). COPROCVAR_INTERLEAVING_SCHEDULES sets how many
// schedules each peer runs (default 40), COPROCVAR_INTERLEAVING_FIRST the first one; the fuzz target
// interleaving_fuzz searches the same space.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "support/interleaving_rig.h"

namespace {

constexpr size_t kStepsPerSchedule = 90;
constexpr unsigned kDefaultSchedules = 40;

unsigned Setting(const char* Name, unsigned Default) {
  const char* Value = std::getenv(Name);
  return Value != nullptr ? static_cast<unsigned>(std::strtoul(Value, nullptr, 10)) : Default;
}

std::string Report(const interleaving::InterleavingRig& Rig, const std::string& Broken, unsigned Seed) {
  std::string Text = "schedule " + std::to_string(Seed) + ": " + Broken + "\nsteps:\n";
  for (const std::string& Line : Rig.Log()) Text += "  " + Line + "\n";
  return Text;
}

class InterleavingModel : public ::testing::TestWithParam<bool> {};

TEST_P(InterleavingModel, EveryScheduleKeepsEveryPromise) {
  // COPROCVAR_INTERLEAVING_FIRST starts at another schedule, to replay one that failed.
  const unsigned First = Setting("COPROCVAR_INTERLEAVING_FIRST", 0);
  const unsigned Count = Setting("COPROCVAR_INTERLEAVING_SCHEDULES", kDefaultSchedules);
  for (unsigned Seed = First; Seed < First + Count; ++Seed) {
    std::mt19937 Random(Seed * 7919 + (GetParam() ? 1 : 0));
    const interleaving::Chooser Choose = [&Random](uint32_t Bound) {
      return std::uniform_int_distribution<uint32_t>(0, Bound - 1)(Random);
    };
    interleaving::InterleavingRig Rig({GetParam(), 1000000, {}});
    std::optional<std::string> Broken;
    for (size_t Step = 0; Step < kStepsPerSchedule && !Broken; ++Step) Broken = Rig.Step(Choose);
    if (!Broken) Broken = Rig.Quiesce();
    ASSERT_FALSE(Broken.has_value()) << Report(Rig, *Broken, Seed);
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, InterleavingModel, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& Info) {
  return Info.param ? "EchoingPeer" : "PeerLeavingAuthWordZero";
});

}  // namespace
