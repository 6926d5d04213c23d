// SPDX-License-Identifier: BSD-2-Clause-Patent
// The four outside SMM protocols that other drivers install and this driver calls, and where the
// driver found them. Tables of EFIAPI operations in member order; the layouts are what a peer must
// provide.
#pragma once

#include "platform/uefi_types.h"

inline constexpr EFI_GUID kCoprocMessagingProtocolGuid = {
    0xFC53F573, 0x17DD, 0x454C, {0xB0, 0x67, 0xEC, 0xB1, 0x0B, 0x7D, 0x7F, 0xC7}};
inline constexpr EFI_GUID kMessageAuthProtocolGuid = {
    0x154774EC, 0x4350, 0x40D4, {0xAF, 0x66, 0x7D, 0x18, 0x37, 0xBC, 0xD5, 0x59}};
inline constexpr EFI_GUID kVariableClientProtocolGuid = {
    0x9C6E6668, 0x371D, 0x45F4, {0x80, 0x48, 0xFD, 0xD1, 0x62, 0x2F, 0xD1, 0xF9}};
inline constexpr EFI_GUID kMailboxBaseProviderGuid = {
    0x35169D2C, 0x2426, 0x45CC, {0x8A, 0xF4, 0x5B, 0x61, 0x8B, 0xC9, 0xA0, 0x0A}};
// The driver's own SMI handler type: the agent's commands come under it, and a flush's end is
// reported to VariableClientProtocol under it.
inline constexpr EFI_GUID kSmiCommandHandlerGuid = {
    0x5D5EDE0B, 0x5D93, 0x4AAE, {0xA8, 0xEC, 0x08, 0x41, 0xD0, 0x53, 0x85, 0xC4}};

// Carries signed file messages to the coprocessor (selector 1, host address 0, client address 14).
struct CoprocMessagingProtocol {
  EFI_STATUS(EFIAPI* SendAndReceive)(UINT32 Selector, VOID* Message, UINT32 Length, UINT32* ReplyLength,
                                     UINT8 HostAddress, UINT8 ClientAddress);
  EFI_STATUS(EFIAPI* Receive)(UINT32 Selector, UINT32 Blocking, VOID* Buffer, UINT32* Length);
  EFI_STATUS(EFIAPI* Send)(UINT32 Selector, VOID* Message, UINT32 Length, UINT8 HostAddress, UINT8 ClientAddress);
};
static_assert(sizeof(CoprocMessagingProtocol) == 24);

// Signs outgoing messages and verifies the coprocessor's replies.
struct MessageAuthProtocol {
  VOID* Unused;
  EFI_STATUS(EFIAPI* SignMessage)(VOID* Message, UINT32 HeaderLength, UINT32 DataLength);
  EFI_STATUS(EFIAPI* VerifyMessage)(const VOID* Reply, UINT32 Length, BOOLEAN* Verified);
};
static_assert(sizeof(MessageAuthProtocol) == 24);
static_assert(offsetof(MessageAuthProtocol, SignMessage) == 8);

// The client told of read-back data and of the end of a flush.
struct VariableClientProtocol {
  EFI_STATUS(EFIAPI* ClientConnect)(VariableClientProtocol* This);
  EFI_STATUS(EFIAPI* FlushComplete)(const EFI_GUID* HandlerGuid, EFI_STATUS UnregisterStatus);
  EFI_STATUS(EFIAPI* DeliverVariable)(const CHAR16* VariableName, const EFI_GUID* VendorGuid, const VOID* Data,
                                      UINT64 DataSize, UINT32 Attributes, UINT32 PubKeyIndex,
                                      UINT64 MonotonicCount, const EFI_TIME* TimeStamp);
};
static_assert(sizeof(VariableClientProtocol) == 24);

// Supplies the mailbox register base when the PCI device does not answer. Only the fourth member
// is called.
struct MailboxBaseProvider {
  VOID* Unused[3];
  UINT64(EFIAPI* GetMailboxBase)(VOID);
};
static_assert(sizeof(MailboxBaseProvider) == 32);
static_assert(offsetof(MailboxBaseProvider, GetMailboxBase) == 24);

// The interfaces the file transport calls through, each looked up once.
struct OutsideServicesState {
  CoprocMessagingProtocol* Messaging;  // located at End of DXE; the default path is the signed one from then on
  MessageAuthProtocol* MessageAuth;    // the file operations' own copy, located at start-up
  BOOLEAN EndOfDxeSeen;                // the lookup of Messaging is made, found or not
};
extern OutsideServicesState gOutsideServices;

// Start-up: the file operations' own MessageAuthProtocol lookup (kept unset when it fails).
VOID LocateMessageAuth(VOID);
// The VariableClientProtocol installed now, or null: its two users, the flush (the end-of-flush report)
// and the front end (read-back data), each look it up when it is installed, and keep their own copy.
[[nodiscard]] EFI_STATUS LocateVariableClient(VariableClientProtocol** Client);
// End of DXE: locates CoprocMessagingProtocol, at the first signal only; the default path follows.
[[nodiscard]] EFI_STATUS EFIAPI EndOfDxeNotify(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle);

VOID ResetOutsideServicesState(VOID);
