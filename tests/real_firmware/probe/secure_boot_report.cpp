// SPDX-License-Identifier: BSD-2-Clause-Patent
// CoprocVarSecureBootReport.efi: a UEFI application that the Secure Boot test boots, signed and
// unsigned, from a removable disk. It reads the Secure Boot mode variables and the sizes of the keys
// through the runtime services, as any UEFI caller does, prints one line each and powers the machine
// off, so that a boot that ran it ends by itself:
//   coprocvar-secureboot: SecureBoot 0x0000000000000001
//   coprocvar-secureboot: PK size 0x...            (or "PK absent 0x800000000000000E")
//   coprocvar-secureboot: done
#include "console_line.h"
#include "platform/uefi/uefi_tables.h"
#include "platform/uefi_types.h"

namespace {

using console::EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
using console::Line;

// The runtime services up to ResetSystem: the header, then ten services before it.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID* Time[4];
  VOID* Virtual[2];
  EFI_STATUS(EFIAPI* GetVariable)(const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize,
                                  VOID* Data);
  VOID* Variables[3];
  VOID(EFIAPI* ResetSystem)(UINT32 ResetType, EFI_STATUS Status, UINTN DataSize, VOID* Data);
};
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 72);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 104);

constexpr UINT32 kResetShutdown = 2;

inline constexpr EFI_GUID kGlobalVariableGuid = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
inline constexpr EFI_GUID kImageSecurityDatabaseGuid = {
    0xD719B2CB, 0x3D3A, 0x4596, {0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F}};

struct Named {
  const char* Ascii;
  const CHAR16* Name;
  const EFI_GUID* Guid;
};

// One byte each.
constexpr Named kModes[] = {
    {"SecureBoot", u"SecureBoot", &kGlobalVariableGuid},
    {"SetupMode", u"SetupMode", &kGlobalVariableGuid},
    {"AuditMode", u"AuditMode", &kGlobalVariableGuid},
    {"DeployedMode", u"DeployedMode", &kGlobalVariableGuid},
};

constexpr Named kKeys[] = {
    {"PK", u"PK", &kGlobalVariableGuid},
    {"KEK", u"KEK", &kGlobalVariableGuid},
    {"db", u"db", &kImageSecurityDatabaseGuid},
};

}  // namespace

extern "C" EFI_STATUS EFIAPI CoprocVarSecureBootReportEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* System) {
  (VOID)ImageHandle;
  auto* Out = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*>(System->ConOut);
  auto* Runtime = static_cast<EFI_RUNTIME_SERVICES*>(System->RuntimeServices);
  for (const Named& Mode : kModes) {
    UINT8 Value = 0;
    UINTN Size = sizeof(Value);
    const EFI_STATUS Status = Runtime->GetVariable(Mode.Name, Mode.Guid, nullptr, &Size, &Value);
    Line().Text("coprocvar-secureboot: ").Text(Mode.Ascii).Text(EFI_ERROR(Status) ? " absent " : " ")
        .Hex(EFI_ERROR(Status) ? Status : Value).Print(Out);
  }
  for (const Named& Key : kKeys) {
    UINTN Size = 0;
    const EFI_STATUS Status = Runtime->GetVariable(Key.Name, Key.Guid, nullptr, &Size, nullptr);
    const BOOLEAN Present = Status == EFI_BUFFER_TOO_SMALL;
    Line().Text("coprocvar-secureboot: ").Text(Key.Ascii).Text(Present ? " size " : " absent ")
        .Hex(Present ? Size : Status).Print(Out);
  }
  Line().Text("coprocvar-secureboot: done").Print(Out);
  Runtime->ResetSystem(kResetShutdown, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
