// SPDX-License-Identifier: BSD-2-Clause-Patent
// VariableClientProtocol as a client driver on the simulated platform would install it: it records
// ClientConnect, every end-of-flush report and every delivered variable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "transport/outside_services.h"

namespace sim {

class SimVariableClient {
 public:
  SimVariableClient() = default;
  ~SimVariableClient();
  // Copies carry what the client recorded (a snapshot keeps one); a copy is not installed.
  SimVariableClient(const SimVariableClient&) = default;
  SimVariableClient& operator=(const SimVariableClient&) = default;

  // Installs the protocol in the current platform's SMM database; the last one installed is the one
  // the operations without an interface pointer reach.
  EFI_STATUS Install();
  VariableClientProtocol* Protocol() { return &Protocol_; }

  struct FlushReport {
    EFI_GUID HandlerGuid;
    EFI_STATUS Status;
  };
  struct DeliveredVariable {
    std::u16string Name;
    EFI_GUID VendorGuid;
    std::vector<uint8_t> Data;
    uint32_t Attributes;
    uint32_t PubKeyIndex;
    uint64_t MonotonicCount;
    EFI_TIME TimeStamp;
  };
  size_t ConnectCalls() const { return ConnectCalls_; }
  const std::vector<FlushReport>& FlushReports() const { return FlushReports_; }
  const std::vector<DeliveredVariable>& Deliveries() const { return Deliveries_; }
  // What DeliverVariable answers.
  void SetDeliverStatus(EFI_STATUS Status) { DeliverStatus_ = Status; }

 private:
  static EFI_STATUS EFIAPI ClientConnect(VariableClientProtocol* This);
  static EFI_STATUS EFIAPI FlushComplete(const EFI_GUID* HandlerGuid, EFI_STATUS UnregisterStatus);
  static EFI_STATUS EFIAPI DeliverVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid, const VOID* Data,
                                           UINT64 DataSize, UINT32 Attributes, UINT32 PubKeyIndex,
                                           UINT64 MonotonicCount, const EFI_TIME* TimeStamp);

  // First member, so that the interface pointer of ClientConnect leads back to this object.
  VariableClientProtocol Protocol_{ClientConnect, FlushComplete, DeliverVariable};
  size_t ConnectCalls_ = 0;
  std::vector<FlushReport> FlushReports_;
  std::vector<DeliveredVariable> Deliveries_;
  EFI_STATUS DeliverStatus_ = EFI_SUCCESS;
};

}  // namespace sim
