// SPDX-License-Identifier: BSD-2-Clause-Patent
// Files the user names on the command line, read and written as a user expects: "-" is standard
// input or output, a folder or a file larger than what may follow is refused before it is read
// whole, and a host failure carries the system's reason. An input file may be a link: the path is
// the user's own choice (unlike the names inside a store folder). An output file is written through
// a temporary file in its folder and renamed into place, so that no one ever reads it half
// written, a planted link is never written through and a second name of the old file keeps its
// bytes; a link, a folder or a special file where it goes is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <streambuf>
#include <optional>
#include <string>
#include <vector>

#include "sim/sandboxed_folder.h"
#include "tools/coprocvar/block_buffer.h"

namespace tool {

// The whole of Path ("-": standard input), at most Limit bytes: a larger file is a usage error
// (exit 2), a missing or unreadable one a host I/O error (exit 4). What names the option.
std::vector<uint8_t> ReadInputFile(const std::string& Path, uint64_t Limit, const std::string& What);
std::string ReadInputText(const std::string& Path, uint64_t Limit, const std::string& What);
// Replaces Path with Bytes ("-": standard output); a host I/O error when it cannot.
void WriteOutputFile(const std::string& Path, const void* Bytes, size_t Count, const std::string& What);
// The same with what Write writes, for an output too large to hold.
void WriteOutputStream(const std::string& Path, const std::string& What, const std::function<void(std::ostream&)>& Write);

// An output file written over time (the trace, a picture). Until Commit() its bytes are in a temporary file
// beside Path; an object that goes uncommitted removes it.
class OutputFile {
 public:
  // A host I/O error, before anything is made, when Path is a link, a folder or a special file, or
  // its folder cannot be opened.
  static void Check(const std::string& Path, const std::string& What);
  OutputFile(const std::string& Path, const std::string& What);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // The file as a stream, written in blocks. A write that fails there throws nothing (the trace is
  // written from inside the driver's calls); Commit() reports it.
  std::ostream& Stream() { return Stream_; }
  // Renames the temporary file over Path, with the mode of the file it replaces.
  void Commit();

 private:
  bool WriteBlock(const char* Bytes, size_t Count);

  std::string Path_, What_, Leaf_, Temporary_;
  sim::HostDescriptor Folder_;
  sim::HostDescriptor File_;
  std::optional<unsigned> Mode_;  // the permissions of the file it replaces
  int StreamError_ = 0;           // the first failed write of the stream
  BlockBuffer Buffer_{[this](const char* Bytes, size_t Count) { return WriteBlock(Bytes, Count); }};
  std::ostream Stream_{&Buffer_};
};

enum class LineRead { Line, TooLong, End };
// The next line of In without its newline; a line longer than Limit is skipped to its end.
LineRead ReadBoundedLine(std::istream& In, size_t Limit, std::string* Line);

}  // namespace tool
