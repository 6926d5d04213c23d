// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "support/pe_loader.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace imgtest {

namespace {

constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr size_t kFileHeaderSize = 20;
constexpr size_t kSectionHeaderSize = 40;
constexpr unsigned kDirectoryImport = 1;
constexpr unsigned kDirectoryBaseReloc = 5;
constexpr unsigned kDirectoryTls = 9;
constexpr unsigned kDirectoryDelayImport = 13;
constexpr uint16_t kRelocAbsolute = 0;
constexpr uint16_t kRelocDir64 = 10;
constexpr uint32_t kSectionExecute = 0x20000000;
constexpr uint32_t kSectionWrite = 0x80000000;
constexpr size_t kPage = 4096;

template <typename T>
bool ReadAt(const uint8_t* Bytes, size_t Length, uint64_t Offset, T* Value) {
  // Testing Offset first keeps the subtraction from wrapping. With Length 100 and Offset 98, a
  // 4-byte read finds only 2 bytes left and is refused.
  if (Offset > Length || Length - Offset < sizeof(T)) return false;
  std::memcpy(Value, Bytes + Offset, sizeof(T));
  return true;
}

template <typename T>
bool ReadAt(const std::vector<uint8_t>& Bytes, uint64_t Offset, T* Value) {
  return ReadAt(Bytes.data(), Bytes.size(), Offset, Value);
}

// Returns false so that a caller can record the reason and leave in one statement.
bool Fail(std::string* Error, const std::string& Why) {
  *Error = Why;
  return false;
}

}  // namespace

std::unique_ptr<LoadedImage> LoadedImage::Load(const std::string& Path, std::string* Error) {
  std::ifstream Stream(Path, std::ios::binary);
  if (!Stream) {
    *Error = "cannot open " + Path;
    return nullptr;
  }
  const std::vector<uint8_t> File{std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>()};
  std::unique_ptr<LoadedImage> Image(new LoadedImage());
  // Relocate writes into pages that Protect may make read-only, so Protect comes last. On failure
  // the unique_ptr destroys the partial image and with it any mapping.
  if (!Image->Map(File, Error) || !Image->Relocate(Error) || !Image->Protect(Error)) return nullptr;
  return Image;
}

// Pointers obtained from Base() or EntryPoint() dangle once this has run.
LoadedImage::~LoadedImage() {
  if (Base_ != nullptr) munmap(Base_, Size_);
}

bool LoadedImage::Map(const std::vector<uint8_t>& File, std::string* Error) {
  uint16_t DosMagic = 0;
  uint32_t PeOffset = 0;
  uint32_t Signature = 0;
  if (!ReadAt(File, 0, &DosMagic) || DosMagic != 0x5A4D) return Fail(Error, "no MZ header");
  if (!ReadAt(File, 0x3C, &PeOffset) || !ReadAt(File, PeOffset, &Signature) || Signature != 0x00004550) {
    return Fail(Error, "no PE signature");
  }
  // The 64-bit sum cannot wrap even for a PeOffset near the 32-bit limit; ReadAt then rejects the
  // offset as past the end.
  const uint64_t Coff = PeOffset + 4ull;
  uint16_t Machine = 0, SectionCount = 0, OptionalSize = 0, Magic = 0;
  if (!ReadAt(File, Coff, &Machine) || Machine != kMachineAmd64) return Fail(Error, "not an x86-64 image");
  if (!ReadAt(File, Coff + 2, &SectionCount) || !ReadAt(File, Coff + 16, &OptionalSize)) {
    return Fail(Error, "truncated file header");
  }
  const uint64_t Optional = Coff + kFileHeaderSize;
  if (!ReadAt(File, Optional, &Magic) || Magic != kMagicPe32Plus) return Fail(Error, "not PE32+");
  uint32_t ImageSize = 0, DirectoryCount = 0;
  if (!ReadAt(File, Optional + 16, &EntryRva_) || !ReadAt(File, Optional + 24, &PreferredBase_) ||
      !ReadAt(File, Optional + 56, &ImageSize) || !ReadAt(File, Optional + 60, &HeaderSize_) ||
      !ReadAt(File, Optional + 68, &Subsystem_) || !ReadAt(File, Optional + 108, &DirectoryCount)) {
    return Fail(Error, "truncated optional header");
  }
  auto Directory = [&](unsigned Index, uint32_t* Rva, uint32_t* Size) {
    *Rva = 0;
    *Size = 0;
    // A directory beyond the declared count is reported as empty, not as an error, so an image
    // without relocations still loads.
    if (Index >= DirectoryCount) return true;
    return ReadAt(File, Optional + 112 + 8ull * Index, Rva) && ReadAt(File, Optional + 116 + 8ull * Index, Size);
  };
  uint32_t Rva = 0, Size = 0;
  for (unsigned Refused : {kDirectoryImport, kDirectoryDelayImport, kDirectoryTls}) {
    if (!Directory(Refused, &Rva, &Size)) return Fail(Error, "truncated data directory");
    if (Rva != 0 || Size != 0) return Fail(Error, "image imports or uses TLS");
  }
  if (!Directory(kDirectoryBaseReloc, &RelocRva_, &RelocSize_)) return Fail(Error, "truncated data directory");
  // These bounds are what make the header copy below stay inside both the file and the mapping.
  if (ImageSize == 0 || HeaderSize_ > ImageSize || HeaderSize_ > File.size() || EntryRva_ >= ImageSize) {
    return Fail(Error, "inconsistent image size");
  }

  // Rounds up to whole pages: an ImageSize of 0x5200 gives 0x6000.
  Size_ = (ImageSize + kPage - 1) / kPage * kPage;
  void* Mapping = mmap(nullptr, Size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Mapping == MAP_FAILED) return Fail(Error, "mmap failed");
  Base_ = static_cast<uint8_t*>(Mapping);
  std::memcpy(Base_, File.data(), HeaderSize_);

  // The section table follows the optional header, whose length comes from the file header and not
  // from a constant.
  const uint64_t Table = Optional + OptionalSize;
  for (uint16_t Index = 0; Index < SectionCount; ++Index) {
    const uint64_t Header = Table + kSectionHeaderSize * Index;
    char Name[9] = {};
    LoadedSection Section{};
    uint32_t RawSize = 0, RawOffset = 0;
    if (Header + kSectionHeaderSize > File.size()) return Fail(Error, "truncated section table");
    // A name may fill all 8 bytes without a terminator; the ninth byte of the array stays zero and
    // ends it.
    std::memcpy(Name, File.data() + Header, 8);
    (void)ReadAt(File, Header + 8, &Section.VirtualSize);
    (void)ReadAt(File, Header + 12, &Section.VirtualAddress);
    (void)ReadAt(File, Header + 16, &RawSize);
    (void)ReadAt(File, Header + 20, &RawOffset);
    (void)ReadAt(File, Header + 36, &Section.Characteristics);
    Section.Name = Name;
    // The larger of the two sizes must fit, although only the smaller is copied.
    const uint64_t Span = std::max(Section.VirtualSize, RawSize);
    if (Section.VirtualAddress < HeaderSize_ || Section.VirtualAddress + Span > Size_) {
      return Fail(Error, "section " + Section.Name + " lies outside the image");
    }
    // Raw bytes beyond VirtualSize are dropped, and memory beyond RawSize keeps the zeros of the
    // anonymous mapping. With VirtualSize 0x300 and RawSize 0x200, 0x200 bytes are copied and
    // 0x100 stay zero.
    const uint32_t Copy = std::min(RawSize, Section.VirtualSize);
    if (uint64_t{RawOffset} + Copy > File.size()) return Fail(Error, "section " + Section.Name + " beyond the file");
    std::memcpy(Base_ + Section.VirtualAddress, File.data() + RawOffset, Copy);
    Sections_.push_back(Section);
  }
  return true;
}

bool LoadedImage::Relocate(std::string* Error) {
  // The difference is added modulo 2^64, so a mapping below the preferred base works as well as
  // one above it.
  const int64_t Delta = static_cast<int64_t>(reinterpret_cast<uintptr_t>(Base_) - PreferredBase_);
  if (uint64_t{RelocRva_} + RelocSize_ > Size_) return Fail(Error, "relocations outside the image");
  uint32_t Offset = 0;
  while (Offset + 8 <= RelocSize_) {
    uint32_t PageRva = 0, BlockSize = 0;
    (void)ReadAt(Base_, Size_, uint64_t{RelocRva_} + Offset, &PageRva);
    (void)ReadAt(Base_, Size_, uint64_t{RelocRva_} + Offset + 4, &BlockSize);
    // A block smaller than its own 8-byte header is refused; a size of zero would otherwise never
    // advance Offset.
    if (BlockSize < 8 || BlockSize > RelocSize_ - Offset) return Fail(Error, "malformed relocation block");
    for (uint32_t Entry = 8; Entry + 2 <= BlockSize; Entry += 2) {
      uint16_t Word = 0;
      (void)ReadAt(Base_, Size_, uint64_t{RelocRva_} + Offset + Entry, &Word);
      const uint16_t Type = Word >> 12;
      // The top 4 bits are the type and the low 12 the offset in the page: word 0xA010 with
      // PageRva 0x2000 is a DIR64 fixup at 0x2010.
      const uint64_t Target = uint64_t{PageRva} + (Word & 0xFFF);
      // Absolute entries only pad a block and change nothing.
      if (Type == kRelocAbsolute) continue;
      if (Type != kRelocDir64) return Fail(Error, "relocation type " + std::to_string(Type));
      uint64_t Value = 0;
      if (!ReadAt(Base_, Size_, Target, &Value)) return Fail(Error, "relocation outside the image");
      Value += static_cast<uint64_t>(Delta);
      std::memcpy(Base_ + Target, &Value, sizeof(Value));
      ++RelocationsApplied_;
    }
    Offset += BlockSize;
  }
  return true;
}

bool LoadedImage::Protect(std::string* Error) {
  if (mprotect(Base_, (HeaderSize_ + kPage - 1) / kPage * kPage, PROT_READ) != 0) return Fail(Error, "mprotect");
  for (const LoadedSection& Section : Sections_) {
    // mprotect works on whole pages and needs an aligned start address.
    if (Section.VirtualAddress % kPage != 0) return Fail(Error, "section " + Section.Name + " not page-aligned");
    const bool Execute = (Section.Characteristics & kSectionExecute) != 0;
    const bool Write = (Section.Characteristics & kSectionWrite) != 0;
    if (Execute && Write) return Fail(Error, "section " + Section.Name + " is writable and executable");
    const int Protection = PROT_READ | (Execute ? PROT_EXEC : 0) | (Write ? PROT_WRITE : 0);
    // A VirtualSize of zero still counts as one byte, so at least one page gets the section's
    // protection.
    const size_t Length = (std::max<size_t>(Section.VirtualSize, 1) + kPage - 1) / kPage * kPage;
    if (mprotect(Base_ + Section.VirtualAddress, Length, Protection) != 0) return Fail(Error, "mprotect");
  }
  return true;
}

}  // namespace imgtest
