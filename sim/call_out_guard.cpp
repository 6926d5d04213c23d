// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/call_out_guard.h"

#include <array>
#include <stdexcept>
#include <utility>

namespace sim {

namespace {

// Catches calls that leave SMRAM in two ways: protocol tables are filled with stubs that refuse
// and report a call, and the platform's call record is compared with a snapshot taken at the lock.
// The stubs get no context argument, so they find the guard through this one pointer, set by the
// constructor and cleared by the destructor. Tables have to be marked before Lock(), which
// overwrites them. Violations() joins both sources.
CallOutGuard* gGuard = nullptr;

// Entry I of a poisoned table. Whatever its arguments, it records the call and refuses it.
template <size_t I>
EFI_STATUS EFIAPI PoisonedEntry() {
  if (gGuard != nullptr) gGuard->Hit(I);
  return EFI_ACCESS_DENIED;
}

// Makes one function per index, so that a slot knows its own number: slot 3 holds the instance
// with I = 3 and reports entry 3.
template <size_t... I>
constexpr std::array<void*, sizeof...(I)> PoisonedTable(std::index_sequence<I...>) {
  return {reinterpret_cast<void*>(&PoisonedEntry<I>)...};
}

const auto kPoisoned = PoisonedTable(std::make_index_sequence<CallOutGuard::kPoisonedEntries>());

const char* const kBootServiceOperations[] = {"BsInstallProtocolInterface", "BsAllocatePages", "PcdGetBool",
                                              "PcdGet32"};

}  // namespace

CallOutGuard::CallOutGuard(SimPlatform& Platform) : Platform_(Platform) {
  if (gGuard != nullptr) throw std::logic_error("one call-out guard at a time");
  gGuard = this;
}

CallOutGuard::~CallOutGuard() {
  for (Marked& Entry : Marked_) {
    for (size_t Index = 0; Index < Entry.Saved.size(); ++Index) Entry.Table[Index] = Entry.Saved[Index];
  }
  gGuard = nullptr;
}

void CallOutGuard::PoisonBsProtocol(const EFI_GUID& Guid) {
  auto Table = std::make_unique<void*[]>(kPoisonedEntries);
  for (size_t Index = 0; Index < kPoisonedEntries; ++Index) Table[Index] = kPoisoned[Index];
  (void)Platform_.InstallBsProtocol(Guid, Table.get());
  BsTables_.push_back(std::move(Table));
}

void CallOutGuard::MarkOutside(void* Table, size_t Entries, const std::string& Name) {
  if (Entries > kPoisonedEntries) throw std::invalid_argument("table longer than a poisoned table");
  Marked Entry{static_cast<void**>(Table), {}, Name};
  if (Locked_) throw std::logic_error("mark tables before the lock");
  Marked_.push_back(std::move(Entry));
  // The originals are copied now, not in Lock(), so what the destructor restores is the table as
  // it stood when marked.
  Marked_.back().Saved.assign(Marked_.back().Table, Marked_.back().Table + Entries);
}

void CallOutGuard::Lock() {
  Locked_ = true;
  CallsAtLock_ = Platform_.Calls().size();
  LastCountAtLock_ = CallsAtLock_ == 0 ? 0 : Platform_.Calls().back().Count;
  for (Marked& Entry : Marked_) {
    for (size_t Index = 0; Index < Entry.Saved.size(); ++Index) Entry.Table[Index] = kPoisoned[Index];
  }
}

void CallOutGuard::Hit(size_t Entry) {
  Hits_.push_back("call through entry " + std::to_string(Entry) + " of a protocol table outside SMRAM");
}

std::vector<std::string> CallOutGuard::Violations() const {
  std::vector<std::string> Found = Hits_;
  if (!Locked_) return Found;
  const std::vector<CallRecord>& Calls = Platform_.Calls();
  // With 5 entries at the lock and the last at count 2, a count of 3 now starts the search at
  // index 4, to include the repeated call; otherwise it starts at 5.
  const bool LastGrew = CallsAtLock_ != 0 && Calls[CallsAtLock_ - 1].Count > LastCountAtLock_;
  for (size_t Index = LastGrew ? CallsAtLock_ - 1 : CallsAtLock_; Index < Calls.size(); ++Index) {
    for (const char* Operation : kBootServiceOperations) {
      if (Calls[Index].Operation == Operation) Found.push_back(Calls[Index].Operation + " " + Calls[Index].Detail);
    }
  }
  return Found;
}

}  // namespace sim
