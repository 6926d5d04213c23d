// SPDX-License-Identifier: BSD-2-Clause-Patent
/* The part of EDK II's base types, services and variable interfaces that the bridge's portable files
   (firmware/CoprocVarPkg/CoprocVarBridgeSmm/) use, declared anew for a Linux host so that the host
   tests compile those files unchanged and run them against the driver on the simulated platform.
   Layouts are X64's, as the firmware build has them; BridgeCommunicate.c pins the ones it reads. */
#ifndef COPROCVAR_HOST_EDK2_H_
#define COPROCVAR_HOST_EDK2_H_

#include <stddef.h>
#include <stdint.h>

// Declares types, constants and prototypes with the field order, widths and calling convention of
// X64 firmware, so that buffers and function pointers mean the same to the bridge and to the host
// code. The communication structures are laid over raw buffers, which makes each field's offset
// part of the contract. The variable and authentication interfaces are tables of function pointers
// through which the two sides call each other. The functions prototyped here are defined by the
// host's library sources.
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int64_t INT64;
// Fixed at 64 bits as on X64, since structures in the communication buffer contain it.
typedef uint64_t UINTN;
typedef unsigned char BOOLEAN;
// The type wchar_t has under -fshort-wchar on Linux, which lets an L"" literal initialise a CHAR16
// pointer without a cast.
typedef unsigned short CHAR16;
typedef char CHAR8;
typedef void VOID;
typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;

#define IN
#define OUT
#define OPTIONAL
#define CONST const
#define STATIC static
// Selects the Microsoft x64 calling convention in place of Linux's System V one. Definition,
// prototype and function pointer type must all carry it, or the arguments arrive in the wrong
// registers.
#define EFIAPI __attribute__((ms_abi))
#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)
#ifndef NULL
#define NULL ((VOID *)0)
#endif
#define MAX_UINTN ((UINTN)0xFFFFFFFFFFFFFFFFULL)
#define OFFSET_OF(Type, Field) ((UINTN)offsetof(Type, Field))
#define STATIC_ASSERT _Static_assert

// 16 bytes without padding, so comparing two with memcmp is exact.
typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;

typedef struct {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  // Brings Nanosecond to offset 8, so the structure is 16 bytes with no hidden padding.
  UINT8 Pad1;
  UINT32 Nanosecond;
  UINT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
} EFI_TIME;

// Errors have the top bit set: EFI_NOT_FOUND is 0x800000000000000E.
#define ENCODE_ERROR(Code) ((EFI_STATUS)(0x8000000000000000ULL | (Code)))
#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_INVALID_PARAMETER ENCODE_ERROR(2)
#define EFI_UNSUPPORTED ENCODE_ERROR(3)
#define EFI_BAD_BUFFER_SIZE ENCODE_ERROR(4)
#define EFI_BUFFER_TOO_SMALL ENCODE_ERROR(5)
#define EFI_NOT_READY ENCODE_ERROR(6)
#define EFI_DEVICE_ERROR ENCODE_ERROR(7)
#define EFI_WRITE_PROTECTED ENCODE_ERROR(8)
#define EFI_OUT_OF_RESOURCES ENCODE_ERROR(9)
#define EFI_NOT_FOUND ENCODE_ERROR(14)
#define EFI_TIMEOUT ENCODE_ERROR(18)
#define EFI_ACCESS_DENIED ENCODE_ERROR(15)
#define EFI_SECURITY_VIOLATION ENCODE_ERROR(26)
// Read as a signed number, a status with the top bit set is negative. Success is zero and warnings
// are positive, so neither counts as an error.
#define EFI_ERROR(Status) (((INT64)(Status)) < 0)

// The attributes are single bits and are combined with OR: non-volatile, boot service, runtime and
// time-based authenticated access together make 0x27.
#define EFI_VARIABLE_NON_VOLATILE 0x00000001
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x00000002
#define EFI_VARIABLE_RUNTIME_ACCESS 0x00000004
#define EFI_VARIABLE_HARDWARE_ERROR_RECORD 0x00000008
#define EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS 0x00000010
#define EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS 0x00000020
// Asks for the data to be added to what is stored; it describes the write, not the variable.
#define EFI_VARIABLE_APPEND_WRITE 0x00000040

typedef EFI_STATUS(EFIAPI *EFI_GET_VARIABLE)(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes,
                                             UINTN *DataSize, VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_VARIABLE_NAME)(UINTN *VariableNameSize, CHAR16 *VariableName,
                                                       EFI_GUID *VendorGuid);
typedef EFI_STATUS(EFIAPI *EFI_SET_VARIABLE)(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 Attributes,
                                             UINTN DataSize, VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_QUERY_VARIABLE_INFO)(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                                    UINT64 *RemainingVariableStorageSize,
                                                    UINT64 *MaximumVariableSize);

/* EFI_SMM_VARIABLE_PROTOCOL (Protocol/SmmVariable.h). */
typedef struct {
  EFI_GET_VARIABLE SmmGetVariable;
  EFI_GET_NEXT_VARIABLE_NAME SmmGetNextVariableName;
  EFI_SET_VARIABLE SmmSetVariable;
  EFI_QUERY_VARIABLE_INFO SmmQueryVariableInfo;
} EFI_SMM_VARIABLE_PROTOCOL;

/* MdeModulePkg's SMM variable communication (Guid/SmmVariableCommon.h). */
typedef struct {
  UINTN Function;
  // Where the handler's result travels back to the caller inside the buffer.
  EFI_STATUS ReturnStatus;
  // Stands for a payload of any length that starts here, at offset 16.
  UINT8 Data[1];
} SMM_VARIABLE_COMMUNICATE_HEADER;

#define SMM_VARIABLE_FUNCTION_GET_VARIABLE 1
#define SMM_VARIABLE_FUNCTION_GET_NEXT_VARIABLE_NAME 2
#define SMM_VARIABLE_FUNCTION_SET_VARIABLE 3
#define SMM_VARIABLE_FUNCTION_QUERY_VARIABLE_INFO 4
#define SMM_VARIABLE_FUNCTION_READY_TO_BOOT 5
#define SMM_VARIABLE_FUNCTION_EXIT_BOOT_SERVICE 6
#define SMM_VARIABLE_FUNCTION_GET_STATISTICS 7
#define SMM_VARIABLE_FUNCTION_LOCK_VARIABLE 8
#define SMM_VARIABLE_FUNCTION_VAR_CHECK_VARIABLE_PROPERTY_SET 9
#define SMM_VARIABLE_FUNCTION_VAR_CHECK_VARIABLE_PROPERTY_GET 10
#define SMM_VARIABLE_FUNCTION_GET_PAYLOAD_SIZE 11
// Taken from the offset of Data and therefore 16; sizeof would give 24, as it counts the one-byte
// array and the padding behind it.
#define SMM_VARIABLE_COMMUNICATE_HEADER_SIZE (OFFSET_OF(SMM_VARIABLE_COMMUNICATE_HEADER, Data))

typedef struct {
  EFI_GUID Guid;
  UINTN DataSize;
  UINTN NameSize;
  UINT32 Attributes;
  // The name starts at offset 36 and runs on for NameSize bytes. Use the offset of Name when
  // computing sizes, because sizeof is 40 with its padding.
  CHAR16 Name[1];
} SMM_VARIABLE_COMMUNICATE_ACCESS_VARIABLE;

typedef struct {
  EFI_GUID Guid;
  UINTN NameSize;
  // Here the name starts at offset 24, while sizeof is 32.
  CHAR16 Name[1];
} SMM_VARIABLE_COMMUNICATE_GET_NEXT_VARIABLE_NAME;

typedef struct {
  UINT64 MaximumVariableStorageSize;
  UINT64 RemainingVariableStorageSize;
  UINT64 MaximumVariableSize;
  // Stands last, at offset 24, although it is an input to the query; the three sizes before it are
  // results.
  UINT32 Attributes;
} SMM_VARIABLE_COMMUNICATE_QUERY_VARIABLE_INFO;

// Same layout under a second name: a lock request also consists of a GUID and a name.
typedef SMM_VARIABLE_COMMUNICATE_GET_NEXT_VARIABLE_NAME SMM_VARIABLE_COMMUNICATE_LOCK_VARIABLE;

/* Protocol/VarCheck.h */
#define VAR_CHECK_VARIABLE_PROPERTY_REVISION 0x0001
// A bit of the Property field, not of Revision, though both constants have the value 1.
#define VAR_CHECK_VARIABLE_PROPERTY_READ_ONLY 0x0001
typedef struct {
  UINT16 Revision;
  // A bit mask, to be tested with AND as VarCheckLibSetVariableCheck does.
  UINT16 Property;
  UINT32 Attributes;
  UINTN MinSize;
  UINTN MaxSize;
} VAR_CHECK_VARIABLE_PROPERTY;

typedef struct {
  EFI_GUID Guid;
  UINTN NameSize;
  VAR_CHECK_VARIABLE_PROPERTY VariableProperty;
  // The property takes 24 bytes from offset 24, so the name starts at 48.
  CHAR16 Name[1];
} SMM_VARIABLE_COMMUNICATE_VAR_CHECK_VARIABLE_PROPERTY;

typedef struct {
  UINTN VariablePayloadSize;
} SMM_VARIABLE_COMMUNICATE_GET_PAYLOAD_SIZE;

/* Library/VarCheckLib.h */
typedef enum {
  VarCheckRequestReserved0 = 0,
  VarCheckRequestReserved1 = 1,
  // The source decides whether a read-only property binds: the host's check lets this one pass and
  // refuses the other sources.
  VarCheckFromTrusted = 2,
  VarCheckFromUntrusted = 3,
} VAR_CHECK_REQUEST_SOURCE;

EFI_STATUS EFIAPI VarCheckLibSetVariableCheck(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 Attributes,
                                              UINTN DataSize, VOID *Data, VAR_CHECK_REQUEST_SOURCE RequestSource);
EFI_STATUS EFIAPI VarCheckLibVariablePropertySet(CHAR16 *Name, EFI_GUID *Guid,
                                                 VAR_CHECK_VARIABLE_PROPERTY *VariableProperty);
EFI_STATUS EFIAPI VarCheckLibVariablePropertyGet(CHAR16 *Name, EFI_GUID *Guid,
                                                 VAR_CHECK_VARIABLE_PROPERTY *VariableProperty);
// Returns a list of addresses of pointers; the host's version has none and returns NULL.
VOID ***EFIAPI VarCheckLibInitializeAtEndOfDxe(UINTN *AddressPointerCount);

/* Library/VariablePolicyLib.h */
EFI_STATUS EFIAPI LockVariablePolicy(VOID);
BOOLEAN EFIAPI IsVariablePolicyInterfaceLocked(VOID);

/* Uefi/UefiMultiPhase.h and Guid/WinCertificate.h: the descriptor of a time-based authenticated
   write. */
typedef struct {
  // Length of the whole certificate: this 8-byte header, the type GUID and the certificate data. A
  // 3-byte signer makes it 27.
  UINT32 dwLength;
  UINT16 wRevision;
  UINT16 wCertificateType;
} WIN_CERTIFICATE;

typedef struct {
  WIN_CERTIFICATE Hdr;
  EFI_GUID CertType;
  // Begins 24 bytes into the certificate. sizeof is 28 because of padding, so lengths are reckoned
  // from the offset.
  UINT8 CertData[1];
} WIN_CERTIFICATE_UEFI_GUID;

typedef struct {
  // Not covered by dwLength, so the payload behind the descriptor starts at 16 + dwLength.
  EFI_TIME TimeStamp;
  WIN_CERTIFICATE_UEFI_GUID AuthInfo;
} EFI_VARIABLE_AUTHENTICATION_2;

#define WIN_CERT_TYPE_EFI_GUID 0x0EF1

/* Guid/GlobalVariable.h, Guid/ImageAuthentication.h and SecurityPkg's
   Guid/AuthenticatedVariableFormat.h: the Secure Boot variables. The bridge's files are compiled
   with -fshort-wchar, as EDK II's are, so that L"" strings are CHAR16 strings. */
extern EFI_GUID gEfiGlobalVariableGuid;
// The signature databases live under this GUID while PK and KEK use the global one, so a lookup
// needs the right pair of name and GUID.
extern EFI_GUID gEfiImageSecurityDatabaseGuid;
extern EFI_GUID gEfiSecureBootEnableDisableGuid;
extern EFI_GUID gEfiCustomModeEnableGuid;
extern EFI_GUID gCoprocVarSecureBootModeGuid;
// Wide strings: a file that uses these names must be compiled with -fshort-wchar, or each
// character takes four bytes on Linux and does not match CHAR16.
#define EFI_PLATFORM_KEY_NAME L"PK"
#define EFI_KEY_EXCHANGE_KEY_NAME L"KEK"
#define EFI_SETUP_MODE_NAME L"SetupMode"
#define EFI_SECURE_BOOT_MODE_NAME L"SecureBoot"
#define EFI_IMAGE_SECURITY_DATABASE L"db"
#define EFI_IMAGE_SECURITY_DATABASE1 L"dbx"
#define EFI_IMAGE_SECURITY_DATABASE2 L"dbt"
#define EFI_SECURE_BOOT_ENABLE_NAME L"SecureBootEnable"
#define EFI_CUSTOM_MODE_NAME L"CustomMode"

/* Protocol/VarCheck.h and Guid/VariableFormat.h */
typedef struct {
  // A pointer and not a value, so a static table can refer to a GUID variable by its address.
  EFI_GUID *Guid;
  CHAR16 *Name;
  VAR_CHECK_VARIABLE_PROPERTY VariableProperty;
} VARIABLE_ENTRY_PROPERTY;

typedef struct {
  EFI_GUID *Guid;
  CHAR16 *Name;
  // Size of the variable's data; HostAuthRoomFor passes the data sizes it is given here.
  UINTN VariableSize;
} VARIABLE_ENTRY_CONSISTENCY;

/* Library/AuthVariableLib.h */
typedef struct {
  CHAR16 *VariableName;
  EFI_GUID *VendorGuid;
  UINT32 Attributes;
  UINTN DataSize;
  // Not const, and the library relies on that: SetSetupMode writes through the pointer that a find
  // returned.
  VOID *Data;
  UINT32 PubKeyIndex;
  UINT64 MonotonicCount;
  // NULL when an update carries no time stamp, as for SetupMode and SecureBoot.
  EFI_TIME *TimeStamp;
} AUTH_VARIABLE_INFO;

typedef EFI_STATUS(EFIAPI *AUTH_VAR_LIB_FIND_VARIABLE)(CHAR16 *VariableName, EFI_GUID *VendorGuid,
                                                       AUTH_VARIABLE_INFO *AuthVariableInfo);
typedef EFI_STATUS(EFIAPI *AUTH_VAR_LIB_FIND_NEXT_VARIABLE)(CHAR16 *VariableName, EFI_GUID *VendorGuid,
                                                            AUTH_VARIABLE_INFO *AuthVariableInfo);
typedef EFI_STATUS(EFIAPI *AUTH_VAR_LIB_UPDATE_VARIABLE)(AUTH_VARIABLE_INFO *AuthVariableInfo);
// ScratchBufferSize is a pointer, so the callback can read the size wanted and write one back.
typedef EFI_STATUS(EFIAPI *AUTH_VAR_LIB_GET_SCRATCH_BUFFER)(UINTN *ScratchBufferSize, VOID **ScratchBuffer);
// The variable arguments are VARIABLE_ENTRY_CONSISTENCY pointers, ended by a NULL.
typedef BOOLEAN(EFIAPI *AUTH_VAR_LIB_CHECK_REMAINING_SPACE)(UINT32 Attributes, ...);
typedef BOOLEAN(EFIAPI *AUTH_VAR_LIB_AT_RUNTIME)(VOID);

#define AUTH_VAR_LIB_CONTEXT_IN_STRUCT_VERSION 0x01
// The host library keeps the pointer to this structure and not a copy, so it must outlive each
// later call to AuthVariableLibProcessVariable.
typedef struct {
  UINTN StructVersion;
  UINTN StructSize;
  UINTN MaxAuthVariableSize;
  AUTH_VAR_LIB_FIND_VARIABLE FindVariable;
  AUTH_VAR_LIB_FIND_NEXT_VARIABLE FindNextVariable;
  AUTH_VAR_LIB_UPDATE_VARIABLE UpdateVariable;
  AUTH_VAR_LIB_GET_SCRATCH_BUFFER GetScratchBuffer;
  AUTH_VAR_LIB_CHECK_REMAINING_SPACE CheckRemainingSpaceForConsistency;
  AUTH_VAR_LIB_AT_RUNTIME AtRuntime;
} AUTH_VAR_LIB_CONTEXT_IN;

#define AUTH_VAR_LIB_CONTEXT_OUT_STRUCT_VERSION 0x01
// Belongs to the caller; the host library sets only AuthVarEntry and its count, and only on
// success.
typedef struct {
  UINTN StructVersion;
  UINTN StructSize;
  VARIABLE_ENTRY_PROPERTY *AuthVarEntry;
  UINTN AuthVarEntryCount;
  VOID ***AddressPointer;
  UINTN AddressPointerCount;
} AUTH_VAR_LIB_CONTEXT_OUT;

EFI_STATUS EFIAPI AuthVariableLibInitialize(AUTH_VAR_LIB_CONTEXT_IN *AuthVarLibContextIn,
                                            AUTH_VAR_LIB_CONTEXT_OUT *AuthVarLibContextOut);
// The order of arguments differs from EFI_SET_VARIABLE: data and size come before the attributes.
EFI_STATUS EFIAPI AuthVariableLibProcessVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid, VOID *Data,
                                                 UINTN DataSize, UINT32 Attributes);

/* Base.h: the variable arguments of EFIAPI functions. */
#define VA_LIST __builtin_ms_va_list
// The plain va_start family follows System V's argument layout and cannot walk the arguments of an
// ms_abi function, hence the ms variants.
#define VA_START(Marker, Parameter) __builtin_ms_va_start(Marker, Parameter)
#define VA_ARG(Marker, Type) __builtin_va_arg(Marker, Type)
#define VA_END(Marker) __builtin_ms_va_end(Marker)

/* Library/BaseLib.h, BaseMemoryLib.h, MemoryAllocationLib.h, SmmMemLib.h, DebugLib.h */
intptr_t EFIAPI StrCmp(const CHAR16 *First, const CHAR16 *Second);
UINT32 EFIAPI ReadUnaligned32(const UINT32 *Buffer);
UINTN EFIAPI StrSize(const CHAR16 *String);
UINTN EFIAPI StrnLenS(const CHAR16 *String, UINTN MaxSize);
VOID *EFIAPI CopyMem(VOID *Destination, const VOID *Source, UINTN Length);
VOID *EFIAPI ZeroMem(VOID *Buffer, UINTN Length);
intptr_t EFIAPI CompareMem(const VOID *Left, const VOID *Right, UINTN Length);
BOOLEAN EFIAPI CompareGuid(const EFI_GUID *Left, const EFI_GUID *Right);
EFI_GUID *EFIAPI CopyGuid(EFI_GUID *Destination, const EFI_GUID *Source);
VOID *EFIAPI AllocatePool(UINTN Size);
VOID EFIAPI FreePool(VOID *Buffer);
BOOLEAN EFIAPI SmmIsBufferOutsideSmmValid(UINT64 Buffer, UINT64 Length);
void HostAssertFailed(const char *File, int Line, const char *Expression);
// Evaluates the expression once, in a form that can stand wherever a void expression can.
#define ASSERT(Expression) ((Expression) ? (void)0 : HostAssertFailed(__FILE__, __LINE__, #Expression))
// Drops its arguments unevaluated, so they must have no side effects the code needs. It takes one
// parameter, which is why callers wrap the list in a second pair of parentheses.
#define DEBUG(Arguments) ((void)0)

#endif
