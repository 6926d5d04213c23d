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
#include "support/store_image_builder.h"

namespace {

using storetest::Layout;
using storetest::RecordSpec;
using storetest::StoreImage;

constexpr char kCriticalFile[] = "critical/mrc_trg_data";
constexpr char kIndexFile[] = "NVS/INDEX";

std::vector<uint8_t> CriticalTemplate(Layout Kind, uint32_t StoreSize) {
  StoreImage Image(Kind);
  // Two live records with their data at the top of the image, placed as the driver places data,
  // a deleted one, and a live twin that yields to another record.
  Image.Add(RecordSpec{u"Setup", fuzz::kSetupGuid, 0x3F, 0x7, 8, StoreSize - 12});
  Image.Add(RecordSpec{u"MemoryConfig", fuzz::kMemoryConfigGuid, 0x3F, 0x7, 3, StoreSize - 16});
  Image.Add(RecordSpec{u"MemoryBootData", fuzz::kMemoryConfigGuid, 0x3D, 0x7, 2, StoreSize - 18});
  Image.Add(RecordSpec{u"SecureFlashInfo", fuzz::kSecureFlashInfoGuid, 0x3E, 0x3, 1, StoreSize - 20});
  Image.Place(StoreSize - 20, {0x11, 0, 0xB1, 0xB2, 0xC1, 0xC2, 0xC3, 0, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58});
  Image.DataAreaSize(19);
  Image.PadTo(StoreSize);
  return Image.Bytes();
}

std::vector<uint8_t> IndexTemplate(Layout Kind) {
  StoreImage Image(Kind);
  Image.Add(RecordSpec{u"Boot0001", fuzz::kOtherGuid, 0x3F, 0x7, 5, 0});
  Image.Add(RecordSpec{u"Lang", fuzz::kOtherGuid, 0x3F, 0x7, 3, 1});
  Image.Add(RecordSpec{u"A", fuzz::kVendorGuid, 0x3D, 0x7, 4, 2});
  Image.Add(RecordSpec{u"Setup", fuzz::kVendorGuid, 0x3E, 0x7, 2, 3});
  Image.DataAreaSize(10);
  return Image.Bytes();
}

// Patches: XOR a byte, or set a 32-bit value at an offset (the header's sizes and counters).
void Patch(fuzz::FuzzInput& In, std::vector<uint8_t>* Image) {
  const unsigned Count = In.Byte() % 8;
  for (unsigned Index = 0; Index < Count && !Image->empty(); ++Index) {
    const uint8_t Kind = In.Byte();
    const size_t Offset = (Kind & 0x80) != 0 ? In.U16() % Image->size() : In.Byte() % std::min<size_t>(Image->size(), 256);
    if ((Kind & 1) != 0) {
      (*Image)[Offset] ^= In.Byte();
      continue;
    }
    const uint32_t Value = In.U32();
    for (size_t Byte = 0; Byte < 4 && Offset + Byte < Image->size(); ++Byte) (*Image)[Offset + Byte] = static_cast<uint8_t>(Value >> (8 * Byte));
  }
  if ((In.Byte() & 0x0F) == 0) Image->resize(In.Length(Image->size() + 64));  // cut or grown
}

std::vector<uint8_t> FileContent(fuzz::FuzzInput& In, bool Template, const std::vector<uint8_t>& Sound) {
  if (!Template) return In.Bytes(In.Length(70000));
  std::vector<uint8_t> Image = Sound;
  Patch(In, &Image);
  return Image;
}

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
  const uint8_t Flags = In.Byte();
  const Layout Kind = (Flags & 0x10) != 0 ? Layout::Plain : Layout::Authenticated;
  static const uint32_t Sizes[] = {4096, 65536, 1024, 0};
  uint32_t CriticalStoreSize = Sizes[(Flags >> 5) & 3];
  if (CriticalStoreSize == 0) {
    static const uint32_t Odd[] = {0, 39, 40, 41, 44, 64, 100, 65535, 65537, 0x7FFFFFFF, 0xFFFFFFFF, 3000};
    CriticalStoreSize = Odd[In.Byte() % (sizeof(Odd) / sizeof(Odd[0]))];
  }

  std::map<std::string, std::vector<uint8_t>> Files;
  if ((Flags & 1) != 0) {
    const uint32_t TemplateSize = CriticalStoreSize >= 1024 && CriticalStoreSize <= 65536 ? CriticalStoreSize : 4096;
    Files[kCriticalFile] = FileContent(In, (Flags & 4) != 0, CriticalTemplate(Kind, TemplateSize));
  }
  if ((Flags & 2) != 0) Files[kIndexFile] = FileContent(In, (Flags & 8) != 0, IndexTemplate(Kind));
  // Data files: those the templates name, plus any the input adds.
  if ((Flags & 8) != 0) {
    Files["NVS/VAR_000"] = {1, 2, 3, 4, 5};
    Files["NVS/VAR_001"] = {'e', 'n', 0};
    Files["NVS/VAR_003"] = {9, 9};
  }
  const unsigned DataFiles = In.Byte() % 4;
  for (unsigned Index = 0; Index < DataFiles; ++Index) {
    char Name[16];
    std::snprintf(Name, sizeof(Name), "NVS/VAR_%03u", In.Byte() % 255);
    Files[Name] = In.Bytes(In.Length(2000));
  }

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
