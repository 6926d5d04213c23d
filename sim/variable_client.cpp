// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/variable_client.h"

#include "sim/sim_platform.h"

namespace sim {
namespace {

SimVariableClient* gInstalled = nullptr;

}  // namespace

SimVariableClient::~SimVariableClient() {
  // A later Install may have made another object current; destroying this one must leave that in
  // place.
  if (gInstalled == this) gInstalled = nullptr;
}

EFI_STATUS SimVariableClient::Install() {
  gInstalled = this;
  return SimPlatform::Current().InstallSmmProtocol(kVariableClientProtocolGuid, &Protocol_);
}

EFI_STATUS EFIAPI SimVariableClient::ClientConnect(VariableClientProtocol* This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  ++reinterpret_cast<SimVariableClient*>(This)->ConnectCalls_;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimVariableClient::FlushComplete(const EFI_GUID* HandlerGuid, EFI_STATUS UnregisterStatus) {
  if (gInstalled == nullptr) return EFI_NOT_READY;
  if (HandlerGuid == nullptr) return EFI_INVALID_PARAMETER;
  gInstalled->FlushReports_.push_back(FlushReport{*HandlerGuid, UnregisterStatus});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimVariableClient::DeliverVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                                     const VOID* Data, UINT64 DataSize, UINT32 Attributes,
                                                     UINT32 PubKeyIndex, UINT64 MonotonicCount,
                                                     const EFI_TIME* TimeStamp) {
  if (gInstalled == nullptr) return EFI_NOT_READY;
  if (VariableName == nullptr || VendorGuid == nullptr || (Data == nullptr && DataSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  // Value-initialised, so an absent timestamp or empty data leaves its field at the initial value.
  DeliveredVariable Delivered{};
  Delivered.Name = VariableName;
  Delivered.VendorGuid = *VendorGuid;
  const auto* Bytes = static_cast<const uint8_t*>(Data);
  // Data may be null when DataSize is 0, so no range is formed then.
  if (DataSize != 0) Delivered.Data.assign(Bytes, Bytes + DataSize);
  Delivered.Attributes = Attributes;
  Delivered.PubKeyIndex = PubKeyIndex;
  Delivered.MonotonicCount = MonotonicCount;
  if (TimeStamp != nullptr) Delivered.TimeStamp = *TimeStamp;
  gInstalled->Deliveries_.push_back(std::move(Delivered));
  // The delivery is recorded before this status is returned, so even a failure status leaves an
  // entry.
  return gInstalled->DeliverStatus_;
}

}  // namespace sim
