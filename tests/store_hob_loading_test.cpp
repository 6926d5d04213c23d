// SPDX-License-Identifier: BSD-2-Clause-Patent
// Loading a store image from its hand-off block: off in the default build, and reached here both
// directly and through LoadStores with the option on.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "store/store_format.h"
#include "store/store_loading.h"
#include "support/store_image_builder.h"
#include "support/store_test_machine.h"

namespace storetest {
namespace {

// A hand-off block's data is padded to a multiple of 8, so these images keep their exact length. The
// image is sound: its counters agree with its record.
std::vector<uint8_t> HobImage() {
  StoreImage Image;
  Image.Add({.Name = u"Hob", .Guid = kVendorGuid, .DataSize = 1});
  return Image.DataAreaSize(1).PadTo(120).Bytes();
}

TEST(HobLoading, CopiesAValidImageAndRefusesEverythingElseWithoutTouchingTheCache) {
  const std::vector<uint8_t> Valid = HobImage();
  std::vector<uint8_t> Corrupt = Valid;
  Corrupt[22] = 0;
  std::vector<uint8_t> Blank(48, 0);
  Blank[30] = 1;  // only the first byte decides that a block holds no image
  std::vector<uint8_t> Oversized = Valid;
  const uint32_t Beyond = 4096;  // 40 + RecordAreaSize runs past the cache
  std::memcpy(&Oversized[32], &Beyond, sizeof(Beyond));
  const struct {
    const char* What;
    std::optional<std::vector<uint8_t>> Data;  // none: no block
    UINT64 Capacity;
    EFI_STATUS Status;
    UINT64 CapacityAfter;
  } kCases[] = {
      {"valid image", Valid, 4096, EFI_SUCCESS, 4096},
      {"valid image, exact capacity", Valid, 120, EFI_SUCCESS, 120},
      {"no block", std::nullopt, 4096, EFI_NOT_FOUND, 4096},
      {"capacity below the image", Valid, 112, EFI_BUFFER_TOO_SMALL, 120},
      {"capacity below a header", Valid, 39, EFI_BUFFER_TOO_SMALL, 39},
      {"first byte zero", Blank, 4096, EFI_NOT_FOUND, 4096},
      {"corrupt header", Corrupt, 4096, EFI_LOAD_ERROR, 4096},
      {"image shorter than a header", std::vector<uint8_t>(8, 0x78), 4096, EFI_LOAD_ERROR, 4096},
      {"block without data", std::vector<uint8_t>{}, 4096, EFI_NOT_FOUND, 4096},
      {"record area beyond the cache", Oversized, 4096, EFI_VOLUME_CORRUPTED, 4096},
  };
  for (const auto& Case : kCases) {
    SCOPED_TRACE(Case.What);
    sim::SimPlatform Platform;
    if (Case.Data) Platform.AddGuidHob(kGeneralStoreHobGuid, *Case.Data);
    Platform.AddGuidHob(kCriticalStoreHobGuid, Corrupt);  // another store's block is never taken
    std::vector<uint8_t> Cache(4096, 0xC5);
    UINT64 Capacity = Case.Capacity;
    EXPECT_EQ(LoadStoreFromHob(&kGeneralStoreHobGuid, &Capacity, Cache.data()), Case.Status);
    EXPECT_EQ(Capacity, Case.CapacityAfter);
    std::vector<uint8_t> Expected(4096, 0xC5);
    if (Case.Status == EFI_SUCCESS) std::copy(Valid.begin(), Valid.end(), Expected.begin());
    EXPECT_EQ(FirstDifference(Cache, Expected), "");
  }
  sim::SimPlatform Platform;
  std::vector<uint8_t> Cache(64, 0);
  UINT64 Capacity = 64;
  EXPECT_EQ(LoadStoreFromHob(nullptr, &Capacity, Cache.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LoadStoreFromHob(&kGeneralStoreHobGuid, nullptr, Cache.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LoadStoreFromHob(&kGeneralStoreHobGuid, &Capacity, nullptr), EFI_INVALID_PARAMETER);
}

// With the option on, a store whose block holds a valid image is loaded from it and its file is not
// asked for; a store whose block fails goes on to its file.
TEST(HobLoading, WithTheOptionOnLoadStoresTakesTheBlockFirst) {
  StoreBench Bench;
  Bench.Config.ServicesEnabled = false;  // the library stage runs; this test makes the descriptors
  const std::vector<uint8_t> Image = HobImage();
  std::vector<uint8_t> Corrupt = Image;
  Corrupt[23] = 0;
  Bench.Machine().Platform().AddGuidHob(kGeneralStoreHobGuid, Image);
  Bench.Machine().Platform().AddGuidHob(kCriticalStoreHobGuid, Corrupt);
  ASSERT_EQ(Bench.Boot(), EFI_SUCCESS);
  ASSERT_EQ(CreateStoreDescriptors(gStoreTable.Stores), EFI_SUCCESS);

  ASSERT_EQ(LoadStoresWithHobOption(gStoreTable.Stores, TRUE, TRUE), EFI_SUCCESS);
  ASSERT_EQ(gStoreTable.Stores[kGeneralStore]->Loaded, 1);
  EXPECT_EQ(FirstDifference(Bench.Cache(kGeneralStore, Image.size()), Image), "");
  EXPECT_TRUE(Bench.RequestsFor(kIndexFile).empty());
  EXPECT_FALSE(Bench.File(kIndexFile).has_value());
  ASSERT_EQ(gStoreTable.Stores[kCriticalStore]->Loaded, 1);
  EXPECT_EQ(FirstDifference(*Bench.File(kCriticalFile), FreshHeader()), "");
  EXPECT_EQ(FirstDifference(Bench.Cache(kCriticalStore, 40), FreshHeader()), "");
}

TEST(HobLoading, DefaultBuildIgnoresTheBlocks) {
  if (kLoadStoresFromHob) GTEST_SKIP() << "built with COPROCVAR_LOAD_FROM_HOB";
  StoreBench Bench;
  Bench.Machine().Platform().AddGuidHob(kGeneralStoreHobGuid, HobImage());
  ASSERT_EQ(Bench.Boot(), EFI_SUCCESS);
  ASSERT_EQ(gStoreTable.Stores[kGeneralStore]->Loaded, 1);
  EXPECT_EQ(FirstDifference(Bench.Cache(kGeneralStore, 40), FreshHeader()), "");
  EXPECT_EQ(FirstDifference(*Bench.File(kIndexFile), FreshHeader()), "");
}

}  // namespace
}  // namespace storetest
