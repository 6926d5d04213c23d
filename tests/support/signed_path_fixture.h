// A driver booted on the simulated platform with the outside services of the signed path: the host's
// MessageAuthProtocol, the coprocessor's signed-message endpoint over an in-memory file store, the
// periodic-timer dispatcher and a variable client. End of DXE is a separate step, as on a real boot.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/file_store.h"
#include "sim/signed_path.h"
#include "sim/sim_platform.h"

namespace sqtest {

// A file store in memory, as the coprocessor's.
class InMemoryFiles : public sim::FileStore {
 public:
  std::optional<uint64_t> Size(const std::string& Name) const override;
  sim::FileResult Read(const std::string& Name, uint64_t Offset, uint64_t Count,
                       std::vector<uint8_t>* Out) const override;
  sim::FileResult Write(const std::string& Name, uint64_t Offset, const uint8_t* Data, uint64_t Count,
                        bool Truncate) override;
  std::vector<std::string> List() const override;

  void Put(const std::string& Name, std::vector<uint8_t> Bytes) { Files_[Name] = std::move(Bytes); }
  const std::map<std::string, std::vector<uint8_t>>& All() const { return Files_; }

 private:
  std::map<std::string, std::vector<uint8_t>> Files_;
};

// Configuration register 0x40 of the coprocessor (bus 0, device 15), through ports 0xCF8/0xCFC:
// bits 16..19 give the operating mode the file operations check.
class ModeRegister : public sim::SimDevice {
 public:
  bool IoRead(uint16_t Port, unsigned Width, uint32_t* Value) override;
  bool IoWrite(uint16_t Port, unsigned Width, uint32_t Value) override;
  void SetState(uint32_t State) { State_ = State; }

 private:
  uint32_t Address_ = 0;
  uint32_t State_ = 0;
};

class SignedPathTest : public ::testing::Test {
 protected:
  SignedPathTest();
  ~SignedPathTest() override;

  // Settings for the next Boot(); the key is fresh for every test.
  sim::SignedPathSettings Settings;

  // Installs the start-up protocols and starts the driver; the queue and the staging buffer are
  // there afterwards.
  void Boot();
  // End of DXE: the messaging protocol appears and the driver locates it.
  void EndOfDxe() { Path->EndOfDxe(); }

  std::vector<uint8_t> FileBytes(const std::string& Name) const;
  const std::vector<sim::SimCoprocMessaging::Delivery>& Deliveries() const { return Path->Coprocessor().Deliveries(); }
  sim::SimCoprocMessaging& Coprocessor() { return Path->Coprocessor(); }
  sim::SmmPeriodicTimerDispatch& Timer() { return Path->Timer(); }
  sim::SimVariableClient& Client() { return Path->Client(); }

  std::unique_ptr<sim::SimPlatform> Platform;
  InMemoryFiles Files;
  std::shared_ptr<ModeRegister> Mode;
  std::unique_ptr<sim::SignedPath> Path;
};

// The message as signed with Key: its AuthCode recomputed over bytes 32 onwards.
std::vector<uint8_t> WithCode(const std::vector<uint8_t>& Key, std::vector<uint8_t> Message);
// A FileMessage built field by field (AuthWord given, AuthCode left zero).
std::vector<uint8_t> BuildFileMessage(uint8_t Code, uint32_t AuthWord, const std::string& Name, uint32_t FileOffset,
                                      uint16_t Length, uint8_t Truncate, const uint8_t* Data);
// Empty when equal; otherwise names the first differing offset and both values.
std::string FirstDifference(const std::vector<uint8_t>& Expected, const std::vector<uint8_t>& Actual);

}  // namespace sqtest
