// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/kept_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "sim/asan_poison.h"

namespace sim {
namespace {

// Enough for the regions of one machine and the boot-services pages it allocates; more are unmapped.
constexpr size_t kMaxKeptRegions = 16;

struct KeptRegion {
  uint8_t* Base;
  size_t Size;
  bool Below4G;
};

bool gKeep = false;
std::vector<KeptRegion> gKept;
KeptRegionCounts gCounts;

// Below this size a region's pages are all compared: cheaper than asking the kernel which it touched.
constexpr size_t kPageMapFrom = 64 * kSimPageSize;

const uint8_t* ZeroPage() {
  static const uint8_t kZeros[kSimPageSize] = {};
  return kZeros;
}

// SMRAM that the pool has not handed out is poisoned under AddressSanitizer. Every page is compared
// with loads the sanitizer does not check (SameWords), and under it copied with such stores too
// (CopyUnchecked): asking which pages hold poisoned bytes, and the checks of its intercepted memcmp
// and memcpy, cost more than the work itself. Other builds copy with the C library.
// Explicit vectors, so that the comparison is wide also in the unoptimised sanitizer builds.
typedef uint64_t Lanes __attribute__((vector_size(32)));

__attribute__((no_sanitize("address", "undefined"))) bool SameWords(const uint8_t* Page, const uint8_t* Was) {
  Lanes Differ = {};
  for (size_t Offset = 0; Offset < kSimPageSize; Offset += sizeof(Lanes)) {
    Lanes Now;
    Lanes Then;
    __builtin_memcpy(&Now, Page + Offset, sizeof(Now));
    __builtin_memcpy(&Then, Was + Offset, sizeof(Then));
    Differ |= Now ^ Then;
  }
  return (Differ[0] | Differ[1] | Differ[2] | Differ[3]) == 0;
}

bool SamePage(const uint8_t* Page, const uint8_t* Was) { return SameWords(Page, Was); }

void CopyPage(uint8_t* To, const uint8_t* From) {
#ifdef SIM_ASAN
  CopyUnchecked(To, From, kSimPageSize);
#else
  std::memcpy(To, From, kSimPageSize);
#endif
}

// The pages of a region that the process has touched, mapped in or swapped out, as the kernel's page
// map tells (every page when it cannot be read): a page of a private anonymous mapping that was never
// touched reads as zeros, so it need not be compared. Reading only the touched pages also keeps the
// others untouched.
// The entries are read into one buffer that lives as long as the process: a restore makes no
// allocation for them.
const std::vector<uint64_t>& TouchedPages(const uint8_t* Base, size_t Pages) {
  static std::vector<uint64_t> Entries;
  if (Pages * kSimPageSize < kPageMapFrom) {
    Entries.assign(Pages, 1);
    return Entries;
  }
  constexpr uint64_t kPresent = 1ull << 63;
  constexpr uint64_t kSwapped = 1ull << 62;
  static const int PageMap = sysconf(_SC_PAGESIZE) == kSimPageSize ? open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC) : -1;
  Entries.resize(Pages);
  const size_t Bytes = Pages * sizeof(uint64_t);
  const off_t At = static_cast<off_t>(reinterpret_cast<uintptr_t>(Base) / kSimPageSize * sizeof(uint64_t));
  const bool Read = PageMap >= 0 && Pages != 0 && pread(PageMap, Entries.data(), Bytes, At) == static_cast<ssize_t>(Bytes);
  for (uint64_t& Entry : Entries) Entry = !Read || (Entry & (kPresent | kSwapped)) != 0 ? 1 : 0;
  return Entries;
}

}  // namespace

PageImage PageImage::Of(const uint8_t* Base, size_t Size) {
  PageImage Image;
  const std::vector<uint64_t>& Touched = TouchedPages(Base, Size / kSimPageSize);
  for (size_t Index = 0; Index < Size / kSimPageSize; ++Index) {
    if (Touched[Index] == 0) continue;
    const uint8_t* Page = Base + Index * kSimPageSize;
    if (SamePage(Page, ZeroPage())) continue;
    Image.Indices_.push_back(Index);
    Image.Bytes_.resize(Image.Bytes_.size() + kSimPageSize);
    CopyPage(&Image.Bytes_[Image.Bytes_.size() - kSimPageSize], Page);
  }
  return Image;
}

size_t PageImage::RestoreInto(uint8_t* Base, size_t Size) const {
  const std::vector<uint64_t>& Touched = TouchedPages(Base, Size / kSimPageSize);
  size_t Written = 0;
  size_t Stored = 0;
  for (size_t Index = 0; Index < Size / kSimPageSize; ++Index) {
    const bool Kept = Stored < Indices_.size() && Indices_[Stored] == Index;
    const uint8_t* Was = Kept ? &Bytes_[Stored * kSimPageSize] : ZeroPage();
    Stored += Kept ? 1 : 0;
    if (!Kept && Touched[Index] == 0) continue;
    uint8_t* Page = Base + Index * kSimPageSize;
    if (SamePage(Page, Was)) continue;
    CopyPage(Page, Was);
    ++Written;
  }
  return Written;
}

void KeepMappedRegions(bool Keep) {
  gKeep = Keep;
  if (Keep) return;
  for (const KeptRegion& Region : gKept) munmap(Region.Base, Region.Size);
  gKept.clear();
}

bool KeepingMappedRegions() { return gKeep; }

uint8_t* MapRegionMemory(size_t Size, bool Below4G) {
  // The most recently kept region first, so that a machine made again gets the same addresses.
  for (auto It = gKept.rbegin(); It != gKept.rend(); ++It) {
    if (It->Size != Size || It->Below4G != Below4G) continue;
    uint8_t* Base = It->Base;
    gKept.erase(std::next(It).base());
    ++gCounts.Reused;
    return Base;
  }
  int Flags = MAP_PRIVATE | MAP_ANONYMOUS;
  if (Below4G) Flags |= MAP_32BIT;
  void* Base = mmap(nullptr, Size, PROT_READ | PROT_WRITE, Flags, -1, 0);
  if (Base == MAP_FAILED) throw std::runtime_error("simulated memory could not be mapped");
  ++gCounts.Mapped;
  return static_cast<uint8_t*>(Base);
}

uint8_t* MapRegionMemory(size_t Size, bool Below4G, uint64_t At) {
  const auto Exact = std::find_if(gKept.begin(), gKept.end(), [&](const KeptRegion& Region) {
    return reinterpret_cast<uint64_t>(Region.Base) == At && Region.Size == Size && Region.Below4G == Below4G;
  });
  if (Exact != gKept.end()) {
    gKept.erase(Exact);
    ++gCounts.Reused;
    return reinterpret_cast<uint8_t*>(At);
  }
  std::erase_if(gKept, [&](const KeptRegion& Region) {
    const uint64_t Base = reinterpret_cast<uint64_t>(Region.Base);
    const bool InTheWay = Base < At + Size && At < Base + Region.Size;
    if (InTheWay) munmap(Region.Base, Region.Size);
    return InTheWay;
  });
  int Flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE;
  if (Below4G) Flags |= MAP_32BIT;
  void* Wanted = reinterpret_cast<void*>(At);
  void* Base = mmap(Wanted, Size, PROT_READ | PROT_WRITE, Flags, -1, 0);
  // Taken already (or an old kernel that reads the flag as a hint): the host's choice after all.
  if (Base != MAP_FAILED && Base != Wanted) {
    munmap(Base, Size);
    Base = MAP_FAILED;
  }
  if (Base == MAP_FAILED) return MapRegionMemory(Size, Below4G);
  ++gCounts.Mapped;
  return static_cast<uint8_t*>(Base);
}

void UnmapRegionMemory(uint8_t* Base, size_t Size, bool Below4G) {
  if (Base == nullptr) return;
  if (!gKeep || gKept.size() >= kMaxKeptRegions || Size % kSimPageSize != 0) {
    munmap(Base, Size);
    return;
  }
  gCounts.PagesReset += PageImage().RestoreInto(Base, Size);
  gKept.push_back(KeptRegion{Base, Size, Below4G});
}

const KeptRegionCounts& KeptRegions() { return gCounts; }

}  // namespace sim
