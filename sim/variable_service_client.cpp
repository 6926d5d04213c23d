// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/variable_service_client.h"

#include <cstring>

#include "sim/sim_platform.h"

namespace sim {

std::optional<VariableServiceClient> VariableServiceClient::Locate() {
  void* Interface = SimPlatform::Current().FindSmmProtocol(kSmmVariableServiceGuid);
  if (Interface == nullptr) return std::nullopt;
  return VariableServiceClient(static_cast<SmmVariableService*>(Interface));
}

GetResult VariableServiceClient::Get(const std::u16string& Name, const EFI_GUID& Guid, uint64_t BufferSize,
                                     bool Authenticated) const {
  GetResult Result;
  // Bytes the driver leaves alone stay 0xC5. A BufferSize of 0 passes a null Data pointer.
  Result.Data.assign(BufferSize, 0xC5);
  Result.DataSize = BufferSize;
  void* Data = Result.Data.empty() ? nullptr : Result.Data.data();
  if (Authenticated) {
    Result.Status = Protocol_->GetAuthenticatedVariable(Protocol_, 0, 0, Name.c_str(), &Guid, &Result.Attributes,
                                                        &Result.DataSize, Data, &Result.PubKeyIndex,
                                                        &Result.MonotonicCount, &Result.TimeStamp, &Result.Deferred);
  } else {
    Result.Status = Protocol_->GetVariable(Protocol_, 0, 0, Name.c_str(), &Guid, &Result.Attributes,
                                           &Result.DataSize, Data, &Result.Deferred);
  }
  // Trimmed on success only: a 4-byte variable read into 65536 bytes leaves 4. The size check
  // keeps resize from appending zeros the driver never wrote.
  if (Result.Status == EFI_SUCCESS && Result.DataSize <= Result.Data.size()) Result.Data.resize(Result.DataSize);
  return Result;
}

SetResult VariableServiceClient::Set(const std::u16string& Name, const EFI_GUID& Guid, uint32_t Attributes,
                                     const std::vector<uint8_t>& Data, const SetOptions& Options) const {
  SetResult Result;
  // An explicit DataSize does not change the pointer: empty Data with DataSize 4 passes null,
  // which SetVariable refuses with EFI_INVALID_PARAMETER.
  const uint64_t DataSize = Options.DataSize.value_or(Data.size());
  const EFI_TIME* TimeStamp = Options.TimeStamp ? &*Options.TimeStamp : nullptr;
  Result.Status = Protocol_->SetVariable(Protocol_, Options.Defer, Options.Flush, Name.c_str(), &Guid, Attributes,
                                         DataSize, Data.empty() ? nullptr : Data.data(), Options.PubKeyIndex,
                                         Options.MonotonicCount, TimeStamp, &Result.Deferred);
  return Result;
}

NextResult VariableServiceClient::Next(const std::u16string& Name, const EFI_GUID& Guid, uint64_t BufferSize) const {
  NextResult Result;
  // The buffer always holds the input name and its terminator, even when the driver is told less:
  // BufferSize 2 with a four-character name allocates max(1, 5) = 5 units.
  std::vector<char16_t> Buffer(std::max<uint64_t>(BufferSize / 2, Name.size() + 1), 0);
  std::copy(Name.begin(), Name.end(), Buffer.begin());
  Result.NameSize = BufferSize;
  Result.Guid = Guid;
  Result.Status = Protocol_->GetNextVariableName(Protocol_, &Result.NameSize, Buffer.data(), &Result.Guid,
                                                 &Result.Attributes);
  if (Result.Status == EFI_SUCCESS) Result.Name = std::u16string(Buffer.data());
  return Result;
}

EFI_STATUS VariableServiceClient::List(std::vector<ListedVariable>* Variables) const {
  std::u16string Name;
  EFI_GUID Guid = {};
  for (;;) {
    NextResult Step = Next(Name, Guid);
    // The driver wrote the size it needs into NameSize, so one retry from the same position is
    // made with it.
    if (Step.Status == EFI_BUFFER_TOO_SMALL) Step = Next(Name, Guid, Step.NameSize);
    if (Step.Status != EFI_SUCCESS) return Step.Status;
    Variables->push_back(ListedVariable{Step.Name, Step.Guid, Step.Attributes});
    Name = Step.Name;
    Guid = Step.Guid;
  }
}

StorageUsage VariableServiceClient::Query() const {
  StorageUsage Usage;
  // QueryStorageUsage writes no output when it fails, so the three sums then stay 0.
  Usage.Status = Protocol_->QueryStorageUsage(Protocol_, 0, &Usage.Maximum, &Usage.Used, &Usage.HardwareError);
  return Usage;
}

bool VariableServiceClient::DeferralActive() const { return Protocol_->IsDeferralActive(Protocol_) != FALSE; }

EFI_GUID VariableServiceClient::CommandHandlerGuid() const {
  EFI_GUID Guid = {};
  (void)Protocol_->GetCommandHandlerGuid(Protocol_, &Guid);
  return Guid;
}

}  // namespace sim
