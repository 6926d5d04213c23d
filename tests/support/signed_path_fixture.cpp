// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "support/signed_path_fixture.h"

#include <algorithm>
#include <cstring>

#include "sim/message_crypto.h"
#include "transport/signed_messages.h"

namespace sqtest {

SignedPathTest::SignedPathTest() : Files(std::make_shared<sim::MemoryFileStore>()) {
  Settings.Key = sim::MakeRandomKey();
  MachineConfig.Store = Files;
}

void SignedPathTest::Boot() {
  // Assigning straight over the old objects would build the new machine while the old one still
  // exists. Files is kept, so a second Boot() finds what the first left there.
  Path.reset();
  Machine.reset();
  Machine = std::make_unique<sim::SimMachine>(MachineConfig);
  Path = std::make_unique<sim::SignedPath>(Settings, Files.get());
  Path->InstallStartUpProtocols();
  ASSERT_EQ(Machine->StartDriver(), EFI_SUCCESS);
  Path->InstallClient();
}

void AgentPathTest::Boot() {
  SignedPathTest::Boot();
  Service.emplace(*sim::VariableServiceClient::Locate());
  Agent.emplace(Platform(), Service->CommandHandlerGuid(),
                [this](const std::vector<uint8_t>& Message) { return Coprocessor().Deliver(Message); });
}

std::vector<uint8_t> SignedPathTest::FileBytes(const std::string& Name) const {
  const std::vector<uint8_t>* Content = Files->Find(Name);
  return Content == nullptr ? std::vector<uint8_t>() : *Content;
}

std::vector<uint8_t> WithCode(const std::vector<uint8_t>& Key, std::vector<uint8_t> Message) {
  // The code covers what follows its own field, so Message must be at least kAuthCodeSize bytes
  // long.
  const sim::MessageCode Code = sim::RequestCode(Key, Message.data() + kAuthCodeSize, Message.size() - kAuthCodeSize);
  std::copy(Code.begin(), Code.end(), Message.begin());
  return Message;
}

std::vector<uint8_t> BuildFileMessage(uint8_t Code, uint32_t AuthWord, const std::string& Name, uint32_t FileOffset,
                                      uint16_t Length, uint8_t Truncate, const uint8_t* Data) {
  const size_t Size = Code == kCommandGetSize ? kGetSizeMessageSize
                      : Code == kCommandRead  ? kReadMessageSize
                                              : kWriteHeaderSize + Length;
  // The buffer is at least sizeof(FileMessage) so that the fixed field offsets lie inside it even
  // for a shorter command; the resize at the end cuts it to the real size.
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

}  // namespace sqtest
