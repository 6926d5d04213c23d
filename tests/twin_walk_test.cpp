// SPDX-License-Identifier: BSD-2-Clause-Patent
// The cost of an enumeration and of QueryStorageUsage in whole-store walks, when the store holds a
// twin (two live records of one name and GUID) among N variables. Every lookup that walks a store
// for a name measures that name first, with BoundedStrSize; the program is linked with that function
// wrapped (tests/CMakeLists.txt), so the walks the driver makes are counted exactly, whatever the
// host's speed. A walk that looked every listed variable up again would cost about two walks a
// variable; the remembering walk costs a few for the twin's own records, and none for the others.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sim/variable_service_client.h"
#include "store/cache_changes.h"
#include "support/store_image_builder.h"
#include "support/store_test_machine.h"

namespace {

size_t gNameMeasurements = 0;

}  // namespace

// The wrapped BoundedStrSize of the driver's base library (its mangled name), and the original.
extern "C" UINTN __real__Z14BoundedStrSizePKDsm(const CHAR16* String, UINTN MaxSize);
extern "C" UINTN __wrap__Z14BoundedStrSizePKDsm(const CHAR16* String, UINTN MaxSize) {
  ++gNameMeasurements;
  return __real__Z14BoundedStrSizePKDsm(String, MaxSize);
}

namespace {

using storetest::RecordSpec;
using storetest::StoreBench;
using storetest::StoreImage;

std::u16string VariableName(size_t Index) {
  std::u16string Name = u"Var";
  for (size_t Digit : {Index / 100, Index / 10 % 10, Index % 10}) Name += static_cast<char16_t>(u'0' + Digit);
  return Name;
}

enum class Twin { None, YieldingBefore, YieldingBehind, TwoLive };

struct Walks {
  size_t Listed = 0;
  size_t Enumeration = 0;  // name measurements of one whole enumeration
  size_t Query = 0;        // and of one QueryStorageUsage
};

// A general store of Count variables; the twin, if any, is a second record of the variable in the
// middle of the store.
Walks MeasureWalks(size_t Count, Twin Shape) {
  StoreBench Bench;
  StoreImage Index;
  const size_t Twinned = Count / 2;
  auto Add = [&](size_t Variable, uint8_t State) {
    const uint32_t File = static_cast<uint32_t>(Variable);
    Index.Add(RecordSpec{VariableName(Variable), storetest::kVendorGuid, State, 0x7, 1, File});
  };
  for (size_t Variable = 0; Variable < Count; ++Variable) {
    if (Variable == Twinned && Shape == Twin::YieldingBefore) Add(Variable, 0x3E);
    Add(Variable, 0x3F);
    if (Variable == Twinned && Shape == Twin::YieldingBehind) Add(Variable, 0x3E);
    if (Variable == Twinned && Shape == Twin::TwoLive) Add(Variable, 0x3F);
  }
  Index.DataAreaSize(static_cast<uint32_t>(Count));
  Bench.Put(storetest::kIndexFile, Index.Bytes());
  EXPECT_EQ(Bench.Boot(), EFI_SUCCESS);
  const auto* Header = reinterpret_cast<const StoreHeader*>(gStoreTable.Stores[kGeneralStore]->Cache);
  EXPECT_EQ(StoreHoldsNoTwins(kGeneralStore, Header), Shape == Twin::None);

  const sim::VariableServiceClient Service = *sim::VariableServiceClient::Locate();
  Walks Counted;
  std::vector<sim::ListedVariable> Listed;
  gNameMeasurements = 0;
  EXPECT_EQ(Service.List(&Listed), EFI_NOT_FOUND);
  Counted.Enumeration = gNameMeasurements;
  Counted.Listed = Listed.size();
  std::set<std::u16string> Names;
  for (const sim::ListedVariable& Variable : Listed) Names.insert(Variable.Name);
  EXPECT_EQ(Names.size(), Listed.size()) << "a variable listed twice";

  gNameMeasurements = 0;
  const sim::StorageUsage Usage = Service.Query();
  Counted.Query = gNameMeasurements;
  EXPECT_EQ(Usage.Status, EFI_SUCCESS);
  return Counted;
}

TEST(TwinWalks, AnEnumerationWithATwinWalksTheStoreAsOftenAtAnySize) {
  const struct {
    const char* What;
    Twin Shape;
  } kCases[] = {
      {"no twin", Twin::None},
      {"a yielding copy before the live one", Twin::YieldingBefore},
      {"a yielding copy behind the live one", Twin::YieldingBehind},
      {"two live copies", Twin::TwoLive},
  };
  for (const auto& Case : kCases) {
    SCOPED_TRACE(Case.What);
    const Walks Small = MeasureWalks(64, Case.Shape);
    const Walks Full = MeasureWalks(253, Case.Shape);
    EXPECT_EQ(Small.Listed, 64u);
    EXPECT_EQ(Full.Listed, 253u);
    // The counter sees the walks: the twin's records cannot be listed without looking them up.
    if (Case.Shape != Twin::None) {
      EXPECT_GT(Small.Enumeration, 0u);
    }
    EXPECT_EQ(Full.Enumeration, Small.Enumeration) << "walks of an enumeration of 253 against 64 variables";
    EXPECT_EQ(Full.Query, Small.Query) << "walks of QueryStorageUsage of 253 against 64 variables";
  }
}

}  // namespace
