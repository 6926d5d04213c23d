// Fuzz target: the readers of other systems' formats: a UEFI Shell dmpstore file, an authenticated
// payload (EFI_VARIABLE_AUTHENTICATION_2), and an efivarfs file name with its content. The first
// byte picks which.
//
// Checked besides the sanitizers: a reader either refuses with a usage error or reads the input
// whole; a dmpstore file that is read is written back byte for byte; a payload's data is what
// follows its certificate; an efivarfs name that is read is written back to a name that reads the
// same.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "tools/coprocvar/auth_payload.h"
#include "tools/coprocvar/dmpstore_file.h"
#include "tools/coprocvar/efivarfs_folder.h"
#include "tools/coprocvar/tool_error.h"

namespace {

void ReadDmpstore(const std::vector<uint8_t>& Bytes) {
  const std::vector<tool::PortableVariable> Variables = tool::ParseDmpstore(Bytes, "dmpstore");
  FUZZ_CHECK(tool::EncodeDmpstore(Variables) == Bytes, "a file read does not write back the same");
}

void ReadPayload(const std::vector<uint8_t>& Bytes) {
  const tool::AuthPayload Payload = tool::ParseAuthPayload(Bytes, "payload");
  FUZZ_CHECK(Payload.Data.size() + sizeof(EFI_TIME) + Payload.CertificateLength == Bytes.size(),
             "the data is not what follows the certificate");
}

// The input up to its first NUL is the file name, the rest the file's content.
void ReadEfivarfsFile(const std::vector<uint8_t>& Bytes) {
  const auto Nul = std::find(Bytes.begin(), Bytes.end(), 0);
  const std::string FileName(Bytes.begin(), Nul);
  const std::vector<uint8_t> Content(Nul == Bytes.end() ? Bytes.end() : Nul + 1, Bytes.end());
  std::string Reason;
  const std::optional<tool::VariableId> Variable = tool::ParseEfivarfsFileName(FileName, &Reason);
  if (!Variable) {
    FUZZ_CHECK(!Reason.empty(), "a refusal without a reason");
    return;
  }
  const std::optional<std::string> Written = tool::EfivarfsFileName(*Variable, &Reason);
  if (Written) {
    const std::optional<tool::VariableId> Again = tool::ParseEfivarfsFileName(*Written, &Reason);
    FUZZ_CHECK(Again && Again->Name == Variable->Name &&
                   std::memcmp(&Again->Guid, &Variable->Guid, sizeof(EFI_GUID)) == 0,
               "a written name reads back as another variable");
  }
  const std::optional<tool::PortableVariable> Parsed = tool::ParseEfivarfsContent(*Variable, Content, &Reason);
  FUZZ_CHECK(Parsed.has_value() == (Content.size() >= tool::kEfivarfsAttributesSize), "content refused or taken wrongly");
  if (Parsed) FUZZ_CHECK(Parsed->Data.size() + tool::kEfivarfsAttributesSize == Content.size(), "data lost");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const std::vector<uint8_t> Bytes(Data + 1, Data + Size);
  try {
    switch (Data[0] % 3) {
      case 0: ReadDmpstore(Bytes); break;
      case 1: ReadPayload(Bytes); break;
      default: ReadEfivarfsFile(Bytes); break;
    }
  } catch (const tool::ToolError& Error) {
    FUZZ_CHECK(Error.Code() == tool::kExitUsage, Error.what());
  }
  return 0;
}
