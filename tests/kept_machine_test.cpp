// SPDX-License-Identifier: BSD-2-Clause-Patent
// The kept machine of the fuzz targets: a machine restored from its after-boot snapshot, after other
// work has changed everything in it, behaves exactly as a freshly built and booted one (statuses,
// files, virtual time, pool, traffic), across both transports, deferred writes and the flush; a
// restart keeps the files; the platform's books and simulated memory come back as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sim/asan_poison.h"
#include "sim/kept_machine.h"
#include "sim/kept_memory.h"
#include "sim/module_state.h"
#include "sim/variable_service_client.h"

namespace {

constexpr EFI_GUID kVendor = {0x5EB5B3A1, 0x1F0C, 0x4C4E, {0x9B, 0x32, 0x6E, 0x07, 0x51, 0x8A, 0x2D, 0xC4}};
constexpr EFI_GUID kSetupGuid = {0xA04A27F4, 0xDF00, 0x4D42, {0xB5, 0x52, 0x39, 0x51, 0x13, 0x02, 0x11, 0x3D}};

sim::SimMachineConfig Config() {
  sim::SimMachineConfig Machine;
  Machine.Platform.SmramSize = 6u << 20;
  Machine.Platform.CommunicationSize = 2u << 20;
  Machine.Platform.LowMemorySize = 64u << 10;
  return Machine;
}

sim::SignedPathSettings Signed() {
  sim::SignedPathSettings Settings;
  Settings.Key = std::vector<uint8_t>(32, 0x3C);
  return Settings;
}

bool BootIt(sim::KeptMachine& Machine) {
  Machine.Path().InstallStartUpProtocols();
  (void)Machine.Sleep().Install();
  if (Machine.Machine().StartDriver() != EFI_SUCCESS) return false;
  Machine.Path().InstallClient();
  return true;
}

struct Outcome {
  std::vector<EFI_STATUS> Statuses;
  std::vector<std::u16string> Listed;
  std::map<std::string, std::vector<uint8_t>> Files;
  uint64_t NowNs = 0;
  size_t Pool = 0;
  size_t Allocations = 0;
  uint64_t MailboxRequests = 0;
  uint64_t SignedMessages = 0;
  size_t Signings = 0;
  bool operator==(const Outcome&) const = default;
};

// Writes and reads on both stores and both transports, a deferred write carried by the flush, a
// storage query and an enumeration.
Outcome Workload(sim::KeptMachine& Machine, uint8_t Seed) {
  Outcome Result;
  const sim::VariableServiceClient Service = *sim::VariableServiceClient::Locate();
  const std::vector<uint8_t> Data(300, Seed);
  auto Note = [&Result](EFI_STATUS Status) { Result.Statuses.push_back(Status); };
  Note(Service.Set(u"Alpha", kVendor, 0x7, Data).Status);
  Note(Service.Set(u"Setup", kSetupGuid, 0x7, Data).Status);
  Note(Service.Get(u"Alpha", kVendor).Status);
  Note(Service.Delete(u"Alpha", kVendor).Status);
  Machine.Path().EndOfDxe();
  Note(Service.Set(u"Beta", kVendor, 0x7, Data).Status);
  sim::SetOptions Deferred;
  Deferred.Defer = true;
  Deferred.Flush = true;
  Note(Service.Set(u"Gamma", kVendor, 0x7, Data, Deferred).Status);
  (void)Machine.Path().Timer().FireTicks(64);
  Note(Service.Get(u"Gamma", kVendor).Status);
  Note(Service.Query().Status);
  std::vector<sim::ListedVariable> Listed;
  Note(Service.List(&Listed));
  for (const sim::ListedVariable& Variable : Listed) Result.Listed.push_back(Variable.Name);
  for (const std::string& Name : Machine.Files().List()) Result.Files[Name] = *Machine.Files().Find(Name);
  Result.NowNs = Machine.Machine().Platform().NowNs();
  Result.Pool = Machine.Machine().Platform().PoolBytesInUse();
  Result.Allocations = Machine.Machine().Platform().PoolAllocationCount();
  Result.MailboxRequests = Machine.Machine().Coprocessor().Traffic().Requests;
  Result.SignedMessages = Machine.Path().Coprocessor().Traffic().Messages;
  Result.Signings = Machine.Path().Auth().SignCalls();
  return Result;
}

Outcome OnFreshMachine(uint8_t Seed) {
  sim::KeptBoots Fresh(Config(), Signed(), true);
  sim::KeptMachine* Machine = Fresh.Boot(0, BootIt);
  if (Machine == nullptr) throw std::runtime_error("no boot");
  return Workload(*Machine, Seed);
}

TEST(KeptMachine, RestoredBootBehavesAsAFreshOneAndARestartKeepsTheFiles) {
  ASSERT_TRUE(sim::ModuleStateAvailable());
  const Outcome First = OnFreshMachine(0x11);
  const Outcome Second = OnFreshMachine(0x22);
  std::vector<EFI_STATUS> Succeeded(First.Statuses.size(), EFI_SUCCESS);
  Succeeded.back() = EFI_NOT_FOUND;  // the enumeration ran to its end
  ASSERT_EQ(First.Statuses, Succeeded);
  ASSERT_EQ(First.Listed, (std::vector<std::u16string>{u"Setup", u"Beta", u"Gamma"}));
  ASSERT_GT(First.SignedMessages, 0u);

  sim::KeptBoots Kept(Config(), Signed(), false);
  for (const auto& [Seed, Expected] : {std::pair{0x11, First}, std::pair{0x22, Second}, std::pair{0x11, First}}) {
    sim::KeptMachine* Machine = Kept.Boot(0, BootIt);
    ASSERT_NE(Machine, nullptr);
    EXPECT_TRUE(Workload(*Machine, static_cast<uint8_t>(Seed)) == Expected) << "seed " << Seed;
  }
  EXPECT_EQ(Kept.Made().Boots, 1u);
  EXPECT_EQ(Kept.Made().Restored, 2u);
#ifdef SIM_ASAN
  // The restored pool is poisoned as the allocations leave it: each allocation usable, its red zone
  // and the never-allocated end of SMRAM not.
  const sim::SimPlatform& Platform = Kept.Current()->Machine().Platform();
  for (const auto& [Address, Allocation] : Platform.LiveAllocations()) {
    EXPECT_FALSE(__asan_address_is_poisoned(reinterpret_cast<void*>(Address)));
    EXPECT_TRUE(__asan_address_is_poisoned(reinterpret_cast<void*>(Address + ((Allocation.Size + 15) & ~size_t{15}))));
  }
  EXPECT_TRUE(__asan_address_is_poisoned(Platform.Smram().Base + Platform.Smram().Size - 1));
#endif

  const std::map<std::string, std::vector<uint8_t>> Files = First.Files;
  sim::KeptMachine* Restarted = Kept.Restart(BootIt);
  ASSERT_NE(Restarted, nullptr);
  std::map<std::string, std::vector<uint8_t>> After;
  for (const std::string& Name : Restarted->Files().List()) After[Name] = *Restarted->Files().Find(Name);
  EXPECT_EQ(After, Files);
  std::vector<sim::ListedVariable> Listed;
  EXPECT_EQ(sim::VariableServiceClient::Locate()->List(&Listed), EFI_NOT_FOUND);
  EXPECT_EQ(Listed.size(), 3u);
  EXPECT_EQ(Restarted->Machine().Platform().NowNs() < First.NowNs, true) << "a restart starts the clock over";

  // Another key boots on an empty file store.
  ASSERT_NE(Kept.Boot(1, BootIt), nullptr);
  Listed.clear();
  EXPECT_EQ(sim::VariableServiceClient::Locate()->List(&Listed), EFI_NOT_FOUND);
  EXPECT_TRUE(Listed.empty());
  EXPECT_EQ(Kept.Made().Boots, 3u);
}

// Between uses the fuzz targets settle the machine, which puts the books back at once and the memory
// with the next boot: each boot after a settle behaves as a fresh one, also when the use before it
// left the pool's memory written far above what the snapshot holds.
TEST(KeptMachine, SettledBetweenUsesBootsAsAFreshOne) {
  ASSERT_TRUE(sim::ModuleStateAvailable());
  const Outcome First = OnFreshMachine(0x11);
  const Outcome Second = OnFreshMachine(0x22);
  sim::KeptBoots Kept(Config(), Signed(), false);
  for (const auto& [Seed, Expected] : {std::pair{0x11, First}, std::pair{0x22, Second}, std::pair{0x11, First}}) {
    sim::KeptMachine* Machine = Kept.Boot(0, BootIt);
    ASSERT_NE(Machine, nullptr);
    EXPECT_TRUE(Workload(*Machine, static_cast<uint8_t>(Seed)) == Expected) << "seed " << Seed;
    VOID* Scribbled = nullptr;
    ASSERT_EQ(Machine->Machine().Platform().AllocatePool(EfiRuntimeServicesData, 256u << 10, &Scribbled), EFI_SUCCESS);
    std::memset(Scribbled, 0x66, 256u << 10);
    Kept.Settle();
  }
  sim::KeptMachine* Restarted = Kept.Restart(BootIt, false);
  ASSERT_NE(Restarted, nullptr);
  EXPECT_TRUE(Workload(*Restarted, 0x22) == Second);
  EXPECT_EQ(Kept.Made().Boots, 2u);
  EXPECT_EQ(Kept.Made().Restored, 2u);
}

TEST(KeptMachine, SignedPathUsedBeforeItsSnapshotIsRefused) {
  sim::KeptBoots Kept(Config(), Signed(), false);
  auto UsesIt = [](sim::KeptMachine& Machine) {
    if (!BootIt(Machine)) return false;
    Machine.Path().EndOfDxe();
    const sim::VariableServiceClient Service = *sim::VariableServiceClient::Locate();
    return Service.Set(u"Alpha", kVendor, 0x7, std::vector<uint8_t>(8, 1)).Status == EFI_SUCCESS;
  };
  EXPECT_THROW((void)Kept.Boot(0, UsesIt), std::logic_error);
}

EFI_STATUS EFIAPI CountingHandler(EFI_HANDLE, const VOID*, VOID*, UINTN*) { return EFI_SUCCESS; }

constexpr EFI_GUID kToken = {0x0C8D3B11, 0x52AF, 0x4E0B, {0x9D, 0x61, 0x27, 0x3A, 0xC0, 0x44, 0x18, 0x5E}};

// Every piece of the platform's books goes back with a restore, also what the boot phases and the
// image record change: pages with their memory types and the operating system's claim on them, the
// end of boot services, the recorded SMRAM, typed tokens, unloaded images and the calls into them.
TEST(PlatformSnapshot, EveryPieceOfMutableStateComesBack) {
  sim::SimConfig Config;
  Config.SmramSize = 1u << 20;
  Config.CommunicationSize = 64u << 10;
  Config.LowMemorySize = 64u << 10;
  for (const bool Fixed : {false, true}) {
    SCOPED_TRACE(Fixed ? "fixed addresses" : "host addresses");
    Config.FixedAddresses = Fixed;
    sim::SimPlatform Platform(Config);
    EFI_PHYSICAL_ADDRESS Loader = 0;
    ASSERT_EQ(Platform.BsAllocatePages(EfiLoaderData, 2, &Loader), EFI_SUCCESS);
    Platform.SetPcdBool(kToken, 1, true);
    const auto Saved = Platform.TakeSnapshot();

    EFI_PHYSICAL_ADDRESS Later = 0;
    ASSERT_EQ(Platform.BsAllocatePages(EfiRuntimeServicesData, 3, &Later), EFI_SUCCESS);
    Platform.SetPcd32(kToken, 1, 5);
    Platform.RecordSmramRanges();
    Platform.BeginImageEntry();
    EFI_HANDLE Dispatch = nullptr;
    ASSERT_EQ(Platform.SmiHandlerRegister(CountingHandler, &kToken, &Dispatch), EFI_SUCCESS);
    Platform.EndImageEntry(EFI_ABORTED);
    UINTN Size = 0;
    EXPECT_EQ(Platform.RaiseSmi(kToken, nullptr, &Size), 0u);
    Platform.ExitBootServices();
    ASSERT_EQ(Platform.UnloadedImageCalls(), 1u);
    ASSERT_TRUE(Platform.BootServicesExited());

    Platform.RestoreSnapshot(*Saved);
    EXPECT_FALSE(Platform.BootServicesExited());
    EXPECT_FALSE(Platform.SmramRecorded());
    EXPECT_EQ(Platform.UnloadedImageCalls(), 0u);
    EXPECT_EQ(Platform.SmiHandlerCount(kToken), 0u);
    EXPECT_TRUE(Platform.PcdGetBool(&kToken, 1));
    EXPECT_EQ(Platform.PcdGet32(&kToken, 1), 0u) << "a Boolean token read as another type";
    EXPECT_EQ(Platform.PageAllocations(), 1u);
    EXPECT_EQ(Platform.PageMemoryType(Loader), EfiLoaderData);
    EXPECT_FALSE(Platform.PageMemoryType(Later).has_value());
    EXPECT_EQ(Platform.OsOwnedBytesChanged(), 0u) << "the pages are the firmware's again";
    EXPECT_EQ(*reinterpret_cast<const uint8_t*>(Loader), 0x5A) << "their bytes as allocated";

    // The pages allocated after the snapshot come back for an allocation of their size, at the
    // address a fresh run would give it; with fixed addresses, pages of another size go there too.
    EFI_PHYSICAL_ADDRESS Again = 0;
    ASSERT_EQ(Platform.BsAllocatePages(EfiRuntimeServicesData, 3, &Again), EFI_SUCCESS);
    EXPECT_EQ(Again, Later);
    Platform.RestoreSnapshot(*Saved);
    ASSERT_EQ(Platform.BsAllocatePages(EfiRuntimeServicesData, 600, &Again), EFI_SUCCESS);
    if (Fixed) {
      EXPECT_EQ(Again, Later);
    }
  }
}

// A zeroed allocation is zero wherever the pool's memory was left: handed out and written before,
// above the books' high-water mark after a restore that left the memory behind, or never carved.
TEST(PlatformSnapshot, ZeroedPoolIsZeroWhereverTheMemoryWasLeft) {
  sim::SimConfig Config;
  Config.SmramSize = 1u << 20;
  Config.CommunicationSize = 64u << 10;
  Config.LowMemorySize = 64u << 10;
  sim::SimPlatform Platform(Config);
  const auto Empty = Platform.TakeSnapshot();
  constexpr size_t kSize = 96u << 10;
  auto AllocatedZero = [&Platform](size_t Size) {
    VOID* Memory = nullptr;
    EXPECT_EQ(Platform.AllocateZeroPool(EfiRuntimeServicesData, Size, &Memory), EFI_SUCCESS);
    const auto* Bytes = static_cast<const uint8_t*>(Memory);
    const bool Zero = Bytes != nullptr && std::all_of(Bytes, Bytes + Size, [](uint8_t Byte) { return Byte == 0; });
    return std::pair{Memory, Zero};
  };
  VOID* Written = nullptr;
  ASSERT_EQ(Platform.AllocatePool(EfiRuntimeServicesData, kSize, &Written), EFI_SUCCESS);
  EXPECT_EQ(static_cast<const uint8_t*>(Written)[kSize - 1], 0xA5) << "plain pool keeps its marker";
  std::memset(Written, 0x77, kSize);
  ASSERT_EQ(Platform.FreePool(Written), EFI_SUCCESS);
  const auto [Again, ZeroAgain] = AllocatedZero(2 * kSize);  // over the freed bytes and beyond them
  EXPECT_EQ(Again, Written);
  EXPECT_TRUE(ZeroAgain);
  std::memset(Again, 0x66, 2 * kSize);

  // The books say the pool is empty; the memory still holds the writes.
  Platform.RestoreSnapshot(*Empty, false);
  EXPECT_THROW((void)Platform.TakeSnapshot(), std::logic_error);
  EXPECT_TRUE(AllocatedZero(kSize).second);
  // The next restore with memory puts back every page the pool reached, with the books or behind them.
  Platform.RestoreSnapshot(*Empty);
  EXPECT_EQ(sim::PageImage::Of(Platform.Smram().Base, Platform.Smram().Size).StoredPages(), 0u);
  EXPECT_TRUE(AllocatedZero(3 * kSize).second);
}

TEST(KeptMemory, ImagesPutBackOnlyThePagesThatChangedAndKeptRegionsComeBackZero) {
  std::vector<uint8_t> Backing(8 * sim::kSimPageSize + sim::kSimPageSize);
  uint8_t* Region = Backing.data() + (sim::kSimPageSize - reinterpret_cast<uintptr_t>(Backing.data()) % sim::kSimPageSize);
  const size_t Size = 8 * sim::kSimPageSize;
  Region[3 * sim::kSimPageSize + 17] = 0xAB;
  const std::vector<uint8_t> Before(Region, Region + Size);
  const sim::PageImage Image = sim::PageImage::Of(Region, Size);
  EXPECT_EQ(Image.StoredPages(), 1u);
  Region[0] = 1;                                  // a zero page written
  Region[3 * sim::kSimPageSize + 17] = 0;         // the stored page cleared
  Region[7 * sim::kSimPageSize + 4095] = 2;       // the last byte
  EXPECT_EQ(Image.RestoreInto(Region, Size), 3u);
  EXPECT_EQ(std::vector<uint8_t>(Region, Region + Size), Before);
  EXPECT_EQ(Image.RestoreInto(Region, Size), 0u);

  sim::KeepMappedRegions(true);
  uint8_t* Kept = sim::MapRegionMemory(Size, false);
  Kept[5 * sim::kSimPageSize] = 9;
  sim::UnmapRegionMemory(Kept, Size, false);
  uint8_t* Again = sim::MapRegionMemory(Size, false);
  EXPECT_EQ(Again, Kept);
  EXPECT_EQ(std::vector<uint8_t>(Again, Again + Size), std::vector<uint8_t>(Size, 0));
  sim::UnmapRegionMemory(Again, Size, false);
  sim::KeepMappedRegions(false);
}

}  // namespace
