// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/coprocvar/signature_lists.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>
#include <memory>

extern "C" {
#include <efivar/efivar.h>
}

#include "tools/coprocvar/text_codec.h"

namespace tool {
namespace {

// Turns the raw bytes of a signature database into lists and entries. ParseSignatureLists copies
// out each list's header and has ListProblem check its sizes against the bytes left; the pointer
// steps over the entries rely on those checks having passed. A bad header rejects the whole input,
// while an unreadable certificate only leaves a Problem in its own entry. GUIDs pass between the
// UEFI and libefivar types as raw bytes, hence the size check here.
static_assert(sizeof(efi_guid_t) == sizeof(EFI_GUID));

// The entry sizes (after the owner's GUID) that the hash and key types fix.
struct FixedEntry {
  const efi_guid_t* Type;
  size_t DataSize;
};
// SignatureSize also counts the 16 bytes of the owner, so a SHA-256 entry must state 16 + 32 = 48,
// and an X.509 SHA-256 entry 16 + 32 + 16 = 64. Types not in the table, X.509 certificates among
// them, have no fixed size and skip this check.
const FixedEntry kFixedEntries[] = {
    {&efi_guid_sha1, 20},
    {&efi_guid_sha224, 28},
    {&efi_guid_sha256, 32},
    {&efi_guid_sha384, 48},
    {&efi_guid_sha512, 64},
    {&efi_guid_rsa2048, 256},
    {&efi_guid_rsa2048_sha1, 256},
    {&efi_guid_rsa2048_sha256, 256},
    {&efi_guid_x509_sha256, 32 + sizeof(EFI_TIME)},  // the hash, then the time of revocation
    {&efi_guid_x509_sha384, 48 + sizeof(EFI_TIME)},
    {&efi_guid_x509_sha512, 64 + sizeof(EFI_TIME)},
};

bool SameGuid(const EFI_GUID& Guid, const efi_guid_t* Known) { return std::memcmp(&Guid, Known, sizeof(Guid)) == 0; }

std::string TypeName(const EFI_GUID& Guid) {
  efi_guid_t Copy;
  std::memcpy(&Copy, &Guid, sizeof(Copy));
  char* Name = nullptr;
  const int Found = efi_guid_to_name(&Copy, &Name);
  // Drops what libefivar has recorded about a failed lookup, so that it does not turn up in a
  // later error report.
  efi_error_clear();
  if (Found < 0 || Name == nullptr) return std::string();
  const std::string Text = Name;
  // The library allocates the name and leaves it to the caller to free, so it is copied first.
  std::free(Name);
  // libefivar names a GUID it does not know by the GUID itself.
  return ParseGuid(Text) ? std::string() : Text;
}

// Making the free function a template argument leaves the deleter without state. It must return
// void, which is why BIO_free_all is used below and not BIO_free, which returns an int.
template <typename T, void (*Free)(T*)>
struct Release {
  void operator()(T* Pointer) const { Free(Pointer); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Release<T, Free>>;

std::string NameText(const X509_NAME* Name) {
  const Owned<BIO, BIO_free_all> Out(BIO_new(BIO_s_mem()));
  // RFC 2253, but characters beyond ASCII as UTF-8 rather than escaped bytes: text output escapes
  // what needs it.
  if (!Out || X509_NAME_print_ex(Out.get(), Name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) return "";
  char* Bytes = nullptr;
  // The bytes belong to the BIO and have no terminating zero, so they are copied by length before
  // Out releases them.
  const long Length = BIO_get_mem_data(Out.get(), &Bytes);
  return std::string(Bytes, static_cast<size_t>(Length));
}

std::string TimeText(const ASN1_TIME* Time) {
  std::tm Parts{};
  // The null test must come first: given a null time, ASN1_TIME_to_tm fills in the current time
  // and reports success.
  if (Time == nullptr || ASN1_TIME_to_tm(Time, &Parts) != 1) return "unreadable";
  char Text[32];
  std::strftime(Text, sizeof(Text), "%Y-%m-%dT%H:%M:%SZ", &Parts);
  return Text;
}

std::string SerialText(const ASN1_INTEGER* Serial) {
  const Owned<BIGNUM, BN_free> Number(ASN1_INTEGER_to_BN(Serial, nullptr));
  if (!Number) return "";
  // Upper-case hex, with a leading minus for a negative serial. The buffer comes from OpenSSL and
  // has to go back through OPENSSL_free.
  char* Hex = BN_bn2hex(Number.get());
  if (Hex == nullptr) return "";
  const std::string Text = Hex;
  OPENSSL_free(Hex);
  return Text;
}

std::string OpenSslReason() {
  // Takes the oldest queued error and then empties the queue, so that the next certificate that
  // fails is not blamed for this one.
  const unsigned long Code = ERR_get_error();
  ERR_clear_error();
  if (Code == 0) return "no reason given";
  char Text[256];
  ERR_error_string_n(Code, Text, sizeof(Text));
  return Text;
}

void ReadCertificate(SignatureEntry* Entry) {
  const unsigned char* Next = Entry->Data.data();
  // d2i_X509 moves Next past the bytes it consumed, which is how the length of the certificate is
  // known afterwards.
  const Owned<X509, X509_free> Cert(d2i_X509(nullptr, &Next, static_cast<long>(Entry->Data.size())));
  if (!Cert) {
    Entry->Problem = "OpenSSL does not read it as an X.509 certificate: " + OpenSslReason();
    return;
  }
  const size_t Used = static_cast<size_t>(Next - Entry->Data.data());
  // An entry of 1000 bytes whose certificate ends after 996 is reported as having 4 bytes too
  // many, and Cert stays empty. Past this point the entry's data is exactly the certificate, so
  // the digest below covers nothing else.
  if (Used != Entry->Data.size()) {
    Entry->Problem = std::to_string(Entry->Data.size() - Used) + " bytes follow the certificate's " +
                     std::to_string(Used) + " in its entry";
    return;
  }
  Certificate Read;
  Read.Subject = NameText(X509_get_subject_name(Cert.get()));
  Read.Issuer = NameText(X509_get_issuer_name(Cert.get()));
  Read.Serial = SerialText(X509_get0_serialNumber(Cert.get()));
  Read.NotBefore = TimeText(X509_get0_notBefore(Cert.get()));
  Read.NotAfter = TimeText(X509_get0_notAfter(Cert.get()));
  unsigned char Digest[EVP_MAX_MD_SIZE];
  unsigned int DigestSize = 0;
  if (EVP_Digest(Entry->Data.data(), Entry->Data.size(), Digest, &DigestSize, EVP_sha256(), nullptr) == 1) {
    Read.Sha256 = ToHex(Digest, DigestSize);
  }
  Entry->Cert = Read;
}

// What is wrong with a list's header when Left bytes remain from its start, or nothing.
std::optional<std::string> ListProblem(const SignatureListHeader& Header, uint64_t Left) {
  // Summed in 64 bits: in 32 bits, a header size of 0xFFFFFFF0 plus 28 would wrap around to 12 and
  // pass the next test.
  const uint64_t Fixed = sizeof(SignatureListHeader) + static_cast<uint64_t>(Header.SignatureHeaderSize);
  // The lower bound also guarantees that each accepted list is at least 28 bytes long, so the
  // parser's offset always moves forward.
  if (Header.SignatureListSize < Fixed || Header.SignatureListSize > Left) {
    return "its size " + std::to_string(Header.SignatureListSize) + " does not fit: at least " +
           std::to_string(Fixed) + " (the headers), at most the " + std::to_string(Left) + " bytes left";
  }
  // Refuses zero as well, so this must stay ahead of the remainder taken below.
  if (Header.SignatureSize <= sizeof(EFI_GUID)) {
    return "its entries of " + std::to_string(Header.SignatureSize) + " bytes leave no room for data after the owner";
  }
  // Cannot go below zero after the first test. A list of 124 bytes without a type header leaves
  // 96, which is two entries of 48; a list of headers alone leaves 0 and is accepted without
  // entries.
  const uint64_t Entries = Header.SignatureListSize - Fixed;
  if (Entries % Header.SignatureSize != 0) {
    return "its " + std::to_string(Entries) + " bytes of entries are no whole number of entries of " +
           std::to_string(Header.SignatureSize) + " bytes";
  }
  for (const FixedEntry& Known : kFixedEntries) {
    if (SameGuid(Header.SignatureType, Known.Type) && Header.SignatureSize != sizeof(EFI_GUID) + Known.DataSize) {
      return "an entry of its type holds " + std::to_string(Known.DataSize) + " bytes after the owner, these hold " +
             std::to_string(Header.SignatureSize - sizeof(EFI_GUID));
    }
  }
  return std::nullopt;
}

}  // namespace

// Empty input gives an empty vector, not nullopt. The lists read before a malformed one are not
// returned, and Reason is written only on failure.
std::optional<std::vector<SignatureList>> ParseSignatureLists(const std::vector<uint8_t>& Data, std::string* Reason) {
  std::vector<SignatureList> Lists;
  uint64_t Offset = 0;
  while (Offset < Data.size()) {
    const std::string Where = "list " + std::to_string(Lists.size()) + " at offset " + HexOffset(Offset);
    const uint64_t Left = Data.size() - Offset;
    // The header may be copied only once this many bytes are known to remain.
    if (Left < sizeof(SignatureListHeader)) {
      *Reason = Where + ": its header is cut short (" + std::to_string(Left) + " bytes left of " +
                std::to_string(sizeof(SignatureListHeader)) + ")";
      return std::nullopt;
    }
    SignatureListHeader Header;
    std::memcpy(&Header, Data.data() + Offset, sizeof(Header));
    if (const std::optional<std::string> Problem = ListProblem(Header, Left)) {
      *Reason = Where + ": " + *Problem;
      return std::nullopt;
    }
    SignatureList List;
    List.Offset = Offset;
    List.Type = Header.SignatureType;
    List.TypeName = TypeName(Header.SignatureType);
    List.Certificates = SameGuid(Header.SignatureType, &efi_guid_x509_cert);
    const uint8_t* Next = Data.data() + Offset + sizeof(Header);
    List.Header.assign(Next, Next + Header.SignatureHeaderSize);
    const uint8_t* End = Data.data() + Offset + Header.SignatureListSize;
    // Steps over the type's own header first. The entries fill a whole number of SignatureSize, so
    // Next ends exactly on End and no entry reaches into the following list.
    for (Next += Header.SignatureHeaderSize; Next < End; Next += Header.SignatureSize) {
      SignatureEntry Entry;
      std::memcpy(&Entry.Owner, Next, sizeof(EFI_GUID));
      Entry.Data.assign(Next + sizeof(EFI_GUID), Next + Header.SignatureSize);
      if (List.Certificates) ReadCertificate(&Entry);
      List.Entries.push_back(std::move(Entry));
    }
    Lists.push_back(std::move(List));
    // ListProblem has limited the list size to the bytes left, so Offset can reach the end of Data
    // but not pass it.
    Offset += Header.SignatureListSize;
  }
  return Lists;
}

}  // namespace tool
