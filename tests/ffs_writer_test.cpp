// SPDX-License-Identifier: BSD-2-Clause-Patent
// The firmware-file writer's bytes, built here from the fields of the PI format. The file of the
// real image is also checked against EDK II's GenSec/GenFfs and UEFIExtract (tests/real_firmware/);
// these cases cover what that image never needs: padding between sections and the large forms.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "ffs_writer/firmware_file.h"
#include "support/byte_compare.h"

namespace {

constexpr EFI_GUID kFileName = {0xD2AF3903, 0x3DDC, 0x4DA6, {0xA4, 0xB9, 0xAA, 0x53, 0xA1, 0x81, 0x7D, 0xD6}};
constexpr EFI_GUID kFirst = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
constexpr EFI_GUID kSecond = {0x11121314, 0x1516, 0x1718, {19, 20, 21, 22, 23, 24, 25, 26}};

uint8_t Sum(const std::vector<uint8_t>& Bytes, size_t Length) {
  uint8_t Total = 0;
  for (size_t Index = 0; Index < Length; ++Index) Total = static_cast<uint8_t>(Total + Bytes[Index]);
  return Total;
}

std::vector<uint8_t> GuidBytes(const EFI_GUID& Guid) {
  const auto* Raw = reinterpret_cast<const uint8_t*>(&Guid);
  return std::vector<uint8_t>(Raw, Raw + sizeof(Guid));
}

// The parts one after another, the whole sized first: GCC 12 at -O3 takes an insert into a vector
// just built from a short list for an overflow.
std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> Parts) {
  size_t Total = 0;
  for (const std::vector<uint8_t>& Part : Parts) Total += Part.size();
  std::vector<uint8_t> Bytes(Total);
  size_t At = 0;
  for (const std::vector<uint8_t>& Part : Parts) {
    if (!Part.empty()) std::memcpy(Bytes.data() + At, Part.data(), Part.size());
    At += Part.size();
  }
  return Bytes;
}

TEST(FfsWriter, DependencyOnAllPushesEachProtocolAndJoinsThemWithAnd) {
  const std::vector<uint8_t> Expected = Concat({{0x02}, GuidBytes(kFirst), {0x02}, GuidBytes(kSecond), {0x03, 0x08}});
  EXPECT_TRUE(SameBytes(Expected, firmware_file::DependencyOnAll({kFirst, kSecond})));
  EXPECT_TRUE(SameBytes(std::vector<uint8_t>{0x02, 0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0x08, 0x07, 9, 10, 11, 12,
                                             13, 14, 15, 16, 0x08},
                        firmware_file::DependencyOnAll({kFirst})));
}

TEST(FfsWriter, AFileHoldsItsSectionsAtFourByteBoundariesBehindAChecksummedHeader) {
  const std::vector<uint8_t> Odd = firmware_file::Section(firmware_file::EFI_SECTION_PE32, {1, 2, 3, 4, 5});
  const std::vector<uint8_t> Name =
      firmware_file::Section(firmware_file::EFI_SECTION_USER_INTERFACE, firmware_file::UserInterfaceName("Ab"));
  const std::vector<uint8_t> File =
      firmware_file::FirmwareFile(kFileName, firmware_file::EFI_FV_FILETYPE_SMM, {Odd, Name});

  const size_t Total = 24 + 12 + 10;
  std::vector<uint8_t> Expected = Concat({GuidBytes(kFileName),
                                          {0x00, 0xAA, 0x0A, 0x00, static_cast<uint8_t>(Total), 0, 0, 0x07},
                                          {9, 0, 0, 0x10, 1, 2, 3, 4, 5, 0, 0, 0},  // three bytes of padding
                                          {10, 0, 0, 0x15, 'A', 0, 'b', 0, 0, 0}});
  // With the state and the file checksum taken as zero, the header sums to zero.
  std::vector<uint8_t> Header(File.begin(), File.begin() + 24);
  Header[17] = 0;
  Header[23] = 0;
  EXPECT_EQ(Sum(Header, 24), 0);
  Expected[16] = File[16];
  EXPECT_TRUE(SameBytes(Expected, File));
}

TEST(FfsWriter, SectionsAndFilesOf16MiBTakeTheExtendedHeaders) {
  const std::vector<uint8_t> Body(0xFFFFFF, 0x5A);
  const std::vector<uint8_t> Large = firmware_file::Section(firmware_file::EFI_SECTION_PE32, Body);
  ASSERT_EQ(Large.size(), 8 + Body.size());
  EXPECT_TRUE(SameBytes(std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0x10, 0x07, 0x00, 0x00, 0x01}, Large.data(), 8));
  const std::vector<uint8_t> Small =
      firmware_file::Section(firmware_file::EFI_SECTION_PE32, std::vector<uint8_t>(0xFFFFFA, 0));
  EXPECT_TRUE(SameBytes(std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0x10}, Small.data(), 4));

  const std::vector<uint8_t> File = firmware_file::FirmwareFile(kFileName, firmware_file::EFI_FV_FILETYPE_SMM, {Large});
  ASSERT_EQ(File.size(), 32 + Large.size());
  EXPECT_EQ(File[19], 0x01) << "FFS_ATTRIB_LARGE_FILE";
  EXPECT_TRUE(SameBytes(std::vector<uint8_t>{0, 0, 0}, File.data() + 20, 3));
  uint64_t Extended = 0;
  std::memcpy(&Extended, File.data() + 24, sizeof(Extended));
  EXPECT_EQ(Extended, File.size());
  std::vector<uint8_t> Header(File.begin(), File.begin() + 32);
  Header[17] = 0;
  Header[23] = 0;
  EXPECT_EQ(Sum(Header, 32), 0);
}

TEST(FfsWriter, AUserInterfaceNameMustBeAscii) {
  EXPECT_THROW(firmware_file::UserInterfaceName("Caf\xc3\xa9"), std::invalid_argument);
}

}  // namespace
