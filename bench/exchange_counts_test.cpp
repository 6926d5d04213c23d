// SPDX-License-Identifier: BSD-2-Clause-Patent
// Every operation class costs exactly the exchanges and file bytes that the design's write sequence
// allows, on a fast coprocessor and on a slow one (a slow answer must not cost a second exchange),
// touches no hardware when it needs no file, and leaves the SMRAM pool as it found it. Start-up takes
// the fixed buffers the design sets and at most 16 KiB besides.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <tuple>

#include "bench/operation_catalogue.h"
#include "sim/cost_meter.h"
#include "sim/measured_machine.h"

namespace {

using perf::Transport;

constexpr uint64_t kSlowCoprocessorNs = 1000000;

class ExchangeCounts : public ::testing::TestWithParam<std::tuple<size_t, uint64_t>> {};

TEST_P(ExchangeCounts, MatchTheDesignMinimum) {
  const perf::OperationClass& Class = perf::OperationCatalogue()[std::get<0>(GetParam())];
  const perf::ClassMeasurement Measured = perf::MeasureClass(Class, std::get<1>(GetParam()));
  const sim::OperationCost& Cost = Measured.Cost;
  SCOPED_TRACE(Class.Name + " (" + perf::TransportName(Class.Path) + "): " + sim::Describe(Cost));
  ASSERT_EQ(Measured.PrepareStatus, EFI_SUCCESS);
  ASSERT_EQ(Measured.Status, Class.Expected);

  EXPECT_EQ(Cost.Exchanges(), Measured.Minimum.Exchanges);
  EXPECT_EQ(Cost.FileBytesWritten(), Measured.Minimum.FileBytesWritten);
  EXPECT_EQ(Cost.FileBytesRead(), Measured.Minimum.FileBytesRead);
  // Every mailbox message fits one fragment, and every exchange is answered once.
  EXPECT_EQ(Cost.MailboxResponses, Cost.MailboxRequests);
  EXPECT_EQ(Cost.HostFragments, Cost.MailboxRequests);
  EXPECT_EQ(Cost.CoprocFragments, Cost.MailboxResponses);
  EXPECT_EQ(Cost.SignedReplies, Cost.SignedMessages);
  EXPECT_EQ(Cost.Verifications, Cost.SignedReplies);
  EXPECT_EQ(Measured.PoolBytesChange, 0);

  switch (Class.Path) {
    case Transport::None:
      EXPECT_EQ(Cost.BusAccesses(), 0u);
      EXPECT_EQ(Cost.Signings, 0u);
      EXPECT_EQ(Cost.VirtualNs, 0u);
      break;
    case Transport::Mailbox:
      EXPECT_EQ(Cost.SignedMessages, 0u);
      EXPECT_EQ(Cost.Signings, 0u);
      break;
    case Transport::Signed:
      EXPECT_EQ(Cost.MailboxRequests, 0u);
      break;
    case Transport::Deferred:
      EXPECT_EQ(Cost.Exchanges(), 0u);
      EXPECT_EQ(Cost.QueueMessages, Measured.Minimum.QueueMessages);
      EXPECT_EQ(Cost.Signings, Measured.Minimum.QueueMessages);
      EXPECT_EQ(Cost.VirtualNs, 0u);
      break;
  }
}

std::string CaseName(const ::testing::TestParamInfo<ExchangeCounts::ParamType>& Info) {
  const perf::OperationClass& Class = perf::OperationCatalogue()[std::get<0>(Info.param)];
  std::string Name = std::string(perf::TransportName(Class.Path)) + "_";
  for (char Character : Class.Name) {
    if (std::isalnum(static_cast<unsigned char>(Character))) Name += Character;
    else if (Name.back() != '_') Name += '_';
  }
  if (Name.back() == '_') Name.pop_back();
  return Name + (std::get<1>(Info.param) == 0 ? "_fast" : "_slow");
}

INSTANTIATE_TEST_SUITE_P(Catalogue, ExchangeCounts,
                         ::testing::Combine(::testing::Range<size_t>(0, perf::OperationCatalogue().size()),
                                            ::testing::Values<uint64_t>(0, kSlowCoprocessorNs)),
                         CaseName);

TEST(SmramFootprint, FixedBuffersAndAtMost16KiBBesides) {
  sim::MeasuredMachineSettings Settings;
  sim::MeasuredMachine Machine(Settings);
  ASSERT_EQ(Machine.StartStatus(), EFI_SUCCESS);
  const sim::PoolFootprint Footprint = sim::MeasurePoolFootprint(Machine.Machine().Platform());
  EXPECT_EQ(Footprint.Queue, 1375405u);
  EXPECT_EQ(Footprint.Staging, 275081u);
  EXPECT_EQ(Footprint.StoreCaches, uint64_t{Settings.CriticalStoreSize} + 65536u);
  EXPECT_LE(Footprint.Other, 16u * 1024u);
  EXPECT_EQ(Footprint.Total, Footprint.Queue + Footprint.Staging + Footprint.StoreCaches + Footprint.Other);
}

}  // namespace
