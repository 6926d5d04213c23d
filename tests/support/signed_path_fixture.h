// SPDX-License-Identifier: BSD-2-Clause-Patent
// A driver booted on the simulated machine together with the outside services of the signed path:
// the host's MessageAuthProtocol, the coprocessor's signed-message endpoint on the same file store as
// its mailbox file service, the periodic-timer dispatcher and a variable client. End of DXE is a
// separate step, as on a real boot.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/memory_file_store.h"
#include "sim/reference_agent.h"
#include "sim/signed_path.h"
#include "sim/sim_machine.h"
#include "sim/variable_service_client.h"

namespace sqtest {

class SignedPathTest : public ::testing::Test {
 protected:
  SignedPathTest();

  // Settings for the next Boot(); the key is fresh for every test.
  sim::SimMachineConfig MachineConfig;
  sim::SignedPathSettings Settings;

  // Builds the machine, installs the start-up protocols, runs the driver's image entry point, then
  // installs the variable client.
  void Boot();
  // End of DXE: the messaging protocol appears and the driver locates it.
  void EndOfDxe() { Path->EndOfDxe(); }

  sim::SimPlatform& Platform() { return Machine->Platform(); }
  std::vector<uint8_t> FileBytes(const std::string& Name) const;
  const std::vector<sim::SimCoprocMessaging::Delivery>& Deliveries() const { return Path->Coprocessor().Deliveries(); }
  sim::SimCoprocMessaging& Coprocessor() { return Path->Coprocessor(); }
  sim::SmmPeriodicTimerDispatch& Timer() { return Path->Timer(); }
  sim::SimVariableClient& Client() { return Path->Client(); }

  std::shared_ptr<sim::MemoryFileStore> Files;
  std::unique_ptr<sim::SimMachine> Machine;
  std::unique_ptr<sim::SignedPath> Path;
};

// As SignedPathTest, with the installed SmmVariableService located and the OS-side agent ready after
// every Boot().
class AgentPathTest : public SignedPathTest {
 protected:
  void Boot();

  std::optional<sim::VariableServiceClient> Service;
  std::optional<sim::ReferenceAgent> Agent;
};

// The message as signed with Key: its AuthCode recomputed over bytes 32 onwards.
std::vector<uint8_t> WithCode(const std::vector<uint8_t>& Key, std::vector<uint8_t> Message);
// A FileMessage built field by field (AuthWord given, AuthCode left zero).
std::vector<uint8_t> BuildFileMessage(uint8_t Code, uint32_t AuthWord, const std::string& Name, uint32_t FileOffset,
                                      uint16_t Length, uint8_t Truncate, const uint8_t* Data);

}  // namespace sqtest
