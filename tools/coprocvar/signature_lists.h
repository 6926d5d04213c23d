// SPDX-License-Identifier: BSD-2-Clause-Patent
// The Secure Boot key and signature databases (PK, KEK, db, dbx, dbt, dbr): back-to-back
// EFI_SIGNATURE_LISTs, each a header, a type-specific header and entries of one size, each entry
// the owner's GUID and the signature data. X.509 certificates are read with OpenSSL; hash entries
// are shown as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/uefi_types.h"

namespace tool {

#pragma pack(push, 1)
struct SignatureListHeader {
  EFI_GUID SignatureType;
  UINT32 SignatureListSize;  // the whole list: this header, the type's header and the entries
  UINT32 SignatureHeaderSize;
  UINT32 SignatureSize;  // one entry: the owner's GUID and its data
};
#pragma pack(pop)
static_assert(sizeof(SignatureListHeader) == 28);
static_assert(offsetof(SignatureListHeader, SignatureListSize) == 16);
static_assert(offsetof(SignatureListHeader, SignatureHeaderSize) == 20);
static_assert(offsetof(SignatureListHeader, SignatureSize) == 24);

struct Certificate {
  std::string Subject, Issuer;  // RFC 2253, as OpenSSL writes them
  std::string Serial;           // hex
  std::string NotBefore, NotAfter;  // 2024-05-01T12:30:45Z
  std::string Sha256;               // of the certificate's DER bytes, lower-case hex
};

struct SignatureEntry {
  EFI_GUID Owner = {};
  std::vector<uint8_t> Data;
  std::optional<Certificate> Cert;  // an X.509 entry OpenSSL reads
  std::string Problem;              // an X.509 entry it cannot read: why
};

struct SignatureList {
  uint64_t Offset = 0;
  EFI_GUID Type = {};
  std::string TypeName;  // libefivar's name for the type ("X.509 Certificate", "SHA-256"), or ""
  bool Certificates = false;  // the type is EFI_CERT_X509_GUID
  std::vector<uint8_t> Header;
  std::vector<SignatureEntry> Entries;
};

// The lists of Data, in order; nothing, with the reason in *Reason, when one is malformed.
std::optional<std::vector<SignatureList>> ParseSignatureLists(const std::vector<uint8_t>& Data, std::string* Reason);

}  // namespace tool
