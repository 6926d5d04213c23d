// The file entry points on the direct path, against the register-level coprocessor model.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/byte_compare.h"
#include "support/sim_machine_fixture.h"
#include "transport/file_ops.h"

namespace {

std::vector<uint8_t> Pattern(size_t Length, uint8_t Seed) {
  std::vector<uint8_t> Bytes(Length);
  for (size_t Index = 0; Index < Length; ++Index) Bytes[Index] = static_cast<uint8_t>(Seed + Index * 7 + (Index >> 8));
  return Bytes;
}

class DirectPathTest : public SimMachineTest {
 protected:
  // The stores are not loaded: these tests see only their own file traffic.
  DirectPathTest() { Config.ServicesEnabled = false; }
};

TEST_F(DirectPathTest, WriteSizeAndReadRoundTrip) {
  Boot();
  const std::vector<uint8_t> Data = Pattern(1000, 3);
  ASSERT_EQ(WriteFile("NVS/VAR_007", 0, Data.data(), nullptr, Data.size(), TRUE, FALSE), EFI_SUCCESS);
  ASSERT_NE(Files().Find("NVS/VAR_007"), nullptr);
  EXPECT_TRUE(SameBytes(Data, *Files().Find("NVS/VAR_007")));

  UINT64 Size = 0;
  ASSERT_EQ(GetFileSize("NVS/VAR_007", &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, Data.size());

  std::vector<uint8_t> Back(Data.size(), 0xC5);
  UINT64 Count = Back.size();
  ASSERT_EQ(ReadFile("NVS/VAR_007", 0, Back.data(), nullptr, &Count, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Count, Data.size());
  EXPECT_TRUE(SameBytes(Data, Back));
}

}  // namespace
