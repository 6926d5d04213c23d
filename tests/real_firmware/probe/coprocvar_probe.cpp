// SPDX-License-Identifier: BSD-2-Clause-Patent
// CoprocVarProbe.efi: a UEFI shell application that asks a running CoprocVariableSmm what a caller
// outside SMM can see. It looks for the driver's marker protocol, sends SMI commands through
// EFI_SMM_COMMUNICATION_PROTOCOL and prints one line for each answer, then where the hand-off list
// and its end-of-list address lie. The real-firmware test reads these lines from the console:
//   coprocvar-probe: marker present
//   coprocvar-probe: PROBE communicate 0x0000000000000000 status 0x0000000000000000 payload 0x...
//   coprocvar-probe: hob-list start 0x... end-field 0x... end-block 0x...
//   coprocvar-probe: done
#include "console_line.h"
#include "front_end/driver_startup.h"
#include "front_end/smi_commands.h"
#include "platform/uefi/uefi_tables.h"
#include "platform/uefi_types.h"

namespace {

using console::EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
using console::Line;

inline constexpr EFI_GUID kSmmCommunicationProtocolGuid = {
    0xC68ED8E2, 0x9DC6, 0x4CBD, {0x9D, 0x94, 0xDB, 0x65, 0xAC, 0xC5, 0xC3, 0x32}};

struct EFI_SMM_COMMUNICATION_PROTOCOL {
  EFI_STATUS(EFIAPI* Communicate)(EFI_SMM_COMMUNICATION_PROTOCOL* This, VOID* CommBuffer, UINTN* CommSize);
};

#pragma pack(push, 1)
// The communication header in front of every message: the handler type and the message length.
struct EFI_SMM_COMMUNICATE_HEADER {
  EFI_GUID HeaderGuid;
  UINTN MessageLength;
};
#pragma pack(pop)
static_assert(sizeof(EFI_SMM_COMMUNICATE_HEADER) == 24);

constexpr UINT64 kUnanswered = 0xC5C5C5C5C5C5C5C5ull;  // what a handler must overwrite
constexpr UINT64 kUnknownFunction = 0x99;
constexpr UINTN kBufferPages = 1;

struct Command {
  const char* Name;
  UINT64 Function;
  UINTN PayloadSize;
};

// PROBE, the queue capacity, the capacity with a payload too short for its answer, and a function
// the driver does not have.
constexpr Command kCommands[] = {
    {"PROBE", PROBE, 0},
    {"GET_QUEUE_CAPACITY", GET_QUEUE_CAPACITY, 8},
    {"GET_QUEUE_CAPACITY-short", GET_QUEUE_CAPACITY, 4},
    {"UNKNOWN-FUNCTION", kUnknownFunction, 8},
};


BOOLEAN SameGuid(const EFI_GUID& Left, const EFI_GUID& Right) {
  const auto* A = reinterpret_cast<const UINT8*>(&Left);
  const auto* B = reinterpret_cast<const UINT8*>(&Right);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); ++Index) {
    if (A[Index] != B[Index]) return FALSE;
  }
  return TRUE;
}

VOID Fill(UINT8* Bytes, UINTN Length, UINT8 Value) {
  for (UINTN Index = 0; Index < Length; ++Index) Bytes[Index] = Value;
}

// Sends one command in communication memory and prints the Communicate status, the command's
// return status and the first payload word as the handler left them.
VOID Send(EFI_SMM_COMMUNICATION_PROTOCOL* Communication, UINT8* Buffer, const Command& Entry,
          EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Out) {
  const UINTN MessageLength = sizeof(SmiCommandHeader) + Entry.PayloadSize;
  Fill(Buffer, sizeof(EFI_SMM_COMMUNICATE_HEADER) + MessageLength + sizeof(UINT64), 0xC5);
  auto* Header = reinterpret_cast<EFI_SMM_COMMUNICATE_HEADER*>(Buffer);
  Header->HeaderGuid = kSmiCommandHandlerGuid;
  Header->MessageLength = MessageLength;
  auto* Message = reinterpret_cast<SmiCommandHeader*>(Buffer + sizeof(EFI_SMM_COMMUNICATE_HEADER));
  Message->Function = Entry.Function;
  Message->ReturnStatus = kUnanswered;
  UINTN Size = sizeof(EFI_SMM_COMMUNICATE_HEADER) + MessageLength;
  const EFI_STATUS Status = Communication->Communicate(Communication, Buffer, &Size);
  const auto* Payload = reinterpret_cast<const UINT64*>(Message + 1);
  Line()
      .Text("coprocvar-probe: ")
      .Text(Entry.Name)
      .Text(" communicate ")
      .Hex(Status)
      .Text(" status ")
      .Hex(Message->ReturnStatus)
      .Text(" payload ")
      .Hex(Entry.PayloadSize >= sizeof(UINT64) ? *Payload : kUnanswered)
      .Print(Out);
}

// Where the hand-off list lies, what its hand-off information block names as the end-of-list
// block, and where that block really is.
VOID DescribeHobList(const EFI_SYSTEM_TABLE* System, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Out) {
  const UINT8* List = nullptr;
  for (UINTN Index = 0; Index < System->NumberOfTableEntries; ++Index) {
    if (SameGuid(System->ConfigurationTable[Index].VendorGuid, kHobListGuid)) {
      List = static_cast<const UINT8*>(System->ConfigurationTable[Index].VendorTable);
    }
  }
  if (List == nullptr) {
    Line().Text("coprocvar-probe: hob-list absent").Print(Out);
    return;
  }
  const auto* Handoff = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(List);
  const UINT8* Hob = List;
  for (UINTN Count = 0; Count < 65536; ++Count) {
    const auto* Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(Hob);
    if (Header->HobType == kHobTypeEndOfList || Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) break;
    Hob += Header->HobLength;
  }
  Line()
      .Text("coprocvar-probe: hob-list start ")
      .Hex(reinterpret_cast<UINTN>(List))
      .Text(" end-field ")
      .Hex(Handoff->EndOfHobList)
      .Text(" end-block ")
      .Hex(reinterpret_cast<UINTN>(Hob))
      .Print(Out);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI CoprocVarProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* System) {
  (VOID)ImageHandle;
  auto* Out = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*>(System->ConOut);
  EFI_BOOT_SERVICES* Boot = System->BootServices;

  VOID* Marker = nullptr;
  const BOOLEAN HasMarker = !EFI_ERROR(Boot->LocateProtocol(&kDriverMarkerProtocolGuid, nullptr, &Marker));
  Line().Text("coprocvar-probe: marker ").Text(HasMarker ? "present" : "absent").Print(Out);

  VOID* Interface = nullptr;
  if (EFI_ERROR(Boot->LocateProtocol(&kSmmCommunicationProtocolGuid, nullptr, &Interface)) || Interface == nullptr) {
    Line().Text("coprocvar-probe: communication protocol absent").Print(Out);
    return EFI_NOT_FOUND;
  }
  // After End of DXE a communication buffer must lie in runtime memory that the firmware knew then.
  EFI_PHYSICAL_ADDRESS Address = 0;
  const EFI_STATUS Allocated = Boot->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, kBufferPages, &Address);
  if (EFI_ERROR(Allocated)) {
    Line().Text("coprocvar-probe: no communication buffer ").Hex(Allocated).Print(Out);
    return Allocated;
  }
  auto* Buffer = reinterpret_cast<UINT8*>(static_cast<UINTN>(Address));
  auto* Communication = static_cast<EFI_SMM_COMMUNICATION_PROTOCOL*>(Interface);
  for (const Command& Entry : kCommands) Send(Communication, Buffer, Entry, Out);

  DescribeHobList(System, Out);
  Line().Text("coprocvar-probe: done").Print(Out);
  return EFI_SUCCESS;
}
