// SPDX-License-Identifier: BSD-2-Clause-Patent
// Fuzz target: store loading. Arbitrary bytes (or a sound image with arbitrary patches) as the
// critical store file, the index file and data files; then a boot, an enumeration, reads of every
// listed variable, writes and deletes, the storage query, and a restart on what the files then hold.
//
// Checked besides the sanitizers: two boots on the same files give the same enumeration and leave
// the same files; every listed variable can be looked up by its name; the pool does not leak.
#include <map>
#include <optional>

#include "fuzz_support.h"
#include "store/store_loading.h"
#include "sim/memory_file_store.h"
#include "sim/variable_service_client.h"
#include "store_file_inputs.h"

namespace {

struct Outcome {
  EFI_STATUS Boot = EFI_SUCCESS;
  EFI_STATUS ListStatus = EFI_SUCCESS;
  std::vector<sim::ListedVariable> Listed;
  std::map<std::string, std::vector<uint8_t>> BootFiles;  // right after the boot and the enumeration
  std::map<std::string, std::vector<uint8_t>> Files;      // at the end
};

// No signed path is installed: the driver starts on the mailbox alone.
sim::SignedPathSettings Signed() {
  sim::SignedPathSettings Settings;
  Settings.Key = fuzz::FixedKey();
  return Settings;
}

std::map<std::string, std::vector<uint8_t>> Snapshot(const sim::MemoryFileStore& Files) {
  std::map<std::string, std::vector<uint8_t>> Out;
  for (const std::string& Name : Files.List()) Out[Name] = *Files.Find(Name);
  return Out;
}

bool SameListing(const std::vector<sim::ListedVariable>& A, const std::vector<sim::ListedVariable>& B) {
  if (A.size() != B.size()) return false;
  for (size_t Index = 0; Index < A.size(); ++Index) {
    if (A[Index].Name != B[Index].Name || std::memcmp(&A[Index].Guid, &B[Index].Guid, sizeof(EFI_GUID)) != 0 ||
        A[Index].Attributes != B[Index].Attributes) {
      return false;
    }
  }
  return true;
}

// Boots the machine afresh on these files and lists the variables. With Exercise, reads, writes and
// deletes follow, driven by the input.
Outcome BootAndList(const std::map<std::string, std::vector<uint8_t>>& Files, uint32_t CriticalStoreSize,
                    fuzz::FuzzInput* Exercise) {
  Outcome Result;
  // The boot depends on the whole input: a power cycle onto these files, no snapshot.
  sim::KeptMachine* Kept = fuzz::Boots(Signed()).Restart(
      [&](sim::KeptMachine& Booted) {
        for (const auto& [Name, Content] : Files) Booted.Files().Put(Name, Content);
        Booted.Machine().Platform().SetPcd32(kStoreTokenSpaceGuid, kCriticalStoreSizeToken, CriticalStoreSize);
        Booted.Machine().Platform().SetCallRecording(false);
        Booted.Machine().Coprocessor().SetHistoryKept(false);  // nothing here reads it
        Result.Boot = Booted.Machine().StartDriver();
        return true;
      },
      false);
  sim::SimMachine& Machine = Kept->Machine();
  std::optional<sim::VariableServiceClient> Service = sim::VariableServiceClient::Locate();
  if (Result.Boot == EFI_SUCCESS && Service) {
    const size_t PoolAtStart = Machine.Platform().PoolBytesInUse();
    Result.ListStatus = Service->List(&Result.Listed);
    FUZZ_CHECK(Result.Listed.size() <= 2 * 65536 / 36, "the enumeration does not end");
    Result.BootFiles = Snapshot(Kept->Files());
    if (Exercise != nullptr) {
      for (const sim::ListedVariable& Variable : Result.Listed) {
        // What the enumeration names, a lookup finds (unless the name has no terminator in reach).
        const sim::GetResult Small = Service->Get(Variable.Name, Variable.Guid, 0);
        FUZZ_CHECK(Small.Status != EFI_NOT_FOUND || Variable.Name.empty(), "a listed variable is not found");
        if (Small.Status == EFI_BUFFER_TOO_SMALL && Small.DataSize <= 65536) (void)Service->Get(Variable.Name, Variable.Guid, Small.DataSize, true);
      }
      (void)Service->Query();
      for (unsigned Step = 0; Step < 6 && !Exercise->Empty(); ++Step) {
        const fuzz::PaletteVariable& Variable = fuzz::Palette()[Exercise->Byte() % fuzz::Palette().size()];
        const uint8_t Kind = Exercise->Byte() % 3;
        if (Kind == 0) {
          (void)Service->Get(Variable.Name, Variable.Guid, Exercise->Length(300));
        } else if (Kind == 1) {
          (void)Service->Set(Variable.Name, Variable.Guid, fuzz::MakeAttributes(*Exercise),
                             fuzz::MakeData(*Exercise, Exercise->Length(600)));
        } else {
          (void)Service->Delete(Variable.Name, Variable.Guid);
        }
      }
      std::vector<sim::ListedVariable> After;
      (void)Service->List(&After);
      (void)Service->Query();
      FUZZ_CHECK(Machine.Platform().PoolBytesInUse() == PoolAtStart, "pool in use grew");
    }
  }
  FUZZ_CHECK(Machine.Platform().PoolFaults() == 0, "a double or unknown free");
  Result.Files = Snapshot(Kept->Files());
  return Result;
}

void RunExecution(const uint8_t* Data, size_t Size) {
  fuzz::FuzzInput In(Data, Size);
  const fuzz::StoreFileSet Set = fuzz::StoreLoadingFiles(In);
  const std::map<std::string, std::vector<uint8_t>>& Files = Set.Files;
  const uint32_t CriticalStoreSize = Set.CriticalStoreSize;

  const Outcome First = BootAndList(Files, CriticalStoreSize, nullptr);
  const Outcome Second = BootAndList(Files, CriticalStoreSize, &In);
  FUZZ_CHECK(First.Boot == Second.Boot, "the boot status differs between runs");
  FUZZ_CHECK(First.ListStatus == Second.ListStatus, "the enumeration status differs between runs");
  FUZZ_CHECK(SameListing(First.Listed, Second.Listed), "the enumeration differs between runs");
  FUZZ_CHECK(First.BootFiles == Second.BootFiles, "the files after loading differ between runs");
  // A restart on what the second run left loads again.
  (void)BootAndList(Second.Files, CriticalStoreSize, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::Execute(Data, Size, RunExecution);
  return 0;
}
