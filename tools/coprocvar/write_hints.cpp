// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/coprocvar/write_hints.h"

#include <cstring>

#include "front_end/variable_service.h"
#include "store/store_loading.h"
#include "store_write/write_engine.h"
#include "tools/coprocvar/variable_ops.h"

namespace tool {
namespace {

// Counts the terminator: a name of 4 characters takes (4 + 1) * 2 = 10 bytes.
uint64_t NameSize(const VariableId& Variable) { return (Variable.Name.size() + 1) * sizeof(char16_t); }

constexpr char kVolatileReason[] = "the attributes lack NV: the driver keeps only non-volatile variables";

std::optional<std::string> OversizeReason(const VariableId& Variable, uint64_t DataSize) {
  // The limit itself is already too much: with a 10-byte name, the data may take at most the limit
  // less 11 bytes.
  if (NameSize(Variable) + DataSize < kNameAndDataLimit) return std::nullopt;
  return "the name (" + std::to_string(NameSize(Variable)) + " bytes with its terminator) and the data (" +
         std::to_string(DataSize) + " bytes) together reach the limit of " + std::to_string(kNameAndDataLimit) +
         " bytes for one variable";
}

// The first match wins, so the order decides which cause is named when several apply.
std::optional<std::string> InvalidParameterReason(const WriteAttempt& Attempt) {
  if (Attempt.Delete && !Attempt.Existing) return "there is no such variable to delete";
  // A write without data is let through here because it deletes, and missing NV is then not the
  // cause.
  if (!Attempt.Delete && (Attempt.Attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && Attempt.DataSize != 0) {
    return kVolatileReason;
  }
  if (const std::optional<std::string> Oversize = OversizeReason(Attempt.Variable, Attempt.DataSize)) return Oversize;
  // APPEND_WRITE is masked from the request before comparing, so 0x47 matches an existing 0x07.
  // Attributes of 0 are not treated as a mismatch.
  if (Attempt.Existing && Attempt.Attributes != 0 && (Attempt.Attributes & ~EFI_VARIABLE_APPEND_WRITE) != *Attempt.Existing) {
    return "the variable exists with the attributes " + FormatAttributes(*Attempt.Existing) +
           ": a write must give the same ones (delete the variable first to change them)";
  }
  return std::nullopt;
}

std::optional<std::string> OutOfResourcesReason(const WriteAttempt& Attempt) {
  if (Attempt.Critical) return "the critical store has no room for this variable, even once compacted";
  // Applies only to a new variable, and only when the record count is known; otherwise the cause
  // falls through to lack of space.
  if (!Attempt.Existing && Attempt.GeneralRecordCount && *Attempt.GeneralRecordCount >= kGeneralDataFileCount) {
    return "the general store holds at most " + std::to_string(kGeneralDataFileCount) +
           " variables, one data file each (NVS/VAR_000 to NVS/VAR_252), deleted ones included";
  }
  return "the general store has no room for this data (its index and data take at most " +
         std::to_string(kGeneralStoreSize) + " bytes)";
}

}  // namespace

// The checks are independent, so one attempt can collect several warnings, or none.
std::vector<std::string> WriteWarnings(const WriteAttempt& Attempt) {
  std::vector<std::string> Warnings;
  const std::string Variable = FormatVariableId(Attempt.Variable.Name, Attempt.Variable.Guid);
  if ((Attempt.Attributes & EFI_VARIABLE_APPEND_WRITE) != 0 && Attempt.Existing) {
    Warnings.push_back("warning: " + Variable + " exists, and this driver replaces its data with APPEND_WRITE: it does "
                       "not append");
  }
  if (Attempt.HasAuthenticationFields && !Attempt.HasTimeStamp) {
    Warnings.push_back("warning: without --timestamp the driver ignores --monotonic-count and --pubkey-index");
  }
  if (Attempt.DeferralActive && std::memcmp(&Attempt.Variable.Guid, &kSpecialVendorGuid, sizeof(EFI_GUID)) == 0) {
    Warnings.push_back("warning: while deferral is active the driver accepts writes of vendor GUID " +
                       FormatGuid(kSpecialVendorGuid) + " and stores nothing");
  }
  return Warnings;
}

std::optional<std::string> UnstorableReason(const VariableId& Variable, uint32_t Attributes, uint64_t DataSize) {
  // Tested before the NV bit, so an empty variable is reported as empty whatever its attributes.
  if (DataSize == 0) return "it has no data, and a write without data deletes";
  if ((Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) return kVolatileReason;
  return OversizeReason(Variable, DataSize);
}

std::optional<std::string> WriteFailureReason(const WriteAttempt& Attempt, uint64_t Status) {
  if (Status == EFI_INVALID_PARAMETER) return InvalidParameterReason(Attempt);
  if (Status == EFI_OUT_OF_RESOURCES) return OutOfResourcesReason(Attempt);
  // The same text as for EFI_INVALID_PARAMETER, but here it rests on Delete alone and does not
  // consult Existing.
  if (Status == EFI_NOT_FOUND && Attempt.Delete) return "there is no such variable to delete";
  return std::nullopt;
}

}  // namespace tool
