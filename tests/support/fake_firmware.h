// SPDX-License-Identifier: BSD-2-Clause-Patent
// The firmware a loaded CoprocVariableSmm.efi meets, as Microsoft-ABI tables: a system table with
// boot services and a configuration table holding the hand-off-block list, the SMM base protocol
// leading to an SMM system table, the SMRAM access protocol and the configuration-database protocols.
// Behaves like the real services (protocol databases with notifications, a pool carved from SMRAM
// filled with a marker, a memory map read in two calls, a database that knows only the tokens
// declared to it) and records every call the image makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/uefi/uefi_tables.h"

namespace imgtest {

struct MemoryMapEntry {
  uint32_t Type;
  uint64_t Start;
  uint64_t Pages;
};

struct InstalledProtocol {
  EFI_GUID Guid;
  EFI_HANDLE Handle;
  EFI_INTERFACE_TYPE Type;
  void* Interface;
};

// What a read of a token the firmware never declared does: a DEBUG firmware stops at an assertion
// (counted here, and the read goes on), a RELEASE one returns whatever its tables hold there.
enum class PcdBuild { Debug, Release };
constexpr uint32_t kUndeclaredTokenGarbage = 0x01400000;  // token 0x80000039 as a RELEASE OVMF read it

struct RegisteredHandler {
  EFI_GUID Type;
  EFI_SMM_HANDLER_ENTRY_POINT2 Handler;
  EFI_HANDLE DispatchHandle;
};

class FakeFirmware {
 public:
  FakeFirmware();
  ~FakeFirmware();
  FakeFirmware(const FakeFirmware&) = delete;
  FakeFirmware& operator=(const FakeFirmware&) = delete;
  static FakeFirmware& Current();

  // --- What the image starts with ---------------------------------------------------------------
  // The system table, with the hand-off-block list built from the blocks added so far.
  EFI_SYSTEM_TABLE* SystemTable();
  // Declares the token (and so its token space) with its type and value.
  void SetPcdBool(const EFI_GUID& TokenSpace, UINTN Token, bool Value);
  void SetPcd32(const EFI_GUID& TokenSpace, UINTN Token, uint32_t Value);
  void SetPcdBuild(PcdBuild Build) { PcdBuild_ = Build; }
  // Appends a GUID-extension block (24-byte header, data padded to 8 bytes).
  void AddGuidHob(const EFI_GUID& Guid, const std::vector<uint8_t>& Data);
  // Appends a block exactly as given, for malformed lists.
  void AddRawHob(const std::vector<uint8_t>& Block);
  // The hand-off information block's end-of-list address points at the start of this added block
  // instead of at the end-of-list block.
  void EndHobListAt(size_t BlockIndex) { EndAtBlock_ = BlockIndex; }
  // Where the list that was built lies against the copy the image is handed. EDK II's DXE core
  // copies the list and leaves the copy's end-of-list address pointing into the old one, so by
  // default the image gets such a copy, the old list below it.
  enum class OldHobList { None, Below, Above };
  void SetOldHobList(OldHobList Where) { OldHobList_ = Where; }
  // The SMM base, SMRAM access and configuration-database protocols (the database and its
  // information protocol) are present until removed.
  void RemoveBootProtocol(const EFI_GUID& Guid);
  void BreakSystemTableSignature() { System_.Hdr.Signature = 0; }
  void FailPoolAllocationsOfSize(size_t Size) { FailPoolSize_ = Size; }

  // --- Memory ----------------------------------------------------------------------------------------
  // Three neighbouring regions: communication memory, SMRAM, boot-services data.
  // SMRAM, as the SMRAM access protocol reports it; the SMM pool is carved from it.
  uint8_t* Smram() const { return Smram_; }
  size_t SmramSize() const { return kSmramSize; }
  // Memory for communication buffers: two neighbouring runtime-data halves in the memory map.
  uint8_t* Communication() const { return Communication_; }
  size_t CommunicationSize() const { return kCommunicationSize; }
  // Boot-services data in the memory map: acceptable for communication only before End of DXE.
  uint8_t* BootData() const { return BootData_; }
  size_t BootDataSize() const { return kBootDataSize; }
  // Pages the image allocated, with the memory type it asked for; the memory map lists them so.
  struct AllocatedPages {
    uint8_t* Base;
    size_t Size;
    EFI_MEMORY_TYPE Type;
  };
  const std::vector<AllocatedPages>& Pages() const { return Pages_; }

  // --- Events --------------------------------------------------------------------------------------
  // Installs an SMM protocol as another driver would, running the notifications registered for it.
  void InstallSmmProtocol(const EFI_GUID& Guid, void* Interface);
  // Calls every handler of this type, as the SMM core does with a communication buffer.
  size_t RaiseSmi(const EFI_GUID& HandlerType, void* Buffer, UINTN* BufferSize);
  // The SMM core unloads an image whose entry failed: a notification or handler lying in its bytes is
  // from then on not called (it would run freed memory) but counted in UnloadedImageCalls().
  void UnloadImage(const void* Base, size_t Size);

  // --- Observation ---------------------------------------------------------------------------------
  const std::vector<InstalledProtocol>& SmmProtocols() const { return SmmProtocols_; }
  const std::vector<InstalledProtocol>& BootProtocols() const { return BootInstalls_; }
  const std::vector<RegisteredHandler>& Handlers() const { return Handlers_; }
  size_t ActiveNotifications(const EFI_GUID& Guid) const;
  size_t PoolAllocationsInUse() const { return Pool_.size(); }
  size_t PoolFaults() const { return PoolFaults_; }
  // Boot-services pool still held by the image (the token names the information protocol hands out).
  size_t BootPoolInUse() const { return BootPool_.size(); }
  // Reads of tokens that were never declared, or not with the type read: assertions on DEBUG firmware.
  size_t PcdAssertions() const { return PcdAssertions_; }
  // "BS.LocateProtocol <guid>", "PCD.GetBool <guid> 0x10000227", "SMST.SmmAllocatePool 65536", ...
  const std::vector<std::string>& Calls() const { return Calls_; }
  size_t UnexpectedCalls() const { return UnexpectedCalls_; }
  size_t UnloadedImageCalls() const { return UnloadedImageCalls_; }

  // --- The services, called by the image through the tables -------------------------------------
  static EFI_STATUS EFIAPI BsLocateProtocol(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface);
  static EFI_STATUS EFIAPI BsInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                      EFI_INTERFACE_TYPE Type, VOID* Interface);
  static EFI_STATUS EFIAPI BsAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                           EFI_PHYSICAL_ADDRESS* Memory);
  static EFI_STATUS EFIAPI BsFreePool(VOID* Buffer);
  static EFI_STATUS EFIAPI BsGetMemoryMap(UINTN* MapSize, EFI_MEMORY_DESCRIPTOR* Map, UINTN* MapKey,
                                          UINTN* DescriptorSize, UINT32* DescriptorVersion);
  static EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer);
  static EFI_STATUS EFIAPI SmmFreePool(VOID* Buffer);
  static EFI_STATUS EFIAPI SmmInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                       EFI_INTERFACE_TYPE Type, VOID* Interface);
  static EFI_STATUS EFIAPI SmmRegisterProtocolNotify(const EFI_GUID* Protocol, EFI_SMM_NOTIFY_FN Function,
                                                     VOID** Registration);
  static EFI_STATUS EFIAPI SmmLocateProtocol(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface);
  static EFI_STATUS EFIAPI SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, const EFI_GUID* Type,
                                              EFI_HANDLE* DispatchHandle);
  static EFI_STATUS EFIAPI SmmBaseInSmm(const EFI_SMM_BASE2_PROTOCOL* This, BOOLEAN* InSmram);
  static EFI_STATUS EFIAPI SmmBaseGetSmstLocation(const EFI_SMM_BASE2_PROTOCOL* This, EFI_SMM_SYSTEM_TABLE2** Smst);
  static EFI_STATUS EFIAPI AccessGetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL* This, UINTN* MapSize,
                                                 EFI_SMRAM_DESCRIPTOR* Map);
  static BOOLEAN EFIAPI PcdGetBool(const EFI_GUID* Guid, UINTN Token);
  static UINT32 EFIAPI PcdGet32(const EFI_GUID* Guid, UINTN Token);
  static EFI_STATUS EFIAPI PcdGetInfo(const EFI_GUID* Guid, UINTN Token, EFI_PCD_INFO* Info);
  static UINTN EFIAPI Unexpected();

 private:
  static constexpr size_t kSmramSize = 32u << 20;
  static constexpr size_t kCommunicationSize = 1u << 20;
  static constexpr size_t kBootDataSize = 64u << 10;
  static constexpr size_t kDescriptorSize = 48;  // larger than the descriptor, as firmware reports it

  struct Notification {
    EFI_GUID Guid;
    EFI_SMM_NOTIFY_FN Function;
    std::unique_ptr<uint8_t> Registration;
    bool Active;
  };

  void Log(const std::string& Entry) { Calls_.push_back(Entry); }
  EFI_HANDLE NewHandle();
  EFI_STATUS Install(std::vector<InstalledProtocol>* Database, EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                     EFI_INTERFACE_TYPE Type, void* Interface);
  static EFI_STATUS Locate(const std::vector<InstalledProtocol>& Database, const EFI_GUID* Protocol, void** Interface);
  struct PcdToken {
    uint32_t Type;  // kPcdTypeBool or kPcdType32
    uint32_t Value;
  };
  const PcdToken* FindToken(const EFI_GUID* Guid, UINTN Token) const;
  uint32_t PcdRead(const EFI_GUID* Guid, UINTN Token, uint32_t Type);
  void BuildHobList();
  void FillUnexpected(void* Table, size_t FirstSlot, size_t EndSlot);
  // Whether Function may be called; counts the call when it lies in an unloaded image.
  bool Callable(const void* Function);

  EFI_SYSTEM_TABLE System_{};
  EFI_BOOT_SERVICES Boot_{};
  EFI_SMM_SYSTEM_TABLE2 Smst_{};
  EFI_SMM_BASE2_PROTOCOL SmmBase_{};
  EFI_SMM_ACCESS2_PROTOCOL Access_{};
  EFI_PCD_PROTOCOL Pcd_{};
  EFI_GET_PCD_INFO_PROTOCOL PcdInfo_{};
  EFI_CONFIGURATION_TABLE Configuration_{};

  std::vector<InstalledProtocol> BootLocatable_;  // what LocateProtocol finds
  std::vector<InstalledProtocol> BootInstalls_;
  std::vector<InstalledProtocol> SmmProtocols_;
  std::vector<Notification> Notifications_;
  std::vector<RegisteredHandler> Handlers_;
  std::vector<std::unique_ptr<uint8_t>> Handles_;
  std::map<std::pair<std::string, UINTN>, PcdToken> PcdTokens_;
  PcdBuild PcdBuild_ = PcdBuild::Debug;
  size_t PcdAssertions_ = 0;
  std::map<void*, std::unique_ptr<char[]>> BootPool_;

  std::vector<std::vector<uint8_t>> HobBlocks_;
  std::vector<uint8_t> HobArena_;  // the list handed over and, beside it, the old one
  uint8_t* HobList_ = nullptr;
  size_t EndAtBlock_ = SIZE_MAX;
  OldHobList OldHobList_ = OldHobList::Below;

  uint8_t* Smram_ = nullptr;
  size_t SmramUsed_ = 0;
  std::map<void*, size_t> Pool_;
  size_t PoolFaults_ = 0;
  size_t FailPoolSize_ = 0;
  uint8_t* Communication_ = nullptr;
  uint8_t* BootData_ = nullptr;
  std::vector<AllocatedPages> Pages_;
  std::vector<std::pair<const uint8_t*, size_t>> UnloadedImages_;
  size_t UnloadedImageCalls_ = 0;

  std::vector<std::string> Calls_;
  size_t UnexpectedCalls_ = 0;
};

}  // namespace imgtest
