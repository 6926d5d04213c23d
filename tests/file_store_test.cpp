// SPDX-License-Identifier: BSD-2-Clause-Patent
// The coprocessor's file stores: the in-memory one and the directory-backed one keep the same file
// semantics and write in place; the directory store also keeps every name inside its root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sim/directory_file_store.h"
#include "sim/memory_file_store.h"
#include "support/byte_compare.h"

namespace fs = std::filesystem;

namespace {

// A scratch folder per test, removed afterwards.
class ScratchFolder {
 public:
  // Must be constructed while a test runs, because current_test_info() is null otherwise. The
  // process id keeps test processes running at the same time out of each other's folders.
  ScratchFolder() {
    const ::testing::TestInfo* Test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string Name = std::string("coprocvar-store-") + Test->test_suite_name() + "-" + Test->name() + "-" +
                       std::to_string(::getpid());
    // Parameterized suite and test names contain slashes, as in "BothStores/FileStoreSemantics".
    // Replacing them keeps the name a single path component, so that the destructor removes
    // everything the constructor made.
    for (char& Character : Name) {
      if (Character == '/') Character = '_';
    }
    Path_ = fs::temp_directory_path() / Name;
    // A crashed run with the same process id may have left files behind; remove_all accepts a path
    // that does not exist.
    fs::remove_all(Path_);
    fs::create_directories(Path_);
  }
  ~ScratchFolder() { fs::remove_all(Path_); }
  const fs::path& Path() const { return Path_; }

 private:
  fs::path Path_;
};

// Takes ints so that call sites can list plain literals; each value is cut to its low eight bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> Values) {
  std::vector<uint8_t> Result;
  for (int Value : Values) Result.push_back(static_cast<uint8_t>(Value));
  return Result;
}

// Reads at most 1 MiB from the start, so a longer file would come back cut. A failed read is
// recorded against the test but does not stop it, and the caller still gets whatever Out holds.
std::vector<uint8_t> ReadAll(const sim::FileStore& Store, const std::string& Name) {
  std::vector<uint8_t> Out;
  EXPECT_EQ(Store.Read(Name, 0, 1u << 20, &Out), sim::FileResult::Ok) << Name;
  return Out;
}

// Name becomes the suffix of the generated test names, so it must be unique and made of letters,
// digits or underscores.
struct StoreKind {
  const char* Name;
  std::function<std::shared_ptr<sim::FileStore>(const fs::path&)> Make;
};

class FileStoreSemantics : public ::testing::TestWithParam<StoreKind> {
 protected:
  ScratchFolder Scratch;
  // Declared after Scratch on purpose: the folder must exist before Make receives a path in it,
  // and the store is destroyed before the folder is removed. The "root" folder itself is not
  // created here.
  std::shared_ptr<sim::FileStore> Store = GetParam().Make(Scratch.Path() / "root");
};

TEST_P(FileStoreSemantics, WritesCreateFillGapsKeepTailsAndTruncate) {
  sim::FileStore& Files = *Store;
  EXPECT_FALSE(Files.Size("NVS/VAR_001").has_value());
  std::vector<uint8_t> Out;
  EXPECT_EQ(Files.Read("NVS/VAR_001", 0, 4, &Out), sim::FileResult::NotFound);

  const std::vector<uint8_t> Six = Bytes({1, 2, 3, 4, 5, 6});
  // The last argument says whether the file ends where the write ends. Writing six bytes at offset
  // 2 of a missing file creates it with two zero bytes in front, eight in all.
  ASSERT_EQ(Files.Write("NVS/VAR_001", 2, Six.data(), 6, false), sim::FileResult::Ok);
  EXPECT_TRUE(SameBytes(Bytes({0, 0, 1, 2, 3, 4, 5, 6}), ReadAll(Files, "NVS/VAR_001")));

  const std::vector<uint8_t> Two = Bytes({9, 9});
  // Two bytes at offset 3 replace indexes 3 and 4. Without truncation the tail 4, 5, 6 stays; the
  // same write with truncation ends the file at 3 + 2 = 5 bytes.
  ASSERT_EQ(Files.Write("NVS/VAR_001", 3, Two.data(), 2, false), sim::FileResult::Ok);
  EXPECT_TRUE(SameBytes(Bytes({0, 0, 1, 9, 9, 4, 5, 6}), ReadAll(Files, "NVS/VAR_001")));
  ASSERT_EQ(Files.Write("NVS/VAR_001", 3, Two.data(), 2, true), sim::FileResult::Ok);
  EXPECT_TRUE(SameBytes(Bytes({0, 0, 1, 9, 9}), ReadAll(Files, "NVS/VAR_001")));

  // Emptied, but still there.
  ASSERT_EQ(Files.Write("NVS/VAR_001", 0, nullptr, 0, true), sim::FileResult::Ok);
  ASSERT_TRUE(Files.Size("NVS/VAR_001").has_value());
  EXPECT_EQ(*Files.Size("NVS/VAR_001"), 0u);
}

TEST_P(FileStoreSemantics, ReadsStopAtTheEndOfTheFile) {
  sim::FileStore& Files = *Store;
  const std::vector<uint8_t> Five = Bytes({1, 2, 3, 4, 5});
  ASSERT_EQ(Files.Write("critical/mrc_trg_data", 0, Five.data(), 5, true), sim::FileResult::Ok);
  struct Case {
    uint64_t Offset;
    uint64_t Count;
    std::vector<uint8_t> Expected;
  };
  // A read past the end is no error: ten bytes from offset 3 of a five-byte file give the last
  // two, and an offset at or beyond the end gives none.
  const Case kCases[] = {{0, 5, Five}, {3, 10, Bytes({4, 5})}, {5, 1, {}}, {100, 1, {}}, {1, 0, {}}};
  for (const Case& Each : kCases) {
    // The stale byte shows that a read replaces the vector's content, even when it returns
    // nothing.
    std::vector<uint8_t> Out = {0xC5};
    EXPECT_EQ(Files.Read("critical/mrc_trg_data", Each.Offset, Each.Count, &Out), sim::FileResult::Ok);
    EXPECT_TRUE(SameBytes(Each.Expected, Out)) << Each.Offset << " " << Each.Count;
  }
}

TEST_P(FileStoreSemantics, ListsEveryFileInOrderAndRefusesAbsurdSizes) {
  sim::FileStore& Files = *Store;
  const uint8_t Byte = 7;
  // Written out of order so that the listing has to sort. The order is by byte value, which puts
  // the capital N before the small c.
  for (const char* Name : {"NVS/VAR_002", "critical/mrc_trg_data", "NVS/INDEX"}) {
    ASSERT_EQ(Files.Write(Name, 0, &Byte, 1, true), sim::FileResult::Ok);
  }
  const std::vector<std::string> Expected = {"NVS/INDEX", "NVS/VAR_002", "critical/mrc_trg_data"};
  EXPECT_EQ(Files.List(), Expected);
  // An offset from a confused host must not make the store allocate gigabytes.
  EXPECT_EQ(Files.Write("NVS/VAR_003", 0xFFFFFFF0, &Byte, 1, false), sim::FileResult::IoError);
  // The refused write must not leave an empty or partial file behind.
  EXPECT_FALSE(Files.Size("NVS/VAR_003").has_value());
}

INSTANTIATE_TEST_SUITE_P(
    BothStores, FileStoreSemantics,
    ::testing::Values(StoreKind{"Memory", [](const fs::path&) { return std::make_shared<sim::MemoryFileStore>(); }},
                      StoreKind{"Directory",
                                [](const fs::path& Root) { return std::make_shared<sim::DirectoryFileStore>(Root); }}),
    [](const ::testing::TestParamInfo<StoreKind>& Info) { return std::string(Info.param.Name); });

TEST(MemoryFileStore, AnInjectedWriteFailureChangesNothing) {
  sim::MemoryFileStore Files;
  const uint8_t Byte = 1;
  // Writes are counted from one, and the failed one counts too, hence three at the end. Had the
  // second write taken effect, index 1 would hold 1; instead the third write, at offset 2, fills
  // that gap with zero.
  Files.FailWriteNumber(2);
  EXPECT_EQ(Files.Write("NVS/INDEX", 0, &Byte, 1, true), sim::FileResult::Ok);
  EXPECT_EQ(Files.Write("NVS/INDEX", 1, &Byte, 1, true), sim::FileResult::IoError);
  EXPECT_EQ(Files.Write("NVS/INDEX", 2, &Byte, 1, true), sim::FileResult::Ok);
  EXPECT_TRUE(SameBytes(Bytes({1, 0, 1}), *Files.Find("NVS/INDEX")));
  EXPECT_EQ(Files.WriteCount(), 3u);
}

TEST(DirectoryFileStore, NamesMapToPathsUnderTheRoot) {
  ScratchFolder Scratch;
  sim::DirectoryFileStore Files(Scratch.Path());
  const std::vector<uint8_t> Data = Bytes({1, 2, 3});
  ASSERT_EQ(Files.Write("NVS/VAR_007", 0, Data.data(), 3, true), sim::FileResult::Ok);
  std::ifstream In(Scratch.Path() / "NVS" / "VAR_007", std::ios::binary);
  const std::vector<uint8_t> OnDisk((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(SameBytes(Data, OnDisk));
  // Another store over the same folder sees it: the files are the state.
  sim::DirectoryFileStore Again(Scratch.Path());
  EXPECT_TRUE(SameBytes(Data, ReadAll(Again, "NVS/VAR_007")));
}

TEST(DirectoryFileStore, NamesThatWouldLeaveTheRootAreRefused) {
  ScratchFolder Scratch;
  // The root sits one level below the scratch folder so that a name climbing out, such as
  // "../outside", would land where the test can see it.
  const fs::path Root = Scratch.Path() / "root";
  sim::DirectoryFileStore Files(Root);
  const char* kRefused[] = {"",         "/etc/passwd", "../outside", "NVS/../../outside", "NVS//VAR_001", "NVS/",
                            ".",        "..",          "NVS/.",      "a\\b",              ".partial/x",   "with space",
                            "tab\there"};
  const uint8_t Byte = 1;
  for (const char* Name : kRefused) {
    EXPECT_FALSE(sim::DirectoryFileStore::IsAcceptableName(Name)) << Name;
    EXPECT_EQ(Files.Write(Name, 0, &Byte, 1, true), sim::FileResult::InvalidName) << Name;
    std::vector<uint8_t> Out;
    EXPECT_EQ(Files.Read(Name, 0, 1, &Out), sim::FileResult::InvalidName) << Name;
    // Size has no error code to return, so a refused name looks the same as a missing file.
    EXPECT_FALSE(Files.Size(Name).has_value()) << Name;
  }
  EXPECT_TRUE(Files.List().empty());
  // Nothing appeared beside the root either.
  std::vector<fs::path> Beside;
  for (const fs::directory_entry& Entry : fs::directory_iterator(Scratch.Path())) Beside.push_back(Entry.path());
  EXPECT_EQ(Beside, std::vector<fs::path>{Root});
  // Dots, dashes and underscores inside a component are fine; the refused names above include
  // components that begin with a dot.
  for (const char* Name : {"NVS/VAR_000", "critical/mrc_trg_data", "a.b/c-d_e"}) {
    EXPECT_TRUE(sim::DirectoryFileStore::IsAcceptableName(Name)) << Name;
  }
}

TEST(DirectoryFileStore, ASymbolicLinkOnTheWayIsNotFollowed) {
  ScratchFolder Scratch;
  const fs::path Root = Scratch.Path() / "root";
  const fs::path Outside = Scratch.Path() / "outside";
  fs::create_directories(Outside);
  sim::DirectoryFileStore Files(Root);
  // Works only because constructing the store has already created Root; the link could not be made
  // in a missing folder.
  fs::create_directory_symlink(Outside, Root / "NVS");
  const uint8_t Byte = 1;
  // The name passes IsAcceptableName, so this refusal has to come from looking at what is on disk.
  EXPECT_EQ(Files.Write("NVS/VAR_001", 0, &Byte, 1, true), sim::FileResult::InvalidName);
  EXPECT_TRUE(fs::is_empty(Outside));
}

TEST(DirectoryFileStore, AWriteLandsInPlaceAndMakesNoTemporaryFile) {
  ScratchFolder Scratch;
  sim::DirectoryFileStore Files(Scratch.Path());
  const std::vector<uint8_t> Old(4096, 0x11);
  ASSERT_EQ(Files.Write("NVS/INDEX", 0, Old.data(), Old.size(), true), sim::FileResult::Ok);
  const fs::path Path = Scratch.Path() / "NVS" / "INDEX";
  struct stat Was {};
  ASSERT_EQ(stat(Path.c_str(), &Was), 0);

  // A reader that opened the file before the write sees the new bytes: the same file took them,
  // and only the bytes written changed.
  std::ifstream Before(Path, std::ios::binary);
  const std::vector<uint8_t> New(100, 0x22);
  ASSERT_EQ(Files.Write("NVS/INDEX", 0, New.data(), New.size(), false), sim::FileResult::Ok);
  std::vector<uint8_t> Expected = Old;
  std::fill(Expected.begin(), Expected.begin() + 100, 0x22);
  const std::vector<uint8_t> Seen((std::istreambuf_iterator<char>(Before)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(SameBytes(Expected, Seen));
  EXPECT_TRUE(SameBytes(Expected, ReadAll(Files, "NVS/INDEX")));
  struct stat Is {};
  ASSERT_EQ(stat(Path.c_str(), &Is), 0);
  EXPECT_EQ(Is.st_ino, Was.st_ino);
  EXPECT_FALSE(fs::exists(Scratch.Path() / sim::DirectoryFileStore::kPartialFolder));
  EXPECT_EQ(Files.List(), std::vector<std::string>{"NVS/INDEX"});
}

TEST(MemoryFileStore, AWriteChangesTheFileWhereItIs) {
  sim::MemoryFileStore Files;
  Files.Put("critical/mrc_trg_data", std::vector<uint8_t>(65536, 0x11));
  const uint8_t* Storage = Files.Find("critical/mrc_trg_data")->data();
  const std::vector<uint8_t> Chunk(1976, 0x22);
  ASSERT_EQ(Files.Write("critical/mrc_trg_data", 4096, Chunk.data(), Chunk.size(), false), sim::FileResult::Ok);
  EXPECT_EQ(Files.Find("critical/mrc_trg_data")->data(), Storage) << "the file was copied, not written";
  std::vector<uint8_t> Expected(65536, 0x11);
  std::fill(Expected.begin() + 4096, Expected.begin() + 4096 + 1976, 0x22);
  EXPECT_TRUE(SameBytes(Expected, *Files.Find("critical/mrc_trg_data")));
}

}  // namespace
