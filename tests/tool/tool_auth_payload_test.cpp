// SPDX-License-Identifier: BSD-2-Clause-Patent
// set --auth-payload: a time-based authenticated write as Secure Boot tools make it, its data and
// time stamp stored, its signature not verified (and said so); made by openssl, cert-to-efi-sig-list
// and sign-efi-sig-list where they are installed, and built here byte by byte for malformed headers.
#include "tool_runner.h"

namespace tooltest {
namespace {

// 2024-05-01 12:30:45 as an EFI_TIME, and EFI_CERT_TYPE_PKCS7_GUID, as their bytes.
const std::vector<uint8_t> kTime = {0xE8, 0x07, 0x05, 0x01, 0x0C, 0x1E, 0x2D, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// In the memory layout of an EFI_GUID: the first three fields are little-endian, the last eight
// bytes stand in written order.
const std::vector<uint8_t> kPkcs7Guid = {0x9D, 0xD2, 0xAF, 0x4A, 0xDF, 0x68, 0xEE, 0x49,
                                         0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7};

// The defaults form a payload that the tool accepts, so Payload({}) is the good case and a test
// changes just the field it is about. Length is not derived from Signature, which lets a test make
// the two disagree.
struct PayloadFields {
  std::vector<uint8_t> Time = kTime;
  // 24 is what precedes the signature: Length 4, Revision 2, Type 2 and CertType 16 bytes. The
  // time stamp before them is not counted.
  uint32_t Length = 24 + 5;  // the certificate with 5 bytes of signature
  uint16_t Revision = 0x0200;
  uint16_t Type = 0x0EF1;
  std::vector<uint8_t> CertType = kPkcs7Guid;
  std::vector<uint8_t> Signature = {0x30, 0x82, 0x01, 0x02, 0x03};
  std::vector<uint8_t> Data = {0xDA, 0x7A};
};

// EFI_VARIABLE_AUTHENTICATION_2 from its fields, then the data.
std::vector<uint8_t> Payload(const PayloadFields& Fields) {
  // With the defaults the time stamp is at 0, Length at 16, Revision at 20, Type at 22, CertType
  // at 24, the signature at 40 and the data at 45. The data starts at 16 + Length, here 16 + 29,
  // so Length alone tells where the signature ends.
  std::vector<uint8_t> Bytes = Fields.Time;
  PutLittleEndian(&Bytes, Fields.Length, 4);
  PutLittleEndian(&Bytes, Fields.Revision, 2);
  PutLittleEndian(&Bytes, Fields.Type, 2);
  Bytes.insert(Bytes.end(), Fields.CertType.begin(), Fields.CertType.end());
  Bytes.insert(Bytes.end(), Fields.Signature.begin(), Fields.Signature.end());
  Bytes.insert(Bytes.end(), Fields.Data.begin(), Fields.Data.end());
  return Bytes;
}

class ToolAuthPayload : public ToolTest {
 protected:
  // The note checked here spells out one fixed time, so File has to carry the time stamp of kTime.
  // No attributes are passed, which leaves the tool's default for the caller to check.
  json SetAndRead(const std::string& Name, const std::string& Guid, const fs::path& File) {
    const ToolRun Set = Ok({"set", Name, "--guid", Guid, "--auth-payload", File.string()});
    EXPECT_NE(Set.Err.find("note: the driver stores the payload's data with its time stamp "
                           "2024-05-01T12:30:45.000000000, but verifies no signature"),
              std::string::npos)
        << Set.Err;
    return Ok({"--format", "json", "get", Name, "--guid", Guid, "--auth"}).Json();
  }
};

TEST_F(ToolAuthPayload, ThePayloadsDataAndTimeStampAreStored) {
  const fs::path File = Temp / "built.auth";
  WriteBytes(File, Payload({}));
  const json Read = SetAndRead("Built", "global", File);
  // Just the two bytes after the certificate: neither the header nor the signature becomes part of
  // the variable.
  EXPECT_EQ(Read["data"], "da7a");
  // 0x27 is 0x01 non-volatile, 0x02 boot service, 0x04 runtime and 0x20 time-based authenticated
  // write access.
  EXPECT_EQ(Read["attributes"], 0x27) << "NV,BS,RT,TA unless -a says otherwise";
  EXPECT_EQ(Read["timestamp"], "e80705010c1e2d000000000000000000");
}

TEST_F(ToolAuthPayload, APayloadSignedBySignEfiSigListIsStored) {
  for (const char* Program : {"openssl", "cert-to-efi-sig-list", "sign-efi-sig-list"}) {
    // GTEST_SKIP returns from the test, so one missing program is enough to skip it.
    if (!Installed(Program)) GTEST_SKIP() << Program << " is not installed";
  }
  // Each step reads what the one before wrote: db.key and db.crt, then db.esl, then db.auth. The
  // names have no folder and the results are read from Temp below, so Program has to run the steps
  // there. The time given to -t has to equal kTime, because SetAndRead looks for it in the note.
  const std::vector<std::vector<std::string>> Steps = {
      {"openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "db.key", "-out", "db.crt",
       "-subj", "/CN=coprocvar test db/", "-days", "1"},
      {"cert-to-efi-sig-list", "-g", "11111111-2222-3333-4444-555555555555", "db.crt", "db.esl"},
      {"sign-efi-sig-list", "-t", "2024-05-01 12:30:45", "-k", "db.key", "-c", "db.crt", "db", "db.esl", "db.auth"},
  };
  for (const auto& Step : Steps) {
    const ToolRun Run = Program(Step);
    ASSERT_EQ(Run.Exit, 0) << Step[0] << "\n" << Run.Err << Run.Out;
  }
  const json Read = SetAndRead("db", "image-security", Temp / "db.auth");
  const std::vector<uint8_t> List = ReadBytes(Temp / "db.esl");
  std::string ListHex;
  // The comma keeps both appends in the loop's single statement, high digit first: 0x7A becomes
  // "7" and then "a".
  for (uint8_t Byte : List) ListHex += "0123456789abcdef"[Byte >> 4], ListHex += "0123456789abcdef"[Byte & 15];
  EXPECT_EQ(Read["data"], ListHex) << "the data is the signature list that was signed";
  EXPECT_EQ(Read["timestamp"], "e80705010c1e2d000000000000000000");
}

TEST_F(ToolAuthPayload, AMalformedHeaderIsExit2WithTheReason) {
  // Starts from the good payload and applies one change, so that each case has a single reason to
  // be refused.
  const auto With = [](auto Change) {
    PayloadFields Fields;
    Change(Fields);
    return Payload(Fields);
  };
  // The lengths sit at the edges: 23 is one below the 24 bytes of the certificate's header, and 32
  // is one more than the 31 bytes that follow the time stamp. 0xFFFFFFFF would wrap to 15 if 16
  // were added to it in 32 bits. Time[8] is the lowest byte of Nanosecond and Time[12] that of
  // TimeZone.
  const struct {
    const char* Case;
    std::vector<uint8_t> File;
    std::string Message;
  } Cases[] = {
      {"too short", std::vector<uint8_t>(kTime.begin(), kTime.end()), "16 bytes are too few for an "
                                                                       "EFI_VARIABLE_AUTHENTICATION_2 header"},
      {"revision", With([](PayloadFields& F) { F.Revision = 0x0100; }), "revision is 256, not 0x0200"},
      {"type", With([](PayloadFields& F) { F.Type = 0x0002; }), "type is 2, not WIN_CERT_TYPE_EFI_GUID"},
      {"type GUID", With([](PayloadFields& F) { F.CertType[0] ^= 1; }), "not EFI_CERT_TYPE_PKCS7_GUID"},
      {"length below the header", With([](PayloadFields& F) { F.Length = 23; }), "length 23 does not fit"},
      {"length past the end", With([](PayloadFields& F) { F.Length = 24 + 5 + 2 + 1; }), "length 32 does not fit"},
      {"length of 4 GiB", With([](PayloadFields& F) { F.Length = 0xFFFFFFFF; }), "length 4294967295 does not fit"},
      {"nanoseconds", With([](PayloadFields& F) { F.Time[8] = 1; }), "Pad1, Nanosecond, TimeZone, Daylight and Pad2"},
      {"time zone", With([](PayloadFields& F) { F.Time[12] = 0x3C; }), "must be 0"},
  };
  for (const auto& Case : Cases) {
    WriteBytes(Temp / "bad.auth", Case.File);
    const ToolRun Run = Tool({"set", "X", "--guid", "global", "--auth-payload", (Temp / "bad.auth").string()});
    EXPECT_EQ(Run.Exit, 2) << Case.Case << "\n" << Run.Err;
    EXPECT_NE(Run.Err.find("--auth-payload " + (Temp / "bad.auth").string() + ": " ), std::string::npos) << Run.Err;
    EXPECT_NE(Run.Err.find(Case.Message), std::string::npos) << Case.Case << "\n" << Run.Err;
    // Nothing in this test has written successfully, so Store is still absent, and a refused
    // command must not even create the folder.
    EXPECT_FALSE(fs::exists(Store)) << Case.Case;
  }
  // The payload carries the time stamp and the data: no other source, and no --timestamp, besides.
  WriteBytes(Temp / "good.auth", Payload({}));
  // The payload itself is acceptable, which leaves the extra option as the reason for exit 2.
  const std::string Good = (Temp / "good.auth").string();
  for (const std::vector<std::string>& Args :
       {std::vector<std::string>{"set", "X", "--guid", "global", "--auth-payload", Good, "--timestamp", "2024-01-01T00:00:00"},
        std::vector<std::string>{"set", "X", "--guid", "global", "--auth-payload", Good, "--hex", "01"}}) {
    const ToolRun Run = Tool(Args);
    EXPECT_EQ(Run.Exit, 2) << Run.Err;
    EXPECT_FALSE(fs::exists(Store));
  }
  // A payload without data deletes, so it takes --allow-empty as any empty write does.
  WriteBytes(Temp / "empty.auth", With([](PayloadFields& F) { F.Data.clear(); }));
  // Length is still 29 and ends exactly at the end of the 45-byte file, so the header is well
  // formed and the missing data is what gets refused.
  EXPECT_EQ(Tool({"set", "X", "--guid", "global", "--auth-payload", (Temp / "empty.auth").string()}).Exit, 2);
}

TEST_F(ToolAuthPayload, APayloadsTimeStampMeetsTheRuleOfTimestamp) {
  // Each date once as --timestamp and once as a payload's time stamp: both refused, for one reason.
  const struct {
    // Date and the numbers beside it spell the same moment and have to be changed together, since
    // one feeds the option and the other the payload.
    const char* Date;
    uint16_t Year;
    uint8_t Month, Day, Hour, Minute, Second;
    const char* Reason;
  } Cases[] = {
      {"2024-13-01T00:00:00", 2024, 13, 1, 0, 0, 0, "month 13"},
      {"2024-00-10T00:00:00", 2024, 0, 10, 0, 0, 0, "month 0"},
      {"2023-02-29T00:00:00", 2023, 2, 29, 0, 0, 0, "day 29 of month 2"},
      {"2024-04-31T00:00:00", 2024, 4, 31, 0, 0, 0, "day 31 of month 4"},
      {"2024-05-01T24:00:00", 2024, 5, 1, 24, 0, 0, "hour 24"},
      {"2024-05-01T12:60:00", 2024, 5, 1, 12, 60, 0, "minute 60"},
      {"1899-12-31T23:59:59", 1899, 12, 31, 23, 59, 59, "year 1899"},
  };
  for (const auto& Case : Cases) {
    PayloadFields Fields;
    // The year goes in low byte first: 1899 is 0x076B, stored as 6B 07. The nine bytes after the
    // seconds stay 0, because a nonzero one there is refused for a different reason.
    Fields.Time = {static_cast<uint8_t>(Case.Year & 0xFF), static_cast<uint8_t>(Case.Year >> 8), Case.Month, Case.Day,
                   Case.Hour, Case.Minute, Case.Second, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    WriteBytes(Temp / "dated.auth", Payload(Fields));
    const ToolRun AsPayload = Tool({"set", "X", "--guid", "global", "--auth-payload", (Temp / "dated.auth").string()});
    // Unlike a payload, --timestamp brings no data, so --hex supplies a byte.
    const ToolRun AsOption = Tool({"set", "X", "--guid", "global", "--hex", "01", "--timestamp", Case.Date});
    for (const ToolRun* Run : {&AsPayload, &AsOption}) {
      EXPECT_EQ(Run->Exit, 2) << Case.Date << "\n" << Run->Err;
      // Reason follows the common text directly, so both ways in have to name the same field and
      // value.
      EXPECT_NE(Run->Err.find(std::string("is not a valid time: ") + Case.Reason), std::string::npos)
          << Case.Date << "\n" << Run->Err;
    }
    EXPECT_FALSE(fs::exists(Store)) << Case.Date;
  }
  // The last day of February in a leap year is a day like any other.
  PayloadFields Leap;
  // 2024-02-29 at midnight. The accepted writes come last because they create Store, whose absence
  // the loop above checks after each case.
  Leap.Time = {0xE8, 0x07, 2, 29, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  WriteBytes(Temp / "leap.auth", Payload(Leap));
  Ok({"set", "X", "--guid", "global", "--auth-payload", (Temp / "leap.auth").string()});
  Ok({"set", "Y", "--guid", "global", "--hex", "01", "--timestamp", "2024-02-29T23:59:59"});
}

}  // namespace
}  // namespace tooltest
