// SPDX-License-Identifier: BSD-2-Clause-Patent
// The bridge's authenticated variables, over the driver on the simulated platform and an
// AuthVariableLib stand-in (bridge_host/host_auth_variable_lib.c) whose signature is a toy: the
// descriptor's certificate data names the signer. What is tested is the bridge's part: which writes
// the library decides, the descriptor checked before it, what the library finds (time stamps
// included) and what it writes, the Secure Boot modes, and what lands on the coprocessor.
#include <array>

#include "support/bridge_fixture.h"

namespace {

using namespace bridge_fixture;

// Attribute bits from the UEFI specification: 0x20 asks for a time-based authenticated write, 0x10
// is the deprecated form that the bridge is expected to turn down as unsupported.
constexpr uint32_t kTimeBased = 0x20, kAuthenticatedWrite = 0x10;
constexpr uint32_t kAuthenticated = kNvBsRt | kTimeBased;
constexpr EFI_GUID kGlobal = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
// CustomMode is set under this GUID rather than the global one, and the bridge must still
// recognise it as a variable the library decides.
constexpr EFI_GUID kCustomMode = {0xC076EC0C, 0x7028, 0x4399, {0xA0, 0x72, 0x71, 0xEE, 0x5C, 0x44, 0x8B, 0x9F}};
// Namespace of SecureBootMode, the stored record that carries deployed mode over a restart. The
// tests read it back and also try to write it as an ordinary caller.
constexpr EFI_GUID kKeptMode = {0x7960A5C4, 0xAE50, 0x4558, {0x84, 0xEB, 0xCC, 0xE7, 0x43, 0x77, 0x9D, 0x00}};
constexpr EFI_GUID kPkcs7 = {0x4AAFD29D, 0x68DF, 0x49EE, {0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7}};
// EFI_TIME, then WIN_CERTIFICATE (dwLength, wRevision, wCertificateType) and the CertType GUID.
constexpr size_t kDescriptorHeader = 16 + 8 + 16;

// Fields that are not set stay zero, so two calls with the same year and month give byte-identical
// values. SameTime depends on that.
EFI_TIME At(uint16_t Year, uint8_t Month) {
  EFI_TIME Time = {};
  Time.Year = Year;
  Time.Month = Month;
  Time.Day = 1;
  return Time;
}

// The bytes carry no terminating NUL, so a signer's name or a payload counts exactly its
// characters in the size sums.
Bytes Text(const std::string& Characters) { return Bytes(Characters.begin(), Characters.end()); }

// An EFI_VARIABLE_AUTHENTICATION_2 descriptor whose certificate data is the signer's name, and the data.
Bytes Signed(const EFI_TIME& Time, const std::string& Signer, const Bytes& Payload) {
  Bytes Out(kDescriptorHeader, 0);
  Put(&Out, 0, Time);
  // dwLength covers WIN_CERTIFICATE, the GUID and the certificate data, but neither the time stamp
  // before it nor the payload behind it. For "owner" it is 8 + 16 + 5 = 29, so the payload starts
  // at 16 + 29 = 45.
  Put<uint32_t>(&Out, 16, static_cast<uint32_t>(8 + 16 + Signer.size()));
  Put<uint16_t>(&Out, 20, 0x0200);
  Put<uint16_t>(&Out, 22, 0x0EF1);
  Put(&Out, 24, kPkcs7);
  const Bytes Name = Text(Signer);
  Out.insert(Out.end(), Name.begin(), Name.end());
  // The payload has no length field of its own: it is whatever follows the certificate. An empty
  // payload therefore makes a signed delete, or an append of nothing if the append attribute is
  // set.
  Out.insert(Out.end(), Payload.begin(), Payload.end());
  return Out;
}

struct Found {
  uint64_t Status;
  uint32_t Attributes;
  Bytes Data;
  EFI_TIME TimeStamp;
};

// What the library finds through the bridge's FindVariable.
Found FindForLibrary(const std::u16string& Name, const EFI_GUID& Guid) {
  // The name and GUID found go into buffers of their own and are dropped, because an exact search
  // is given both already.
  std::array<uint16_t, 256> FoundName{};
  EFI_GUID FoundGuid = {};
  Bytes Data(65536);
  Found Out{};
  uint64_t Size = 0;
  // The 0 after the GUID asks for exactly this variable; the walk in the last test passes 1 there
  // to get the one that follows.
  Out.Status = HostAuthFind(reinterpret_cast<const uint16_t*>(Name.c_str()), &Guid, 0, FoundName.data(), &FoundGuid,
                            &Out.Attributes, &Size, Data.data(), &Out.TimeStamp);
  // Data stays empty unless the search succeeds, and is cut to the reported size, so it can be
  // compared directly with the expected bytes.
  if (Out.Status == EFI_SUCCESS) Out.Data.assign(Data.begin(), Data.begin() + static_cast<std::ptrdiff_t>(Size));
  return Out;
}

// A comparison of raw bytes takes in the padding fields of EFI_TIME too, so a stamp that gained
// stray padding on its way through the store would count as different.
bool SameTime(const EFI_TIME& Left, const EFI_TIME& Right) { return std::memcmp(&Left, &Right, sizeof(Left)) == 0; }

class BridgeAuthenticationTest : public BridgeTest {
 protected:
  // A mode that cannot be read comes back as an empty vector. That equals none of the expected
  // one-byte values, so a missing mode variable shows up as a mismatch in the caller's comparison.
  // The attributes are checked on each successful read.
  Bytes Mode(const std::u16string& Name) {
    const Read Value = Get(Name, 16, kGlobal);
    EXPECT_TRUE(Value.Status != EFI_SUCCESS || Value.Attributes == (kBs | kRt)) << "attributes of a mode variable";
    return Value.Status == EFI_SUCCESS ? Value.Data : Bytes{};
  }

  // SetupMode, AuditMode, DeployedMode and SecureBoot as a UEFI caller reads them.
  std::array<Bytes, 4> Modes() {
    // The order here must match the columns of kSetup, kUser, kAudit and kDeployed below.
    return {Mode(u"SetupMode"), Mode(u"AuditMode"), Mode(u"DeployedMode"), Mode(u"SecureBoot")};
  }

  uint64_t SetGlobal(const std::u16string& Name, uint32_t Attributes, const Bytes& Data) {
    return Set(Name, Attributes, Data, kGlobal);
  }
};

using ModeBytes = std::array<Bytes, 4>;
// Columns are SetupMode, AuditMode, DeployedMode and SecureBoot. Audit mode keeps SetupMode at 1,
// and SecureBoot is 1 in user and deployed mode alone.
const ModeBytes kSetup = {Bytes{1}, Bytes{0}, Bytes{0}, Bytes{0}};
const ModeBytes kUser = {Bytes{0}, Bytes{0}, Bytes{0}, Bytes{1}};
const ModeBytes kAudit = {Bytes{1}, Bytes{1}, Bytes{0}, Bytes{0}};
const ModeBytes kDeployed = {Bytes{0}, Bytes{0}, Bytes{1}, Bytes{1}};

// One write and what must hold after it. A refused step repeats the data and time stamp of the
// step before, which proves that the refusal changed nothing.
struct AuthStep {
  const char* What;
  uint32_t Attributes;  // beside the variable's own access attributes
  Bytes Data;
  uint64_t Status;
  Bytes After;          // empty: the variable is gone
  EFI_TIME TimeStamp;   // the time stamp it keeps
  // Tells a refusal by the bridge itself (false) from a decision left to the library (true),
  // measured by the library's call counter.
  bool ReachesLibrary;
};

// One private authenticated variable through its life, non-volatile on the coprocessor and volatile
// in the bridge; each step runs on what the steps before it left.
TEST_F(BridgeAuthenticationTest, TimeBasedAuthenticatedWritesAreVerifiedBeforeAnythingIsStored) {
  Boot();
  // The three malformed descriptors name the right signer and a month later than any stored stamp,
  // so neither a wrong signer nor a stale time can explain their refusal.
  Bytes Short = Signed(At(2027, 9), "owner", {});
  // Leaves 39 bytes, one fewer than the fixed 40-byte header.
  Short.resize(kDescriptorHeader - 1);
  Bytes PastTheData = Signed(At(2027, 9), "owner", Text("x"));
  // The descriptor is 40 + 5 + 1 = 46 bytes. A certificate length of 46 counted from offset 16
  // would end at 62, which is 16 bytes past the data.
  Put<uint32_t>(&PastTheData, 16, static_cast<uint32_t>(PastTheData.size()));
  Bytes BelowItsHeader = Signed(At(2027, 9), "owner", Text("x"));
  // 23 is one below the 8 + 16 = 24 bytes that WIN_CERTIFICATE and the GUID take up by themselves.
  Put<uint32_t>(&BelowItsHeader, 16, 23);
  const EFI_TIME None = {};
  // The rows depend on their order. January creates the variable and February replaces it, so
  // January's replay and a second February are both stale. Appends are treated differently:
  // December 2026 is accepted, but the stamp stays at February 2027 until April's append moves it
  // on.
  const AuthStep Steps[] = {
      {"created by its first signer", kTimeBased, Signed(At(2027, 1), "owner", Text("one")), EFI_SUCCESS, Text("one"),
       At(2027, 1), true},
      {"a later write of the same signer", kTimeBased, Signed(At(2027, 2), "owner", Text("two")), EFI_SUCCESS,
       Text("two"), At(2027, 2), true},
      {"a replay of the first", kTimeBased, Signed(At(2027, 1), "owner", Text("one")), EFI_SECURITY_VIOLATION,
       Text("two"), At(2027, 2), true},
      {"the same time stamp again", kTimeBased, Signed(At(2027, 2), "owner", Text("new")), EFI_SECURITY_VIOLATION,
       Text("two"), At(2027, 2), true},
      {"another signer", kTimeBased, Signed(At(2027, 3), "intruder", Text("bad")), EFI_SECURITY_VIOLATION,
       Text("two"), At(2027, 2), true},
      {"an append with an older time stamp keeps the later one", kTimeBased | kAppend,
       Signed(At(2026, 12), "owner", Text("+")), EFI_SUCCESS, Text("two+"), At(2027, 2), true},
      {"an append with a later one takes it", kTimeBased | kAppend, Signed(At(2027, 4), "owner", Text("!")),
       EFI_SUCCESS, Text("two+!"), At(2027, 4), true},
      {"a plain write", 0, Text("plain"), EFI_INVALID_PARAMETER, Text("two+!"), At(2027, 4), false},
      {"a descriptor shorter than its header", kTimeBased, Short, EFI_SECURITY_VIOLATION, Text("two+!"), At(2027, 4),
       false},
      {"a certificate that runs past the data", kTimeBased, PastTheData, EFI_SECURITY_VIOLATION, Text("two+!"),
       At(2027, 4), false},
      {"a certificate shorter than its own header", kTimeBased, BelowItsHeader, EFI_SECURITY_VIOLATION,
       Text("two+!"), At(2027, 4), false},
      {"deleted by its signer", kTimeBased, Signed(At(2027, 5), "owner", {}), EFI_SUCCESS, {}, None, true},
  };
  // Each access kind gets its own name, so the second round starts from a variable that was never
  // written and the creating step means the same in both.
  for (const uint32_t Access : {kNvBsRt, kBs | kRt}) {
    SCOPED_TRACE(Access == kNvBsRt ? "non-volatile" : "volatile");
    const std::u16string Name = Access == kNvBsRt ? u"Private" : u"PrivateVolatile";
    for (const AuthStep& S : Steps) {
      SCOPED_TRACE(S.What);
      const int Calls = HostAuthCalls();
      EXPECT_EQ(Set(Name, S.Attributes == 0 ? Access : Access | S.Attributes, S.Data), S.Status);
      // The counter runs on across steps, so its growth during this one write is what counts.
      EXPECT_EQ(HostAuthCalls() - Calls, S.ReachesLibrary ? 1 : 0);
      // The result is read in three ways: as a UEFI caller, as the library through the bridge, and
      // from the driver directly. A fault in one path cannot hide behind the others.
      const Read Back = Get(Name, 256);
      const Found ByLibrary = FindForLibrary(Name, kVendor);
      const sim::GetResult OnDriver = Service->Get(Name, kVendor, 65536, true);
      if (S.After.empty()) {
        EXPECT_EQ(Back.Status, EFI_NOT_FOUND);
        EXPECT_EQ(ByLibrary.Status, EFI_NOT_FOUND);
        EXPECT_EQ(OnDriver.Status, EFI_NOT_FOUND);
        // A deleted variable has no data, attributes or stamp to compare.
        continue;
      }
      ASSERT_EQ(Back.Status, EFI_SUCCESS);
      EXPECT_EQ(Back.Data, S.After);
      // The append bit describes a single write and must not be kept as an attribute, so the
      // expected value is the same after the append steps.
      EXPECT_EQ(Back.Attributes, Access | kTimeBased);
      ASSERT_EQ(ByLibrary.Status, EFI_SUCCESS);
      EXPECT_EQ(ByLibrary.Data, S.After);
      EXPECT_TRUE(SameTime(ByLibrary.TimeStamp, S.TimeStamp));
      // The volatile variable must never reach the driver, where it would end up outside the
      // bridge's own memory.
      EXPECT_EQ(OnDriver.Status, Access == kNvBsRt ? EFI_SUCCESS : EFI_NOT_FOUND);
      if (Access == kNvBsRt) {
        EXPECT_EQ(OnDriver.Data, S.After);
        EXPECT_EQ(OnDriver.Attributes, kAuthenticated);
        EXPECT_TRUE(SameTime(OnDriver.TimeStamp, S.TimeStamp));
      }
    }
  }
}

TEST_F(BridgeAuthenticationTest, ChangesOfAuthenticatedVariablesAreTheLibrarysWhateverTheirAttributes) {
  Boot();
  ASSERT_EQ(Set(u"Private", kAuthenticated, Signed(At(2027, 1), "owner", Text("kept"))), EFI_SUCCESS);
  // What the library was handed while it decided is released when it returns.
  const long Blocks = HostPoolBlocks();
  // The stamp equals the stored one, so the library is called, looks at the existing variable and
  // refuses. That exercises the release of its memory on a failing path.
  EXPECT_EQ(Set(u"Private", kAuthenticated, Signed(At(2027, 1), "owner", Text("replay"))), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(HostPoolBlocks(), Blocks);
  struct Case {
    const char* What;
    uint32_t Attributes;
    Bytes Data;
    uint64_t Status;
    bool ReachesLibrary;
  };
  // Attributes of 0 mean a delete in UEFI, whatever data comes along, and the library must refuse
  // one without a descriptor. The last three rows do not match the stored attributes or use the
  // deprecated bit, and are turned down before the library is asked.
  const Case Cases[] = {
      {"a delete without a signature", 0, {}, EFI_WRITE_PROTECTED, true},
      {"a delete with attributes 0 that carries data", 0, Text("x"), EFI_WRITE_PROTECTED, true},
      {"a plain write of other attributes", kNvBsRt, Text("x"), EFI_INVALID_PARAMETER, false},
      {"an authenticated write of other attributes", kNv | kBs | kTimeBased, Signed(At(2027, 2), "owner", Text("x")),
       EFI_INVALID_PARAMETER, false},
      {"the deprecated authenticated-write attribute", kNvBsRt | kAuthenticatedWrite, Text("x"), EFI_UNSUPPORTED, false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    const int Calls = HostAuthCalls();
    EXPECT_EQ(Set(u"Private", C.Attributes, C.Data), C.Status);
    EXPECT_EQ(HostAuthCalls() - Calls, C.ReachesLibrary ? 1 : 0);
    // The stored value survives each case, so the rows do not depend on one another.
    EXPECT_EQ(Stored(u"Private").Data, Text("kept"));
  }
  // The key and policy variables are the library's even when no authenticated attribute is asked for.
  const int Calls = HostAuthCalls();
  EXPECT_EQ(Set(u"CustomMode", kNv | kBs, {0}, kCustomMode), EFI_SUCCESS);
  EXPECT_EQ(SetGlobal(u"PK", kNvBsRt, Text("plain")), EFI_INVALID_PARAMETER);
  // Both calls count, the refused one too. A plain write to PK gets its error from the library,
  // while the same kind of write to Private was refused without it.
  EXPECT_EQ(HostAuthCalls() - Calls, 2);
  EXPECT_EQ(Stored(u"PK", kGlobal).Status, EFI_NOT_FOUND);
}

TEST_F(BridgeAuthenticationTest, TheKeyHierarchyDecidesTheModesAndLivesOnTheCoprocessor) {
  Boot();
  EXPECT_EQ(Modes(), kSetup);
  // In setup mode the library takes keys unsigned; then each answers to the one above it.
  ASSERT_EQ(SetGlobal(u"KEK", kAuthenticated, Signed(At(2027, 1), "anyone", Text("db-signer"))), EFI_SUCCESS);
  // KEK had to come first: once PK is enrolled, a KEK signed by "anyone" would be refused. In this
  // toy scheme a key's content is the name of the signer it accepts, so this PK answers to
  // "pk-owner" from now on.
  ASSERT_EQ(SetGlobal(u"PK", kAuthenticated, Signed(At(2027, 1), "pk-owner", Text("pk-owner"))), EFI_SUCCESS);
  EXPECT_EQ(Modes(), kUser);
  struct Case {
    const char* What;
    std::u16string Name;
    Bytes Data;
    uint64_t Status;
  };
  // The first row is signed by the name KEK itself holds, which is not enough, since KEK answers
  // to PK. The second row writes the old content again, so the check of KEK below also shows that
  // "x" was not stored.
  const Case Cases[] = {
      {"a key exchange key signed by its signer's own key", u"KEK", Signed(At(2027, 2), "db-signer", Text("x")),
       EFI_SECURITY_VIOLATION},
      {"a key exchange key signed by the platform key", u"KEK", Signed(At(2027, 2), "pk-owner", Text("db-signer")),
       EFI_SUCCESS},
      {"a platform key signed by another", u"PK", Signed(At(2027, 3), "intruder", Text("intruder")),
       EFI_SECURITY_VIOLATION},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    EXPECT_EQ(SetGlobal(C.Name, kAuthenticated, C.Data), C.Status);
  }
  const sim::GetResult Pk = Service->Get(u"PK", kGlobal, 65536, true);
  ASSERT_EQ(Pk.Status, EFI_SUCCESS);
  EXPECT_EQ(Pk.Data, Text("pk-owner"));
  EXPECT_EQ(Pk.Attributes, kAuthenticated);
  // Still January: the intruder's March write moved neither the data nor the stamp.
  EXPECT_TRUE(SameTime(Pk.TimeStamp, At(2027, 1)));
  EXPECT_EQ(Stored(u"KEK", kGlobal).Data, Text("db-signer"));

  // The next boot finds the platform key on the coprocessor; its owner's delete ends user mode.
  Restart();
  EXPECT_EQ(Modes(), kUser);
  // The empty payload makes this a delete, and April is later than the stored January stamp, so it
  // is not taken for a replay.
  EXPECT_EQ(SetGlobal(u"PK", kAuthenticated, Signed(At(2027, 4), "pk-owner", {})), EFI_SUCCESS);
  EXPECT_EQ(Modes(), kSetup);
  EXPECT_EQ(Stored(u"PK", kGlobal).Status, EFI_NOT_FOUND);
}

// One write and the four modes a caller must read right after it. Rows run in order, each from the
// mode the one before left.
struct ModeStep {
  const char* What;
  std::u16string Name;
  uint32_t Attributes;
  Bytes Data;
  uint64_t Status;
  ModeBytes After;
};

TEST_F(BridgeAuthenticationTest, AuditModeFromSetupModeEndsInDeployedModeWhenTheKeyIsEnrolled) {
  Boot();
  const Bytes Enrol = Signed(At(2027, 1), "pk-owner", Text("pk-owner"));
  // Enrolling PK in audit mode leads straight to deployed mode, with no write to DeployedMode.
  // There a delete of PK fails although its signer and stamp are good, while a replacement signed
  // the same way succeeds.
  const ModeStep Steps[] = {
      {"deployed mode is user mode's", u"DeployedMode", kBs | kRt, {1}, EFI_WRITE_PROTECTED, kSetup},
      {"writing what it is", u"AuditMode", kBs | kRt, {0}, EFI_SUCCESS, kSetup},
      {"other attributes", u"AuditMode", kNvBsRt, {1}, EFI_INVALID_PARAMETER, kSetup},
      {"a value other than 0 and 1", u"AuditMode", kBs | kRt, {2}, EFI_INVALID_PARAMETER, kSetup},
      {"two bytes", u"AuditMode", kBs | kRt, {1, 0}, EFI_INVALID_PARAMETER, kSetup},
      {"setup to audit", u"AuditMode", kBs | kRt, {1}, EFI_SUCCESS, kAudit},
      {"audit mode is not left by a write", u"AuditMode", kBs | kRt, {0}, EFI_WRITE_PROTECTED, kAudit},
      {"nor deleted", u"AuditMode", 0, {}, EFI_WRITE_PROTECTED, kAudit},
      {"nor turned into deployed mode", u"DeployedMode", kBs | kRt, {1}, EFI_WRITE_PROTECTED, kAudit},
      {"audit to deployed: the platform key enrolled", u"PK", kAuthenticated, Enrol, EFI_SUCCESS, kDeployed},
      {"the platform key is not deleted in deployed mode", u"PK", kAuthenticated, Signed(At(2027, 2), "pk-owner", {}),
       EFI_WRITE_PROTECTED, kDeployed},
      {"but it is replaced", u"PK", kAuthenticated, Signed(At(2027, 3), "pk-owner", Text("pk-owner")), EFI_SUCCESS,
       kDeployed},
      {"deployed mode is not left by a write", u"DeployedMode", kBs | kRt, {0}, EFI_WRITE_PROTECTED, kDeployed},
  };
  for (const ModeStep& S : Steps) {
    SCOPED_TRACE(S.What);
    EXPECT_EQ(SetGlobal(S.Name, S.Attributes, S.Data), S.Status);
    EXPECT_EQ(Modes(), S.After);
  }
  // The record of the mode is closed to callers. Could it be set to 0 from outside, the next
  // restart might not come up in deployed mode.
  EXPECT_EQ(Set(u"SecureBootMode", kNv | kBs, {0}, kKeptMode), EFI_WRITE_PROTECTED);
  Restart();
  EXPECT_EQ(Modes(), kDeployed);

  // The platform's own means clear the key (here on the coprocessor's store): setup mode next boot.
  ASSERT_EQ(Service->Delete(u"PK", kGlobal).Status, EFI_SUCCESS);
  // The delete went to the driver directly, past the bridge, so the effect is checked after a
  // restart. The record of deployed mode must then be gone too, or it would outlive the key it
  // belongs to.
  Restart();
  EXPECT_EQ(Modes(), kSetup);
  EXPECT_EQ(Stored(u"SecureBootMode", kKeptMode).Status, EFI_NOT_FOUND);
}

TEST_F(BridgeAuthenticationTest, UserModeEntersDeployedModeButNotAuditMode) {
  Boot();
  ASSERT_EQ(SetGlobal(u"PK", kAuthenticated, Signed(At(2027, 1), "pk-owner", Text("pk-owner"))), EFI_SUCCESS);
  // Writing the current value is no exception here: DeployedMode at 1 refuses another 1, whereas
  // AuditMode at 0 accepted a 0 in setup mode.
  const ModeStep Steps[] = {
      {"user to audit would clear the key behind the library", u"AuditMode", kBs | kRt, {1}, EFI_WRITE_PROTECTED,
       kUser},
      {"user to deployed", u"DeployedMode", kBs | kRt, {1}, EFI_SUCCESS, kDeployed},
      {"deployed mode is read-only at 1", u"DeployedMode", kBs | kRt, {1}, EFI_WRITE_PROTECTED, kDeployed},
      {"audit mode is not entered from it", u"AuditMode", kBs | kRt, {1}, EFI_WRITE_PROTECTED, kDeployed},
  };
  for (const ModeStep& S : Steps) {
    SCOPED_TRACE(S.What);
    EXPECT_EQ(SetGlobal(S.Name, S.Attributes, S.Data), S.Status);
    EXPECT_EQ(Modes(), S.After);
  }
  // Entering deployed mode leaves a stored record, which is how the mode can outlast a restart.
  EXPECT_EQ(Stored(u"SecureBootMode", kKeptMode).Data, Bytes{2});
}

TEST_F(BridgeAuthenticationTest, TheModesAreReadOnlyAfterExitBootServices) {
  Boot();
  EXPECT_EQ(Communicate(kFunctionExitBootServices, {}).Status, EFI_SUCCESS);
  // UEFI callers may write no volatile variable any more; other SMM drivers find the modes read-only.
  EXPECT_EQ(SetGlobal(u"AuditMode", kBs | kRt, {1}), EFI_INVALID_PARAMETER);
  // The SMM protocol takes non-const pointers, so the name, GUID and value are local variables
  // instead of literals.
  uint16_t Name[] = {'A', 'u', 'd', 'i', 't', 'M', 'o', 'd', 'e', 0};
  EFI_GUID Guid = kGlobal;
  uint8_t One = 1;
  // The same write as above made through the SMM interface, which skips the rule for runtime
  // callers. The different status shows that the mode's own protection stopped it.
  EXPECT_EQ(gBridgeSmmVariable.SmmSetVariable(Name, &Guid, kBs | kRt, 1, &One), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Modes(), kSetup);
}

TEST_F(BridgeAuthenticationTest, WithoutTheLibraryNoAuthenticatedWriteIsStored) {
  // Has to come before Boot, so that the bridge already starts without a working library.
  HostAuthReset(1);
  Boot();
  EXPECT_EQ(Set(u"Private", kAuthenticated, Signed(At(2027, 1), "owner", Text("one"))), EFI_SECURITY_VIOLATION);
  // With the library present this plain write to PK gives EFI_INVALID_PARAMETER. Without it the
  // answer is a security violation, and nothing is stored in either case.
  EXPECT_EQ(SetGlobal(u"PK", kNvBsRt, Text("plain")), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Stored(u"Private").Status, EFI_NOT_FOUND);
  EXPECT_EQ(Stored(u"PK", kGlobal).Status, EFI_NOT_FOUND);
  // No mode is published when nothing can enforce it, yet the name stays reserved: the write that
  // follows is refused rather than creating an ordinary variable.
  EXPECT_EQ(Get(u"AuditMode", 16, kGlobal).Status, EFI_NOT_FOUND);
  EXPECT_EQ(SetGlobal(u"AuditMode", kBs | kRt, {1}), EFI_WRITE_PROTECTED);
  // Variables that need no authentication go on working.
  EXPECT_EQ(Set(u"Plain", kNvBsRt, {1}), EFI_SUCCESS);
}

// The callbacks the library has beside FindVariable and UpdateVariable.
TEST_F(BridgeAuthenticationTest, TheLibrarysScratchWalkAndRoomCallbacks) {
  Boot();
  // The largest request that is granted. A larger one fails and has Size overwritten with this
  // limit, which the check after the next call confirms.
  uint64_t Size = kNameAndDataMaximum + 36;
  EXPECT_EQ(HostAuthScratch(&Size), EFI_SUCCESS);
  Size = ~uint64_t{0};
  EXPECT_EQ(HostAuthScratch(&Size), EFI_UNSUPPORTED);
  EXPECT_EQ(Size, kNameAndDataMaximum + 36);

  const uint64_t Remaining = QueryInfo(kNvBsRt).Remaining;
  EXPECT_TRUE(HostAuthRoomFor(kNvBsRt, 100, 100));
  // One byte more than the space left, so the boundary itself is tested and not just a hugely
  // oversized request.
  EXPECT_FALSE(HostAuthRoomFor(kNvBsRt, Remaining, 1));
  EXPECT_FALSE(HostAuthRoomFor(kBs | kRt, 40000, 40000));

  // FindNextVariable walks as GetNextVariableName does, from the empty name, and hands out each
  // variable as FindVariable does.
  ASSERT_EQ(Set(u"Walked", kNvBsRt, {7}), EFI_SUCCESS);
  // GUIDs are kept as byte strings because EFI_GUID has no comparison operators, and the pairs are
  // compared and searched below.
  std::vector<std::pair<std::u16string, std::string>> Names;
  std::array<uint16_t, 256> Name{};
  EFI_GUID Guid = {};
  // The walk ends at the first status other than success. Guid serves as both input and output,
  // while the name goes through Next and is copied back to start the following step.
  for (;;) {
    std::array<uint16_t, 256> Next{};
    uint32_t Attributes = 0;
    uint64_t DataSize = 0;
    Bytes Data(65536);
    EFI_TIME Time = {};
    if (HostAuthFind(Name.data(), &Guid, 1, Next.data(), &Guid, &Attributes, &DataSize, Data.data(), &Time) !=
        EFI_SUCCESS) {
      break;
    }
    Name = Next;
    Names.emplace_back(reinterpret_cast<const char16_t*>(Name.data()),
                       std::string(reinterpret_cast<const char*>(&Guid), sizeof(Guid)));
    EXPECT_EQ(Bytes(Data.begin(), Data.begin() + static_cast<std::ptrdiff_t>(DataSize)),
              FindForLibrary(Names.back().first, Guid).Data);
    // Stops a walk that runs in a circle, which would otherwise never end.
    ASSERT_LT(Names.size(), 100u);
  }
  std::vector<std::pair<std::u16string, std::string>> Expected;
  for (const auto& [Walked, WalkedGuid] : Walk()) {
    Expected.emplace_back(Walked, std::string(reinterpret_cast<const char*>(&WalkedGuid), sizeof(WalkedGuid)));
  }
  // Comparing vectors checks the order as well as the content.
  EXPECT_EQ(Names, Expected);
  // Two empty lists would also be equal, so the variable written above is looked for by name and
  // GUID.
  EXPECT_NE(std::find(Names.begin(), Names.end(),
                      std::make_pair(std::u16string(u"Walked"),
                                     std::string(reinterpret_cast<const char*>(&kVendor), sizeof(kVendor)))),
            Names.end());
}

}  // namespace
