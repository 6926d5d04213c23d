// SPDX-License-Identifier: BSD-2-Clause-Patent
// The configuration gate: a closed gate registers nothing, allocates nothing and loads no store.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "front_end/driver_startup.h"
#include "front_end/smi_commands.h"
#include "front_end/variable_service.h"
#include "sim/driver_host.h"
#include "sim/sim_platform.h"
#include "store/store_loading.h"

namespace {

// One way of setting the two configuration tokens. Enabled matters only when SetEnabled is true,
// since otherwise the test never sets that token, and What labels each failed check with its case.
struct GateCase {
  const char* What;
  bool SetEnabled;
  bool Enabled;
  bool Suppressed;
};

// The last row enables the services as well, so suppression alone must be enough to close the
// gate.
const GateCase kClosedGates[] = {
    {"services-enabled token not declared", false, false, false},
    {"services-enabled token FALSE", true, false, false},
    {"services suppressed", true, true, true},
};

TEST(DriverGate, ClosedGateRegistersNothingAndAllocatesNothing) {
  for (const GateCase& Case : kClosedGates) {
    sim::SimPlatform Platform;
    if (Case.SetEnabled) Platform.SetPcdBool(kStoreTokenSpaceGuid, kServicesEnabledToken, Case.Enabled);
    Platform.SetPcdBool(kStoreTokenSpaceGuid, kServicesSuppressedToken, Case.Suppressed);
    EXPECT_EQ(sim::StartDriver(), EFI_SUCCESS) << Case.What;

    const std::vector<std::string> Calls = Platform.CallNames();
    const auto Gate = std::find(Calls.begin(), Calls.end(), "PcdGetBool");
    ASSERT_NE(Gate, Calls.end()) << Case.What;
    for (auto It = Gate; It != Calls.end(); ++It) {
      EXPECT_TRUE(*It == "PcdGetBool") << Case.What << ": the closed entry called " << *It;
    }
    EXPECT_EQ(Platform.SmiHandlerCount(kSmiCommandHandlerGuid), 0u) << Case.What;
    EXPECT_EQ(Platform.FindSmmProtocol(kSmmVariableServiceGuid), nullptr) << Case.What;
    EXPECT_FALSE(Platform.HasBsProtocol(kDriverMarkerProtocolGuid)) << Case.What;
    EXPECT_EQ(gStoreTable.Stores[kCriticalStore], nullptr) << Case.What;
    EXPECT_EQ(gStoreTable.Stores[kGeneralStore], nullptr) << Case.What;
    EXPECT_EQ(gFrontEnd.ServicesRegistered, 0) << Case.What;
  }
}

}  // namespace
