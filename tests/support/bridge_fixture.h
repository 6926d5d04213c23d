// SPDX-License-Identifier: BSD-2-Clause-Patent
// The bridge's test fixture: the bridge (firmware/CoprocVarPkg/CoprocVarBridgeSmm/, compiled for the
// host) over the driver on the simulated platform, and communication buffers laid out byte for byte
// as VariableSmmRuntimeDxe lays them out, through the bridge's SMI handler. What the driver itself
// stored is read back through SmmVariableService.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bridge_host/bridge_host.h"
#include "sim/variable_service_client.h"
#include "support/sim_machine_fixture.h"

namespace bridge_fixture {

constexpr EFI_GUID kVendor = {0x3B3C2BBA, 0x2F4D, 0x4D0E, {0x9C, 0x55, 0x4A, 0x3D, 0x5B, 0x6E, 0x7F, 0x80}};
constexpr EFI_GUID kDropped = {0xBA57E015, 0x65B3, 0x4C3C, {0xB2, 0x74, 0x65, 0x91, 0x92, 0xF6, 0x99, 0xE3}};
constexpr uint32_t kNv = 0x1, kBs = 0x2, kRt = 0x4, kAppend = 0x40;
constexpr uint32_t kNvBsRt = kNv | kBs | kRt;
constexpr uint64_t kFunctionGet = 1, kFunctionNext = 2, kFunctionSet = 3, kFunctionQuery = 4, kFunctionReadyToBoot = 5,
                   kFunctionExitBootServices = 6, kFunctionLock = 8, kFunctionPropertySet = 9,
                   kFunctionPayloadSize = 11;
// SMM_VARIABLE_COMMUNICATE_HEADER and the payload offsets VariableSmmRuntimeDxe writes on X64.
constexpr size_t kHeaderSize = 16, kAccessName = 36, kNextName = 24, kPropertyName = 48;
constexpr size_t kNameAndDataMaximum = 65499;
constexpr uint8_t kUntouched = 0xC5;

using Bytes = std::vector<uint8_t>;

inline Bytes NameBytes(const std::u16string& Name) {
  Bytes Out;
  for (const char16_t Character : Name) {
    Out.push_back(static_cast<uint8_t>(Character & 0xFF));
    Out.push_back(static_cast<uint8_t>(Character >> 8));
  }
  Out.insert(Out.end(), 2, 0);
  return Out;
}

template <typename T>
void Put(Bytes* Buffer, size_t Offset, T Value) {
  std::memcpy(Buffer->data() + Offset, &Value, sizeof(T));
}

// Copies Source into Buffer at Offset; an empty Source has no data pointer to copy from.
inline void PutBytes(Bytes* Buffer, size_t Offset, const Bytes& Source) {
  std::copy(Source.begin(), Source.end(), Buffer->begin() + static_cast<std::ptrdiff_t>(Offset));
}

template <typename T>
T Take(const Bytes& Buffer, size_t Offset) {
  T Value;
  std::memcpy(&Value, Buffer.data() + Offset, sizeof(T));
  return Value;
}

struct Answer {
  uint64_t Status;
  Bytes Payload;
};

class BridgeTest : public SimMachineTest {
 protected:
  void SetUp() override {
    HostVarCheckReset();
    HostAuthReset(0);
    HostFailAllocationsAfter(-1);
    HostSetSmram(Smram, sizeof(Smram));
  }

  void Boot() {
    SimMachineTest::Boot();
    Service.emplace(*sim::VariableServiceClient::Locate());
    ASSERT_EQ(BridgeInitialize(Service->Protocol()), EFI_SUCCESS);
  }

  // The driver and the bridge start again on the same coprocessor files, as after a reset.
  void Restart() {
    Config.Store = Machine->SharedStore();
    Machine.reset();
    Boot();
  }

  // One communication: the header, then the payload; the payload as the handler left it.
  Answer Communicate(uint64_t Function, const Bytes& Payload) {
    Bytes Buffer(kHeaderSize + Payload.size(), kUntouched);
    Put<uint64_t>(&Buffer, 0, Function);
    PutBytes(&Buffer, kHeaderSize, Payload);
    uint64_t Size = Buffer.size();
    EXPECT_EQ(BridgeSmiHandler(nullptr, nullptr, Buffer.data(), &Size), EFI_SUCCESS);
    return {Take<uint64_t>(Buffer, 8), Bytes(Buffer.begin() + kHeaderSize, Buffer.end())};
  }

  static Bytes AccessPayload(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes,
                             const Bytes& Data) {
    const Bytes Encoded = NameBytes(Name);
    Bytes Payload(kAccessName + Encoded.size() + Data.size(), 0);
    Put(&Payload, 0, Guid);
    Put<uint64_t>(&Payload, 16, Data.size());
    Put<uint64_t>(&Payload, 24, Encoded.size());
    Put<uint32_t>(&Payload, 32, Attributes);
    PutBytes(&Payload, kAccessName, Encoded);
    PutBytes(&Payload, kAccessName + Encoded.size(), Data);
    return Payload;
  }

  uint64_t Set(const std::u16string& Name, uint32_t Attributes, const Bytes& Data, const EFI_GUID& Guid = kVendor) {
    return Communicate(kFunctionSet, AccessPayload(Name, Guid, Attributes, Data)).Status;
  }

  struct Read {
    uint64_t Status;
    uint32_t Attributes;
    uint64_t DataSize;
    Bytes Data;
  };
  // As VariableSmmRuntimeDxe does, a buffer larger than the payload takes is cut to what it takes.
  Read Get(const std::u16string& Name, uint64_t BufferSize = 256, const EFI_GUID& Guid = kVendor) {
    BufferSize = std::min<uint64_t>(BufferSize, kNameAndDataMaximum - NameBytes(Name).size());
    const Answer Got = Communicate(kFunctionGet, AccessPayload(Name, Guid, 0, Bytes(BufferSize, kUntouched)));
    const uint64_t Size = Take<uint64_t>(Got.Payload, 16);
    Read Out{Got.Status, Take<uint32_t>(Got.Payload, 32), Size, {}};
    if (Got.Status == EFI_SUCCESS) {
      const size_t Data = kAccessName + NameBytes(Name).size();
      Out.Data.assign(Got.Payload.begin() + Data, Got.Payload.begin() + Data + Size);
    }
    return Out;
  }

  // The whole walk through GET_NEXT_VARIABLE_NAME, as (name, GUID) pairs.
  std::vector<std::pair<std::u16string, EFI_GUID>> Walk() {
    std::vector<std::pair<std::u16string, EFI_GUID>> Names;
    std::u16string Name;
    EFI_GUID Guid = {};
    for (;;) {
      const Bytes Encoded = NameBytes(Name);
      Bytes Payload(kNextName + 512, 0);
      Put(&Payload, 0, Guid);
      Put<uint64_t>(&Payload, 16, 512);
      PutBytes(&Payload, kNextName, Encoded);
      const Answer Got = Communicate(kFunctionNext, Payload);
      if (Got.Status == EFI_NOT_FOUND) return Names;
      EXPECT_EQ(Got.Status, EFI_SUCCESS);
      if (Got.Status != EFI_SUCCESS) return Names;
      Name.assign(reinterpret_cast<const char16_t*>(Got.Payload.data() + kNextName));
      Guid = Take<EFI_GUID>(Got.Payload, 0);
      Names.emplace_back(Name, Guid);
    }
  }

  bool Walks(const std::u16string& Name) {
    for (const auto& [Listed, Guid] : Walk()) {
      if (Listed == Name && std::memcmp(&Guid, &kVendor, sizeof(Guid)) == 0) return true;
    }
    return false;
  }

  struct Query {
    uint64_t Status, Maximum, Remaining, MaximumVariable;
  };
  Query QueryInfo(uint32_t Attributes) {
    Bytes Payload(32, kUntouched);
    Put<uint32_t>(&Payload, 24, Attributes);
    const Answer Got = Communicate(kFunctionQuery, Payload);
    return {Got.Status, Take<uint64_t>(Got.Payload, 0), Take<uint64_t>(Got.Payload, 8), Take<uint64_t>(Got.Payload, 16)};
  }

  // What the driver holds, asked directly.
  sim::GetResult Stored(const std::u16string& Name, const EFI_GUID& Guid = kVendor) { return Service->Get(Name, Guid); }

  alignas(16) uint8_t Smram[4096] = {};
  std::optional<sim::VariableServiceClient> Service;
};

}  // namespace bridge_fixture
