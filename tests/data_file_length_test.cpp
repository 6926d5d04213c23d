// SPDX-License-Identifier: BSD-2-Clause-Patent
// A variable whose data file does not hold exactly the record's DataSize bytes reads as damaged,
// through SmmVariableService on the mailbox and on the signed path, until its next successful write;
// the read learns it without an exchange more than the data takes, and never delivers past the
// caller's DataSize.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "sim/memory_file_store.h"
#include "support/signed_path_fixture.h"
#include "support/write_engine_fixture.h"
#include "transport/file_messages.h"

namespace {

using wetest::Pattern;
using wetest::Variable;

const Variable kGeneral = {u"Measured", wetest::kVendorGuid};

struct LengthCase {
  const char* What;
  bool Signed;              // after End of DXE: signed messages
  const Variable* Var;
  size_t DataSize;
  int64_t FileChange;       // bytes added to (or, negative, cut from) the end of the variable's data
};

const LengthCase kLengthCases[] = {
    {"general, mailbox, one byte more", false, &kGeneral, 100, 1},
    {"general, mailbox, one byte less", false, &kGeneral, 100, -1},
    {"general, mailbox, empty file", false, &kGeneral, 100, -100},
    {"general, signed, one byte more", true, &kGeneral, 100, 1},
    {"general, signed, one byte more behind two whole read chunks", true, &kGeneral, 936, 1},
    {"general, signed, 1976 of 3000 bytes", true, &kGeneral, 3000, -1024},
    {"general, signed, 1976 bytes more", true, &kGeneral, 3000, 1976},
    {"critical, mailbox, the file ends one byte into the data", false, &wetest::kSetup, 100, -1},
    {"critical, signed, the file ends inside the data", true, &wetest::kSetup, 3000, -1024},
};

void PrintTo(const LengthCase& Case, std::ostream* Out) { *Out << Case.What; }

class DataFileLength : public sqtest::AgentPathTest, public ::testing::WithParamInterface<LengthCase> {
 protected:
  // The file that holds the variable's data.
  std::string DataFile(const Variable& Var) const {
    return &Var == &kGeneral ? wetest::DataFileName(0) : std::string(wetest::kCriticalFile);
  }
};

TEST_P(DataFileLength, ReadsAsDamagedUntilTheNextWrite) {
  const LengthCase& Case = GetParam();
  Boot();
  if (Case.Signed) EndOfDxe();
  const std::vector<uint8_t> Data = Pattern(Case.DataSize, 0x31);
  ASSERT_EQ(Service->Set(Case.Var->Name, Case.Var->Guid, wetest::kNvBsRt, Data).Status, EFI_SUCCESS);
  const std::string File = DataFile(*Case.Var);
  // The variable's data is its file's last bytes: the whole data file, or the only block of the
  // critical file.
  std::vector<uint8_t> Bytes = FileBytes(File);
  Bytes.resize(static_cast<size_t>(static_cast<int64_t>(Bytes.size()) + Case.FileChange), 0x5A);
  Files->Put(File, Bytes);

  // The caller's buffer holds DataSize bytes and a marker behind them, which no reply may reach.
  std::vector<uint8_t> Buffer(Case.DataSize + 16, 0xC5);
  UINT64 Size = Case.DataSize;
  UINT32 Attributes = 0;
  UINT8 Deferred = 0xC5;
  EXPECT_EQ(Service->Protocol()->GetVariable(Service->Protocol(), 0, 0, Case.Var->Name.c_str(), &Case.Var->Guid,
                                             &Attributes, &Size, Buffer.data(), &Deferred),
            EFI_VOLUME_CORRUPTED)
      << Case.What;
  EXPECT_EQ(Size, Case.DataSize) << Case.What << ": the size reported is the record's";
  EXPECT_EQ(std::vector<uint8_t>(Buffer.begin() + static_cast<ptrdiff_t>(Case.DataSize), Buffer.end()),
            std::vector<uint8_t>(16, 0xC5))
      << Case.What;
  EXPECT_EQ(Service->Get(Case.Var->Name, Case.Var->Guid).Status, EFI_VOLUME_CORRUPTED) << Case.What << ", again";

  const std::vector<uint8_t> Mended = Pattern(Case.DataSize, 0x32);
  ASSERT_EQ(Service->Set(Case.Var->Name, Case.Var->Guid, wetest::kNvBsRt, Mended).Status, EFI_SUCCESS) << Case.What;
  const sim::GetResult Read = Service->Get(Case.Var->Name, Case.Var->Guid);
  EXPECT_EQ(Read.Status, EFI_SUCCESS) << Case.What;
  EXPECT_EQ(Read.Data, Mended) << Case.What;
}

INSTANTIATE_TEST_SUITE_P(Reads, DataFileLength, ::testing::ValuesIn(kLengthCases));

// The Length fields of the READ messages a read of DataSize bytes sends on the signed path: the byte
// that tells a longer file rides on the last chunk, and takes a chunk of its own only when the data
// fills whole chunks.
class SignedRead : public sqtest::AgentPathTest {};

TEST_F(SignedRead, AsksForOneByteMoreThanTheData) {
  const struct {
    size_t DataSize;
    std::vector<uint16_t> Reads;
  } kCases[] = {{1, {2}}, {100, {101}}, {467, {468}}, {468, {468, 1}}, {1000, {468, 468, 65}}};
  Boot();
  EndOfDxe();
  for (const auto& Case : kCases) {
    const std::vector<uint8_t> Data = Pattern(Case.DataSize, 0x40);
    ASSERT_EQ(Service->Set(kGeneral.Name, kGeneral.Guid, wetest::kNvBsRt, Data).Status, EFI_SUCCESS);
    const size_t Before = Deliveries().size();
    const sim::GetResult Read = Service->Get(kGeneral.Name, kGeneral.Guid);
    EXPECT_EQ(Read.Status, EFI_SUCCESS) << Case.DataSize;
    EXPECT_EQ(Read.Data, Data) << Case.DataSize;
    std::vector<uint16_t> Lengths;
    for (size_t Index = Before; Index < Deliveries().size(); ++Index) {
      const std::vector<uint8_t>& Message = Deliveries()[Index].Message;
      ASSERT_EQ(CommandCode(Message[offsetof(FileMessage, Command)]), kCommandRead) << Case.DataSize;
      uint16_t Length = 0;
      std::memcpy(&Length, &Message[offsetof(FileMessage, Length)], sizeof(Length));
      Lengths.push_back(Length);
    }
    EXPECT_EQ(Lengths, Case.Reads) << Case.DataSize;
  }
}

}  // namespace
