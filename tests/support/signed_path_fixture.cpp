#include "support/signed_path_fixture.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "front_end/driver_startup.h"
#include "platform/base_lib.h"
#include "sim/driver_host.h"
#include "sim/message_crypto.h"
#include "store/store_loading.h"
#include "transport/deferred_queue.h"
#include "transport/signed_messages.h"

namespace sqtest {

std::optional<uint64_t> InMemoryFiles::Size(const std::string& Name) const {
  const auto Found = Files_.find(Name);
  if (Found == Files_.end()) return std::nullopt;
  return Found->second.size();
}

sim::FileResult InMemoryFiles::Read(const std::string& Name, uint64_t Offset, uint64_t Count,
                                    std::vector<uint8_t>* Out) const {
  const auto Found = Files_.find(Name);
  if (Found == Files_.end()) return sim::FileResult::NotFound;
  const std::vector<uint8_t>& Bytes = Found->second;
  Out->clear();
  if (Offset >= Bytes.size()) return sim::FileResult::Ok;
  const uint64_t Available = std::min<uint64_t>(Count, Bytes.size() - Offset);
  Out->assign(Bytes.begin() + Offset, Bytes.begin() + Offset + Available);
  return sim::FileResult::Ok;
}

sim::FileResult InMemoryFiles::Write(const std::string& Name, uint64_t Offset, const uint8_t* Data, uint64_t Count,
                                     bool Truncate) {
  std::vector<uint8_t>& Bytes = Files_[Name];
  if (Bytes.size() < Offset + Count) Bytes.resize(Offset + Count, 0);
  if (Count != 0) std::memcpy(Bytes.data() + Offset, Data, Count);
  if (Truncate) Bytes.resize(Offset + Count);
  return sim::FileResult::Ok;
}

std::vector<std::string> InMemoryFiles::List() const {
  std::vector<std::string> Names;
  for (const auto& Entry : Files_) Names.push_back(Entry.first);
  return Names;
}

namespace {

constexpr uint16_t kConfigAddressPort = 0xCF8;
constexpr uint16_t kConfigDataPort = 0xCFC;
constexpr uint32_t kModeRegisterAddress = 0x80000000u | 15u << 11 | 0x40u;  // bus 0, device 15, function 0

}  // namespace

bool ModeRegister::IoRead(uint16_t Port, unsigned Width, uint32_t* Value) {
  if (Width != 4) return false;
  if (Port == kConfigAddressPort) {
    *Value = Address_;
    return true;
  }
  if (Port != kConfigDataPort || Address_ != kModeRegisterAddress) return false;
  *Value = (State_ & 0xF) << 16;
  return true;
}

bool ModeRegister::IoWrite(uint16_t Port, unsigned Width, uint32_t Value) {
  if (Port != kConfigAddressPort || Width != 4) return false;
  Address_ = Value;
  return true;
}

SignedPathTest::SignedPathTest() : Platform(std::make_unique<sim::SimPlatform>()), Mode(std::make_shared<ModeRegister>()) {
  Settings.Key = sim::MakeRandomKey();
  Platform->AddDevice(Mode);
}

SignedPathTest::~SignedPathTest() {
  Path.reset();
  Platform.reset();
}

void SignedPathTest::Boot() {
  Platform->SetPcdBool(kStoreTokenSpaceGuid, kServicesEnabledToken, true);
  Path = std::make_unique<sim::SignedPath>(Settings, &Files);
  Path->InstallStartUpProtocols();
  (void)sim::StartDriver();
  // Until store loading is in place the entry stops before it hands out the two buffers; the
  // signed path and the queue do not depend on the stores, so give them their memory here.
  if (gDeferredQueue.Buffer == nullptr) {
    VOID* Memory = nullptr;
    ASSERT_EQ(AllocateZeroPool(EfiRuntimeServicesData, kQueueCapacity, &Memory), EFI_SUCCESS);
    gDeferredQueue.Buffer = static_cast<UINT8*>(Memory);
  }
  if (gFrontEnd.StagingBuffer == nullptr) {
    VOID* Memory = nullptr;
    ASSERT_EQ(AllocateZeroPool(EfiRuntimeServicesData, kStagingBufferSize, &Memory), EFI_SUCCESS);
    gFrontEnd.StagingBuffer = static_cast<UINT8*>(Memory);
  }
}

std::vector<uint8_t> SignedPathTest::FileBytes(const std::string& Name) const {
  const auto Found = Files.All().find(Name);
  return Found == Files.All().end() ? std::vector<uint8_t>() : Found->second;
}

std::vector<uint8_t> WithCode(const std::vector<uint8_t>& Key, std::vector<uint8_t> Message) {
  const sim::MessageCode Code = sim::RequestCode(Key, Message.data() + kAuthCodeSize, Message.size() - kAuthCodeSize);
  std::copy(Code.begin(), Code.end(), Message.begin());
  return Message;
}

std::vector<uint8_t> BuildFileMessage(uint8_t Code, uint32_t AuthWord, const std::string& Name, uint32_t FileOffset,
                                      uint16_t Length, uint8_t Truncate, const uint8_t* Data) {
  const size_t Size = Code == kCommandGetSize ? kGetSizeMessageSize
                      : Code == kCommandRead  ? kReadMessageSize
                                              : kWriteHeaderSize + Length;
  std::vector<uint8_t> Message(std::max<size_t>(Size, sizeof(FileMessage)), 0);
  Message[offsetof(FileMessage, Command)] = CommandByte(Code);
  std::memcpy(&Message[offsetof(FileMessage, AuthWord)], &AuthWord, sizeof(AuthWord));
  std::memcpy(&Message[offsetof(FileMessage, FileName)], Name.data(), Name.size());
  if (Code != kCommandGetSize) {
    std::memcpy(&Message[offsetof(FileMessage, FileOffset)], &FileOffset, sizeof(FileOffset));
    std::memcpy(&Message[offsetof(FileMessage, Length)], &Length, sizeof(Length));
  }
  if (Code == kCommandWrite) {
    Message[offsetof(FileMessage, Truncate)] = Truncate;
    if (Length != 0) std::memcpy(&Message[kWriteHeaderSize], Data, Length);
  }
  Message.resize(Size);
  return Message;
}

std::string FirstDifference(const std::vector<uint8_t>& Expected, const std::vector<uint8_t>& Actual) {
  const size_t Common = std::min(Expected.size(), Actual.size());
  for (size_t Offset = 0; Offset < Common; ++Offset) {
    if (Expected[Offset] == Actual[Offset]) continue;
    std::ostringstream Text;
    Text << "first difference at offset " << Offset << ": expected 0x" << std::hex << int{Expected[Offset]}
         << ", got 0x" << int{Actual[Offset]};
    return Text.str();
  }
  if (Expected.size() == Actual.size()) return std::string();
  std::ostringstream Text;
  Text << "lengths differ: expected " << Expected.size() << ", got " << Actual.size();
  return Text.str();
}

}  // namespace sqtest
