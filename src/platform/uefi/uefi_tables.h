// SPDX-License-Identifier: BSD-2-Clause-Patent
// The firmware tables and protocols that the target backend reaches: the UEFI system and
// boot-services tables, the PI SMM system table with the SMM base and SMRAM access protocols, the
// PI configuration-database protocol and the hand-off-block list. Our own declarations; every slot
// is named so the offsets can be pinned.
#pragma once

#include "platform/pi_protocols.h"
#include "platform/uefi_types.h"

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 Crc32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

constexpr UINT64 kSystemTableSignature = 0x5453595320494249ull;  // "IBI SYST"
constexpr UINT64 kBootServicesSignature = 0x56524553544F4F42ull;  // "BOOTSERV"
constexpr UINT64 kSmstSignature = 0x54534D53ull;                  // "SMST"

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID* VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16);

// Memory types beyond the ones the driver core names.
constexpr UINT32 kEfiAcpiMemoryNvs = 10;

struct EFI_MEMORY_DESCRIPTOR {
  UINT32 Type;
  UINT32 Padding;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  UINT64 VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);

typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                                EFI_PHYSICAL_ADDRESS* Memory);
typedef EFI_STATUS(EFIAPI* EFI_GET_MEMORY_MAP)(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                                                UINTN* DescriptorSize, UINT32* DescriptorVersion);
typedef EFI_STATUS(EFIAPI* EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                            EFI_INTERFACE_TYPE InterfaceType, VOID* Interface);
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_PROTOCOL)(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface);
typedef EFI_STATUS(EFIAPI* EFI_FREE_POOL)(VOID* Buffer);

// Slots the backend never calls are plain pointers.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID* RaiseTpl;
  VOID* RestoreTpl;
  EFI_ALLOCATE_PAGES AllocatePages;
  VOID* FreePages;
  EFI_GET_MEMORY_MAP GetMemoryMap;
  VOID* AllocatePool;
  EFI_FREE_POOL FreePool;
  VOID* CreateEvent;
  VOID* SetTimer;
  VOID* WaitForEvent;
  VOID* SignalEvent;
  VOID* CloseEvent;
  VOID* CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  VOID* ReinstallProtocolInterface;
  VOID* UninstallProtocolInterface;
  VOID* HandleProtocol;
  VOID* Reserved;
  VOID* RegisterProtocolNotify;
  VOID* LocateHandle;
  VOID* LocateDevicePath;
  VOID* InstallConfigurationTable;
  VOID* LoadImage;
  VOID* StartImage;
  VOID* Exit;
  VOID* UnloadImage;
  VOID* ExitBootServices;
  VOID* GetNextMonotonicCount;
  VOID* Stall;
  VOID* SetWatchdogTimer;
  VOID* ConnectController;
  VOID* DisconnectController;
  VOID* OpenProtocol;
  VOID* CloseProtocol;
  VOID* OpenProtocolInformation;
  VOID* ProtocolsPerHandle;
  VOID* LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  VOID* InstallMultipleProtocolInterfaces;
  VOID* UninstallMultipleProtocolInterfaces;
  VOID* CalculateCrc32;
  VOID* CopyMem;
  VOID* SetMem;
  VOID* CreateEventEx;
};
static_assert(sizeof(EFI_BOOT_SERVICES) == 376);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 40);
static_assert(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 56);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 72);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 128);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 320);

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  VOID* ConOut;
  EFI_HANDLE StandardErrorHandle;
  VOID* StdErr;
  VOID* RuntimeServices;
  EFI_BOOT_SERVICES* BootServices;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == 32);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 88);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 96);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 104);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 112);

typedef EFI_STATUS(EFIAPI* EFI_SMM_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
typedef EFI_STATUS(EFIAPI* EFI_SMM_FREE_POOL)(VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_SMM_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                                EFI_INTERFACE_TYPE InterfaceType, VOID* Interface);
typedef EFI_STATUS(EFIAPI* EFI_SMM_REGISTER_PROTOCOL_NOTIFY)(const EFI_GUID* Protocol, EFI_SMM_NOTIFY_FN Function,
                                                              VOID** Registration);
typedef EFI_STATUS(EFIAPI* EFI_SMM_LOCATE_PROTOCOL)(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface);
typedef EFI_STATUS(EFIAPI* EFI_SMM_INTERRUPT_REGISTER)(EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                                                        const EFI_GUID* HandlerType, EFI_HANDLE* DispatchHandle);

// The processor I/O member of the SMM system table: memory and port read/write pairs.
struct EFI_SMM_CPU_IO2_PROTOCOL {
  VOID* MemRead;
  VOID* MemWrite;
  VOID* IoRead;
  VOID* IoWrite;
};
static_assert(sizeof(EFI_SMM_CPU_IO2_PROTOCOL) == 32);

struct EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16* SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  VOID* SmmInstallConfigurationTable;
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;
  EFI_SMM_ALLOCATE_POOL SmmAllocatePool;
  EFI_SMM_FREE_POOL SmmFreePool;
  VOID* SmmAllocatePages;
  VOID* SmmFreePages;
  VOID* SmmStartupThisAp;
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  UINTN* CpuSaveStateSize;
  VOID** CpuSaveState;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* SmmConfigurationTable;
  EFI_SMM_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;
  VOID* SmmUninstallProtocolInterface;
  VOID* SmmHandleProtocol;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY SmmRegisterProtocolNotify;
  VOID* SmmLocateHandle;
  EFI_SMM_LOCATE_PROTOCOL SmmLocateProtocol;
  VOID* SmiManage;
  EFI_SMM_INTERRUPT_REGISTER SmiHandlerRegister;
  VOID* SmiHandlerUnRegister;
};
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE2) == 240);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable) == 40);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) == 48);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 80);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFreePool) == 88);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, CurrentlyExecutingCpu) == 120);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmConfigurationTable) == 160);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) == 168);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify) == 192);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 208);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmiHandlerRegister) == 224);

// EFI_SMM_BASE2_PROTOCOL, a boot-services protocol: where the SMM system table lies.
inline constexpr EFI_GUID kSmmBase2ProtocolGuid = {
    0xF4CCBFB7, 0xF6E0, 0x47FD, {0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91}};

struct EFI_SMM_BASE2_PROTOCOL {
  EFI_STATUS(EFIAPI* InSmm)(const EFI_SMM_BASE2_PROTOCOL* This, BOOLEAN* InSmram);
  EFI_STATUS(EFIAPI* GetSmstLocation)(const EFI_SMM_BASE2_PROTOCOL* This, EFI_SMM_SYSTEM_TABLE2** Smst);
};
static_assert(sizeof(EFI_SMM_BASE2_PROTOCOL) == 16);

// EFI_SMM_ACCESS2_PROTOCOL, a boot-services protocol: the SMRAM ranges of the platform.
inline constexpr EFI_GUID kSmmAccess2ProtocolGuid = {
    0xC2702B74, 0x800C, 0x4131, {0x87, 0x46, 0x8F, 0xB5, 0xB8, 0x9C, 0xE4, 0xAC}};

struct EFI_SMRAM_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
};
static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32);

struct EFI_SMM_ACCESS2_PROTOCOL {
  EFI_STATUS(EFIAPI* Open)(EFI_SMM_ACCESS2_PROTOCOL* This);
  EFI_STATUS(EFIAPI* Close)(EFI_SMM_ACCESS2_PROTOCOL* This);
  EFI_STATUS(EFIAPI* Lock)(EFI_SMM_ACCESS2_PROTOCOL* This);
  EFI_STATUS(EFIAPI* GetCapabilities)(const EFI_SMM_ACCESS2_PROTOCOL* This, UINTN* SmramMapSize,
                                      EFI_SMRAM_DESCRIPTOR* SmramMap);
  BOOLEAN LockState;
  BOOLEAN OpenState;
};
static_assert(sizeof(EFI_SMM_ACCESS2_PROTOCOL) == 40);
static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, GetCapabilities) == 24);
static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, LockState) == 32);

// EFI_SMM_READY_TO_LOCK_PROTOCOL: installed in the SMM database when SMM is about to be locked;
// from then on nothing outside SMRAM may be called or trusted.
inline constexpr EFI_GUID kSmmReadyToLockProtocolGuid = {
    0x47B7FA8C, 0xF4BD, 0x4AF6, {0x82, 0x00, 0x33, 0x30, 0x86, 0xF0, 0xD2, 0xC8}};

// EFI_PCD_PROTOCOL, the configuration database by token space and number (a boot-services protocol
// whose operations take no interface argument).
inline constexpr EFI_GUID kPcdProtocolGuid = {
    0x13A3F0F6, 0x264A, 0x3EF0, {0xF2, 0xE0, 0xDE, 0xC5, 0x12, 0x34, 0x2F, 0x34}};

struct EFI_PCD_PROTOCOL {
  VOID* SetSku;
  VOID* Get8;
  VOID* Get16;
  UINT32(EFIAPI* Get32)(const EFI_GUID* Guid, UINTN TokenNumber);
  VOID* Get64;
  VOID* GetPtr;
  BOOLEAN(EFIAPI* GetBool)(const EFI_GUID* Guid, UINTN TokenNumber);
  VOID* GetSize;
  VOID* Set8;
  VOID* Set16;
  VOID* Set32;
  VOID* Set64;
  VOID* SetPtr;
  VOID* SetBool;
  VOID* CallbackOnSet;
  VOID* CancelCallback;
  VOID* GetNextToken;
  VOID* GetNextTokenSpace;
};
static_assert(sizeof(EFI_PCD_PROTOCOL) == 144);
static_assert(offsetof(EFI_PCD_PROTOCOL, Get32) == 24);
static_assert(offsetof(EFI_PCD_PROTOCOL, GetBool) == 48);

// EFI_GET_PCD_INFO_PROTOCOL, a boot-services protocol beside EFI_PCD_PROTOCOL: whether a token of a
// token space exists, with its type and size. Unlike a read, it answers EFI_NOT_FOUND for a token
// the firmware never declared.
inline constexpr EFI_GUID kGetPcdInfoProtocolGuid = {
    0xFD0F4478, 0x0EFD, 0x461D, {0xBA, 0x2D, 0xE5, 0x8C, 0x45, 0xFD, 0x5F, 0x5E}};

// EFI_PCD_TYPE, an enumeration: 8, 16, 32 and 64 bits, boolean, pointer.
constexpr UINT32 kPcdType32 = 2;
constexpr UINT32 kPcdTypeBool = 4;

struct EFI_PCD_INFO {
  UINT32 PcdType;
  UINTN PcdSize;
  CHAR8* PcdName;  // allocated from boot-services pool for the caller to free, or null
};
static_assert(sizeof(EFI_PCD_INFO) == 24);
static_assert(offsetof(EFI_PCD_INFO, PcdSize) == 8);
static_assert(offsetof(EFI_PCD_INFO, PcdName) == 16);

struct EFI_GET_PCD_INFO_PROTOCOL {
  EFI_STATUS(EFIAPI* GetInfo)(const EFI_GUID* Guid, UINTN TokenNumber, EFI_PCD_INFO* PcdInfo);
  VOID* GetSku;
};
static_assert(sizeof(EFI_GET_PCD_INFO_PROTOCOL) == 16);

// The hand-off-block list, found in the system table's configuration table.
inline constexpr EFI_GUID kHobListGuid = {
    0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

constexpr UINT16 kHobTypeHandoff = 0x0001;
constexpr UINT16 kHobTypeGuidExtension = 0x0004;
constexpr UINT16 kHobTypeEndOfList = 0xFFFF;

#pragma pack(push, 1)
struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
};

// The first block of every list; its EndOfHobList is the address of the end-of-list block.
struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  UINT32 BootMode;
  EFI_PHYSICAL_ADDRESS MemoryTop;
  EFI_PHYSICAL_ADDRESS MemoryBottom;
  EFI_PHYSICAL_ADDRESS FreeMemoryTop;
  EFI_PHYSICAL_ADDRESS FreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EndOfHobList;
};

struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
};
#pragma pack(pop)
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);
static_assert(offsetof(EFI_HOB_GENERIC_HEADER, HobLength) == 2);
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EndOfHobList) == 48);
static_assert(sizeof(EFI_HOB_GUID_TYPE) == kGuidHobHeaderSize);
