// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/coprocvar/observed_file_store.h"

namespace tool {
namespace {

const char* ResultText(sim::FileResult Result) {
  switch (Result) {
    case sim::FileResult::Ok:
      return "ok";
    case sim::FileResult::NotFound:
      return "not-found";
    case sim::FileResult::InvalidName:
      return "invalid-name";
    case sim::FileResult::IoError:
      return "io-error";
  }
  return "?";
}

}  // namespace

// Shares ownership of Inner but only borrows Trace, which must outlive this object; the methods
// dereference both without a test.
ObservedFileStore::ObservedFileStore(std::shared_ptr<sim::FileStore> Inner, const Tracer* Trace)
    : Inner_(std::move(Inner)), Trace_(Trace) {}

void ObservedFileStore::Note(sim::FileResult Result, const std::string& Operation) const {
  if (Result == sim::FileResult::Ok || Result == sim::FileResult::NotFound) return;
  // A name the coprocessor may use that the folder refused (a link, a device) is the host's doing.
  const std::string Reason = Inner_->LastFailure();
  if (Result == sim::FileResult::InvalidName && Reason.empty()) return;
  LatestHostFailure_ = Operation + " failed" + (Reason.empty() ? "" : ": " + Reason);
  ++HostFailureCount_;
  if (!FirstHostFailure_) FirstHostFailure_ = LatestHostFailure_;
}

std::optional<uint64_t> ObservedFileStore::Size(const std::string& Name) const {
  const std::optional<uint64_t> Bytes = Inner_->Size(Name);
  // An empty file is traced as 0, an absent one as "missing".
  Trace_->Line("file-size " + Name + " " + (Bytes ? std::to_string(*Bytes) : std::string("missing")));
  return Bytes;
}

sim::FileResult ObservedFileStore::Read(const std::string& Name, uint64_t Offset, uint64_t Count,
                                        std::vector<uint8_t>* Out) const {
  const sim::FileResult Result = Inner_->Read(Name, Offset, Count, Out);
  Note(Result, "read " + Name);
  std::string Line = "file-read " + Name + " offset " + std::to_string(Offset) + " count " + std::to_string(Count) +
                     " " + ResultText(Result);
  // The byte count is added on success only, as in "file-read NVS/INDEX offset 0 count 16 ok 16".
  if (Result == sim::FileResult::Ok) Line.append(" ").append(std::to_string(Out->size()));
  Trace_->Line(Line);
  return Result;
}

sim::FileResult ObservedFileStore::Write(const std::string& Name, uint64_t Offset, const uint8_t* Data,
                                         uint64_t Count, bool Truncate) {
  const sim::FileResult Result = Inner_->Write(Name, Offset, Data, Count, Truncate);
  Note(Result, "write " + Name);
  Trace_->Line("file-write " + Name + " offset " + std::to_string(Offset) + " count " + std::to_string(Count) +
               (Truncate ? " truncate " : " ") + ResultText(Result));
  return Result;
}

std::vector<std::string> ObservedFileStore::List() const { return Inner_->List(); }

std::string ObservedFileStore::LastFailure() const { return Inner_->LastFailure(); }

}  // namespace tool
