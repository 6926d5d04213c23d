// SPDX-License-Identifier: BSD-2-Clause-Patent
// Simulated memory kept between machines, for runs that make many of them (fuzzing): an image of the
// pages of a region that hold anything but zeros, so that putting a region back as it was costs a
// comparison of its pages and a copy of the few that changed; and a process-wide cache of mapped
// regions, so that a new machine reuses memory that is already resident instead of faulting every
// page in afresh. A region from the cache reads all zeros, as a fresh mapping does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

inline constexpr size_t kSimPageSize = 4096;

class PageImage {
 public:
  // The image of an all-zero region.
  PageImage() = default;
  // The pages of the region at Base (page-aligned, Size a multiple of kSimPageSize) that are not zero.
  static PageImage Of(const uint8_t* Base, size_t Size);
  // Makes the region hold what it held when the image was taken, writing only the pages that differ;
  // returns how many did. Both read and write memory that AddressSanitizer may have poisoned.
  size_t RestoreInto(uint8_t* Base, size_t Size) const;
  size_t StoredPages() const { return Indices_.size(); }
  // The bytes from the region's start to the end of its last page that is not zero.
  size_t Extent() const { return Indices_.empty() ? 0 : (Indices_.back() + 1) * kSimPageSize; }

 private:
  std::vector<size_t> Indices_;  // ascending page indices
  std::vector<uint8_t> Bytes_;   // kSimPageSize bytes for each index
};

// Off by default: every region is mapped afresh and unmapped at the end.
void KeepMappedRegions(bool Keep);
bool KeepingMappedRegions();

// An all-zero read-write region of Size bytes (below 4 GiB when asked): a kept one of that size and
// kind when there is one, else a fresh mapping. Throws when nothing can be mapped.
uint8_t* MapRegionMemory(size_t Size, bool Below4G);
// The same at the address At: a kept region there of that size, else a fresh mapping there (kept
// regions in the way are unmapped); where the host has something else there, anywhere after all.
uint8_t* MapRegionMemory(size_t Size, bool Below4G, uint64_t At);
// Gives the region back: kept (reset to zeros) while regions are kept, else unmapped. Memory under
// AddressSanitizer must not be poisoned any more.
void UnmapRegionMemory(uint8_t* Base, size_t Size, bool Below4G);

struct KeptRegionCounts {
  uint64_t Mapped = 0;      // fresh mappings
  uint64_t Reused = 0;      // regions handed out again
  uint64_t PagesReset = 0;  // pages zeroed when a region came back
};
const KeptRegionCounts& KeptRegions();

}  // namespace sim
