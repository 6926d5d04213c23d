// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/coprocvar/auth_payload.h"

#include <cstring>

#include "tools/coprocvar/text_codec.h"
#include "tools/coprocvar/tool_error.h"

namespace tool {

AuthPayload ParseAuthPayload(const std::vector<uint8_t>& Bytes, const std::string& What) {
  if (Bytes.size() < sizeof(VariableAuthentication2)) {
    UsageError(What + ": " + std::to_string(Bytes.size()) + " bytes are too few for an EFI_VARIABLE_AUTHENTICATION_2 "
               "header (a 16-byte time stamp and a 24-byte WIN_CERTIFICATE_UEFI_GUID)");
  }
  VariableAuthentication2 Header;
  std::memcpy(&Header, Bytes.data(), sizeof(Header));
  const WinCertificateHeader Certificate = Header.AuthInfo.Header;
  if (Certificate.Revision != kWinCertificateRevision) {
    UsageError(What + ": the certificate's revision is " + std::to_string(Certificate.Revision) + ", not 0x0200");
  }
  if (Certificate.CertificateType != kWinCertificateTypeEfiGuid) {
    UsageError(What + ": the certificate type is " + std::to_string(Certificate.CertificateType) +
               ", not WIN_CERT_TYPE_EFI_GUID (0x0EF1)");
  }
  if (std::memcmp(&Header.AuthInfo.CertType, &kCertTypePkcs7Guid, sizeof(EFI_GUID)) != 0) {
    UsageError(What + ": the certificate's type GUID is " + FormatGuid(Header.AuthInfo.CertType) +
               ", not EFI_CERT_TYPE_PKCS7_GUID (" + FormatGuid(kCertTypePkcs7Guid) + ")");
  }
  const uint64_t DataStart = offsetof(VariableAuthentication2, AuthInfo) + static_cast<uint64_t>(Certificate.Length);
  if (Certificate.Length < sizeof(WinCertificateUefiGuid) || DataStart > Bytes.size()) {
    UsageError(What + ": the certificate's length " + std::to_string(Certificate.Length) + " does not fit: it must be " +
               "at least 24 and end within the " + std::to_string(Bytes.size()) + " bytes of the payload");
  }
  // A time-based write carries a plain date and time; firmware refuses any other field set.
  const EFI_TIME& Time = Header.TimeStamp;
  if (Time.Pad1 != 0 || Time.Nanosecond != 0 || Time.TimeZone != 0 || Time.Daylight != 0 || Time.Pad2 != 0) {
    UsageError(What + ": the time stamp's Pad1, Nanosecond, TimeZone, Daylight and Pad2 must be 0 (it is " +
               ToHex(&Time, sizeof(Time)) + ")");
  }
  // The same rule as for a time stamp given with --timestamp.
  if (const std::optional<std::string> Problem = TimeProblem(Time)) {
    UsageError(What + ": the time stamp " + ToHex(&Time, sizeof(Time)) + " is not a valid time: " + *Problem);
  }
  AuthPayload Payload;
  Payload.TimeStamp = Time;
  Payload.CertificateLength = Certificate.Length;
  Payload.Data.assign(Bytes.begin() + static_cast<std::ptrdiff_t>(DataStart), Bytes.end());
  return Payload;
}

}  // namespace tool
