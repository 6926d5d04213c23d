// SPDX-License-Identifier: BSD-2-Clause-Patent
// Runs the built coprocvar binary as a user does, on a temporary store folder, and looks at what it
// leaves: exit code, standard output and error, and the files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tooltest {

namespace fs = std::filesystem;
using nlohmann::json;

// Two variables of the critical list, and the GUID of the EFI global variables.
inline const std::string kSetup = "Setup-A04A27F4-DF00-4D42-B552-39511302113D";
inline const std::string kMemoryConfig = "MemoryConfig-B0767CBC-4705-4D35-8866-17A9B85E3843";
inline const std::string kGlobal = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C";

// The peak memory of a run that must not read a huge input whole: far below the gigabytes a whole
// read would take, far above what the tool needs under a sanitizer.
constexpr uint64_t kMemoryBoundKiB = 400 * 1024;

struct ToolRun {
  int Exit = -1;
  std::string Out;
  std::string Err;
  uint64_t PeakMemoryKiB = 0;  // the process's largest resident set
  double CpuSeconds = 0;       // user and system time the process took
  // Standard output as one JSON document.
  nlohmann::json Json() const;
  // Standard output as JSON Lines.
  std::vector<nlohmann::json> Lines() const;
};

using FileSnapshot = std::map<std::string, std::vector<uint8_t>>;

class ToolTest : public ::testing::Test {
 protected:
  ToolTest();
  ~ToolTest() override;

  // coprocvar --store <Store> Args..., with Input on standard input.
  ToolRun Tool(const std::vector<std::string>& Args, const std::string& Input = std::string()) const;
  // The same with another store folder.
  ToolRun ToolOn(const std::filesystem::path& Folder, const std::vector<std::string>& Args,
                 const std::string& Input = std::string()) const;
  // Runs and expects exit 0; the failure message shows standard error.
  ToolRun Ok(const std::vector<std::string>& Args, const std::string& Input = std::string()) const;
  // A file in Temp named Name holding Content; its path.
  std::string TextFile(const std::string& Name, const std::string& Content) const;
  // Another program, found on PATH (efivar, openssl, rsvg-convert ...), in Temp, with the variables
  // of Environment ("NAME=value") added.
  ToolRun Program(const std::vector<std::string>& Words, const std::vector<std::string>& Environment = {},
                  const std::string& Input = std::string()) const;


 public:
  std::filesystem::path Temp;   // removed after the test
  std::filesystem::path Store;  // Temp/store
};

// Whether Program is on PATH: the tests that use a reader nobody here wrote run where it is installed.
bool Installed(const std::string& Program);

// Every regular file under Folder by its relative name (the store's temporary-file folder left out).
FileSnapshot Snapshot(const std::filesystem::path& Folder);
std::vector<uint8_t> ReadBytes(const std::filesystem::path& Path);
// Appends Value in little-endian order, as the formats of files and payloads keep it.
void PutLittleEndian(std::vector<uint8_t>* Out, uint64_t Value, size_t Bytes);
void WriteBytes(const std::filesystem::path& Path, const std::vector<uint8_t>& Bytes);
// A UNIX socket bound at Path (the file stays when the socket is closed); false when none can be made.
bool MakeSocket(const std::filesystem::path& Path);
// Empty when a terminal shows Text as it is; otherwise what in it would drive the terminal (a
// control byte, a byte that is not UTF-8, a C1 control or an invisible format character) and where.
std::string TerminalHazard(const std::string& Text);
// Empty when equal; otherwise the first file that differs and its first differing offset.
std::string FirstDifference(const FileSnapshot& Actual, const FileSnapshot& Expected);

}  // namespace tooltest
