// SPDX-License-Identifier: BSD-2-Clause-Patent
// Loads a PE32+ x86-64 image into this process the way a firmware loader does: headers and sections
// at their virtual addresses, base relocations applied for wherever the mapping landed, code made
// executable and read-only, data writable. Images that import or use TLS are refused, since nothing
// here could satisfy them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace imgtest {

struct LoadedSection {
  std::string Name;
  uint32_t VirtualAddress;
  uint32_t VirtualSize;
  uint32_t Characteristics;
};

class LoadedImage {
 public:
  // The image, or null with the reason in Error.
  static std::unique_ptr<LoadedImage> Load(const std::string& Path, std::string* Error);
  ~LoadedImage();
  LoadedImage(const LoadedImage&) = delete;
  LoadedImage& operator=(const LoadedImage&) = delete;

  uint8_t* Base() const { return Base_; }
  size_t Size() const { return Size_; }
  void* EntryPoint() const { return Base_ + EntryRva_; }
  uint64_t PreferredBase() const { return PreferredBase_; }
  uint16_t Subsystem() const { return Subsystem_; }
  size_t RelocationsApplied() const { return RelocationsApplied_; }
  const std::vector<LoadedSection>& Sections() const { return Sections_; }
  bool Contains(const void* Address) const {
    const auto* Byte = static_cast<const uint8_t*>(Address);
    return Byte >= Base_ && Byte < Base_ + Size_;
  }

 private:
  LoadedImage() = default;
  bool Map(const std::vector<uint8_t>& File, std::string* Error);
  bool Relocate(std::string* Error);
  bool Protect(std::string* Error);

  uint8_t* Base_ = nullptr;
  size_t Size_ = 0;
  uint32_t EntryRva_ = 0;
  uint64_t PreferredBase_ = 0;
  uint16_t Subsystem_ = 0;
  uint32_t HeaderSize_ = 0;
  uint32_t RelocRva_ = 0;
  uint32_t RelocSize_ = 0;
  size_t RelocationsApplied_ = 0;
  std::vector<LoadedSection> Sections_;
};

}  // namespace imgtest
