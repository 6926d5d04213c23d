// SPDX-License-Identifier: BSD-2-Clause-Patent
// Must be rejected: a platform operation declared without extern "C" is a mangled C++ name that
// no platform defines.
void PlatformPulse(unsigned int Port);

void SendPulse() { PlatformPulse(0x80); }
