// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/memory_file_store.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

// The content a write leaves: Count bytes at Offset over Content, a gap filled with zeros, cut after
// the written bytes when Truncate is set. A write it refuses (past kMaxStoredFileSize) leaves Content
// as it was.
FileResult ApplyWrite(std::vector<uint8_t>* Content, uint64_t Offset, const uint8_t* Data, uint64_t Count,
                      bool Truncate) {
  // Testing Offset first keeps the subtraction from wrapping, and the sum below from overflowing.
  if (Offset > kMaxStoredFileSize || Count > kMaxStoredFileSize - Offset) return FileResult::IoError;
  if (Count != 0 && Data == nullptr) return FileResult::IoError;
  const uint64_t End = Offset + Count;
  if (Content->size() < End) Content->resize(End, 0);
  if (Count != 0) std::memcpy(Content->data() + Offset, Data, Count);
  // Writing 2 bytes at offset 4 of a 10-byte file leaves 10 bytes, or 6 with Truncate.
  if (Truncate) Content->resize(End);
  return FileResult::Ok;
}

// A read past the end is cut short, not refused: 5 bytes at offset 8 of a 10-byte file deliver 2,
// and an offset at or beyond the end delivers none.
void SliceForRead(const std::vector<uint8_t>& Content, uint64_t Offset, uint64_t Count, std::vector<uint8_t>* Out) {
  Out->clear();
  if (Offset >= Content.size()) return;
  const uint64_t Available = std::min<uint64_t>(Count, Content.size() - Offset);
  Out->assign(Content.begin() + Offset, Content.begin() + Offset + Available);
}

}  // namespace

std::optional<uint64_t> MemoryFileStore::Size(const std::string& Name) const {
  const std::vector<uint8_t>* Content = Find(Name);
  if (Content == nullptr) return std::nullopt;
  return Content->size();
}

void MemoryFileStore::Put(const std::string& Name, std::vector<uint8_t> Content) {
  Files_[Name] = std::make_shared<std::vector<uint8_t>>(std::move(Content));
}

const std::vector<uint8_t>* MemoryFileStore::Find(const std::string& Name) const {
  auto It = Files_.find(Name);
  return It == Files_.end() ? nullptr : It->second.get();
}

FileResult MemoryFileStore::Read(const std::string& Name, uint64_t Offset, uint64_t Count,
                                 std::vector<uint8_t>* Out) const {
  if (Name.empty()) return FileResult::InvalidName;
  const std::vector<uint8_t>* Content = Find(Name);
  if (Content == nullptr) return FileResult::NotFound;
  SliceForRead(*Content, Offset, Count, Out);
  return FileResult::Ok;
}

FileResult MemoryFileStore::Write(const std::string& Name, uint64_t Offset, const uint8_t* Data, uint64_t Count,
                                  bool Truncate) {
  if (Name.empty()) return FileResult::InvalidName;
  ++Writes_;
  if (FailWriteAt_ != 0 && Writes_ == FailWriteAt_) return FileResult::IoError;
  // In place: a write costs the bytes it writes, not the file. ApplyWrite refuses before it changes
  // anything, and a refused write to a missing file makes none.
  const auto Existing = Files_.find(Name);
  if (Existing != Files_.end()) {
    std::shared_ptr<std::vector<uint8_t>>& Content = Existing->second;
    if (Content.use_count() > 1) Content = std::make_shared<std::vector<uint8_t>>(*Content);
    return ApplyWrite(Content.get(), Offset, Data, Count, Truncate);
  }
  auto Content = std::make_shared<std::vector<uint8_t>>();
  const FileResult Result = ApplyWrite(Content.get(), Offset, Data, Count, Truncate);
  if (Result == FileResult::Ok) Files_.emplace(Name, std::move(Content));
  return Result;
}

// Names come out in the map's sorted order, not in order of creation.
std::vector<std::string> MemoryFileStore::List() const {
  std::vector<std::string> Names;
  for (const auto& [Name, Content] : Files_) Names.push_back(Name);
  return Names;
}

}  // namespace sim
