// SPDX-License-Identifier: BSD-2-Clause-Patent
// The console of the real-firmware test's shell applications: one line at a time, built from ASCII
// pieces and hex numbers, for the test to read from the serial console.
#pragma once

#include "platform/uefi_types.h"

namespace console {

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  VOID* Reset;
  EFI_STATUS(EFIAPI* OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String);
};

// One console line, built from ASCII pieces and hex numbers.
class Line {
 public:
  Line& Text(const char* Ascii) {
    while (*Ascii != 0 && Length_ < kCapacity) Buffer_[Length_++] = static_cast<CHAR16>(*Ascii++);
    return *this;
  }
  Line& Hex(UINT64 Value) {
    Text("0x");
    for (int Shift = 60; Shift >= 0; Shift -= 4) {
      const UINT64 Nibble = (Value >> Shift) & 0xF;
      const char Digit[2] = {static_cast<char>(Nibble < 10 ? '0' + Nibble : 'A' + Nibble - 10), 0};
      Text(Digit);
    }
    return *this;
  }
  VOID Print(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Out) {
    Text("\r\n");
    Buffer_[Length_] = 0;
    if (Out != nullptr) (VOID)Out->OutputString(Out, Buffer_);
  }

 private:
  static constexpr UINTN kCapacity = 158;
  CHAR16 Buffer_[kCapacity + 1] = {};
  UINTN Length_ = 0;
};

}  // namespace console
