// SPDX-License-Identifier: BSD-2-Clause-Patent
// Fuzz target: random SmmVariableService calls against an in-memory model of the variables that
// should exist. Writes, updates with the same or another size, deletes, writes that must be refused,
// reads with short buffers, on the mailbox path or (after End of DXE) the signed path, deferred
// writes that the periodic flush carries out, and restarts on what the files hold.
//
// After every step the variable it touched reads back as the model says and the enumeration lists
// exactly the model's variables; after a restart every variable reads back exactly. A refused write
// leaves every other variable alone; the variable it named keeps its old value or, where the driver
// may already have dropped it (a size change in the critical store that could not complete), is gone.
#include <map>
#include <optional>
#include <set>

#include "fuzz_support.h"
#include "store/store_loading.h"
#include "sim/memory_file_store.h"
#include "sim/signed_path.h"
#include "sim/variable_service_client.h"

namespace {

struct Key {
  std::u16string Name;
  EFI_GUID Guid;
  bool operator<(const Key& Other) const {
    if (Name != Other.Name) return Name < Other.Name;
    return std::memcmp(&Guid, &Other.Guid, sizeof(EFI_GUID)) < 0;
  }
};

struct Value {
  uint32_t Attributes;
  std::vector<uint8_t> Data;
  bool operator==(const Value&) const = default;
};

using Model = std::map<Key, Value>;

std::string Describe(const Key& K) {
  std::string Out;
  for (char16_t C : K.Name) Out += C < 128 ? static_cast<char>(C) : '?';
  return Out;
}

class Run {
 public:
  explicit Run(fuzz::FuzzInput& In) : In_(In) {
    const uint8_t Setup = In.Byte();
    static const uint32_t Sizes[] = {4096, 8192, 65536, 2048};
    CriticalStoreSize_ = Sizes[Setup & 3];
    Signed_ = (Setup & 4) != 0;
    // The first boot, on empty files, depends on these two choices only.
    Kept_ = fuzz::Boots(Settings()).Boot(Setup & 7, [this](sim::KeptMachine& Machine) { return BootOn(Machine); });
    Started();
  }

  void Step() {
    const uint8_t Kind = In_.Byte() % 16;
    if (Kind < 8) return Write(false);
    if (Kind < 10) return Delete();
    if (Kind == 10 && Signed_) return Write(true);
    if (Kind == 11) return ShortRead();
    if (Kind == 12) return Restart();
    if (Kind == 13) return (void)Service_->Query();
    Write(false);
  }

  void Restart() {
    Boot();
    for (const auto& [K, V] : Model_) CheckOne(K, "after a restart");
    CheckListing("after a restart");
  }

 private:
  Key PickKey() {
    const uint8_t Pick = In_.Byte();
    if (Pick < 128) {
      const fuzz::PaletteVariable& Variable = fuzz::Palette()[Pick % fuzz::Palette().size()];
      return Key{Variable.Name, Variable.Guid};
    }
    // Many distinct general-store variables, to reach the index and file-number limits.
    std::u16string Name = u"V";
    const uint8_t Number = In_.Byte();
    Name += static_cast<char16_t>(u'0' + Number / 100);
    Name += static_cast<char16_t>(u'0' + Number / 10 % 10);
    Name += static_cast<char16_t>(u'0' + Number % 10);
    return Key{Name, (Pick & 1) != 0 ? fuzz::kVendorGuid : fuzz::kOtherGuid};
  }

  static sim::SignedPathSettings Settings() {
    sim::SignedPathSettings Signed;
    Signed.Key = fuzz::FixedKey();
    return Signed;
  }

  bool BootOn(sim::KeptMachine& Machine) const {
    sim::SimPlatform& Platform = Machine.Machine().Platform();
    Platform.SetPcd32(kStoreTokenSpaceGuid, kCriticalStoreSizeToken, CriticalStoreSize_);
    Platform.SetCallRecording(false);
    Machine.Machine().Coprocessor().SetHistoryKept(false);
    Machine.Path().InstallStartUpProtocols();
    if (Machine.Machine().StartDriver() != EFI_SUCCESS) return false;
    Machine.Path().InstallClient();
    if (Signed_) Machine.Path().EndOfDxe();
    return true;
  }

  // A restart on what the files hold.
  void Boot() {
    Service_.reset();
    Kept_ = fuzz::Boots(Settings()).Restart([this](sim::KeptMachine& Machine) { return BootOn(Machine); });
    Started();
  }

  void Started() {
    FUZZ_CHECK(Kept_ != nullptr, "the driver does not start");
    // The signed path's services come back as built (sim/signed_path.h): their settings, every time.
    Kept_->Path().Coprocessor().SetHistoryKept(false);
    Kept_->Path().Auth().SetHistoryKept(false);
    Service_ = sim::VariableServiceClient::Locate();
    FUZZ_CHECK(Service_.has_value(), "no service");
  }

  // Runs the flush to its end, if one runs.
  void Settle() {
    sim::SmmPeriodicTimerDispatch& Timer = Kept_->Path().Timer();
    for (unsigned Tick = 0; Tick < 20000 && Timer.HandlerCount() != 0; ++Tick) Timer.FireTick();
    FUZZ_CHECK(Timer.HandlerCount() == 0, "the flush does not end");
  }

  void Write(bool Deferred) {
    const Key K = PickKey();
    const uint32_t Attributes = fuzz::MakeAttributes(In_);
    const std::vector<uint8_t> Data = fuzz::MakeData(In_, In_.Length(In_.Bool() ? 3500 : 64));
    sim::SetOptions Options;
    Options.Defer = Deferred;
    Options.Flush = Deferred;
    const Model Before = Model_;
    const bool Dropped = std::memcmp(&K.Guid, &fuzz::kDroppedGuid, sizeof(EFI_GUID)) == 0 && Service_->DeferralActive();
    const sim::SetResult Result = Service_->Set(K.Name, K.Guid, Attributes, Data, Options);
    Settle();
    if (Result.Status == EFI_SUCCESS && !Dropped) {
      if (Data.empty() || (Attributes & 0x6) == 0) {
        FUZZ_CHECK(Model_.erase(K) == 1, "a delete of a missing variable succeeded: " + Describe(K));
      } else {
        Model_[K] = Value{Attributes & ~0x40u, Data};
      }
    }
    if (Result.Status != EFI_SUCCESS) Resync(K, Value{Attributes & ~0x40u, Data});
    CheckOne(K, "after a write");
    CheckListing("after a write");
  }

  void Delete() {
    const Key K = PickKey();
    const sim::SetResult Result = Service_->Delete(K.Name, K.Guid);
    const bool Existed = Model_.count(K) != 0;
    const bool Dropped = std::memcmp(&K.Guid, &fuzz::kDroppedGuid, sizeof(EFI_GUID)) == 0 && Service_->DeferralActive();
    if (!Dropped) {
      FUZZ_CHECK((Result.Status == EFI_SUCCESS) == Existed,
                 "delete status " + std::to_string(Result.Status) + " for " + Describe(K));
      Model_.erase(K);
    }
    CheckOne(K, "after a delete");
    CheckListing("after a delete");
  }

  // A read with a buffer one byte short: the needed size, and nothing else.
  void ShortRead() {
    const Key K = PickKey();
    const auto Found = Model_.find(K);
    if (Found == Model_.end() || Found->second.Data.empty()) return;
    const bool Authenticated = In_.Bool();
    const sim::GetResult Got = Service_->Get(K.Name, K.Guid, Found->second.Data.size() - 1, Authenticated);
    FUZZ_CHECK(Got.Status == EFI_BUFFER_TOO_SMALL, "short read of " + Describe(K));
    FUZZ_CHECK(Got.DataSize == Found->second.Data.size(), "needed size of " + Describe(K));
    const sim::GetResult Whole = Service_->Get(K.Name, K.Guid, Found->second.Data.size(), Authenticated);
    FUZZ_CHECK(Whole.Status == EFI_SUCCESS && Whole.Data == Found->second.Data, "exact-size read of " + Describe(K));
  }

  // After a refused write: the variable reads as before, or as written, or is gone.
  void Resync(const Key& K, const Value& Written) {
    const sim::GetResult Got = Service_->Get(K.Name, K.Guid);
    const auto Found = Model_.find(K);
    if (Got.Status == EFI_NOT_FOUND) {
      Model_.erase(K);
      return;
    }
    FUZZ_CHECK(Got.Status == EFI_SUCCESS, "read after a refused write of " + Describe(K));
    const Value Now{Got.Attributes, Got.Data};
    FUZZ_CHECK((Found != Model_.end() && Now == Found->second) || Now == Written,
               "a refused write left other data in " + Describe(K));
    Model_[K] = Now;
  }

  void CheckOne(const Key& K, const std::string& When) {
    const sim::GetResult Got = Service_->Get(K.Name, K.Guid);
    const auto Found = Model_.find(K);
    if (Found == Model_.end()) {
      FUZZ_CHECK(Got.Status == EFI_NOT_FOUND, Describe(K) + " should be gone " + When);
      return;
    }
    FUZZ_CHECK(Got.Status == EFI_SUCCESS, Describe(K) + " does not read " + When + ", status " + std::to_string(Got.Status));
    FUZZ_CHECK(Got.Attributes == Found->second.Attributes, "attributes of " + Describe(K) + " " + When);
    FUZZ_CHECK(Got.Data == Found->second.Data, "data of " + Describe(K) + " " + When);
  }

  void CheckListing(const std::string& When) {
    std::vector<sim::ListedVariable> Listed;
    FUZZ_CHECK(Service_->List(&Listed) == EFI_NOT_FOUND, "the enumeration does not end " + When);
    std::set<Key> Seen;
    for (const sim::ListedVariable& Variable : Listed) {
      const Key K{Variable.Name, Variable.Guid};
      FUZZ_CHECK(Seen.insert(K).second, Describe(K) + " listed twice " + When);
      const auto Found = Model_.find(K);
      FUZZ_CHECK(Found != Model_.end(), Describe(K) + " listed but not in the model " + When);
      FUZZ_CHECK(Found->second.Attributes == Variable.Attributes, "listed attributes of " + Describe(K) + " " + When);
    }
    FUZZ_CHECK(Seen.size() == Model_.size(), "the enumeration misses a variable " + When);
  }

  fuzz::FuzzInput& In_;
  uint32_t CriticalStoreSize_ = 4096;
  bool Signed_ = false;
  sim::KeptMachine* Kept_ = nullptr;
  std::optional<sim::VariableServiceClient> Service_;
  Model Model_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::Execute(Data, Size, [](const uint8_t* Bytes, size_t Length) {
    fuzz::FuzzInput In(Bytes, Length);
    Run Sequence(In);
    for (unsigned Step = 0; Step < 48 && !In.Empty(); ++Step) Sequence.Step();
    Sequence.Restart();
  });
  return 0;
}
