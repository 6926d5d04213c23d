// SPDX-License-Identifier: BSD-2-Clause-Patent
// Must be rejected: a library request in the object would add the C runtime to the driver's link.
#pragma comment(lib, "libcmt")

int Answer() { return 42; }
