// SPDX-License-Identifier: BSD-2-Clause-Patent
// UEFI base types, status codes and calling convention, declared from the UEFI specification.
// Freestanding: only the compiler's own headers.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Fixes the integer widths, structure layouts and status encoding that firmware and driver must
// agree on at the binary level. Assertions stop the build if the pointer width or a structure size
// drifts. A status is one 64-bit value whose top bit marks failure: EfiError sets that bit,
// EFI_ERROR tests it, and RETURN_IF_ERROR uses the test to leave the calling function early.
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
typedef uint64_t UINTN;
typedef int64_t INTN;
// A plain byte, not bool: conversion keeps only the low eight bits, so 0x100 would become FALSE.
// Compare a wider value with zero before storing it here.
typedef UINT8 BOOLEAN;
typedef char CHAR8;
// Being char16_t, it lets u"" literals serve as CHAR16 strings without a cast; u"Setup" takes 12
// bytes with its terminator.
typedef char16_t CHAR16;
typedef void VOID;
typedef UINTN EFI_STATUS;
typedef VOID* EFI_HANDLE;
typedef UINT64 EFI_PHYSICAL_ADDRESS;

static_assert(sizeof(UINTN) == sizeof(VOID*), "x64 only");

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

// The Microsoft x64 calling convention of every UEFI and PI interface.
#define EFIAPI __attribute__((ms_abi))

#pragma pack(push, 1)
// Packing lowers the alignment to 1, so a GUID may sit at any byte offset inside a record; a
// pointer to Data1 alone may therefore be misaligned.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};

struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  // Pad1 brings the preceding fields to 8 bytes, which puts this one at offset 8 even under
  // packing.
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
#pragma pack(pop)
static_assert(sizeof(EFI_GUID) == 16);
static_assert(sizeof(EFI_TIME) == 16);

constexpr UINT64 kEfiErrorBit = 0x8000000000000000ull;
[[nodiscard]] constexpr EFI_STATUS EfiError(UINT64 Code) { return kEfiErrorBit | Code; }

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_WARN_STALE_DATA = 5;
constexpr EFI_STATUS EFI_LOAD_ERROR = EfiError(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EfiError(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = EfiError(3);
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EfiError(4);
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EfiError(5);
constexpr EFI_STATUS EFI_NOT_READY = EfiError(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = EfiError(7);
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EfiError(8);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EfiError(9);
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EfiError(10);
constexpr EFI_STATUS EFI_VOLUME_FULL = EfiError(11);
constexpr EFI_STATUS EFI_NO_MEDIA = EfiError(12);
constexpr EFI_STATUS EFI_MEDIA_CHANGED = EfiError(13);
constexpr EFI_STATUS EFI_NOT_FOUND = EfiError(14);
constexpr EFI_STATUS EFI_ACCESS_DENIED = EfiError(15);
constexpr EFI_STATUS EFI_NO_RESPONSE = EfiError(16);
constexpr EFI_STATUS EFI_NO_MAPPING = EfiError(17);
constexpr EFI_STATUS EFI_TIMEOUT = EfiError(18);
constexpr EFI_STATUS EFI_NOT_STARTED = EfiError(19);
constexpr EFI_STATUS EFI_ALREADY_STARTED = EfiError(20);
constexpr EFI_STATUS EFI_ABORTED = EfiError(21);
constexpr EFI_STATUS EFI_ICMP_ERROR = EfiError(22);
constexpr EFI_STATUS EFI_TFTP_ERROR = EfiError(23);
constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EfiError(24);
constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EfiError(25);
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EfiError(26);
constexpr EFI_STATUS EFI_CRC_ERROR = EfiError(27);
constexpr EFI_STATUS EFI_END_OF_MEDIA = EfiError(28);
// The numbering jumps from 28 to 31, so a code cannot be derived from its place in the list.
constexpr EFI_STATUS EFI_END_OF_FILE = EfiError(31);
constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EfiError(32);
constexpr EFI_STATUS EFI_COMPROMISED_DATA = EfiError(33);

// The comparison with zero is needed because bit 63 would be lost in a one-byte BOOLEAN. A nonzero
// status with that bit clear is no error here, so a FALSE result does not prove EFI_SUCCESS.
constexpr BOOLEAN EFI_ERROR(EFI_STATUS Status) { return (Status & kEfiErrorBit) != 0; }

// Propagates the first error status; the one early-return helper of the driver.
#define RETURN_IF_ERROR(Expression)                 \
  do {                                              \
    const EFI_STATUS ReturnIfErrorStatus_ = (Expression); \
    if (EFI_ERROR(ReturnIfErrorStatus_)) {          \
      return ReturnIfErrorStatus_;                  \
    }                                               \
  } while (0)

// UEFI variable attribute bits.
constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x01;
// Each attribute is a separate bit, combined with OR: 0x01, 0x02 and 0x04 together give 0x07.
constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x02;
constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x04;
constexpr UINT32 EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x08;
constexpr UINT32 EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS = 0x10;
constexpr UINT32 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x20;
constexpr UINT32 EFI_VARIABLE_APPEND_WRITE = 0x40;

// Memory and interface types of the boot-services and SMM tables.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
};

enum EFI_ALLOCATE_TYPE : UINT32 {
  AllocateAnyPages = 0,
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
};

enum EFI_INTERFACE_TYPE : UINT32 {
  EFI_NATIVE_INTERFACE = 0,
};

constexpr UINTN kEfiPageSize = 4096;
