// SPDX-License-Identifier: BSD-2-Clause-Patent
// Hostile store images: every byte of a critical store's header and of its first records corrupted
// in turn, and a table of images damaged on purpose (wrong signature, format or state, sizes past the
// end, odd or unterminated names, duplicate live records, a record area with a hole). Loading never
// reads outside what it holds (the sanitizer build sees to that), never hands out bytes from outside
// the store as a variable's data, leaves a store that takes new writes, and gives the same answers
// every run.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/variable_service_client.h"
#include "support/store_test_machine.h"

namespace storetest {
namespace {

constexpr uint32_t kStoreSize = 32768;
constexpr uint32_t kNvBsRt = 0x07;

// Everything a caller can learn from the driver about its variables: the enumeration and each
// listed variable's read.
std::string Fingerprint(const sim::VariableServiceClient& Service) {
  std::vector<sim::ListedVariable> All;
  std::string Text = "enumeration ended " + std::to_string(Service.List(&All)) + "\n";
  for (const sim::ListedVariable& Variable : All) {
    const sim::GetResult Read = Service.Get(Variable.Name, Variable.Guid, 70000);
    Text += std::string(Variable.Name.begin(), Variable.Name.end()) + " attr " + std::to_string(Variable.Attributes) +
            " status " + std::to_string(Read.Status) + " size " + std::to_string(Read.DataSize);
    if (Read.Status == EFI_SUCCESS) Text += " data " + std::string(Read.Data.begin(), Read.Data.end());
    Text += "\n";
  }
  return Text;
}

const EFI_GUID kEpcswGuid = {0xD69A279B, 0x58EB, 0x45D1, {0xA1, 0x48, 0x77, 0x1B, 0xB9, 0xEB, 0x52, 0x51}};

struct Outcome {
  std::string Fingerprint;
  bool Loaded = false;
  bool Writable = false;  // loaded: a new variable is written and read back; not loaded: the file is kept
};

// Boots on this critical image (and an empty general store), reads everything, then writes.
Outcome BootOn(const std::vector<uint8_t>& Critical) {
  StoreBench Bench;
  Bench.Config.CriticalStoreSize = kStoreSize;
  Bench.Put(kCriticalFile, Critical);
  Outcome Result;
  if (Bench.Boot() != EFI_SUCCESS) return Result;
  Result.Loaded = gStoreTable.Stores[kCriticalStore]->Loaded == 1;
  EXPECT_EQ(gStoreTable.Stores[kGeneralStore]->Loaded, 1);
  const sim::VariableServiceClient Service = *sim::VariableServiceClient::Locate();
  Result.Fingerprint = Fingerprint(Service);
  // Every successful read of a critical variable came from inside the store: its size fits.
  for (const std::u16string& Name : {std::u16string(u"Setup"), std::u16string(u"MemoryConfig")}) {
    const EFI_GUID& Guid = Name == u"Setup" ? kSetupGuid : kMemoryConfigGuid;
    const sim::GetResult Read = Service.Get(Name, Guid, 70000);
    if (Read.Status == EFI_SUCCESS) {
      EXPECT_LE(Read.DataSize, kStoreSize);
    }
  }
  // A store that is not loaded must keep its file as it was: nothing stored is thrown away.
  if (gStoreTable.Stores[kCriticalStore]->Loaded == 0) {
    Result.Writable = Bench.File(kCriticalFile) == Critical;
    return Result;
  }
  const std::vector<uint8_t> Fresh(24, 0x6B);
  Result.Writable = Service.Set(u"EPCSW", kEpcswGuid, kNvBsRt, Fresh).Status == EFI_SUCCESS &&
                    Service.Get(u"EPCSW", kEpcswGuid).Data == Fresh;
  return Result;
}

// A sound critical image: two records, their data at the end of the store by the placement rule.
StoreImage SoundImage() {
  StoreImage Image;
  const std::vector<uint8_t> First(16, 0x11);
  const std::vector<uint8_t> Second(6, 0x22);
  Image.Add({.Name = u"Setup", .Guid = kSetupGuid, .DataSize = 16, .DataOffset = kStoreSize - 20});
  Image.Add({.Name = u"MemoryConfig", .Guid = kMemoryConfigGuid, .DataSize = 6, .DataOffset = kStoreSize - 26});
  Image.Place(kStoreSize - 20, First).Place(kStoreSize - 26, Second).DataAreaSize(25);
  return Image;
}

// Setup alone, its NameSize field as given (12 is the sound one: five characters and the NUL).
StoreImage SetupWithNameSize(uint32_t NameSize) {
  StoreImage Image;
  Image.Add({.Name = u"Setup", .Guid = kSetupGuid, .DataSize = 16, .DataOffset = kStoreSize - 20, .NameSize = NameSize});
  Image.Place(kStoreSize - 20, std::vector<uint8_t>(16, 0x11));
  return Image;
}

TEST(StoreImageAttack, EveryCorruptedByteOfTheHeaderAndFirstRecordsLoadsSafelyAndTheSameEveryRun) {
  const std::vector<uint8_t> Sound = SoundImage().Bytes();
  const size_t SweepEnd = 40 + 2 * 96;  // the header and both records (64-byte headers and their names)
  for (size_t Offset = 0; Offset < SweepEnd; ++Offset) {
    for (const uint8_t Flip : {uint8_t{0xFF}, uint8_t{0x01}}) {
      SCOPED_TRACE("offset " + std::to_string(Offset) + " xor " + std::to_string(Flip));
      std::vector<uint8_t> Damaged = Sound;
      Damaged[Offset] ^= Flip;
      const Outcome First = BootOn(Damaged);
      const Outcome Second = BootOn(Damaged);
      EXPECT_TRUE(First.Writable) << (First.Loaded ? "loaded " : "not loaded ") << First.Fingerprint;
      EXPECT_EQ(First.Loaded, Second.Loaded);
      EXPECT_EQ(First.Fingerprint, Second.Fingerprint);
    }
  }
}

TEST(StoreImageAttack, DamagedImagesLoadSafely) {
  struct Case {
    const char* What;
    std::function<StoreImage()> Build;
    // What the two variables then read back: their data, or nothing.
    bool SetupReadable;
    bool MemoryConfigReadable;
  };
  const EFI_GUID Foreign = {0xDEADBEEF, 0x0001, 0x0002, {3, 4, 5, 6, 7, 8, 9, 10}};
  const Case Cases[] = {
      {"sound", [] { return SoundImage(); }, true, true},
      {"wrong signature GUID", [&] { return SoundImage().Signature(Foreign); }, false, false},
      {"wrong format byte", [] { return SoundImage().Format(0x5B); }, false, false},
      {"wrong state byte", [] { return SoundImage().State(0xFF); }, false, false},
      {"Size past the end of the store", [] { return SoundImage().Size(kStoreSize + 1); }, true, true},
      {"data of the first record reaching past the store",
       [] {
         StoreImage Image;
         Image.Add({.Name = u"Setup", .Guid = kSetupGuid, .DataSize = 64, .DataOffset = kStoreSize - 20});
         Image.Add({.Name = u"MemoryConfig", .Guid = kMemoryConfigGuid, .DataSize = 6, .DataOffset = kStoreSize - 26});
         Image.Place(kStoreSize - 26, std::vector<uint8_t>(6, 0x22)).DataAreaSize(25);
         return Image;
       },
       false, true},
      {"data offset far past the store",
       [] {
         StoreImage Image;
         Image.Add({.Name = u"Setup", .Guid = kSetupGuid, .DataSize = 16, .DataOffset = 0xFFFFFFF0});
         return Image;
       },
       false, false},
      {"odd name size", [] { return SetupWithNameSize(11); }, false, false},
      {"name without its terminator", [] { return SetupWithNameSize(10); }, false, false},
      {"name size of zero",
       [] {
         StoreImage Image;
         Image.Add({.Name = u"", .Guid = kSetupGuid, .DataSize = 16, .DataOffset = kStoreSize - 20, .NameSize = 0});
         return Image;
       },
       false, false},
      {"two live records of one variable",
       [] {
         StoreImage Image = SoundImage();
         Image.Add({.Name = u"Setup", .Guid = kSetupGuid, .DataSize = 3, .DataOffset = kStoreSize - 30});
         Image.Place(kStoreSize - 30, {0x33, 0x33, 0x33}).DataAreaSize(29);
         return Image;
       },
       true, true},
      {"a header counting a record whose bytes never landed",
       [] {
         StoreImage Image = SoundImage();
         return Image.RecordAreaSize(RecordLength(Layout::Authenticated, 12) + RecordLength(Layout::Authenticated, 26) + 96);
       },
       true, true},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    StoreBench Bench;
    Bench.Config.CriticalStoreSize = kStoreSize;
    Bench.Put(kCriticalFile, C.Build().Bytes());
    ASSERT_EQ(Bench.Boot(), EFI_SUCCESS);
    EXPECT_EQ(gStoreTable.Stores[kCriticalStore]->Loaded, 1);
    const sim::VariableServiceClient Service = *sim::VariableServiceClient::Locate();
    const sim::GetResult Setup = Service.Get(u"Setup", kSetupGuid, 70000);
    const sim::GetResult Memory = Service.Get(u"MemoryConfig", kMemoryConfigGuid, 70000);
    EXPECT_EQ(Setup.Status == EFI_SUCCESS, C.SetupReadable) << "Setup status " << Setup.Status;
    EXPECT_EQ(Memory.Status == EFI_SUCCESS, C.MemoryConfigReadable) << "MemoryConfig status " << Memory.Status;
    if (Setup.Status == EFI_SUCCESS) {
      EXPECT_EQ(Setup.Data, std::vector<uint8_t>(16, 0x11));
    }
    if (Memory.Status == EFI_SUCCESS) {
      EXPECT_EQ(Memory.Data, std::vector<uint8_t>(6, 0x22));
    }
    // The store takes a new variable and finds it (also behind a hole in the record area).
    const std::vector<uint8_t> Fresh(8, 0x6B);
    ASSERT_EQ(Service.Set(u"EPCSW", kEpcswGuid, kNvBsRt, Fresh).Status, EFI_SUCCESS);
    EXPECT_EQ(Service.Get(u"EPCSW", kEpcswGuid).Data, Fresh);
  }
}

}  // namespace
}  // namespace storetest
