// SPDX-License-Identifier: BSD-2-Clause-Patent
// The bridge (firmware/CoprocVarPkg/CoprocVarBridgeSmm/, compiled for the host) over the driver on
// the simulated platform: communication buffers laid out byte for byte as VariableSmmRuntimeDxe
// lays them out, through the bridge's SMI handler, and EFI_SMM_VARIABLE_PROTOCOL as other SMM
// drivers call it. What the driver itself stored is read back through SmmVariableService.
#include <set>

#include "support/bridge_fixture.h"

namespace {

using namespace bridge_fixture;

// One row of the table below. For a refused step, the contents and the storage place repeat what
// the previous step on that name left, so a refusal that changed something would show up.
struct Step {
  const char* What;
  std::u16string Name;
  uint32_t Attributes;
  Bytes Data;
  uint64_t Status;
  // Afterwards, what a UEFI read finds (empty: nothing) and whether the driver holds it.
  Bytes After;
  bool OnCoprocessor;
};

// Each step runs on the state the steps before it left; the table reads as one boot.
TEST_F(BridgeTest, UefiWriteRulesOverTheDriver) {
  Boot();
  // Rows on the same name have to stay in this order: "Nv" holds ab, then abcd, and the refused
  // rows after that expect abcd again. The "Big" rows count the name as well: three characters and
  // a terminator are 8 bytes in UTF-16, so data of kNameAndDataMaximum - 8 reaches the limit
  // exactly and one more byte exceeds it.
  const Step Steps[] = {
      {"deleting a variable that never existed", u"Missing", 0, {}, EFI_NOT_FOUND, {}, false},
      {"deleting by size 0 with attributes", u"Missing", kNvBsRt, {}, EFI_NOT_FOUND, {}, false},
      {"a non-volatile write", u"Nv", kNvBsRt, {'a', 'b'}, EFI_SUCCESS, {'a', 'b'}, true},
      {"an append appends", u"Nv", kNvBsRt | kAppend, {'c', 'd'}, EFI_SUCCESS, {'a', 'b', 'c', 'd'}, true},
      {"an append of nothing changes nothing", u"Nv", kNvBsRt | kAppend, {}, EFI_SUCCESS, {'a', 'b', 'c', 'd'}, true},
      {"other attributes", u"Nv", kNv | kBs, {'x'}, EFI_INVALID_PARAMETER, {'a', 'b', 'c', 'd'}, true},
      {"a volatile twin of a non-volatile variable", u"Nv", kBs | kRt, {'x'}, EFI_INVALID_PARAMETER,
       {'a', 'b', 'c', 'd'}, true},
      {"a volatile write stays in the bridge", u"Vol", kBs | kRt, {'v', '1'}, EFI_SUCCESS, {'v', '1'}, false},
      {"a volatile append", u"Vol", kBs | kRt | kAppend, {'v', '2'}, EFI_SUCCESS, {'v', '1', 'v', '2'}, false},
      {"a non-volatile twin of a volatile variable", u"Vol", kNvBsRt, {'x'}, EFI_INVALID_PARAMETER,
       {'v', '1', 'v', '2'}, false},
      {"a volatile rewrite", u"Vol", kBs | kRt, {'v', '3'}, EFI_SUCCESS, {'v', '3'}, false},
      {"a volatile delete", u"Vol", kBs | kRt, {}, EFI_SUCCESS, {}, false},
      {"the volatile variable is gone", u"Vol", 0, {}, EFI_NOT_FOUND, {}, false},
      {"an append creates", u"Created", kNvBsRt | kAppend, {'n'}, EFI_SUCCESS, {'n'}, true},
      {"an append of nothing to nothing", u"Nothing", kNvBsRt | kAppend, {}, EFI_SUCCESS, {}, false},
      {"a non-volatile delete with attribute 0", u"Created", 0, {}, EFI_SUCCESS, {}, false},
      {"a variable to delete", u"Gone", kNvBsRt, {'g'}, EFI_SUCCESS, {'g'}, true},
      {"attributes 0 delete whatever data comes with them", u"Gone", 0, {'z'}, EFI_SUCCESS, {}, false},
      {"a second delete finds nothing", u"Gone", kNvBsRt, {}, EFI_NOT_FOUND, {}, false},
      {"the name is free for other attributes", u"Gone", kNv | kBs, {'h'}, EFI_SUCCESS, {'h'}, true},
      {"a time-based authenticated write", u"Auth", kNvBsRt | 0x20, {1}, EFI_SECURITY_VIOLATION, {}, false},
      {"the deprecated authenticated write", u"Auth", kNvBsRt | 0x10, {1}, EFI_UNSUPPORTED, {}, false},
      {"runtime access without boot-services access", u"RtOnly", kNv | kRt, {1}, EFI_INVALID_PARAMETER, {}, false},
      {"an attribute UEFI does not define", u"Unknown", kNvBsRt | 0x100, {1}, EFI_INVALID_PARAMETER, {}, false},
      {"a volatile hardware error record", u"HwErr", kBs | kRt | 0x8, {1}, EFI_INVALID_PARAMETER, {}, false},
      {"name and data of the driver's limit", u"Big", kNvBsRt, Bytes(kNameAndDataMaximum - 8, 7), EFI_SUCCESS,
       Bytes(kNameAndDataMaximum - 8, 7), true},
      {"a byte past the limit, which no payload carries", u"Big", kNvBsRt, Bytes(kNameAndDataMaximum - 7, 7),
       EFI_BAD_BUFFER_SIZE,
       Bytes(kNameAndDataMaximum - 8, 7), true},
  };
  // Two reads follow the write, one through the bridge and one on the driver directly. The first
  // shows what a UEFI caller sees, the second where the bridge put the variable.
  for (const Step& S : Steps) {
    SCOPED_TRACE(S.What);
    EXPECT_EQ(Set(S.Name, S.Attributes, S.Data), S.Status);
    // The buffer is larger than the data in the table's biggest row, so a read cannot fail here
    // for lack of room.
    const Read Back = Get(S.Name, kNameAndDataMaximum);
    // Empty data can stand for "no variable", because in UEFI a variable of size 0 does not exist:
    // writing size 0 without the append attribute deletes it.
    if (S.After.empty()) {
      EXPECT_EQ(Back.Status, EFI_NOT_FOUND);
    } else {
      // A failed read has no data worth comparing, and the later steps build on this state, so the
      // test stops here instead of going on.
      ASSERT_EQ(Back.Status, EFI_SUCCESS);
      EXPECT_EQ(Back.Data, S.After);
    }
    const sim::GetResult OnDriver = Stored(S.Name);
    EXPECT_EQ(OnDriver.Status, S.OnCoprocessor ? EFI_SUCCESS : EFI_NOT_FOUND);
    // The driver must hold the whole value the UEFI read returned, also after an append, where the
    // caller passed just the tail.
    if (S.OnCoprocessor) {
      EXPECT_EQ(OnDriver.Data, S.After);
    }
  }
}

// The two differences that made the bridge necessary, seen on the driver itself.
TEST_F(BridgeTest, TheDriverItselfDiffersWhereTheBridgeDecides) {
  Boot();
  // The table above expects EFI_NOT_FOUND for this same delete through the bridge, so the bridge
  // cannot simply pass the driver's status on.
  EXPECT_EQ(Service->Delete(u"Missing", kVendor).Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Service->Set(u"Vol", kVendor, kBs | kRt, {1}).Status, EFI_INVALID_PARAMETER);
  // The next two checks depend on this state: while deferral is active, the driver answers success
  // to a write for kDropped and yet stores nothing.
  ASSERT_TRUE(Service->DeferralActive());
  EXPECT_EQ(Service->Set(u"Dropped", kDropped, kNvBsRt, {1}).Status, EFI_SUCCESS);
  EXPECT_EQ(Stored(u"Dropped", kDropped).Status, EFI_NOT_FOUND);
}

// For a non-volatile write to kDropped the driver alone answers success and loses the data; the
// bridge has to turn that into an error the caller can see.
TEST_F(BridgeTest, WritesTheDriverWouldDropAreRefused) {
  Boot();
  EXPECT_EQ(Set(u"Dropped", kNvBsRt, {1}, kDropped), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Get(u"Dropped", 16, kDropped).Status, EFI_NOT_FOUND);
  // Kept here, a volatile one is stored honestly.
  EXPECT_EQ(Set(u"Dropped", kBs, {2}, kDropped), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Dropped", 16, kDropped).Data, Bytes{2});
}

// A caller may ask for the size first with a buffer of 0 and then read. So the size and attributes
// must be right on EFI_BUFFER_TOO_SMALL too, for both places a variable can live.
TEST_F(BridgeTest, GetAnswersAttributesAndSizeAlsoWhenTheBufferIsTooSmall) {
  Boot();
  ASSERT_EQ(Set(u"Nv", kNv | kBs, {1, 2, 3, 4, 5}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Vol", kBs, {1, 2, 3}), EFI_SUCCESS);
  struct Case {
    std::u16string Name;
    uint64_t Buffer;
    uint64_t Status;
    // The size of the stored data, whatever the buffer was: 5 for "Nv" with buffers of 0, 4 and 5,
    // and 3 for "Vol" even with a buffer of 9.
    uint64_t Size;
    uint32_t Attributes;
  };
  for (const Case& C : {Case{u"Nv", 0, EFI_BUFFER_TOO_SMALL, 5, kNv | kBs}, Case{u"Nv", 4, EFI_BUFFER_TOO_SMALL, 5, kNv | kBs},
                        Case{u"Nv", 5, EFI_SUCCESS, 5, kNv | kBs},
                        Case{u"Vol", 0, EFI_BUFFER_TOO_SMALL, 3, kBs}, Case{u"Vol", 9, EFI_SUCCESS, 3, kBs}}) {
    SCOPED_TRACE(std::string(C.Name.begin(), C.Name.end()) + " into " + std::to_string(C.Buffer));
    // Taken anew for each case, so the difference further down counts the requests of this one
    // read and not those of the writes or of earlier cases.
    const uint64_t Requests = Coprocessor().Traffic().Requests;
    const Read Back = Get(C.Name, C.Buffer);
    EXPECT_EQ(Back.Status, C.Status);
    // Only data needs the coprocessor: the size and the attributes are in the driver's store cache.
    EXPECT_EQ(Coprocessor().Traffic().Requests - Requests, C.Name == u"Nv" && C.Status == EFI_SUCCESS ? 1u : 0u);
    EXPECT_EQ(Back.DataSize, C.Size);
    EXPECT_EQ(Back.Attributes, C.Attributes);
  }
}

// Guards against an answer that copies more than the variable back, which would hand the caller
// bytes it did not ask for or overwrite its own.
TEST_F(BridgeTest, AnswersWriteBackOnlyTheirOwnBytes) {
  Boot();
  ASSERT_EQ(Set(u"Nv", kNvBsRt, {0xA1, 0xA2}), EFI_SUCCESS);
  // The caller offers 6 bytes of room for a variable of 2, filled with a marker value, so that
  // four marker bytes must survive behind the data.
  const Answer Got = Communicate(kFunctionGet, AccessPayload(u"Nv", kVendor, 0, Bytes(6, kUntouched)));
  ASSERT_EQ(Got.Status, EFI_SUCCESS);
  Bytes Expected = AccessPayload(u"Nv", kVendor, kNvBsRt, {0xA1, 0xA2, kUntouched, kUntouched, kUntouched, kUntouched});
  // AccessPayload was given 6 data bytes here, while the answer must state the 2 that were stored;
  // the data size field is at offset 16.
  Put<uint64_t>(&Expected, 16, 2);
  EXPECT_EQ(Got.Payload, Expected);

  const Answer Payload = Communicate(kFunctionPayloadSize, Bytes(8, kUntouched));
  EXPECT_EQ(Payload.Status, EFI_SUCCESS);
  // The largest payload is the fixed fields up to the name plus the limit on name and data
  // together. A payload one byte longer is refused in the next test.
  EXPECT_EQ(Take<uint64_t>(Payload.Payload, 0), kAccessName + kNameAndDataMaximum);
}

TEST_F(BridgeTest, MalformedPayloadsAreRefusedAndChangeNothing) {
  Boot();
  // Builds a payload that really carries a 6-byte name ("Nv" and its terminator) and 2 bytes of
  // data, then changes just the two size fields, so that what they claim and what is there can
  // disagree.
  auto WithSizes = [](uint64_t NameSize, uint64_t DataSize) {
    Bytes Payload = AccessPayload(u"Nv", kVendor, kNvBsRt, {1, 2});
    Put<uint64_t>(&Payload, 24, NameSize);
    Put<uint64_t>(&Payload, 16, DataSize);
    return Payload;
  };
  // Overwrites the third character, which is the terminator, so the name runs to the end of its
  // stated size without a NUL.
  Bytes Unterminated = AccessPayload(u"Nv", kVendor, kNvBsRt, {1, 2});
  Put<uint16_t>(&Unterminated, kAccessName + 4, u'x');
  // Replaces the "v" by a NUL: the string ends after one character while the name size still says
  // 6 bytes.
  Bytes EarlyNul = AccessPayload(u"Nv", kVendor, kNvBsRt, {1, 2});
  Put<uint16_t>(&EarlyNul, kAccessName + 2, 0);
  struct Case {
    const char* What;
    uint64_t Function;
    Bytes Payload;
    uint64_t Status;
  };
  // The sizes are chosen so that one check has to catch each. Sizes 6 and 3 need 9 bytes where 8
  // are there. For the wrapping pair, 6 + (2^64 - 4) comes out as 2 in 64 bits, so a plain sum
  // would seem to fit. Sizes 5 and 3 do add up to 8, which leaves the odd name size as the reason
  // for the refusal.
  const Case Cases[] = {
      {"shorter than the fixed fields", kFunctionSet, Bytes(kAccessName - 1, 0), EFI_BAD_BUFFER_SIZE},
      {"a name larger than the payload", kFunctionSet, WithSizes(64, 2), EFI_BAD_BUFFER_SIZE},
      {"data larger than the payload", kFunctionSet, WithSizes(6, 3), EFI_BAD_BUFFER_SIZE},
      {"sizes that wrap around", kFunctionSet, WithSizes(6, ~uint64_t{0} - 3), EFI_BAD_BUFFER_SIZE},
      {"a name size of half a character", kFunctionSet, WithSizes(5, 3), EFI_INVALID_PARAMETER},
      {"a name without its terminator", kFunctionSet, Unterminated, EFI_INVALID_PARAMETER},
      {"a terminator before the name's end", kFunctionSet, EarlyNul, EFI_INVALID_PARAMETER},
      {"a read of such a name", kFunctionGet, EarlyNul, EFI_INVALID_PARAMETER},
      {"a payload past the largest", kFunctionSet, Bytes(kAccessName + kNameAndDataMaximum + 1, 0), EFI_BAD_BUFFER_SIZE},
      {"a walk shorter than its name", kFunctionNext, Bytes(kNextName + 1, 0), EFI_BAD_BUFFER_SIZE},
      {"a query shorter than its fields", kFunctionQuery, Bytes(31, 0), EFI_BAD_BUFFER_SIZE},
      {"statistics, which are not kept", 7, Bytes(64, 0), EFI_UNSUPPORTED},
      {"the runtime cache, which there is none of", 12, Bytes(64, 0), EFI_UNSUPPORTED},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    EXPECT_EQ(Communicate(C.Function, C.Payload).Status, C.Status);
  }
  // The malformed writes used the name "Nv" or parts of it, so both the driver and the bridge's
  // own view are checked for a variable that slipped through.
  EXPECT_EQ(Stored(u"Nv").Status, EFI_NOT_FOUND);
  EXPECT_EQ(Get(u"Nv").Status, EFI_NOT_FOUND);
}

// The handler returns EFI_SUCCESS in each of these calls, so its return value says nothing about
// the refusal; the proof is that the bytes stay as they were.
TEST_F(BridgeTest, BuffersInSmramOrTooSmallAreLeftUntouched) {
  Boot();
  // Apart from where it lies, this is a request for the payload size with the function number at
  // offset 0 and more than the 8 bytes the answer needs, so an accepted buffer would be changed.
  Bytes Inside(kHeaderSize + 32, kUntouched);
  Put<uint64_t>(&Inside, 0, kFunctionPayloadSize);
  std::memcpy(Smram, Inside.data(), Inside.size());
  uint64_t Size = Inside.size();
  EXPECT_EQ(BridgeSmiHandler(nullptr, nullptr, Smram, &Size), EFI_SUCCESS);
  EXPECT_EQ(Bytes(Smram, Smram + Inside.size()), Inside);

  // One byte less than the header: there is no complete header to read a function from or to write
  // a status into.
  Bytes Short(kHeaderSize - 1, kUntouched);
  Size = Short.size();
  EXPECT_EQ(BridgeSmiHandler(nullptr, nullptr, Short.data(), &Size), EFI_SUCCESS);
  EXPECT_EQ(Short, Bytes(kHeaderSize - 1, kUntouched));
  // A null buffer must be tolerated as well, even with a size that claims otherwise.
  EXPECT_EQ(BridgeSmiHandler(nullptr, nullptr, nullptr, &Size), EFI_SUCCESS);
}

// Variables of both kinds are written in turn, so that an order by creation would differ from the
// order the walk promises.
TEST_F(BridgeTest, TheWalkGivesNonVolatileThenVolatileVariablesOnce) {
  Boot();
  ASSERT_EQ(Set(u"NvOne", kNvBsRt, {1}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"VolOne", kBs, {1}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"NvTwo", kNvBsRt, {1}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"VolTwo", kBs, {1}), EFI_SUCCESS);
  // The driver's variables in its own order come first, then the volatile ones (the firmware's own,
  // such as SetupMode, among them); each once.
  std::vector<sim::ListedVariable> Stored;
  // EFI_NOT_FOUND is how a complete listing ends: there was no next variable. Another status would
  // mean that the list broke off early.
  ASSERT_EQ(Service->List(&Stored), EFI_NOT_FOUND);
  const auto Walked = Walk();
  // Strictly more, since the volatile variables come on top. The index Stored.size() used further
  // down relies on this too.
  ASSERT_GT(Walked.size(), Stored.size());
  std::vector<std::u16string> Ours;
  std::set<std::pair<std::u16string, std::string>> Seen;
  for (size_t Index = 0; Index < Walked.size(); ++Index) {
    const auto& [Name, Guid] = Walked[Index];
    if (Index < Stored.size()) {
      EXPECT_EQ(Name, Stored[Index].Name);
    }
    // The walk also returns the firmware's own variables, so the names are filtered by the tests'
    // vendor GUID before their order is compared.
    if (std::memcmp(&Guid, &kVendor, sizeof(Guid)) == 0) Ours.push_back(Name);
    // The GUID goes into the set as a string of its raw bytes, which can be ordered. Name and GUID
    // form the key together, as the same name under another GUID is a different variable; emplace
    // reports false on a repeat.
    EXPECT_TRUE(Seen.emplace(Name, std::string(reinterpret_cast<const char*>(&Guid), sizeof(Guid))).second);
  }
  EXPECT_EQ(Ours, (std::vector<std::u16string>{u"NvOne", u"NvTwo", u"VolOne", u"VolTwo"}));

  // A buffer too small where the walk crosses from the driver's variables to the volatile ones: the
  // size needed, nothing else.
  const auto& [LastStored, LastStoredGuid] = Walked[Stored.size() - 1];
  // There is room for 64 bytes of name in the payload itself; the shortage comes from the size
  // field set below.
  Bytes Payload(kNextName + 64, 0);
  Put(&Payload, 0, LastStoredGuid);
  // 4 bytes hold one character and a terminator, too little for the next name. The current name is
  // still written in full behind it, so the walk knows where it stands.
  Put<uint64_t>(&Payload, 16, 4);
  const Bytes Current = NameBytes(LastStored);
  PutBytes(&Payload, kNextName, Current);
  const Answer Small = Communicate(kFunctionNext, Payload);
  EXPECT_EQ(Small.Status, EFI_BUFFER_TOO_SMALL);
  // The size must be that of the first volatile name, terminator included, which shows that the
  // bridge had already moved on from the driver's list when it found the buffer too small.
  EXPECT_EQ(Take<uint64_t>(Small.Payload, 16), NameBytes(Walked[Stored.size()].first).size());
  EXPECT_EQ(Bytes(Small.Payload.begin() + kNextName, Small.Payload.begin() + kNextName + Current.size()), Current);

  // A name that is no variable.
  const Bytes Unknown = NameBytes(u"Nobody");
  // The full 64 bytes are offered again, so that the unknown name is what gets refused and not the
  // size.
  Put<uint64_t>(&Payload, 16, 64);
  PutBytes(&Payload, kNextName, Unknown);
  EXPECT_EQ(Communicate(kFunctionNext, Payload).Status, EFI_INVALID_PARAMETER);
}

// One variable for each pairing of storage and runtime access is written first, because after the
// switch the boot-services ones can no longer be created.
TEST_F(BridgeTest, AfterExitBootServicesOnlyRuntimeVariablesAreSeen) {
  Boot();
  ASSERT_EQ(Set(u"NvBs", kNv | kBs, {1}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"NvRt", kNvBsRt, {2}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"VolBs", kBs, {3}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"VolRt", kBs | kRt, {4}), EFI_SUCCESS);
  EXPECT_EQ(Communicate(kFunctionExitBootServices, {}).Status, EFI_SUCCESS);

  EXPECT_EQ(Get(u"NvBs").Status, EFI_NOT_FOUND);
  // With a buffer of 0 a visible variable would answer EFI_BUFFER_TOO_SMALL. EFI_NOT_FOUND shows
  // that a hidden one does not even give away its size.
  EXPECT_EQ(Get(u"NvBs", 0).Status, EFI_NOT_FOUND);
  EXPECT_EQ(Get(u"VolBs").Status, EFI_NOT_FOUND);
  EXPECT_EQ(Get(u"NvRt").Data, Bytes{2});
  EXPECT_EQ(Get(u"VolRt").Data, Bytes{4});
  EXPECT_FALSE(Walks(u"NvBs"));
  EXPECT_FALSE(Walks(u"VolBs"));
  EXPECT_TRUE(Walks(u"NvRt"));
  EXPECT_TRUE(Walks(u"VolRt"));

  struct Case {
    const char* What;
    std::u16string Name;
    uint32_t Attributes;
    Bytes Data;
    uint64_t Status;
  };
  // The rows run in order on shared state: "NvRt" goes from 2 to 8 and then, by the append, to 8,
  // 7. Deleting the hidden "NvBs" answers as if it did not exist, while deleting the visible
  // "VolRt" is refused as read-only.
  const Case Cases[] = {
      {"a hidden variable cannot be deleted", u"NvBs", 0, {}, EFI_NOT_FOUND},
      {"nor written", u"NvBs", kNv | kBs, {9}, EFI_INVALID_PARAMETER},
      {"a new boot-services variable", u"NewBs", kNv | kBs, {9}, EFI_INVALID_PARAMETER},
      {"a new volatile variable", u"NewVol", kBs | kRt, {9}, EFI_INVALID_PARAMETER},
      {"volatile attributes are no longer valid", u"VolRt", kBs | kRt, {9}, EFI_INVALID_PARAMETER},
      {"a volatile runtime variable is read-only", u"VolRt", 0, {}, EFI_WRITE_PROTECTED},
      {"a runtime variable is written", u"NvRt", kNvBsRt, {8}, EFI_SUCCESS},
      {"and appended to", u"NvRt", kNvBsRt | kAppend, {7}, EFI_SUCCESS},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    EXPECT_EQ(Set(C.Name, C.Attributes, C.Data), C.Status);
  }
  EXPECT_EQ(Stored(u"NvRt").Data, (Bytes{8, 7}));
  EXPECT_EQ(Get(u"VolRt").Data, Bytes{4});
  // Read on the driver itself, since the bridge hides this variable by now: neither the refused
  // delete nor the refused write reached it.
  EXPECT_EQ(Stored(u"NvBs").Data, Bytes{1});
  EXPECT_EQ(QueryInfo(kNv | kBs).Status, EFI_INVALID_PARAMETER);

  // Other SMM drivers are firmware: they still see every variable.
  uint16_t Name[] = {'N', 'v', 'B', 's', 0};
  EFI_GUID Guid = kVendor;
  uint8_t Data[4];
  uint64_t Size = sizeof(Data);
  uint32_t Attributes = 0;
  // The same variable that UEFI callers got EFI_NOT_FOUND for above, so the hiding belongs to the
  // communication path and not to the lookup both share.
  EXPECT_EQ(gBridgeSmmVariable.SmmGetVariable(Name, &Guid, &Attributes, &Size, Data), EFI_SUCCESS);
  EXPECT_EQ(Attributes, kNv | kBs);
}

TEST_F(BridgeTest, QueryVariableInfoReportsTheStoresLimits) {
  Boot();
  sim::StorageUsage Usage = Service->Query();
  ASSERT_EQ(Usage.Status, EFI_SUCCESS);
  const Query Nv = QueryInfo(kNvBsRt);
  ASSERT_EQ(Nv.Status, EFI_SUCCESS);
  EXPECT_EQ(Nv.Maximum, Usage.Maximum);
  // Space used by hardware error records is subtracted along with that of ordinary variables. The
  // maximum is widened first so that the subtraction is done in 64 bits.
  EXPECT_EQ(Nv.Remaining, uint64_t{Usage.Maximum} - Usage.Used - Usage.HardwareError);
  // The 4 bytes are what the shortest name takes, one character and its terminator; what is left
  // of the limit is the most data a variable can have.
  EXPECT_EQ(Nv.MaximumVariable, kNameAndDataMaximum - 4);

  ASSERT_EQ(Set(u"Nv", kNvBsRt, Bytes(100, 1)), EFI_SUCCESS);
  Usage = Service->Query();
  // The usage was read again after the write, so the bridge's figure has to follow the driver's
  // and not a value kept from the first query.
  EXPECT_EQ(QueryInfo(kNvBsRt).Remaining, uint64_t{Usage.Maximum} - Usage.Used - Usage.HardwareError);
  EXPECT_LT(QueryInfo(kNvBsRt).Remaining, Nv.Remaining);

  const Query Volatile = QueryInfo(kBs);
  ASSERT_EQ(Volatile.Status, EFI_SUCCESS);
  ASSERT_EQ(Set(u"Vol", kBs, Bytes(100, 1)), EFI_SUCCESS);
  EXPECT_EQ(QueryInfo(kBs).Maximum, Volatile.Maximum);
  // Less by more than the 100 data bytes: a volatile variable is charged for more than its data.
  // The maximum stays as it was.
  EXPECT_LT(QueryInfo(kBs).Remaining, Volatile.Remaining - 100);

  // Combinations UEFI calls invalid, and the deprecated authenticated-write attribute, which this
  // platform does not support whatever it is combined with.
  struct Case {
    uint32_t Attributes;
    uint64_t Status;
  };
  // kNv alone is invalid but kNv | 0x10 is unsupported, so the deprecated attribute has to be
  // tested before the combination rules. With 0x20 the query succeeds, although the write with
  // that attribute in the first test was refused.
  for (const Case& C : {Case{0, EFI_INVALID_PARAMETER}, Case{kNv, EFI_INVALID_PARAMETER},
                        Case{kRt, EFI_INVALID_PARAMETER}, Case{kNv | kRt, EFI_INVALID_PARAMETER},
                        Case{kBs | kRt | 0x8, EFI_INVALID_PARAMETER}, Case{kNvBsRt | 0x100, EFI_INVALID_PARAMETER},
                        Case{kNvBsRt | 0x10, EFI_UNSUPPORTED}, Case{kNv | 0x10, EFI_UNSUPPORTED},
                        Case{kNv | kRt | 0x10, EFI_UNSUPPORTED}, Case{kNvBsRt | 0x20, EFI_SUCCESS}}) {
    SCOPED_TRACE(C.Attributes);
    EXPECT_EQ(QueryInfo(C.Attributes).Status, C.Status);
  }
}

TEST_F(BridgeTest, VolatileVariablesHaveABudgetAndSurviveNoRestart) {
  Boot();
  // What the firmware's own volatile variables leave of the budget.
  const uint64_t Fresh = QueryInfo(kBs).Remaining;
  const Bytes Data(4000, 3);
  int Written = 0;
  uint64_t Status = EFI_SUCCESS;
  // The bound ends the loop if the budget were missing: 64 variables of 4000 bytes would then all
  // succeed, Status would stay EFI_SUCCESS and the check after the loop would fail.
  for (; Written < 64; ++Written) {
    Status = Set(u"Vol" + std::u16string(1, u'A' + Written), kBs, Data);
    if (Status != EFI_SUCCESS) break;
  }
  EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
  EXPECT_GT(Written, 10);
  // What remains must be less than one more such variable needs. A name like "VolA" takes 10 bytes
  // with its terminator, which leaves 90 of the 100 for whatever else is charged; a larger
  // remainder would mean the bridge gave up too early.
  EXPECT_LT(QueryInfo(kBs).Remaining, Data.size() + 100);
  // A full volatile budget must not stop non-volatile writes, which go to the driver's store.
  ASSERT_EQ(Set(u"Nv", kNvBsRt, {5}), EFI_SUCCESS);

  Restart();
  EXPECT_EQ(Get(u"VolA").Status, EFI_NOT_FOUND);
  EXPECT_EQ(Get(u"Nv").Data, Bytes{5});
  // Equal to the first reading, so the restart gave back the whole budget and the firmware's own
  // variables were charged once, not twice.
  EXPECT_EQ(QueryInfo(kBs).Remaining, Fresh);
}

TEST_F(BridgeTest, PoolExhaustionFailsAWriteAndKeepsWhatWasThere) {
  Boot();
  ASSERT_EQ(Set(u"Vol", kBs, {1, 2}), EFI_SUCCESS);
  // Counted after "Vol" exists; the same number at the end shows that the failed writes neither
  // leaked a block nor freed the old one.
  const long Blocks = HostPoolBlocks();
  HostFailAllocationsAfter(0);
  // An append needs memory for the longer value. The old value must stay in place until that is in
  // hand, or the failure would lose 1, 2.
  EXPECT_EQ(Set(u"Vol", kBs | kAppend, {3}), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Set(u"Other", kBs, {3}), EFI_OUT_OF_RESOURCES);
  HostFailAllocationsAfter(-1);
  EXPECT_EQ(Get(u"Vol").Data, (Bytes{1, 2}));
  EXPECT_EQ(Get(u"Other").Status, EFI_NOT_FOUND);
  EXPECT_EQ(HostPoolBlocks(), Blocks);

  // One allocation is let through before they fail, so that the initialization breaks off halfway
  // and not at its first step.
  HostFailAllocationsAfter(1);
  EXPECT_EQ(BridgeInitialize(Service->Protocol()), EFI_OUT_OF_RESOURCES);
  HostFailAllocationsAfter(-1);
  // After a failed initialization the bridge refuses the call with a status of its own, although
  // the driver beneath it is still there.
  EXPECT_EQ(Set(u"Nv", kNvBsRt, {1}), EFI_NOT_READY);
}

TEST_F(BridgeTest, LockedVariablesBecomeReadOnlyAtEndOfDxe) {
  Boot();
  // A lock request has the layout of a walk request: the GUID at offset 0, the name size at 16 and
  // the name at kNextName.
  auto Lock = [&](const std::u16string& Name) {
    const Bytes Encoded = NameBytes(Name);
    Bytes Payload(kNextName + Encoded.size(), 0);
    Put(&Payload, 0, kVendor);
    Put<uint64_t>(&Payload, 16, Encoded.size());
    PutBytes(&Payload, kNextName, Encoded);
    return Communicate(kFunctionLock, Payload).Status;
  };
  ASSERT_EQ(Set(u"Locked", kNvBsRt, {1}), EFI_SUCCESS);
  EXPECT_EQ(Lock(u"Locked"), EFI_SUCCESS);
  // The lock was accepted but does not bind yet: until End of DXE the variable can still be
  // written, so its value is 2 from here on.
  EXPECT_EQ(Set(u"Locked", kNvBsRt, {2}), EFI_SUCCESS);
  EXPECT_EQ(HostVarCheckEndOfDxeCalls(), 0);

  BridgeEndOfDxe();
  EXPECT_EQ(Set(u"Locked", kNvBsRt, {3}), EFI_WRITE_PROTECTED);
  // A delete counts as a write here, so a locked variable cannot be removed and created anew with
  // other contents.
  EXPECT_EQ(Set(u"Locked", 0, {}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Stored(u"Locked").Data, Bytes{2});
  EXPECT_EQ(Set(u"Free", kNvBsRt, {3}), EFI_SUCCESS);
  // The variable is still writable, but the time for asking is over: after End of DXE neither a
  // lock nor a property can be added.
  EXPECT_EQ(Lock(u"Free"), EFI_ACCESS_DENIED);
  Bytes Property(kPropertyName + NameBytes(u"Free").size(), 0);
  Put(&Property, 0, kVendor);
  Put<uint64_t>(&Property, 16, NameBytes(u"Free").size());
  PutBytes(&Property, kPropertyName, NameBytes(u"Free"));
  EXPECT_EQ(Communicate(kFunctionPropertySet, Property).Status, EFI_ACCESS_DENIED);

  // Ready to boot locks the variable policy, once; End of DXE's work is not done again.
  EXPECT_EQ(Communicate(kFunctionReadyToBoot, {}).Status, EFI_SUCCESS);
  EXPECT_EQ(Communicate(kFunctionReadyToBoot, {}).Status, EFI_SUCCESS);
  EXPECT_EQ(HostPolicyLocks(), 1);
  EXPECT_EQ(HostVarCheckEndOfDxeCalls(), 1);
}

// If the End of DXE event did not come, Ready to boot has to do its work first; otherwise the
// requested locks would not take effect in this boot.
TEST_F(BridgeTest, ReadyToBootWithoutEndOfDxeStillStartsTheChecks) {
  Boot();
  EXPECT_EQ(Communicate(kFunctionReadyToBoot, {}).Status, EFI_SUCCESS);
  EXPECT_EQ(HostVarCheckEndOfDxeCalls(), 1);
  EXPECT_EQ(HostPolicyLocks(), 1);
}

TEST_F(BridgeTest, AVariableCheckRefusalIsTheAnswerAndNothingIsStored) {
  Boot();
  // The cast works because char16_t and uint16_t have the same size. The check's own status must
  // come back to the caller, for the driver's variables and for the volatile ones alike.
  HostVarCheckRefuse(reinterpret_cast<const uint16_t*>(u"Checked"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"Checked", kNvBsRt, {1}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"Checked", kBs, {1}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Stored(u"Checked").Status, EFI_NOT_FOUND);
  EXPECT_EQ(Get(u"Checked").Status, EFI_NOT_FOUND);
}

TEST_F(BridgeTest, WithoutTheDriverOnlyVolatileVariablesAreServed) {
  Boot();
  // A null protocol is a valid way to start: the bridge comes up and serves what it keeps itself.
  ASSERT_EQ(BridgeInitialize(nullptr), EFI_SUCCESS);
  // A write fails as a device error because there is nowhere to put it, while reads and deletes
  // treat the missing store as an empty one and answer EFI_NOT_FOUND.
  EXPECT_EQ(Set(u"Nv", kNvBsRt, {1}), EFI_DEVICE_ERROR);
  EXPECT_EQ(Get(u"Nv").Status, EFI_NOT_FOUND);
  EXPECT_EQ(Set(u"Nv", 0, {}), EFI_NOT_FOUND);
  EXPECT_EQ(Set(u"Vol", kBs, {2}), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Vol").Data, Bytes{2});
  std::vector<std::u16string> Ours;
  for (const auto& [Name, Guid] : Walk()) {
    if (std::memcmp(&Guid, &kVendor, sizeof(Guid)) == 0) Ours.push_back(Name);
  }
  EXPECT_EQ(Ours, std::vector<std::u16string>{u"Vol"});
  const Query Nv = QueryInfo(kNvBsRt);
  // The query still succeeds and reports a store of size 0 instead of an error.
  EXPECT_EQ(Nv.Status, EFI_SUCCESS);
  EXPECT_EQ(Nv.Maximum, 0u);
  EXPECT_EQ(Nv.Remaining, 0u);
}

// A coprocessor that never answered while the driver loaded its stores: the driver runs with no store
// and refuses writes as a caller's mistake; the bridge says what it is.
TEST_F(BridgeTest, StoresThatDidNotLoadMakeNonVolatileVariablesUnavailable) {
  // Has to be set before Boot, as the stores are loaded during it.
  Config.Coprocessor.Present = false;
  Boot();
  ASSERT_EQ(Service->Query().Maximum, 0u);
  // The driver blames the caller's parameters, and passing that on would mislead; the next line
  // expects EFI_DEVICE_ERROR for the same write.
  EXPECT_EQ(Service->Set(u"Nv", kVendor, kNvBsRt, {1}).Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"Nv", kNvBsRt, {1}), EFI_DEVICE_ERROR);
  EXPECT_EQ(Set(u"Vol", kBs, {2}), EFI_SUCCESS);
  EXPECT_EQ(QueryInfo(kNvBsRt).Maximum, 0u);
}

// A coprocessor that stops answering costs the driver's whole wait on each exchange; after the first,
// the bridge asks it nothing more this boot, not even what the driver's cache would answer (the driver
// reloads the store whose write failed first), and the volatile variables go on.
TEST_F(BridgeTest, AfterTheCoprocessorTimesOutTheBridgeAsksItNothingMore) {
  Boot();
  ASSERT_EQ(Set(u"Before", kNvBsRt, {1}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Vol", kBs, {4}), EFI_SUCCESS);
  Coprocessor().SetNoAnswer(true);
  const uint64_t Status = Set(u"Lost", kNvBsRt, {2});
  EXPECT_EQ(Status, EFI_TIMEOUT);
  // Counted after the write that timed out. The comparison at the end covers the calls in between,
  // among them reads and a delete of "Before", which the driver holds.
  const uint64_t Requests = Coprocessor().Traffic().Requests;
  EXPECT_EQ(Set(u"After", kNvBsRt, {3}), EFI_DEVICE_ERROR);
  EXPECT_EQ(Get(u"Before").Status, EFI_DEVICE_ERROR);
  EXPECT_EQ(Set(u"Before", 0, {}), EFI_DEVICE_ERROR);
  // An empty name starts the walk. The 512 bytes of room rule out a small buffer as the cause, so
  // the error comes from the coprocessor's state.
  Bytes FirstName(kNextName + 512, 0);
  Put<uint64_t>(&FirstName, 16, 512);
  PutBytes(&FirstName, kNextName, NameBytes(u""));
  EXPECT_EQ(Communicate(kFunctionNext, FirstName).Status, EFI_DEVICE_ERROR);
  EXPECT_EQ(Set(u"Vol", kBs, {5}), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Vol").Data, Bytes{5});
  EXPECT_EQ(Coprocessor().Traffic().Requests, Requests);

  // The coprocessor must answer again before the restart, because the driver loads its stores
  // then. That "Before" is still 1 afterwards shows that the refused delete did not take effect
  // later either.
  Coprocessor().SetNoAnswer(false);
  Restart();
  EXPECT_EQ(Get(u"Before").Data, Bytes{1});
}

// The protocol is called directly, without a communication buffer, so the sizes, pointers and
// names arrive unpacked; the results must match those of the SMI path.
TEST_F(BridgeTest, SmmCallersUseTheSameRules) {
  Boot();
  uint16_t Name[] = {'S', 'm', 'm', 0};
  EFI_GUID Guid = kVendor;
  uint8_t First[] = {1, 2};
  uint8_t More[] = {3};
  EXPECT_EQ(gBridgeSmmVariable.SmmSetVariable(Name, &Guid, 0, 0, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(gBridgeSmmVariable.SmmSetVariable(Name, &Guid, kNvBsRt, sizeof(First), First), EFI_SUCCESS);
  EXPECT_EQ(gBridgeSmmVariable.SmmSetVariable(Name, &Guid, kNvBsRt | kAppend, sizeof(More), More), EFI_SUCCESS);
  EXPECT_EQ(Stored(u"Smm").Data, (Bytes{1, 2, 3}));

  uint16_t Walked[2] = {0, 0};
  // One byte cannot hold even the terminator of the empty starting name, so the call is invalid
  // and not merely short of room.
  uint64_t Size = 1;
  EXPECT_EQ(gBridgeSmmVariable.SmmGetNextVariableName(&Size, Walked, &Guid), EFI_INVALID_PARAMETER);
  // 4 bytes do hold the empty name, so the walk starts, but its first result does not fit. Size
  // then returns what is needed, which must be more than those 4 bytes.
  Size = sizeof(Walked);
  const uint64_t Status = gBridgeSmmVariable.SmmGetNextVariableName(&Size, Walked, &Guid);
  EXPECT_EQ(Status, EFI_BUFFER_TOO_SMALL);
  EXPECT_GT(Size, sizeof(Walked));

  uint64_t Maximum = 0, Remaining = 0, Largest = 0;
  EXPECT_EQ(gBridgeSmmVariable.SmmQueryVariableInfo(kNvBsRt, &Maximum, &Remaining, &Largest), EFI_SUCCESS);
  EXPECT_EQ(Maximum, Service->Query().Maximum);
}

}  // namespace
