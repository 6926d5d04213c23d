// SPDX-License-Identifier: BSD-2-Clause-Patent
// The store files that the store fuzz targets make of their inputs: for the targets themselves, and
// for the tests that replay the targets' corpora on the driver (tests/enumeration_differential_test.cpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "support/store_image_builder.h"

namespace fuzz {

inline constexpr char kCriticalFile[] = "critical/mrc_trg_data";
inline constexpr char kIndexFile[] = "NVS/INDEX";

struct StoreFileSet {
  std::map<std::string, std::vector<uint8_t>> Files;
  uint32_t CriticalStoreSize = 65536;
  bool CriticalNamed = true;  // false: the image names no critical store file
};

// --- store_loading_fuzz ------------------------------------------------------------------------------

inline std::vector<uint8_t> LoadingCriticalTemplate(storetest::Layout Kind, uint32_t StoreSize) {
  storetest::StoreImage Image(Kind);
  // Two live records with their data at the top of the image, placed as the driver places data,
  // a deleted one, and a live twin that yields to another record.
  Image.Add(storetest::RecordSpec{u"Setup", kSetupGuid, 0x3F, 0x7, 8, StoreSize - 12});
  Image.Add(storetest::RecordSpec{u"MemoryConfig", kMemoryConfigGuid, 0x3F, 0x7, 3, StoreSize - 16});
  Image.Add(storetest::RecordSpec{u"MemoryBootData", kMemoryConfigGuid, 0x3D, 0x7, 2, StoreSize - 18});
  Image.Add(storetest::RecordSpec{u"SecureFlashInfo", kSecureFlashInfoGuid, 0x3E, 0x3, 1, StoreSize - 20});
  Image.Place(StoreSize - 20,
              {0x11, 0, 0xB1, 0xB2, 0xC1, 0xC2, 0xC3, 0, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58});
  Image.DataAreaSize(19);
  Image.PadTo(StoreSize);
  return Image.Bytes();
}

inline std::vector<uint8_t> LoadingIndexTemplate(storetest::Layout Kind) {
  storetest::StoreImage Image(Kind);
  Image.Add(storetest::RecordSpec{u"Boot0001", kOtherGuid, 0x3F, 0x7, 5, 0});
  Image.Add(storetest::RecordSpec{u"Lang", kOtherGuid, 0x3F, 0x7, 3, 1});
  Image.Add(storetest::RecordSpec{u"A", kVendorGuid, 0x3D, 0x7, 4, 2});
  Image.Add(storetest::RecordSpec{u"Setup", kVendorGuid, 0x3E, 0x7, 2, 3});
  Image.DataAreaSize(10);
  return Image.Bytes();
}

// Patches: XOR a byte, or set a 32-bit value at an offset (the header's sizes and counters).
inline void PatchImage(FuzzInput& In, std::vector<uint8_t>* Image) {
  const unsigned Count = In.Byte() % 8;
  for (unsigned Index = 0; Index < Count && !Image->empty(); ++Index) {
    const uint8_t Kind = In.Byte();
    const size_t Offset =
        (Kind & 0x80) != 0 ? In.U16() % Image->size() : In.Byte() % std::min<size_t>(Image->size(), 256);
    if ((Kind & 1) != 0) {
      (*Image)[Offset] ^= In.Byte();
      continue;
    }
    const uint32_t Value = In.U32();
    for (size_t Byte = 0; Byte < 4 && Offset + Byte < Image->size(); ++Byte) {
      (*Image)[Offset + Byte] = static_cast<uint8_t>(Value >> (8 * Byte));
    }
  }
  if ((In.Byte() & 0x0F) == 0) Image->resize(In.Length(Image->size() + 64));  // cut or grown
}

inline std::vector<uint8_t> LoadingFileContent(FuzzInput& In, bool Template, const std::vector<uint8_t>& Sound) {
  if (!Template) return In.Bytes(In.Length(70000));
  std::vector<uint8_t> Image = Sound;
  PatchImage(In, &Image);
  return Image;
}

// The files of a store_loading input; what the input holds after them drives the calls that follow.
inline StoreFileSet StoreLoadingFiles(FuzzInput& In) {
  StoreFileSet Set;
  const uint8_t Flags = In.Byte();
  const storetest::Layout Kind = (Flags & 0x10) != 0 ? storetest::Layout::Plain : storetest::Layout::Authenticated;
  static const uint32_t Sizes[] = {4096, 65536, 1024, 0};
  Set.CriticalStoreSize = Sizes[(Flags >> 5) & 3];
  if (Set.CriticalStoreSize == 0) {
    static const uint32_t Odd[] = {0, 39, 40, 41, 44, 64, 100, 65535, 65537, 0x7FFFFFFF, 0xFFFFFFFF, 3000};
    Set.CriticalStoreSize = Odd[In.Byte() % (sizeof(Odd) / sizeof(Odd[0]))];
  }
  if ((Flags & 1) != 0) {
    const bool Fits = Set.CriticalStoreSize >= 1024 && Set.CriticalStoreSize <= 65536;
    const uint32_t TemplateSize = Fits ? Set.CriticalStoreSize : 4096;
    Set.Files[kCriticalFile] = LoadingFileContent(In, (Flags & 4) != 0, LoadingCriticalTemplate(Kind, TemplateSize));
  }
  if ((Flags & 2) != 0) Set.Files[kIndexFile] = LoadingFileContent(In, (Flags & 8) != 0, LoadingIndexTemplate(Kind));
  // Data files: those the templates name, plus any the input adds.
  if ((Flags & 8) != 0) {
    Set.Files["NVS/VAR_000"] = {1, 2, 3, 4, 5};
    Set.Files["NVS/VAR_001"] = {'e', 'n', 0};
    Set.Files["NVS/VAR_003"] = {9, 9};
  }
  const unsigned DataFiles = In.Byte() % 4;
  for (unsigned Index = 0; Index < DataFiles; ++Index) {
    char Name[16];
    std::snprintf(Name, sizeof(Name), "NVS/VAR_%03u", In.Byte() % 255);
    Set.Files[Name] = In.Bytes(In.Length(2000));
  }
  return Set;
}

// --- store_decoder_fuzz ------------------------------------------------------------------------------

inline constexpr uint32_t kDecoderStoreSizes[] = {0, 40, 4096, 65536};

// A sound image of Kind, or none: the input's bytes then stand alone.
inline std::vector<uint8_t> DecoderTemplate(FuzzInput& In, bool Critical, uint32_t StoreSize) {
  if (In.Bool()) return {};
  storetest::StoreImage Image(In.Bool() ? storetest::Layout::Authenticated : storetest::Layout::Plain);
  if (Critical && StoreSize >= 64) {
    Image.Add(storetest::RecordSpec{u"Setup", kSetupGuid, 0x3F, 0x7, 4, StoreSize - 8});
    Image.DataAreaSize(7);
    Image.PadTo(StoreSize);
  } else {
    Image.Add(storetest::RecordSpec{u"Boot0001", kOtherGuid, 0x3F, 0x7, 2, 0});
    Image.Add(storetest::RecordSpec{u"Lang", kOtherGuid, 0x3D, 0x7, 3, 1});
    Image.DataAreaSize(2);
  }
  return Image.Bytes();
}

// The template with patches from the input, or the input's bytes.
inline std::vector<uint8_t> DecoderFileBytes(FuzzInput& In, bool Critical, uint32_t StoreSize) {
  std::vector<uint8_t> File = DecoderTemplate(In, Critical, StoreSize);
  if (File.empty()) return In.Bytes(In.Length(512));
  for (uint8_t Patches = In.Byte() % 8; Patches != 0 && !File.empty(); --Patches) {
    File[In.Below(static_cast<uint32_t>(File.size()))] = In.Byte();
  }
  if (In.Bool()) File.resize(In.Length(File.size() + 64));
  return File;
}

// The files of a store_decoder input; what the input holds after them chooses how they are decoded.
inline StoreFileSet StoreDecoderFiles(FuzzInput& In) {
  StoreFileSet Set;
  Set.CriticalStoreSize = kDecoderStoreSizes[In.Byte() % 4];
  Set.CriticalNamed = In.Byte() % 8 != 0;
  Set.Files[kCriticalFile] = DecoderFileBytes(In, true, Set.CriticalStoreSize);
  Set.Files[kIndexFile] = DecoderFileBytes(In, false, 0);
  for (uint8_t Count = In.Byte() % 4; Count != 0; --Count) {
    char Name[16];
    std::snprintf(Name, sizeof(Name), "NVS/VAR_%03u", In.Byte() % 6);
    Set.Files[Name] = In.Bytes(In.Length(8));
  }
  return Set;
}

}  // namespace fuzz
