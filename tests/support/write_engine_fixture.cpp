// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "support/write_engine_fixture.h"

#include <cstdio>

#include "front_end/front_end_state.h"
#include "sim/message_crypto.h"
#include "sim/reference_agent.h"
#include "store/lookup.h"
#include "store/store_loading.h"
#include "store_write/write_engine.h"
#include "support/byte_compare.h"
#include "transport/deferred_queue.h"

namespace wetest {

const Variable kSetup = {u"Setup", kSetupGuid};
const Variable kMemoryConfig = {u"MemoryConfig", kMemoryGuid};
const Variable kEpcsw = {u"EPCSW", kEpcswGuid};
const Variable kPerfData = {u"PerfDataMemAddr", kPerfGuid};

// The number is padded to at least three digits, so 7 gives "NVS/VAR_007", and a larger number
// just takes more. Even the ten digits of the largest uint32_t make 19 bytes with the terminator,
// so the buffer never cuts a name short.
std::string DataFileName(uint32_t FileNumber) {
  char Name[32];
  std::snprintf(Name, sizeof(Name), "NVS/VAR_%03u", FileNumber);
  return Name;
}

// Seed 0 gives 1, 8, 15 and so on, modulo 256. Because 7 is odd, 256 bytes in a row all differ, so
// data that lands a few bytes off does not compare equal. Two different seeds differ at every
// index.
std::vector<uint8_t> Pattern(size_t Size, uint8_t Seed) {
  std::vector<uint8_t> Bytes(Size);
  for (size_t Index = 0; Index < Size; ++Index) Bytes[Index] = static_cast<uint8_t>(Seed + Index * 7 + 1);
  return Bytes;
}

std::string Describe(const FileWrite& Write) {
  return Write.Name + " @" + std::to_string(Write.Offset) + " x" + std::to_string(Write.Data.size()) +
         (Write.Truncate ? " truncate" : "");
}

sim::FileResult RecordingFiles::Write(const std::string& Name, uint64_t Offset, const uint8_t* Data, uint64_t Count,
                                      bool Truncate) {
  // Logged before the base class acts, so a write that the store then refuses is in the log as
  // well. A null Data is logged as no bytes whatever Count says, since a range cannot be built
  // from a null pointer.
  Log.push_back({Name, Offset, Data == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(Data, Data + Count),
                 Truncate});
  return MemoryFileStore::Write(Name, Offset, Data, Count, Truncate);
}

// Config keeps this same store for each machine that Boot() makes, which is how the files outlive
// a restart.
WriteEngineTest::WriteEngineTest() : Files(std::make_shared<RecordingFiles>()) { Config.Store = Files; }

WriteEngineTest::~WriteEngineTest() {
  // The reverse of the order in which Boot() makes them: Path installs its protocols while Machine
  // exists, so it goes first.
  Path.reset();
  Machine.reset();
}

void WriteEngineTest::Boot() {
  // Both are released before the new machine is made. Assigning the new one directly would
  // construct it while the old one still lived, and the simulated platform allows one machine at a
  // time.
  Path.reset();
  Machine.reset();
  Machine = std::make_unique<sim::SimMachine>(Config);
  // The protocols have to be installed before StartDriver, so that the driver can find them as it
  // starts. Each Boot() makes a new key.
  if (SignedPath) {
    sim::SignedPathSettings Settings;
    Settings.Key = sim::MakeRandomKey();
    Path = std::make_unique<sim::SignedPath>(Settings, Files.get());
    Path->InstallStartUpProtocols();
  }
  ASSERT_EQ(Machine->StartDriver(), EFI_SUCCESS);
  // Drops the writes made while starting, so that TakeWrites() begins with the test's own.
  Files->Log.clear();
}

EFI_STATUS WriteEngineTest::Set(const Variable& Var, const std::vector<uint8_t>& Data, uint32_t Attributes,
                                bool Deferred) {
  VariablePosition Position = {};
  const EFI_STATUS Found = FindVariable(Var.Name.c_str(), &Var.Guid, &gStoreTable, &Position);
  // Not found is no failure here: the first write of a variable has to reach WriteVariable too,
  // with Position as the lookup left it. Other errors go straight back to the test.
  if (EFI_ERROR(Found) && Found != EFI_NOT_FOUND) return Found;
  // As the front end asks for it: with its flush request and its staging buffer.
  const WriteRequest Request = {Var.Name.c_str(), &Var.Guid,    Data.empty() ? nullptr : Data.data(),
                                Data.size(),      Attributes,   static_cast<BOOLEAN>(Deferred),
                                &Position,        PubKeyIndex,  MonotonicCount,
                                TimeStamp,        gFrontEnd.FlushRequested, gFrontEnd.StagingBuffer,
                                kStagingBufferSize};
  return WriteVariable(&Request);
}

std::optional<std::vector<uint8_t>> WriteEngineTest::Get(const Variable& Var) {
  UINT64 Size = 0;
  UINT8 Probe = 0;
  // Asks for the size first: with Size 0 a variable of 3 bytes answers EFI_BUFFER_TOO_SMALL and
  // sets Size to 3, and the second call then fills a buffer of that size. Probe only supplies a
  // valid address.
  EFI_STATUS Status = GetVariableData(&gStoreTable, Var.Name.c_str(), &Var.Guid, FALSE, nullptr, &Size, &Probe,
                                      &gDeferredQueue, nullptr);
  if (Status == EFI_NOT_FOUND) return std::nullopt;
  std::vector<uint8_t> Data(Size);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Status = GetVariableData(&gStoreTable, Var.Name.c_str(), &Var.Guid, FALSE, nullptr, &Size, Data.data(),
                             &gDeferredQueue, nullptr);
    Data.resize(Size);
  }
  EXPECT_EQ(Status, EFI_SUCCESS) << "reading the variable";
  return Data;
}

VariableRecord* WriteEngineTest::Find(const Variable& Var) {
  VariablePosition Position = {};
  // Any lookup error gives null, not just EFI_NOT_FOUND.
  if (EFI_ERROR(FindVariable(Var.Name.c_str(), &Var.Guid, &gStoreTable, &Position))) return nullptr;
  return Position.Current;
}

uint8_t* WriteEngineTest::Cache(uint32_t Store) { return gStoreTable.Stores[Store]->Cache; }

StoreHeader& WriteEngineTest::Header(uint32_t Store) { return *reinterpret_cast<StoreHeader*>(Cache(Store)); }

// Record has to lie in the cache of this same Store; for a pointer into another buffer the
// difference means nothing.
uint32_t WriteEngineTest::OffsetInCache(uint32_t Store, const VariableRecord* Record) {
  return static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(Record) - Cache(Store));
}

// A missing file and an empty one both give an empty vector; HasFile() tells them apart.
std::vector<uint8_t> WriteEngineTest::File(const std::string& Name) const {
  const std::vector<uint8_t>* Content = Files->Find(Name);
  return Content == nullptr ? std::vector<uint8_t>() : *Content;
}

std::vector<FileWrite> WriteEngineTest::TakeWrites() {
  std::vector<FileWrite> Writes = std::move(Files->Log);
  // A moved-from vector has no specified content, so it is emptied explicitly.
  Files->Log.clear();
  return Writes;
}

void WriteEngineTest::DeliverQueue() {
  ASSERT_NE(Path, nullptr) << "delivering the queue needs the signed path";
  // The whole buffer is copied, and Count tells SplitQueue how many messages to take from it.
  const std::vector<uint8_t> Image(gDeferredQueue.Buffer, gDeferredQueue.Buffer + gDeferredQueue.Capacity);
  for (const std::vector<uint8_t>& Message : sim::ReferenceAgent::SplitQueue(Image, gDeferredQueue.Count)) {
    ASSERT_TRUE(Path->Coprocessor().Deliver(Message).has_value()) << "a queued message was refused";
  }
  // Reached only when each message was accepted; a refused one ends the function above and leaves
  // the queue as it was.
  ASSERT_EQ(QueueReset(), EFI_SUCCESS);
}

std::vector<FileWrite> ExpectedWriteBack(const uint8_t* Cache, const std::string& File, uint32_t Offset,
                                         uint32_t Length) {
  // For Offset 40 and Length 60, Span is 100: either one write of 100 bytes at 0, or 60 bytes at
  // 40 followed by the header at 0. The bytes are copied from Cache at the time of the call, so
  // call this once the cache holds the image that is expected in the file.
  const uint32_t Span = Offset + Length;
  if (kCombinedWrite && Span <= kSingleWriteLimit) return {{File, 0, {Cache, Cache + Span}, false}};
  return {{File, Offset, {Cache + Offset, Cache + Span}, false}, {File, 0, {Cache, Cache + kStoreHeaderSize}, false}};
}

::testing::AssertionResult SameWrites(const std::vector<FileWrite>& Expected, const std::vector<FileWrite>& Actual) {
  std::string Listing = "\n  expected:";
  for (const FileWrite& Write : Expected) Listing += "\n    " + Describe(Write);
  Listing += "\n  actual:";
  for (const FileWrite& Write : Actual) Listing += "\n    " + Describe(Write);
  // Equal counts are settled first, because the loop below indexes both lists by the same Index.
  // Order counts too: the same writes in another order do not match.
  if (Expected.size() != Actual.size()) {
    return ::testing::AssertionFailure() << Expected.size() << " writes expected, " << Actual.size() << " made"
                                         << Listing;
  }
  for (size_t Index = 0; Index < Expected.size(); ++Index) {
    const FileWrite& Want = Expected[Index];
    const FileWrite& Got = Actual[Index];
    if (Want.Name != Got.Name || Want.Offset != Got.Offset || Want.Truncate != Got.Truncate) {
      return ::testing::AssertionFailure() << "write " << Index << " differs" << Listing;
    }
    ::testing::AssertionResult Bytes = SameBytes(Want.Data, Got.Data);
    if (!Bytes) return ::testing::AssertionFailure() << "write " << Index << ": " << Bytes.message() << Listing;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace wetest
