// SPDX-License-Identifier: BSD-2-Clause-Patent
// Fuzz target: the readers of other systems' formats: a UEFI Shell dmpstore file, an authenticated
// payload (EFI_VARIABLE_AUTHENTICATION_2), an efivarfs file name with its content, and the values of
// the well-known variables that the decoded views read: a load option (with libefivar), signature
// lists (with OpenSSL for their certificates), and any well-known variable's value. The first byte
// picks which.
//
// Checked besides the sanitizers: a reader either refuses with a usage error or reads the input
// whole; a dmpstore file that is read is written back byte for byte; a payload's data is what
// follows its certificate; an efivarfs name that is read is written back to a name that reads the
// same; a load option's optional data is what follows its device paths; signature lists cover the
// value exactly; a view is either the value's fields or, malformed, a reason.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "tools/coprocvar/auth_payload.h"
#include "tools/coprocvar/dmpstore_file.h"
#include "tools/coprocvar/efivarfs_folder.h"
#include "tools/coprocvar/load_option.h"
#include "tools/coprocvar/signature_lists.h"
#include "tools/coprocvar/tool_error.h"
#include "tools/coprocvar/variable_views.h"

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

void ReadLoadOption(const std::vector<uint8_t>& Bytes) {
  std::string Reason;
  const std::optional<tool::LoadOption> Option = tool::ParseLoadOption(Bytes, &Reason);
  if (!Option) {
    FUZZ_CHECK(!Reason.empty(), "a refusal without a reason");
    return;
  }
  const size_t PathStart = 6 + (Option->Description.size() + 1) * 2;
  const size_t PathLength = static_cast<size_t>(Bytes[4] | Bytes[5] << 8);
  FUZZ_CHECK(Option->OptionalData.size() == Bytes.size() - PathStart - PathLength,
             "the optional data is not what follows the device paths");
  FUZZ_CHECK(!Option->DevicePath.empty(), "a device path without text");
}

void ReadSignatureLists(const std::vector<uint8_t>& Bytes) {
  std::string Reason;
  const std::optional<std::vector<tool::SignatureList>> Lists = tool::ParseSignatureLists(Bytes, &Reason);
  if (!Lists) {
    FUZZ_CHECK(!Reason.empty(), "a refusal without a reason");
    return;
  }
  uint64_t Covered = 0;
  for (const tool::SignatureList& List : *Lists) {
    FUZZ_CHECK(List.Offset == Covered, "a list that does not follow the one before");
    uint64_t Size = sizeof(tool::SignatureListHeader) + List.Header.size();
    for (const tool::SignatureEntry& Entry : List.Entries) {
      Size += sizeof(EFI_GUID) + Entry.Data.size();
      FUZZ_CHECK(!(Entry.Cert && !Entry.Problem.empty()), "a certificate both read and refused");
    }
    Covered += Size;
  }
  FUZZ_CHECK(Covered == Bytes.size(), "the lists do not cover the value");
}

// The first byte picks the variable, the rest is its value.
void ReadWellKnownValue(const std::vector<uint8_t>& Bytes) {
  static const EFI_GUID kGlobal = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
  static const EFI_GUID kImageSecurity = {0xD719B2CB, 0x3D3A, 0x4596, {0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F}};
  static const struct {
    const char16_t* Name;
    const EFI_GUID* Guid;
  } kVariables[] = {{u"Boot0001", &kGlobal},   {u"DriverFFFF", &kGlobal},   {u"SysPrep00A0", &kGlobal},
                    {u"BootOrder", &kGlobal},  {u"SysPrepOrder", &kGlobal}, {u"BootNext", &kGlobal},
                    {u"BootCurrent", &kGlobal}, {u"Timeout", &kGlobal},     {u"PlatformLang", &kGlobal},
                    {u"Lang", &kGlobal},       {u"SecureBoot", &kGlobal},   {u"DeployedMode", &kGlobal},
                    {u"PK", &kGlobal},         {u"KEK", &kGlobal},          {u"db", &kImageSecurity},
                    {u"dbx", &kImageSecurity}};
  if (Bytes.empty()) return;
  const auto& Variable = kVariables[Bytes[0] % std::size(kVariables)];
  const std::optional<tool::VariableView> View =
      tool::ViewVariable(Variable.Name, *Variable.Guid, std::vector<uint8_t>(Bytes.begin() + 1, Bytes.end()));
  FUZZ_CHECK(View.has_value(), "a well-known variable without a view");
  FUZZ_CHECK(View->Json.contains("kind") && View->Json.contains("error") == View->Malformed,
             "a view neither whole nor refused with a reason");
  FUZZ_CHECK(!View->Lines.empty() && !View->Summary.empty(), "a view without text");
  (void)View->Json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

using Reader = void (*)(const std::vector<uint8_t>&);
// Picked by the first byte of the input, modulo their number.
constexpr Reader kReaders[] = {ReadDmpstore,   ReadPayload,        ReadEfivarfsFile,
                               ReadLoadOption, ReadSignatureLists, ReadWellKnownValue};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const std::vector<uint8_t> Bytes(Data + 1, Data + Size);
  try {
    kReaders[Data[0] % std::size(kReaders)](Bytes);
  } catch (const tool::ToolError& Error) {
    FUZZ_CHECK(Error.Code() == tool::kExitUsage, Error.what());
  }
  return 0;
}
