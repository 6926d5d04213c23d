// SPDX-License-Identifier: BSD-2-Clause-Patent
// get --decode and list --decode: the well-known variables as people read them, built here byte by
// byte (load options with their device paths, option lists, flags, languages, signature lists with
// hashes) and, where openssl is installed, with a real X.509 certificate. A malformed value is
// shown raw, with its reason.
#include <algorithm>
#include <sstream>

#include "tool_runner.h"
#include "uefi_values.h"

namespace tooltest {
namespace {

// Stores hand-built variable values and reads them back through both the JSON and the text output
// of the decoding options. Put writes the bytes to a file and has the tool set them; Decoded
// fetches the JSON view of the same variable. One table covers values that decode and another
// covers broken ones, where the error in the JSON must reappear in the text above the raw bytes.
// The certificate test takes openssl's own reading as its reference, and the last test checks how
// list fits the views between its rows.
const std::string kImageSecurity = "D719B2CB-3D3A-4596-A3BC-DAD00E67656F";
// EFI_CERT_SHA256_GUID and EFI_CERT_X509_GUID as the 16 bytes of an EFI_GUID.
const std::vector<uint8_t> kSha256Type = {0x26, 0x16, 0xC4, 0xC1, 0x4C, 0x50, 0x92, 0x40,
                                          0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28};
// Both types are in EFI_GUID memory order, where the first three fields are little-endian:
// kSha256Type starts 26 16 C4 C1, and the expected view below prints it as C1C41626.
const std::vector<uint8_t> kX509Type = {0xA1, 0x59, 0xC0, 0xA5, 0xE4, 0x94, 0xA7, 0x4A,
                                        0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72};
const std::string kShim = "\\EFI\\debian\\shimx64.efi";

std::string Hex(const std::vector<uint8_t>& Bytes) {
  std::string Text;
  // The high half of the byte comes first, so 0xA1 gives "a1". The comma keeps both appends inside
  // the one-statement loop body.
  for (uint8_t Byte : Bytes) Text += "0123456789abcdef"[Byte >> 4], Text += "0123456789abcdef"[Byte & 15];
  return Text;
}

class ToolDecodedViews : public ToolTest {
 protected:
  // The value goes through a file, so NUL and other unprintable bytes need no quoting. Each call
  // overwrites value.bin, which is fine because the set has finished before the next Put.
  void Put(const std::string& Variable, const std::vector<uint8_t>& Data) {
    WriteBytes(Temp / "value.bin", Data);
    Ok({"set", Variable, "--file", (Temp / "value.bin").string()});
  }
  // The result is null both when the member is null and when it is absent, so a test that must
  // tell these apart has to ask contains() on the whole document.
  json Decoded(const std::string& Variable) {
    return Ok({"--format", "json", "get", Variable, "--decode"}).Json()["decoded"];
  }
};

TEST_F(ToolDecodedViews, WellKnownVariablesAreShownAsPeopleReadThem) {
  // The two hashes have different fill bytes, so entries that were swapped or repeated would show
  // up in the comparison.
  const std::vector<uint8_t> Hash1(32, 0xA1), Hash2(32, 0xB2);
  // Option numbers are 2-byte little-endian values printed as four upper-case hex digits: the
  // BootOrder bytes 0A 00 give Boot000A and 00 10 give Boot1000. Attribute names follow the bits,
  // so 0x9 is 1 + 8, ACTIVE and HIDDEN. PlatformLang ends in a NUL that its view drops, while Lang
  // has its three letters and no terminator.
  const struct {
    std::string Variable;
    std::vector<uint8_t> Data;
    json Expected;
    std::string Text;  // a line of get's text view
  } Cases[] = {
      {"Boot0001-" + kGlobal, LoadOption(0x9, "debian", DiskFilePath(kShim), {0x61, 0x62}),
       {{"kind", "load option"},
        {"attributes", 9},
        {"attribute_names", "ACTIVE,HIDDEN"},
        {"description", "debian"},
        {"device_path", DiskFilePathText(kShim)},
        {"optional_data", "6162"}},
       "device path  " + DiskFilePathText(kShim)},
      {"Driver00A0-" + kGlobal, LoadOption(0x101, "tool", DiskFilePath(kShim), {}),
       {{"kind", "load option"},
        {"attributes", 0x101},
        {"attribute_names", "ACTIVE,CATEGORY_APP"},
        {"description", "tool"},
        {"device_path", DiskFilePathText(kShim)},
        {"optional_data", ""}},
       "attributes   ACTIVE,CATEGORY_APP (0x00000101)"},
      {"BootOrder-" + kGlobal, {0x01, 0x00, 0x0A, 0x00, 0x00, 0x10},
       {{"kind", "option order"}, {"options", {"Boot0001", "Boot000A", "Boot1000"}}}, "options      Boot0001, Boot000A, Boot1000"},
      {"DriverOrder-" + kGlobal, {0xA0, 0x00}, {{"kind", "option order"}, {"options", {"Driver00A0"}}}, "Driver00A0"},
      {"BootNext-" + kGlobal, {0x02, 0x00}, {{"kind", "option"}, {"option", "Boot0002"}}, "option       Boot0002"},
      {"BootCurrent-" + kGlobal, {0x01, 0x00}, {{"kind", "option"}, {"option", "Boot0001"}}, "Boot0001"},
      {"Timeout-" + kGlobal, {0x05, 0x00}, {{"kind", "timeout"}, {"seconds", 5}}, "timeout      5 seconds"},
      {"PlatformLang-" + kGlobal, {'e', 'n', '-', 'U', 'S', 0}, {{"kind", "language"}, {"language", "en-US"}},
       "language     en-US"},
      {"Lang-" + kGlobal, {'e', 'n', 'g'}, {{"kind", "language"}, {"language", "eng"}}, "eng"},
      {"SecureBoot-" + kGlobal, {1}, {{"kind", "flag"}, {"value", 1}}, "value        1 (on)"},
      {"SetupMode-" + kGlobal, {0}, {{"kind", "flag"}, {"value", 0}}, "0 (off)"},
      {"AuditMode-" + kGlobal, {0}, {{"kind", "flag"}, {"value", 0}}, "0 (off)"},
      {"DeployedMode-" + kGlobal, {1}, {{"kind", "flag"}, {"value", 1}}, "1 (on)"},
      {"dbx-" + kImageSecurity, SignatureList(kSha256Type, {Hash1, Hash2}),
       {{"kind", "signature lists"},
        {"lists",
         {{{"offset", 0},
           {"type", "C1C41626-504C-4092-ACA9-41F936934328"},
           {"type_name", "SHA-256"},
           {"header", ""},
           {"entries",
            {{{"owner", "11111111-2222-3333-4444-555555555555"}, {"data", Hex(Hash1)}},
             {{"owner", "11111111-2222-3333-4444-555555555555"}, {"data", Hex(Hash2)}}}}}}}},
       "list 0 at 0x00000000: SHA-256 (C1C41626-504C-4092-ACA9-41F936934328), 2 entries"},
  };
  for (const auto& Case : Cases) {
    Put(Case.Variable, Case.Data);
    // The whole object is compared, so an extra or missing member fails as surely as a wrong
    // value. A new member in a view therefore needs its entry in the table.
    EXPECT_EQ(Decoded(Case.Variable), Case.Expected) << Case.Variable;
    const ToolRun Text = Ok({"get", Case.Variable, "--decode"});
    EXPECT_NE(Text.Out.find(Case.Text), std::string::npos) << Case.Variable << "\n" << Text.Out;
    // The two spaces after the offset matter: the signature list's own text contains
    // "0x00000000:", which a search for the digits alone would take for a hexdump.
    EXPECT_EQ(Text.Out.find("00000000  "), std::string::npos) << "no hexdump of a value that decodes\n" << Text.Out;
  }
  // Without --decode nothing changes: the hexdump, and no "decoded" member.
  const ToolRun Plain = Ok({"--format", "json", "get", "Timeout-" + kGlobal});
  EXPECT_FALSE(Plain.Json().contains("decoded"));
  // Timeout still holds the 05 00 that the loop above stored.
  EXPECT_NE(Ok({"get", "Timeout-" + kGlobal}).Out.find("00000000  05 00"), std::string::npos);
  // A variable nobody knows has no view; its value shows as it always does.
  Ok({"set", "Boot0001", "--guid", "11111111-2222-3333-4444-555555555555", "--hex", "05"});
  // The name is that of a boot option but the GUID is not the global one, so a view must be chosen
  // by name and GUID together.
  EXPECT_TRUE(Decoded("Boot0001-11111111-2222-3333-4444-555555555555").is_null());
}

TEST_F(ToolDecodedViews, AMalformedValueIsShownRawWithItsReason) {
  const std::vector<uint8_t> Path = DiskFilePath(kShim);
  std::vector<uint8_t> ShortNode = Path;
  // A device path node starts with type, subtype and a 16-bit little-endian length that counts
  // these 4 bytes too, so 4 is the smallest valid length. Byte 2 is the low half of that length.
  ShortNode[2] = 3;  // the hard-drive node claims fewer bytes than its own header
  // The end node is a bare 4-byte header, so cutting 4 bytes removes exactly that node and leaves
  // the ones before it whole.
  std::vector<uint8_t> NoEnd(Path.begin(), Path.end() - 4);
  // Four bytes of attributes, two of path list length, then "AB" in 2-byte characters up to the
  // last byte, so a search for the terminator runs out of data.
  std::vector<uint8_t> NoNul = {0x01, 0, 0, 0, 0x04, 0, 'A', 0, 'B', 0};
  const std::vector<uint8_t> Certificate = {0x30, 0x03, 0x02, 0x01, 0x00};  // DER, but no certificate
  // Offsets in the messages count from the start of the option: 4 bytes of attributes, 2 of path
  // length and 4 for "x" with its NUL put the first node at offset 10. The signature list header
  // is a 16-byte type and three 4-byte sizes, 28 bytes, so 27 zeros are one too few.
  const struct {
    std::string Variable;
    std::vector<uint8_t> Data;
    std::string Reason;
  } Cases[] = {
      {"Boot0001-" + kGlobal, {0x01, 0x00, 0x00}, "3 bytes are too few for a load option's attributes and path length"},
      {"Boot0002-" + kGlobal, NoNul, "the description has no terminating NUL character"},
      {"Boot0003-" + kGlobal, [&] {
         std::vector<uint8_t> Option = LoadOption(1, "x", Path, {});
         // Bytes 4 and 5 hold the path list length, and just the low one is replaced. This works
         // while Path.size() + 1 fits in one byte; a much longer kShim would need both set.
         Option[4] = static_cast<uint8_t>(Path.size() + 1);  // one byte more than the option holds
         return Option;
       }(),
       "the device path list of " + std::to_string(Path.size() + 1) + " bytes runs past the end of the option (" +
           std::to_string(Path.size()) + " bytes are left after the description)"},
      {"Boot0004-" + kGlobal, LoadOption(1, "x", ShortNode, {}),
       "the device path node at offset 10 (type 4, subtype 1) claims 3 bytes, fewer than its header"},
      {"Boot0005-" + kGlobal, LoadOption(1, "x", NoEnd, {}), "the device path list does not end with an end node"},
      {"BootOrder-" + kGlobal, {0x01, 0x00, 0x02}, "3 bytes are no whole number of 2-byte option numbers"},
      {"BootNext-" + kGlobal, {0x01, 0x00, 0x00, 0x00}, "4 bytes, where an option number takes 2"},
      {"Timeout-" + kGlobal, {0x05}, "1 byte, where the timeout takes 2"},
      {"SecureBoot-" + kGlobal, {2}, "the value 2 is neither 0 nor 1"},
      {"PlatformLang-" + kGlobal, {'e', 'n', 0x1B, 0}, "byte 0x1B at offset 2 is no printable ASCII character"},
      {"Lang-" + kGlobal, {'e', 'n'}, "\"en\" is no code of 3 letters"},
      {"db-" + kImageSecurity, std::vector<uint8_t>(27, 0), "list 0 at offset 0x00000000: its header is cut short"},
      {"dbx-" + kImageSecurity, [] {
         std::vector<uint8_t> List = SignatureList(kSha256Type, {std::vector<uint8_t>(32, 1)});
         // The list's size field follows the 16-byte type. The true size is 28 for the headers
         // plus 16 for the owner and 32 for the hash, 76 in all, so 200 runs past the end.
         List[16] = 200;  // the list claims more than the value holds
         return List;
       }(),
       "its size 200 does not fit: at least 28 (the headers), at most the 76 bytes left"},
      {"dbt-" + kImageSecurity, SignatureList(kSha256Type, {std::vector<uint8_t>(24, 1)}),
       "an entry of its type holds 32 bytes after the owner, these hold 24"},
  };
  for (const auto& Case : Cases) {
    Put(Case.Variable, Case.Data);
    const json View = Decoded(Case.Variable);
    // This has to stop the test, because the const lookup below is undefined for a missing key.
    ASSERT_TRUE(View.contains("error")) << Case.Variable << "\n" << View;
    // Reason may be just a part of the message; the text output further down must carry the whole
    // of it.
    EXPECT_NE(View["error"].get<std::string>().find(Case.Reason), std::string::npos) << Case.Variable << "\n" << View;
    const ToolRun Text = Ok({"get", Case.Variable, "--decode"});
    EXPECT_NE(Text.Out.find("malformed: " + View["error"].get<std::string>()), std::string::npos) << Text.Out;
    EXPECT_NE(Text.Out.find("00000000  "), std::string::npos) << "the raw bytes follow\n" << Text.Out;
  }
  // A certificate list whose entry is no certificate: the list is read, the entry shown raw.
  Put("db-" + kImageSecurity, SignatureList(kX509Type, {Certificate}));
  // The error belongs to the single entry and not to the view, so one unreadable certificate does
  // not hide the list around it.
  const json Entry = Decoded("db-" + kImageSecurity)["lists"][0]["entries"][0];
  EXPECT_NE(Entry["error"].get<std::string>().find("OpenSSL does not read it as an X.509 certificate"), std::string::npos)
      << Entry;
  EXPECT_EQ(Entry["data"], "3003020100");
}

TEST_F(ToolDecodedViews, ACertificateShowsItsSubjectIssuerValidityAndFingerprint) {
  if (!Installed("openssl")) GTEST_SKIP() << "openssl is not installed";
  // With -x509 the certificate is self-signed, which is why subject and issuer are expected to be
  // equal below. -nodes leaves the key unencrypted, so openssl does not stop to ask for a
  // passphrase.
  const ToolRun Made = Program({"openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "db.key",
                                "-out", "db.der", "-outform", "DER", "-subj", "/O=coprocvar/CN=test db", "-days", "30"});
  ASSERT_EQ(Made.Exit, 0) << Made.Err;
  const ToolRun Facts = Program({"openssl", "x509", "-inform", "DER", "-in", "db.der", "-noout", "-nameopt", "RFC2253",
                                 "-subject", "-issuer", "-serial", "-fingerprint", "-sha256"});
  ASSERT_EQ(Facts.Exit, 0) << Facts.Err;
  const std::vector<uint8_t> Der = ReadBytes(Temp / "db.der");
  Put("db-" + kImageSecurity, SignatureList(kX509Type, {Der}));
  const json Certificate = Decoded("db-" + kImageSecurity)["lists"][0]["entries"][0]["certificate"];
  // RFC 2253 writes names last part first, so the /O=.../CN=... given to openssl comes back with
  // CN in front.
  EXPECT_EQ(Certificate["subject"], "CN=test db,O=coprocvar");
  EXPECT_EQ(Certificate["issuer"], "CN=test db,O=coprocvar");
  EXPECT_NE(Facts.Out.find("serial=" + Certificate["serial"].get<std::string>()), std::string::npos) << Facts.Out;
  // openssl writes the fingerprint in upper-case pairs joined by colons.
  std::string Fingerprint = Certificate["sha256"];
  std::string Expected;
  // Two digits are taken at a time with a colon before all but the first pair: "a1b2" becomes
  // "a1:b2", and "A1:B2" after the upper-casing.
  for (size_t At = 0; At < Fingerprint.size(); At += 2) {
    if (At != 0) Expected += ":";
    Expected += Fingerprint.substr(At, 2);
  }
  std::transform(Expected.begin(), Expected.end(), Expected.begin(), ::toupper);
  EXPECT_NE(Facts.Out.find(Expected), std::string::npos) << Facts.Out;
  // The dates change with the day of the run, so the length of the form is checked and not the
  // value.
  EXPECT_EQ(Certificate["not_before"].get<std::string>().size(), 20u) << Certificate;  // 2024-05-01T12:30:45Z
  const ToolRun Text = Ok({"get", "db-" + kImageSecurity, "--decode"});
  EXPECT_NE(Text.Out.find("subject  CN=test db,O=coprocvar"), std::string::npos) << Text.Out;
  EXPECT_NE(Text.Out.find("valid    " + Certificate["not_before"].get<std::string>() + " to " +
                          Certificate["not_after"].get<std::string>()),
            std::string::npos)
      << Text.Out;
}

TEST_F(ToolDecodedViews, ListDecodesEachWellKnownVariableUnderItsName) {
  Put("Boot0001-" + kGlobal, LoadOption(1, "debian", DiskFilePath(kShim), {}));
  Put("BootOrder-" + kGlobal, {0x01, 0x00});
  Put("Other-" + kGlobal, {0x01});
  Put("SecureBoot-" + kGlobal, {7});
  const ToolRun Text = Ok({"list", "--decode"});
  std::vector<std::string> Rows;
  std::istringstream In(Text.Out);
  for (std::string Line; std::getline(In, Line);) Rows.push_back(Line);
  // One heading, two lines each for Boot0001, BootOrder and SecureBoot, one for Other, and a
  // closing line make nine. The fixed row numbers below depend on this order.
  ASSERT_EQ(Rows.size(), 9u) << Text.Out;
  const size_t Column = Rows[0].find("VARIABLE");
  // A decoded line is indented two columns deeper than the variable names, and the checks compare
  // whole rows, so a trailing space would fail too.
  const std::string Under(Column + 2, ' ');
  EXPECT_EQ(Rows[2], Under + "ACTIVE \"debian\" " + DiskFilePathText(kShim))
      << Text.Out;
  EXPECT_EQ(Rows[4], Under + "Boot0001") << Text.Out;
  EXPECT_EQ(Rows[5].find("Other-"), Column) << "no line under a variable without a view\n" << Text.Out;
  EXPECT_EQ(Rows[7], Under + "flag, malformed: the value 7 is neither 0 nor 1") << Text.Out;
  const json Listed = Ok({"--format", "json", "list", "--decode"}).Json()["variables"];
  ASSERT_EQ(Listed.size(), 4u);
  EXPECT_EQ(Listed[0]["decoded"]["description"], "debian");
  EXPECT_EQ(Listed[1]["decoded"]["options"], json({"Boot0001"}));
  EXPECT_TRUE(Listed[2]["decoded"].is_null());
  // In JSON the reason stands alone; the "flag, malformed:" in front of it belongs to the text
  // list.
  EXPECT_EQ(Listed[3]["decoded"]["error"], "the value 7 is neither 0 nor 1");
  // Without the option the member is absent, not null as it is for Other above.
  EXPECT_FALSE(Ok({"--format", "json", "list"}).Json()["variables"][0].contains("decoded"));
}

}  // namespace
}  // namespace tooltest
