// SPDX-License-Identifier: BSD-2-Clause-Patent
// The built CoprocVariableSmm.efi on the host: the PE32+ image mapped and relocated, its entry called
// with Microsoft-ABI firmware tables, its registrations checked and its answers compared with the
// host build's. The runs keep the driver away from hardware (a host process cannot trap port I/O or
// MMIO): the configuration gate closed, or open with the hand-off block that forces coprocessor
// mode 4, so every file operation stops at the mode gate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "front_end/driver_startup.h"
#include "front_end/smi_commands.h"
#include "front_end/variable_service.h"
#include "sim/driver_host.h"
#include "sim/sim_platform.h"
#include "sim/variable_service_client.h"
#include "store/store_loading.h"
#include "support/fake_firmware.h"
#include "support/pe_loader.h"
#include "transport/deferred_queue.h"
#include "transport/file_ops.h"

#ifndef COPROCVAR_UEFI_IMAGE
#define COPROCVAR_UEFI_IMAGE ""
#endif

namespace {

using imgtest::FakeFirmware;
using imgtest::LoadedImage;

// EFIAPI in the type makes the host compiler pass both arguments under the calling convention the
// image was built for. A plain function pointer would use the host's own convention, and the entry
// could find its arguments in the wrong registers.
typedef EFI_STATUS(EFIAPI* ImageEntryPoint)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

// Equals eight of the 0xC5 bytes with which Command fills the buffer. Change the two together, or
// an untouched status would count as an answer.
constexpr uint64_t kUnanswered = 0xC5C5C5C5C5C5C5C5ull;  // what the handler must overwrite
constexpr uint32_t kCriticalStoreSize = 0x10000;
constexpr UINT16 kSubsystemEfiRuntimeDriver = 12;
constexpr EFI_GUID kVendor = {0x3B5C2E7A, 0x11D0, 0x4E6F, {0x9A, 0x01, 0x5C, 0x7D, 0x22, 0x90, 0xAB, 0x44}};

// The defaults describe an open gate with the mode override present, so a test names just the
// settings it changes. Configure and RunOnHost both translate this structure and have to stay in
// step, or the two builds would be compared under different settings.
struct StartConfig {
  bool ServicesEnabled = true;
  bool ServicesSuppressed = false;
  bool ModeOverride = true;
  int HandOffMode = -1;  // -1: no hand-off mode block
};

// The mode sits in the fifth byte, behind four zero bytes: mode 2 gives {0, 0, 0, 0, 2}.
std::vector<uint8_t> HandOffModeData(int Mode) { return {0, 0, 0, 0, static_cast<uint8_t>(Mode)}; }

struct SmiAnswer {
  bool Answered = false;
  EFI_STATUS Status = 0;
  uint64_t Payload = 0;  // first payload word
  // Payload takes part in the comparison too. It stays 0 for a command without payload, so two
  // PROBE answers differ by status alone.
  bool operator==(const SmiAnswer&) const = default;
};

// What a caller of the driver can see, the same way for the image and for the host build.
struct Answers {
  EFI_STATUS Entry = 0;
  bool HandlerRegistered = false;
  bool ServiceInstalled = false;
  bool MarkerInstalled = false;
  // This and the next four fields are filled through the service table. Without a table they keep
  // their defaults in both builds and still compare equal.
  std::string CommandHandlerGuid;
  EFI_STATUS MissingRead = 0;
  uint8_t MissingReadDeferred = 0;
  bool Available = false;
  bool DeferralActive = false;
  SmiAnswer Probe;
  SmiAnswer Capacity;
  // A new field joins this comparison by itself, but it has to be filled for the image and for the
  // host build alike.
  bool operator==(const Answers&) const = default;
};

// GoogleTest prints both sides with this when a comparison fails. The stream is put back to
// decimal at the end because std::hex would otherwise stay in force for whatever is printed next.
std::ostream& operator<<(std::ostream& Out, const SmiAnswer& Answer) {
  if (!Answer.Answered) return Out << "unanswered";
  return Out << "status 0x" << std::hex << Answer.Status << " payload 0x" << Answer.Payload << std::dec;
}

std::ostream& operator<<(std::ostream& Out, const Answers& A) {
  return Out << std::hex << "{entry 0x" << A.Entry << std::dec << ", handler " << A.HandlerRegistered << ", service "
             << A.ServiceInstalled << ", marker " << A.MarkerInstalled << ", command GUID " << A.CommandHandlerGuid
             << ", missing read 0x" << std::hex << A.MissingRead << std::dec << " deferred "
             << int{A.MissingReadDeferred} << ", available " << A.Available << ", deferral " << A.DeferralActive
             << ", PROBE " << A.Probe << ", GET_QUEUE_CAPACITY " << A.Capacity << "}";
}

using RaiseFunction = std::function<void(void* Buffer, UINTN* Size)>;

// One command: 16-byte header, then PayloadSize bytes, all filled with the marker first.
SmiAnswer Command(uint8_t* Buffer, uint64_t Function, size_t PayloadSize, const RaiseFunction& Raise) {
  // The caller's buffer must hold the 16-byte header plus PayloadSize. Filling all of it first
  // means that bytes left by an earlier command cannot pass for an answer to this one.
  std::memset(Buffer, 0xC5, sizeof(SmiCommandHeader) + PayloadSize);
  std::memcpy(Buffer, &Function, sizeof(Function));
  UINTN Size = sizeof(SmiCommandHeader) + PayloadSize;
  // The callback returns nothing, so a command that was refused or had no handler shows up just as
  // a marker left in the status field.
  Raise(Buffer, &Size);
  SmiAnswer Answer;
  std::memcpy(&Answer.Status, Buffer + offsetof(SmiCommandHeader, ReturnStatus), sizeof(Answer.Status));
  // EFI_SUCCESS is 0 and differs from the marker, so it counts as answered, and so does an error
  // status the handler wrote.
  Answer.Answered = Answer.Status != kUnanswered;
  // Read only when the command has room for a whole word; with PayloadSize 0 these bytes lie past
  // the command. When GET_QUEUE_CAPACITY goes unanswered, Payload holds the marker, in both builds
  // alike.
  if (PayloadSize >= sizeof(Answer.Payload)) std::memcpy(&Answer.Payload, Buffer + 16, sizeof(Answer.Payload));
  return Answer;
}

// Asks the image and the host build the same questions, so that a difference can only come from
// the driver or its surroundings. Service may be null: the two commands are raised anyway, which
// shows that a closed gate leaves them unanswered. CommBuffer needs at least 24 bytes, the header
// and the 8-byte capacity.
void AskDriver(SmmVariableService* Service, uint8_t* CommBuffer, const RaiseFunction& Raise, Answers* A) {
  if (Service != nullptr) {
    const sim::VariableServiceClient Client(Service);
    A->CommandHandlerGuid = sim::GuidToString(Client.CommandHandlerGuid());
    const sim::GetResult Missing = Client.Get(u"NoSuchVariable", kVendor, 16);
    A->MissingRead = Missing.Status;
    A->MissingReadDeferred = Missing.Deferred;
    // Comparing with FALSE turns any nonzero BOOLEAN into true, so two builds that return
    // different nonzero values still agree.
    A->Available = Service->IsServiceAvailable(Service) != FALSE;
    A->DeferralActive = Client.DeferralActive();
  }
  A->Probe = Command(CommBuffer, PROBE, 0, Raise);
  A->Capacity = Command(CommBuffer, GET_QUEUE_CAPACITY, 8, Raise);
}

// The host build of the same sources on the simulated platform, configured alike.
struct HostRun {
  Answers Result;
  size_t PoolAllocationsInUse = 0;
};

// FailPoolSize names the size of the pool allocations to refuse. The failed-entry test passes the
// staging buffer size here and to the fake firmware, so both builds fail at the same request.
HostRun RunOnHost(const StartConfig& Config, size_t FailPoolSize = 0) {
  sim::SimPlatform Platform;
  Platform.SetPcdBool(kStoreTokenSpaceGuid, kServicesEnabledToken, Config.ServicesEnabled);
  Platform.SetPcdBool(kStoreTokenSpaceGuid, kServicesSuppressedToken, Config.ServicesSuppressed);
  Platform.SetPcd32(kStoreTokenSpaceGuid, kCriticalStoreSizeToken, kCriticalStoreSize);
  if (Config.ModeOverride) Platform.AddGuidHob(kModeOverrideHobGuid, {});
  if (Config.HandOffMode >= 0) Platform.AddGuidHob(kHandOffModeHobGuid, HandOffModeData(Config.HandOffMode));
  Platform.FailAllocationsOfSize(FailPoolSize);
  HostRun Run;
  // The tokens, blocks and allocation failures above have to be in place by now, since the gate
  // and the mode are decided during the start.
  Run.Result.Entry = sim::StartDriver();
  // Counted before the questions are asked, so that it shows what the start alone left allocated.
  Run.PoolAllocationsInUse = Platform.PoolAllocationsInUse();
  auto* Service = static_cast<SmmVariableService*>(Platform.FindSmmProtocol(kSmmVariableServiceGuid));
  Run.Result.HandlerRegistered = Platform.SmiHandlerCount(kSmiCommandHandlerGuid) != 0;
  Run.Result.ServiceInstalled = Service != nullptr;
  Run.Result.MarkerInstalled = Platform.HasBsProtocol(kDriverMarkerProtocolGuid);
  const RaiseFunction Raise = [&](void* Buffer, UINTN* Size) {
    (void)Platform.RaiseSmi(kSmiCommandHandlerGuid, Buffer, Size);
  };
  // 64 bytes are enough for the larger of the two commands, which takes 24.
  AskDriver(Service, Platform.AllocateCommunication(64), Raise, &Run.Result);
  return Run;
}

// Holds one firmware and one image loaded for it. The order of use is Fresh, Configure, any
// further change to the firmware, Start, then the questions; SetUp has already done the first
// Fresh, so a test with a single start begins at Configure.
class UefiImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so Fresh does not run and Firmware_ stays null. TearDown is
    // still called after a skip.
    if (std::string(COPROCVAR_UEFI_IMAGE).empty()) GTEST_SKIP() << "clang++ or lld-link missing: no image built";
    Fresh();
  }

  // Covers the last image of a test; the earlier ones in a loop are checked when Fresh replaces
  // them.
  void TearDown() override { CheckHygiene(); }

  // A newly loaded image on new firmware, as for a fresh boot.
  void Fresh() {
    // Has to come before the resets, which discard the counters of the previous run.
    CheckHygiene();
    Image_.reset();
    // Assigning the new firmware directly would build it while the old one still existed. The
    // explicit reset ends the old one first.
    Firmware_.reset();
    Firmware_ = std::make_unique<FakeFirmware>();
    std::string Error;
    Image_ = LoadedImage::Load(COPROCVAR_UEFI_IMAGE, &Error);
    // When SetUp makes this call, a failed load is a fatal failure, and GoogleTest then does not
    // run the test body.
    ASSERT_NE(Image_, nullptr) << COPROCVAR_UEFI_IMAGE << ": " << Error;
  }

  // The checks are EXPECTs so that one broken rule does not hide the others. They are counters
  // kept over the whole life of the firmware, so a fault during the entry, a command or a later
  // boot event is caught here without the test asking for it.
  void CheckHygiene() const {
    // Null after a skip and on the first call from SetUp, when there is nothing to check yet.
    if (Firmware_ == nullptr) return;
    EXPECT_EQ(Firmware_->UnexpectedCalls(), 0u) << "the image called a service slot it has no business calling";
    EXPECT_EQ(Firmware_->PoolFaults(), 0u) << "the image freed pool memory it did not own";
    EXPECT_EQ(Firmware_->UnloadedImageCalls(), 0u) << "the core called into the image after unloading it";
    EXPECT_EQ(Firmware_->PcdAssertions(), 0u) << "the image read a token the firmware never declared";
    EXPECT_EQ(Firmware_->BootPoolInUse(), 0u) << "the image kept the token names it was handed";
  }

  // Has to run before Start. The hand-off blocks are added in the order override, then mode, and a
  // test that adds blocks of its own afterwards relies on the override being block 0.
  void Configure(const StartConfig& Config) {
    Firmware_->SetPcdBool(kStoreTokenSpaceGuid, kServicesEnabledToken, Config.ServicesEnabled);
    Firmware_->SetPcdBool(kStoreTokenSpaceGuid, kServicesSuppressedToken, Config.ServicesSuppressed);
    Firmware_->SetPcd32(kStoreTokenSpaceGuid, kCriticalStoreSizeToken, kCriticalStoreSize);
    if (Config.ModeOverride) Firmware_->AddGuidHob(kModeOverrideHobGuid, {});
    if (Config.HandOffMode >= 0) Firmware_->AddGuidHob(kHandOffModeHobGuid, HandOffModeData(Config.HandOffMode));
  }

  // The SMM core's dispatch of the image: its entry, and the image unloaded when the entry fails.
  EFI_STATUS Start() {
    const auto Entry = reinterpret_cast<ImageEntryPoint>(Image_->EntryPoint());
    const EFI_STATUS Status = Entry(&ImageHandle_, Firmware_->SystemTable());
    // EFI_ERROR is true for error codes but not for success or warnings. Telling the firmware the
    // address range lets it count later calls into the image, while Image_ itself stays loaded
    // until the next Fresh or the end of the test.
    if (EFI_ERROR(Status)) Firmware_->UnloadImage(Image_->Base(), Image_->Size());
    return Status;
  }

  // Returns null when the table was not installed. A non-null result points into the image's
  // memory, so it must not be kept across Fresh.
  SmmVariableService* InstalledService() const {
    for (const imgtest::InstalledProtocol& Entry : Firmware_->SmmProtocols()) {
      if (sim::GuidEquals(Entry.Guid, kSmmVariableServiceGuid)) return static_cast<SmmVariableService*>(Entry.Interface);
    }
    return nullptr;
  }

  bool HandlerRegistered() const {
    for (const imgtest::RegisteredHandler& Entry : Firmware_->Handlers()) {
      if (sim::GuidEquals(Entry.Type, kSmiCommandHandlerGuid)) return true;
    }
    return false;
  }

  bool MarkerInstalled() const {
    for (const imgtest::InstalledProtocol& Entry : Firmware_->BootProtocols()) {
      if (sim::GuidEquals(Entry.Guid, kDriverMarkerProtocolGuid)) return true;
    }
    return false;
  }

  // The lambda holds the fixture and looks up Firmware_ at the time of the call, so it reaches the
  // current firmware even after Fresh has replaced it.
  RaiseFunction Raise() {
    return [this](void* Buffer, UINTN* Size) { (void)Firmware_->RaiseSmi(kSmiCommandHandlerGuid, Buffer, Size); };
  }

  // The image's counterpart of RunOnHost, with the same fields filled in the same order. The
  // questions are asked whatever the entry returned.
  Answers StartAndAsk() {
    Answers A;
    A.Entry = Start();
    A.HandlerRegistered = HandlerRegistered();
    A.ServiceInstalled = InstalledService() != nullptr;
    A.MarkerInstalled = MarkerInstalled();
    AskDriver(InstalledService(), Firmware_->Communication(), Raise(), &A);
    return A;
  }

  // Looks for an entry equal in full, arguments included, anywhere in the log. It tells that a
  // call happened, not when; tests that care about order compare positions in the log themselves.
  bool Logged(const std::string& Entry) const {
    const std::vector<std::string>& Calls = Firmware_->Calls();
    return std::find(Calls.begin(), Calls.end(), Entry) != Calls.end();
  }

  // Declared before Image_ and therefore destroyed after it, the same order in which Fresh
  // releases the two.
  std::unique_ptr<FakeFirmware> Firmware_;
  std::unique_ptr<LoadedImage> Image_;
  // Only its address is used, as a handle that is not null.
  UINT8 ImageHandle_ = 0;
};

TEST_F(UefiImageTest, LoadsAsARelocatedSmmDriverImage) {
  EXPECT_EQ(Image_->Subsystem(), kSubsystemEfiRuntimeDriver);
  // At the preferred base the relocation delta would be zero, and a wrong or missing relocation
  // would go unnoticed.
  EXPECT_NE(reinterpret_cast<uintptr_t>(Image_->Base()), Image_->PreferredBase()) << "relocations not exercised";
  EXPECT_GT(Image_->RelocationsApplied(), 0u);
  EXPECT_TRUE(Image_->Contains(Image_->EntryPoint()));
}

// The second case has the enable token TRUE and is still closed, so suppression wins over
// enabling.
TEST_F(UefiImageTest, ClosedGateRegistersNothingAsInTheHostBuild) {
  const struct {
    const char* What;
    StartConfig Config;
  } kCases[] = {
      {"services-enabled token FALSE", {.ServicesEnabled = false}},
      {"services suppressed", {.ServicesEnabled = true, .ServicesSuppressed = true}},
  };
  for (const auto& Case : kCases) {
    SCOPED_TRACE(Case.What);
    Fresh();
    Configure(Case.Config);
    const Answers Image = StartAndAsk();
    // The comparison with the host build finds differences between the two; the fixed expectations
    // after it find a mistake that both builds share.
    EXPECT_EQ(Image, RunOnHost(Case.Config).Result);
    EXPECT_EQ(Image.Entry, EFI_SUCCESS);
    EXPECT_FALSE(Image.HandlerRegistered);
    EXPECT_FALSE(Image.ServiceInstalled);
    EXPECT_FALSE(Image.MarkerInstalled);
    EXPECT_TRUE(Firmware_->SmmProtocols().empty());
    // The gate is read through the configuration-database protocol, by token space and number.
    EXPECT_TRUE(Logged("PCD.GetBool " + sim::GuidToString(kStoreTokenSpaceGuid) + " 0x10000227"));
    // The library stage ran all the same: the SMM system table came from the SMM base protocol.
    EXPECT_TRUE(Logged("SmmBase2.GetSmstLocation"));
  }
}

TEST_F(UefiImageTest, OpenGateInModeFourServesThroughTheRealTables) {
  const StartConfig Config;  // gate open, coprocessor mode forced to 4
  Configure(Config);
  const Answers Image = StartAndAsk();
  EXPECT_EQ(Image, RunOnHost(Config).Result);

  EXPECT_EQ(Image.Entry, EFI_SUCCESS);
  // An ASSERT, because the next lines index element 0.
  ASSERT_EQ(Firmware_->Handlers().size(), 1u);
  EXPECT_EQ(sim::GuidToString(Firmware_->Handlers()[0].Type), sim::GuidToString(kSmiCommandHandlerGuid));
  // A handler address inside the mapped range shows that the pointer given to the firmware belongs
  // to the relocated image, not to its preferred base.
  EXPECT_TRUE(Image_->Contains(reinterpret_cast<const void*>(Firmware_->Handlers()[0].Handler)));
  const SmmVariableService* Service = InstalledService();
  ASSERT_NE(Service, nullptr);
  EXPECT_TRUE(Image_->Contains(Service)) << "the installed table is the image's own";
  // The firmware publishes boot protocols of its own, so the marker is counted by GUID rather than
  // by the length of the list.
  size_t Markers = 0;
  for (const imgtest::InstalledProtocol& Entry : Firmware_->BootProtocols()) {
    if (!sim::GuidEquals(Entry.Guid, kDriverMarkerProtocolGuid)) continue;
    ++Markers;
    EXPECT_EQ(Entry.Interface, nullptr);
    EXPECT_EQ(Entry.Type, EFI_NATIVE_INTERFACE);
  }
  EXPECT_EQ(Markers, 1u);
  // The transfer buffer of the direct path is memory the operating system never takes over.
  ASSERT_EQ(Firmware_->Pages().size(), 1u);
  EXPECT_EQ(Firmware_->Pages()[0].Type, EfiReservedMemoryType);

  EXPECT_EQ(Image.CommandHandlerGuid, sim::GuidToString(kSmiCommandHandlerGuid));
  // The mode gate stops the file operation, yet the caller gets the plain answer for an absent
  // variable, not deferred and not a device error.
  EXPECT_EQ(Image.MissingRead, EFI_NOT_FOUND);
  EXPECT_EQ(Image.MissingReadDeferred, 0);
  EXPECT_TRUE(Image.Available);
  EXPECT_TRUE(Image.DeferralActive);
  EXPECT_EQ(Image.Probe, (SmiAnswer{true, EFI_SUCCESS, 0}));
  EXPECT_EQ(Image.Capacity, (SmiAnswer{true, EFI_SUCCESS, kQueueCapacity}));
  // The SMRAM ranges are known before the transfer-buffer pages are taken, or the pages would be refused.
  const std::vector<std::string>& Calls = Firmware_->Calls();
  // A missing entry gives Calls.end(). If the range query were missing, Ranges < Pages would fail,
  // but if the page allocation were missing it would hold, which is why Pages is checked against
  // the end as well.
  const auto Ranges = std::find(Calls.begin(), Calls.end(), "SmmAccess2.GetCapabilities");
  const auto Pages = std::find(Calls.begin(), Calls.end(), "BS.AllocatePages 16");
  EXPECT_LT(Ranges, Pages);
  EXPECT_NE(Pages, Calls.end());
}

// Without a mode block deferral is active, and a mode 2 block turns it off. In the rows with mode
// 2, an expected true therefore means that the walk stopped before the block, and false that it
// was found. The mode 1 row shows that a block which is found does not by itself refuse deferral.
TEST_F(UefiImageTest, HandOffBlocksAreFoundOnlyWithinTheList) {
  using Old = FakeFirmware::OldHobList;
  // Bytes 2 and 3 are the length field of a HOB header, here 0. A walk that just added the length
  // to its address would stay on this block forever.
  const std::vector<uint8_t> kZeroLengthBlock = {0x04, 0x00, 0x00, 0x00, 0, 0, 0, 0};
  const struct {
    const char* What;
    int Mode;
    bool ZeroLengthBlockFirst;
    Old OldList;
    bool ListEndsBeforeMode;
    bool DeferralActive;
  } kCases[] = {
      {"mode 2 refuses deferral", 2, false, Old::Below, false, false},
      {"mode 1 allows it", 1, false, Old::Below, false, true},
      {"a zero-length block ends the walk", 2, true, Old::Below, false, true},
      {"the end address names the old list above the copy", 2, false, Old::Above, false, false},
      {"the end address names the old list below the copy, and a block there", 2, false, Old::Below, true, false},
      {"the list ends where the hand-off information says", 2, false, Old::None, true, true},
  };
  for (const auto& Case : kCases) {
    SCOPED_TRACE(Case.What);
    Fresh();
    Configure(StartConfig{});  // block 0: the mode override, without which the driver would reach for hardware
    Firmware_->SetOldHobList(Case.OldList);
    // Goes in between the override and the mode block, so that a walk ending here has seen the
    // first but not the second.
    if (Case.ZeroLengthBlockFirst) Firmware_->AddRawHob(kZeroLengthBlock);
    // The list is cut behind block 0. The mode block added next becomes block 1 and lies outside
    // the list, although its bytes are in memory.
    if (Case.ListEndsBeforeMode) Firmware_->EndHobListAt(1);
    Firmware_->AddGuidHob(kHandOffModeHobGuid, HandOffModeData(Case.Mode));
    ASSERT_EQ(Start(), EFI_SUCCESS);
    SmmVariableService* Service = InstalledService();
    ASSERT_NE(Service, nullptr);
    EXPECT_EQ(Service->IsDeferralActive(Service) != FALSE, Case.DeferralActive);
  }
}

// A token is read only when the database says it exists with the type read; otherwise it reads as
// its default. Reading it anyway asserts on a DEBUG firmware and yields garbage on a RELEASE one.
TEST_F(UefiImageTest, TokensTheFirmwareNeverDeclaredReadAsTheirDefaults) {
  const std::string StoreSpace = sim::GuidToString(kStoreTokenSpaceGuid);
  const std::string TransferSpace = sim::GuidToString(kTransferBufferTokenSpaceGuid);
  const struct {
    const char* What;
    imgtest::PcdBuild Build;
    bool DeclareStoreTokens;
    bool EnableTokenAs32;
    bool Served;
  } kCases[] = {
      {"no token space declared, DEBUG firmware", imgtest::PcdBuild::Debug, false, false, false},
      {"no token space declared, RELEASE firmware", imgtest::PcdBuild::Release, false, false, false},
      {"store tokens declared, the transfer-buffer token not", imgtest::PcdBuild::Release, true, false, true},
      {"enable token declared with another type", imgtest::PcdBuild::Debug, true, true, false},
  };
  for (const auto& Case : kCases) {
    SCOPED_TRACE(Case.What);
    Fresh();
    Firmware_->SetPcdBuild(Case.Build);
    if (Case.DeclareStoreTokens) Configure(StartConfig{});
    // Has to follow Configure, which declares the same token as a BOOLEAN; the later call sets the
    // type the driver finds.
    if (Case.EnableTokenAs32) Firmware_->SetPcd32(kStoreTokenSpaceGuid, kServicesEnabledToken, 1);
    // Configure would have added the override; without it the block is added by hand to keep the
    // driver away from hardware.
    if (!Case.DeclareStoreTokens) Firmware_->AddGuidHob(kModeOverrideHobGuid, {});
    EXPECT_EQ(Start(), EFI_SUCCESS);
    EXPECT_EQ(HandlerRegistered(), Case.Served);
    EXPECT_EQ(InstalledService() != nullptr, Case.Served);
    EXPECT_TRUE(Logged("PcdInfo.GetInfo " + StoreSpace + " 0x10000227"));
    // Expected in every row, so the existence of this token is asked even where the gate turns out
    // closed.
    EXPECT_TRUE(Logged("PcdInfo.GetInfo " + TransferSpace + " 0x80000039"));
    EXPECT_FALSE(Logged("PCD.Get32 " + TransferSpace + " 0x80000039")) << "no fallback buffer from garbage";
    // In the last row this is true && !true, so false: the type mismatch must be noticed before
    // the value is read.
    EXPECT_EQ(Logged("PCD.GetBool " + StoreSpace + " 0x10000227"), Case.DeclareStoreTokens && !Case.EnableTokenAs32);
  }
}

// PROBE has no payload, so each buffer is 16 bytes long. A start 8 bytes before a boundary puts
// half of it on either side, which tests that the whole range is checked and not just its first
// byte.
TEST_F(UefiImageTest, CommunicationBufferMustLieOutsideSmramInCommunicationMemory) {
  Configure(StartConfig{});
  ASSERT_EQ(Start(), EFI_SUCCESS);
  uint8_t* const Comm = Firmware_->Communication();
  uint8_t* const Smram = Firmware_->Smram();
  uint8_t* const Boot = Firmware_->BootData();
  // The communication memory is described by two neighbouring map entries that meet here. A buffer
  // across the seam is valid although neither entry contains it alone.
  const size_t Half = Firmware_->CommunicationSize() / 2;
  // Ordinary memory of the test process, which the fake memory map does not list.
  std::vector<uint8_t> Heap(64);
  // The order of the values matters, as the loop compares phases with < and >=. A boot event
  // cannot be taken back, so the cases must be sorted by phase.
  enum Phase { kBeforeEndOfDxe, kAfterEndOfDxe, kAfterReadyToLock };
  const struct {
    Phase When;
    const char* What;
    uint8_t* Buffer;
    bool Answered;
  } kCases[] = {
      {kBeforeEndOfDxe, "communication memory", Comm + 64, true},
      {kBeforeEndOfDxe, "boot-services memory, before End of DXE", Boot, true},
      {kBeforeEndOfDxe, "SMRAM", Smram + 4096, false},
      {kBeforeEndOfDxe, "across the start of SMRAM", Smram - 8, false},
      {kBeforeEndOfDxe, "across the end of SMRAM", Boot - 8, false},
      {kAfterEndOfDxe, "runtime memory, first entry", Comm + 64, true},
      {kAfterEndOfDxe, "across two neighbouring runtime entries", Comm + Half - 8, true},
      {kAfterEndOfDxe, "boot-services memory, after End of DXE", Boot, false},
      {kAfterEndOfDxe, "memory missing from the map", Heap.data(), false},
      {kAfterEndOfDxe, "SMRAM, although reserved memory", Smram + 4096, false},
      {kAfterReadyToLock, "runtime memory, after the lock", Comm + 64, true},
      {kAfterReadyToLock, "boot-services memory, after the lock", Boot, false},
  };
  Phase Current = kBeforeEndOfDxe;
  size_t CallsAtLock = 0;
  for (const auto& Case : kCases) {
    SCOPED_TRACE(Case.What);
    if (Current < kAfterEndOfDxe && Case.When >= kAfterEndOfDxe) {
      // Installing the protocol runs the driver's notification, by the end of which the memory map
      // must have been fetched. Later buffers are judged by that map.
      Firmware_->InstallSmmProtocol(kSmmEndOfDxeProtocolGuid, nullptr);
      EXPECT_TRUE(Logged("BS.GetMemoryMap"));
    }
    // A separate if rather than an else, so that a case going straight to the last phase would
    // still pass through End of DXE first.
    if (Current < kAfterReadyToLock && Case.When == kAfterReadyToLock) {
      Firmware_->InstallSmmProtocol(kSmmReadyToLockProtocolGuid, nullptr);
      // Taken after the notifications have run, so calls made while the lock is being announced do
      // not count; those made by later commands and reads do.
      CallsAtLock = Firmware_->Calls().size();
    }
    Current = Case.When;
    EXPECT_EQ(Command(Case.Buffer, PROBE, 0, Raise()).Answered, Case.Answered);
  }
  // Once SMM is locked nothing outside SMRAM is called: no boot service, no configuration read.
  const sim::VariableServiceClient Client(InstalledService());
  (void)Client.Get(u"NoSuchVariable", kVendor, 16);
  for (size_t Index = CallsAtLock; Index < Firmware_->Calls().size(); ++Index) {
    const std::string& Call = Firmware_->Calls()[Index];
    // rfind with position 0 can match only at the start of the string, so each test asks whether
    // the entry begins with that prefix.
    EXPECT_TRUE(Call.rfind("BS.", 0) != 0 && Call.rfind("PCD.", 0) != 0 && Call.rfind("PcdInfo.", 0) != 0)
        << "after the lock: " << Call;
  }
}

TEST_F(UefiImageTest, FailedEntryTearsDownTheLibraryStage) {
  const StartConfig Config;
  Configure(Config);
  // Only requests of this size fail. The library stage before it succeeds, which leaves hooks and
  // records that the failed entry has to undo.
  Firmware_->FailPoolAllocationsOfSize(kStagingBufferSize);
  const EFI_STATUS Status = Start();
  const HostRun Host = RunOnHost(Config, kStagingBufferSize);
  EXPECT_EQ(Status, Host.Result.Entry);
  EXPECT_TRUE(EFI_ERROR(Status));
  EXPECT_FALSE(HandlerRegistered());
  EXPECT_EQ(InstalledService(), nullptr);
  // Every notification of the image is unhooked, the backend's and the driver's library-stage ones
  // alike, and the backend's SMRAM records are released, so what is left is what the host build leaves.
  for (const EFI_GUID& Guid : {kSmmReadyToLockProtocolGuid, kSmmEndOfDxeProtocolGuid, kVariableClientProtocolGuid}) {
    EXPECT_EQ(Firmware_->ActiveNotifications(Guid), 0u) << sim::GuidToString(Guid);
  }
  EXPECT_EQ(Firmware_->PoolAllocationsInUse(), Host.PoolAllocationsInUse);
  // Later boot events find nothing of the unloaded image to call (checked by CheckHygiene).
  Firmware_->InstallSmmProtocol(kSmmEndOfDxeProtocolGuid, nullptr);
  // Static, because the firmware outlives the test body and must not be left with a pointer to a
  // dead local.
  static VariableClientProtocol Client = {};
  Firmware_->InstallSmmProtocol(kVariableClientProtocolGuid, &Client);
}

// The first two rows lack what the entry cannot do without, so it fails. The others return success
// with less service. In the last row the table and handler are installed, but no buffer can be
// shown to lie outside SMRAM, so commands stay unanswered; hence separate columns for the two.
TEST_F(UefiImageTest, StartsOnlyWithTheFirmwareItNeeds) {
  const struct {
    const char* What;
    std::function<void(FakeFirmware&)> Break;
    EFI_STATUS Entry;
    bool ServiceInstalled;
    bool Answered;
  } kCases[] = {
      {"no system table signature", [](FakeFirmware& F) { F.BreakSystemTableSignature(); }, EFI_INVALID_PARAMETER,
       false, false},
      {"no SMM base protocol", [](FakeFirmware& F) { F.RemoveBootProtocol(kSmmBase2ProtocolGuid); }, EFI_NOT_FOUND,
       false, false},
      {"no configuration database: the gate stays closed",
       [](FakeFirmware& F) { F.RemoveBootProtocol(kPcdProtocolGuid); }, EFI_SUCCESS, false, false},
      {"no database information: no token can be shown to exist, the gate stays closed",
       [](FakeFirmware& F) { F.RemoveBootProtocol(kGetPcdInfoProtocolGuid); }, EFI_SUCCESS, false, false},
      {"no SMRAM ranges: no buffer is trusted", [](FakeFirmware& F) { F.RemoveBootProtocol(kSmmAccess2ProtocolGuid); },
       EFI_SUCCESS, true, false},
  };
  for (const auto& Case : kCases) {
    SCOPED_TRACE(Case.What);
    Fresh();
    Configure(StartConfig{});
    // After Configure, so that the removed piece is the one difference from a working start.
    Case.Break(*Firmware_);
    EXPECT_EQ(Start(), Case.Entry);
    EXPECT_EQ(InstalledService() != nullptr, Case.ServiceInstalled);
    EXPECT_EQ(HandlerRegistered(), Case.ServiceInstalled);
    // Also raised after a failed entry, where no handler is left and the marker stays in place.
    EXPECT_EQ(Command(Firmware_->Communication(), PROBE, 0, Raise()).Answered, Case.Answered);
  }
}

}  // namespace
