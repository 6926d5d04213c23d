// SPDX-License-Identifier: BSD-2-Clause-Patent
// Must be rejected: a frame beyond one page makes the compiler probe the stack through __chkstk,
// which the firmware does not provide.
void ReverseCopy(volatile unsigned char* Bytes) {
  unsigned char Scratch[8192];
  for (int Index = 0; Index < 8192; ++Index) Scratch[Index] = Bytes[Index];
  for (int Index = 0; Index < 8192; ++Index) Bytes[Index] = Scratch[8191 - Index];
}
