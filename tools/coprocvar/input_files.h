// Files the user names on the command line, read and written as a user expects: "-" is standard
// input or output, a folder or a file larger than what may follow is refused before it is read
// whole, and a host failure carries the system's reason. Links are followed: the path is the
// user's own choice (unlike the names inside a store folder).
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace tool {

// The whole of Path ("-": standard input), at most Limit bytes: a larger file is a usage error
// (exit 2), a missing or unreadable one a host I/O error (exit 4). What names the option.
std::vector<uint8_t> ReadInputFile(const std::string& Path, uint64_t Limit, const std::string& What);
std::string ReadInputText(const std::string& Path, uint64_t Limit, const std::string& What);
// Replaces Path with Bytes ("-": standard output); a host I/O error when it cannot.
void WriteOutputFile(const std::string& Path, const void* Bytes, size_t Count, const std::string& What);

enum class LineRead { Line, TooLong, End };
// The next line of In without its newline; a line longer than Limit is skipped to its end.
LineRead ReadBoundedLine(std::istream& In, size_t Limit, std::string* Line);

}  // namespace tool
