// SPDX-License-Identifier: BSD-2-Clause-Patent
// A time-based authenticated write as Secure Boot tools make it (`sign-efi-sig-list -t`): an
// EFI_VARIABLE_AUTHENTICATION_2 header, the time stamp and a WIN_CERTIFICATE_UEFI_GUID whose length
// says where the variable's data starts, then the data. The tool takes the time stamp and the data
// apart; the driver stores them and verifies no signature, so neither does this reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/uefi_types.h"

namespace tool {

#pragma pack(push, 1)
struct WinCertificateHeader {
  UINT32 Length;  // the whole certificate: this header, the certificate type and its data
  UINT16 Revision;
  UINT16 CertificateType;
};
struct WinCertificateUefiGuid {
  WinCertificateHeader Header;
  EFI_GUID CertType;
};
struct VariableAuthentication2 {
  EFI_TIME TimeStamp;
  WinCertificateUefiGuid AuthInfo;
};
#pragma pack(pop)
static_assert(sizeof(WinCertificateHeader) == 8);
static_assert(sizeof(WinCertificateUefiGuid) == 24);
static_assert(offsetof(WinCertificateUefiGuid, CertType) == 8);
static_assert(sizeof(VariableAuthentication2) == 40);
static_assert(offsetof(VariableAuthentication2, AuthInfo) == 16);

inline constexpr UINT16 kWinCertificateRevision = 0x0200;
inline constexpr UINT16 kWinCertificateTypeEfiGuid = 0x0EF1;
inline constexpr EFI_GUID kCertTypePkcs7Guid = {
    0x4AAFD29D, 0x68DF, 0x49EE, {0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7}};

struct AuthPayload {
  EFI_TIME TimeStamp;
  uint32_t CertificateLength = 0;  // WIN_CERTIFICATE_UEFI_GUID with its signature
  std::vector<uint8_t> Data;       // what follows the certificate: the variable's new data
};

// The payload's parts; a usage error "<What>: ..." that names what is malformed.
AuthPayload ParseAuthPayload(const std::vector<uint8_t>& Bytes, const std::string& What);

}  // namespace tool
