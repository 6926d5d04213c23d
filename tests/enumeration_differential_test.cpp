// SPDX-License-Identifier: BSD-2-Clause-Patent
// The walks that remember against the walks that look everything up again. The enumeration steps on
// from the variable it handed out last, and trusts a store without twins (two live records of one
// name and GUID) to hold each live record where its lookup finds it; a table that does not remember
// (here a copy of the driver's) is walked as before, every candidate looked up again. On the store images
// of the fuzz corpora, after loading and after each write the input goes on to choose, and on images
// with twins made on purpose: both walks hand out the same records in the same order, the lookups of
// what they hand out find the same positions, the service's own enumeration lists the same
// variables, and QueryStorageUsage sums what the re-walking enumeration lists.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/store_file_inputs.h"
#include "sim/variable_service_client.h"
#include "store/cache_changes.h"
#include "store/lookup.h"
#include "store/store_loading.h"
#include "store_write/write_engine.h"
#include "support/store_image_builder.h"
#include "support/store_test_machine.h"

namespace {

using storetest::RecordSpec;
using storetest::StoreBench;
using storetest::StoreImage;

constexpr size_t kStepLimit = 4096;  // far above what a store can list: a walk that goes round fails
constexpr unsigned kWriteRounds = 3;
constexpr UINT32 kHardwareErrorRecord = 0x8;

struct Listed {
  VariableRecord* Record;
  BOOLEAN Authenticated;
};

std::u16string NameOf(const Listed& Variable) {
  const CHAR16* Name = GetNamePtr(Variable.Record, Variable.Authenticated);
  return std::u16string(Name, GetNameSize(Variable.Record) / sizeof(CHAR16) - 1);
}

std::string Printable(const std::u16string& Name) {
  std::string Out;
  for (char16_t Character : Name) Out += Character >= 0x20 && Character < 0x7F ? static_cast<char>(Character) : '?';
  return Out;
}

bool SamePosition(const VariablePosition& Left, const VariablePosition& Right) {
  return Left.Current == Right.Current && Left.First == Right.First && Left.End == Right.End &&
         Left.InDeletedTransition == Right.InDeletedTransition;
}

// What QueryStorageUsage must answer for the variables the re-walking enumeration listed, summed as
// the service sums them: record header, name and data, apart for hardware-error records.
struct Usage {
  EFI_STATUS Status = EFI_SUCCESS;
  UINT32 Maximum = 0;
  UINT32 Used = 0;
  UINT32 HardwareError = 0;
};

Usage ExpectedUsage(EFI_STATUS Ended, const std::vector<Listed>& Variables, const StoreTable* Copy) {
  Usage Expected;
  UINT64 Maximum = 0;
  for (UINT32 Index = 0; Index < kStoreCount; ++Index) {
    const StoreDescriptor* Store = Copy->Stores[Index];
    if (Store != nullptr && Store->Loaded) Maximum += Store->StoreSize - UINT64{kStoreHeaderSize};
  }
  UINT64 Used = 0;
  UINT64 HardwareError = 0;
  for (const Listed& Variable : Variables) {
    const std::u16string Name = NameOf(Variable);
    VariablePosition Position = {};
    const EFI_STATUS Status = FindVariable(Name.c_str(), GetGuidPtr(Variable.Record), Copy, &Position);
    if (EFI_ERROR(Status)) return {Status};
    const VariableRecord* Record = Position.Current;
    const UINT64 Bytes = UINT64{GetRecordHeaderSize(Variable.Authenticated)} + Record->NameSize + Record->DataSize;
    ((Record->Attributes & kHardwareErrorRecord) != 0 ? HardwareError : Used) += Bytes;
  }
  if (Ended != EFI_NOT_FOUND) return {Ended};
  return {EFI_SUCCESS, static_cast<UINT32>(Maximum), static_cast<UINT32>(Used), static_cast<UINT32>(HardwareError)};
}

// Called between two steps of the walks with the variable just listed: a write may change the
// caches there, as a caller that deletes or rewrites what it lists does.
using BetweenSteps = std::function<void(const std::u16string& Name, const EFI_GUID& Guid)>;

// Walks the driver's table and a copy of it side by side; empty when they agree, else the first
// difference.
std::string CompareWalks(const BetweenSteps& Between = nullptr) {
  StoreTable Reference = {{gStoreTable.Stores[kCriticalStore], gStoreTable.Stores[kGeneralStore]}, {}, FALSE};
  StoreTable* Copy = &Reference;
  std::u16string Name;
  EFI_GUID Guid = {};
  std::vector<Listed> Variables;
  EFI_STATUS Ended = EFI_SUCCESS;
  for (size_t Step = 0; Step < kStepLimit && Ended == EFI_SUCCESS; ++Step) {
    Listed New = {};
    Listed Old = {};
    const EFI_STATUS NewStatus = GetNextVariable(Name.c_str(), &Guid, &gStoreTable, &New.Record, &New.Authenticated);
    const EFI_STATUS OldStatus = GetNextVariable(Name.c_str(), &Guid, Copy, &Old.Record, &Old.Authenticated);
    const std::string At = "step " + std::to_string(Step) + " after \"" + Printable(Name) + "\": ";
    if (NewStatus != OldStatus) {
      return At + "status " + std::to_string(NewStatus) + " against " + std::to_string(OldStatus);
    }
    Ended = NewStatus;
    if (NewStatus != EFI_SUCCESS) break;
    if (New.Record != Old.Record || New.Authenticated != Old.Authenticated) return At + "another record";
    Variables.push_back(New);
    Name = NameOf(New);
    Guid = New.Record->VendorGuid;
    // Looked up at once, as a caller reading each variable it lists does.
    VariablePosition Remembered = {};
    VariablePosition Walked = {};
    const EFI_STATUS RememberedStatus = FindVariable(Name.c_str(), &Guid, &gStoreTable, &Remembered);
    const EFI_STATUS WalkedStatus = FindVariable(Name.c_str(), &Guid, Copy, &Walked);
    if (RememberedStatus != WalkedStatus || !SamePosition(Remembered, Walked)) {
      return At + "the lookup of \"" + Printable(Name) + "\" finds another position";
    }
    if (Between) Between(Name, Guid);
  }
  if (Ended == EFI_SUCCESS) return "the walk does not end";
  // The service's walk and the usage are compared on the caches as the writes left them.
  if (Between) return CompareWalks();

  const sim::VariableServiceClient Service = *sim::VariableServiceClient::Locate();
  std::vector<sim::ListedVariable> ThroughService;
  const EFI_STATUS ServiceEnded = Service.List(&ThroughService);
  if (ServiceEnded != Ended) return "the service's enumeration ends otherwise";
  if (ThroughService.size() != Variables.size()) return "the service's enumeration lists another number of variables";
  for (size_t Index = 0; Index < Variables.size(); ++Index) {
    if (ThroughService[Index].Name != NameOf(Variables[Index]) ||
        std::memcmp(&ThroughService[Index].Guid, GetGuidPtr(Variables[Index].Record), sizeof(EFI_GUID)) != 0) {
      return "the service's enumeration lists another variable at " + std::to_string(Index);
    }
  }

  const Usage Expected = ExpectedUsage(Ended, Variables, Copy);
  const sim::StorageUsage Answered = Service.Query();
  if (Answered.Status != Expected.Status) return "QueryStorageUsage answers " + std::to_string(Answered.Status);
  if (Expected.Status == EFI_SUCCESS &&
      (Answered.Maximum != Expected.Maximum || Answered.Used != Expected.Used ||
       Answered.HardwareError != Expected.HardwareError)) {
    return "QueryStorageUsage sums otherwise";
  }
  return {};
}

std::vector<uint8_t> ReadInput(const std::filesystem::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// A write the input chooses: of the variable just listed, or of one of the palette.
void Write(fuzz::FuzzInput& In, const std::u16string& Listed, const EFI_GUID& ListedGuid) {
  const sim::VariableServiceClient Service = *sim::VariableServiceClient::Locate();
  const uint8_t Kind = In.Byte() % 4;
  if (Kind == 0) return;
  const fuzz::PaletteVariable& Variable = fuzz::Palette()[In.Byte() % fuzz::Palette().size()];
  const std::u16string& Name = Kind == 1 ? Listed : Variable.Name;
  const EFI_GUID& Guid = Kind == 1 ? ListedGuid : Variable.Guid;
  if (In.Bool()) {
    (void)Service.Delete(Name, Guid);
  } else {
    (void)Service.Set(Name, Guid, fuzz::MakeAttributes(In), fuzz::MakeData(In, In.Length(600)));
  }
}

// Boots on the files and compares, then again with the writes the rest of the input chooses, made
// between the steps of the walks.
void CompareOnFiles(const fuzz::StoreFileSet& Set, fuzz::FuzzInput& In, size_t* WithoutTwins) {
  StoreBench Bench;
  Bench.Config.CriticalStoreSize = Set.CriticalStoreSize;
  if (!Set.CriticalNamed) gCriticalStoreFileName = u"";
  for (const auto& [Name, Content] : Set.Files) Bench.Put(Name, Content);
  if (Bench.Boot() != EFI_SUCCESS || !sim::VariableServiceClient::Locate()) return;
  const StoreDescriptor* General = gStoreTable.Stores[kGeneralStore];
  if (General->Loaded && StoreHoldsNoTwins(kGeneralStore, reinterpret_cast<const StoreHeader*>(General->Cache))) {
    ++*WithoutTwins;
  }
  ASSERT_EQ(CompareWalks(), "") << "after loading";
  for (unsigned Round = 0; Round < kWriteRounds && !In.Empty(); ++Round) {
    ASSERT_EQ(CompareWalks([&In](const std::u16string& Name, const EFI_GUID& Guid) { Write(In, Name, Guid); }), "")
        << "with writes, round " << Round;
  }
}

TEST(EnumerationDifferential, BothWalksAgreeOnTheStoreImagesOfTheFuzzCorpora) {
  const std::filesystem::path Corpora = COPROCVAR_FUZZ_CORPUS_DIR;
  size_t Inputs = 0;
  size_t WithoutTwins = 0;
  for (const char* Target : {"store_loading", "store_decoder"}) {
    for (const auto& Entry : std::filesystem::directory_iterator(Corpora / Target)) {
      const std::vector<uint8_t> Bytes = ReadInput(Entry.path());
      fuzz::FuzzInput In(Bytes.data(), Bytes.size());
      const fuzz::StoreFileSet Set = std::string(Target) == "store_loading" ? fuzz::StoreLoadingFiles(In)
                                                                             : fuzz::StoreDecoderFiles(In);
      SCOPED_TRACE(Entry.path().string());
      CompareOnFiles(Set, In, &WithoutTwins);
      if (HasFatalFailure()) return;
      ++Inputs;
    }
  }
  EXPECT_GT(Inputs, 100u);
  // The remembering walk must have had stores to remember something of.
  EXPECT_GT(WithoutTwins, Inputs / 4);
}

// Twins as a cut size change, a yielding copy and a power cut leave them, beside a lone yielding
// record and a name of the critical list in the general store: the knowledge of twins follows every
// write, and the walks agree before and after.
TEST(EnumerationDifferential, TwinsAreKnownUntilAWriteRemovesThem) {
  // Each record's data file is numbered by its place.
  struct Shape {
    std::u16string Name;
    EFI_GUID Guid;
    uint8_t State;
  };
  const EFI_GUID& Vendor = fuzz::kVendorGuid;
  const struct {
    const char* What;
    std::vector<Shape> Records;
    bool Twins;
  } kCases[] = {
      {"a yielding copy before the live one", {{u"A", Vendor, 0x3E}, {u"A", Vendor, 0x3F}, {u"B", Vendor, 0x3F}}, true},
      {"a yielding copy behind the live one", {{u"A", Vendor, 0x3F}, {u"A", Vendor, 0x3E}, {u"B", Vendor, 0x3F}}, true},
      {"two live copies", {{u"A", Vendor, 0x3F}, {u"B", Vendor, 0x3F}, {u"A", Vendor, 0x3F}}, true},
      {"a lone yielding record and a critical name",
       {{u"A", Vendor, 0x3E}, {u"Setup", fuzz::kSetupGuid, 0x3F}, {u"A", fuzz::kOtherGuid, 0x3F}, {u"B", Vendor, 0x3D}},
       false},
  };
  for (const auto& Case : kCases) {
    SCOPED_TRACE(Case.What);
    StoreBench Bench;
    StoreImage Index;
    for (uint32_t Place = 0; Place < Case.Records.size(); ++Place) {
      const Shape& Record = Case.Records[Place];
      Index.Add(RecordSpec{Record.Name, Record.Guid, Record.State, 0x7, 1, Place});
    }
    Index.DataAreaSize(static_cast<uint32_t>(Case.Records.size()));
    Bench.Put(storetest::kIndexFile, Index.Bytes());
    for (size_t File = 0; File < Case.Records.size(); ++File) Bench.Put("NVS/VAR_00" + std::to_string(File), {0x5A});
    ASSERT_EQ(Bench.Boot(), EFI_SUCCESS);
    const auto* Header = reinterpret_cast<const StoreHeader*>(gStoreTable.Stores[kGeneralStore]->Cache);
    EXPECT_EQ(StoreHoldsNoTwins(kGeneralStore, Header), !Case.Twins);
    ASSERT_EQ(CompareWalks(), "");
    // Writing A deletes its other live copies.
    const sim::VariableServiceClient Service = *sim::VariableServiceClient::Locate();
    ASSERT_EQ(Service.Set(u"A", fuzz::kVendorGuid, 0x7, {1, 2}).Status, EFI_SUCCESS);
    EXPECT_TRUE(StoreHoldsNoTwins(kGeneralStore, Header));
    ASSERT_EQ(CompareWalks(), "");
  }

  // A record added beside a live one of its name, as the deferred size change of a critical
  // variable adds the new record before it deletes the old one.
  StoreBench Bench;
  ASSERT_EQ(Bench.Boot(), EFI_SUCCESS);
  const sim::VariableServiceClient Service = *sim::VariableServiceClient::Locate();
  ASSERT_EQ(Service.Set(u"Setup", fuzz::kSetupGuid, 0x7, {1, 2, 3}).Status, EFI_SUCCESS);
  ASSERT_EQ(Service.Set(u"MemoryConfig", fuzz::kMemoryConfigGuid, 0x7, {4}).Status, EFI_SUCCESS);
  VariablePosition Old = {};
  ASSERT_EQ(FindVariable(u"Setup", &fuzz::kSetupGuid, &gStoreTable, &Old), EFI_SUCCESS);
  StoreContext Context = {reinterpret_cast<StoreHeader*>(gStoreTable.Stores[kCriticalStore]->Cache), FALSE};
  ASSERT_EQ(IsAuthenticatedStore(Context.Header, &Context.Authenticated), EFI_SUCCESS);
  const uint8_t Data[] = {7, 7, 7, 7, 7};
  const EFI_TIME NoTime = {};
  const WriteRequest Request = {.Name = u"Setup",
                                .VendorGuid = &fuzz::kSetupGuid,
                                .Data = Data,
                                .DataSize = sizeof(Data),
                                .Attributes = 0x7,
                                .Deferred = FALSE,
                                .Position = &Old,
                                .PubKeyIndex = 0,
                                .MonotonicCount = 0,
                                .TimeStamp = &NoTime,
                                .FlushRequested = FALSE,
                                .FlushReplyBuffer = nullptr,
                                .FlushReplyBufferSize = 0};
  const AuthenticationRecord Auth = {0, 0, &NoTime};
  ASSERT_EQ(AddVariable(kCriticalStore, &Request, &Context, FALSE, &Auth), EFI_SUCCESS);
  EXPECT_FALSE(StoreHoldsNoTwins(kCriticalStore, Context.Header));
  ASSERT_EQ(CompareWalks(), "");
  ASSERT_EQ(DeleteCriticalVariable(Old.Current, &Context, FALSE), EFI_SUCCESS);
  EXPECT_TRUE(StoreHoldsNoTwins(kCriticalStore, Context.Header));
  ASSERT_EQ(CompareWalks(), "");
}

}  // namespace
