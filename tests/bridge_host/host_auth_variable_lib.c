// SPDX-License-Identifier: BSD-2-Clause-Patent
/* An authenticated-variable library on the host that behaves as SecurityPkg's AuthVariableLib does
   for what the bridge relies on: it keeps SetupMode and SecureBoot from the platform key and a
   signer database (certdb, certdbv) through the bridge's callbacks; it holds the data of what it
   found while it finds more; it changes SetupMode in place; it refuses older time stamps, plain
   writes of the key variables and plain changes of authenticated ones; and it hands its writes back
   with their time stamps, APPEND_WRITE included. Its signature is a toy: the descriptor's
   certificate data names the signer. The platform key's data names the one who may sign PK and
   KEK, the key exchange key's the one who may sign db; a private variable answers to the signer of
   its first write. Tests steer it through bridge_host.h. */
#include <string.h>

#include "bridge_host.h"
#include "include/HostEdk2.h"

// Answers authenticated writes on behalf of a library whose variables live behind the callbacks in
// gContext; kept here are the context pointer, a call count, the start-up switch and a copy of the
// setup mode. AuthVariableLibInitialize has to run first, because it stores that context and
// creates the mode variables and the signer lists. AuthVariableLibProcessVariable then splits
// plain from authenticated writes, takes the descriptor apart, checks age before signer, and
// stores the payload before it records a new signer or switches the mode. The HostAuth functions
// reach the same callbacks directly, so a test can exercise them without a write.
static EFI_GUID gCertDbGuid = {0xD9BEE56E, 0x75DC, 0x49D9, {0xB4, 0xD7, 0xB5, 0x34, 0x21, 0x0F, 0x63, 0x7A}};

#define AT EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS
#define BS_RT (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)
#define NV_BS_RT_AT (EFI_VARIABLE_NON_VOLATILE | BS_RT | AT)
// 16 bytes of EFI_TIME, 8 of WIN_CERTIFICATE and 16 of the type GUID put the certificate data at
// offset 40.
#define DESCRIPTOR_HEADER (sizeof(EFI_TIME) + 24) /* the time stamp, WIN_CERTIFICATE and CertType */

static AUTH_VAR_LIB_CONTEXT_IN *gContext;
// Read by AuthVariableLibInitialize, so HostAuthReset has to set it before the library is started.
static BOOLEAN gUnavailable;
static int gCalls;
// Copy of the SetupMode variable: 1 while there is no platform key, 0 once there is one.
// SetSetupMode keeps the two in step, and the signer checks read this copy instead of looking the
// variable up.
static UINT8 gSetupMode;

// Handed to the caller through AuthVarEntry. The minimum size of 4 is that of an empty list, which
// holds nothing but its own size.
static VARIABLE_ENTRY_PROPERTY gEntries[] = {
    {&gCertDbGuid, L"certdb", {VAR_CHECK_VARIABLE_PROPERTY_REVISION, VAR_CHECK_VARIABLE_PROPERTY_READ_ONLY, NV_BS_RT_AT, 4, MAX_UINTN}},
    {&gCertDbGuid, L"certdbv", {VAR_CHECK_VARIABLE_PROPERTY_REVISION, VAR_CHECK_VARIABLE_PROPERTY_READ_ONLY, BS_RT | AT, 4, MAX_UINTN}},
};

// Dropping the context means the callbacks cannot be reached until AuthVariableLibInitialize runs
// again. gSetupMode is left as it is, since a successful start works it out anew from the platform
// key.
void HostAuthReset(int Unavailable) {
  gContext = NULL;
  gUnavailable = Unavailable != 0;
  gCalls = 0;
}

int HostAuthCalls(void) { return gCalls; }

// The caller's buffers must be large enough for whatever is found, as no capacity is passed in.
// When the callback fails, its status is returned and the outputs are left untouched.
uint64_t HostAuthFind(const uint16_t *Name, const void *Guid, int Next, uint16_t *FoundName, void *FoundGuid,
                      uint32_t *Attributes, uint64_t *DataSize, uint8_t *Data, void *TimeStamp) {
  AUTH_VARIABLE_INFO Info;
  memset(&Info, 0, sizeof(Info));
  EFI_STATUS Status = (Next ? gContext->FindNextVariable : gContext->FindVariable)((CHAR16 *)Name, (EFI_GUID *)Guid, &Info);
  if (EFI_ERROR(Status)) return Status;
  // StrSize counts the terminator, so the copied name ends properly.
  memcpy(FoundName, Info.VariableName, StrSize(Info.VariableName));
  memcpy(FoundGuid, Info.VendorGuid, sizeof(EFI_GUID));
  *Attributes = Info.Attributes;
  *DataSize = Info.DataSize;
  memcpy(Data, Info.Data, Info.DataSize);
  memcpy(TimeStamp, Info.TimeStamp, sizeof(EFI_TIME));
  return EFI_SUCCESS;
}

// A callback that reports success but leaves the buffer NULL is turned into an error, so a test
// that looks only at the status still notices it.
uint64_t HostAuthScratch(uint64_t *Size) {
  VOID *Buffer = NULL;
  EFI_STATUS Status = gContext->GetScratchBuffer(Size, &Buffer);
  return !EFI_ERROR(Status) && Buffer == NULL ? EFI_INVALID_PARAMETER : Status;
}

int HostAuthRoomFor(uint32_t Attributes, uint64_t FirstSize, uint64_t SecondSize) {
  VARIABLE_ENTRY_CONSISTENCY First = {&gEfiGlobalVariableGuid, L"First", FirstSize};
  VARIABLE_ENTRY_CONSISTENCY Second = {&gEfiGlobalVariableGuid, L"Second", SecondSize};
  // The callback takes a variable number of entries, and the NULL marks the end of the list.
  return gContext->CheckRemainingSpaceForConsistency(Attributes, &First, &Second, NULL);
}

// Info is cleared first so that a field the callback does not fill reads as zero. On success its
// pointers are the callback's own; nothing is copied here.
static EFI_STATUS Find(const CHAR16 *Name, const EFI_GUID *Guid, AUTH_VARIABLE_INFO *Info) {
  memset(Info, 0, sizeof(*Info));
  return gContext->FindVariable((CHAR16 *)Name, (EFI_GUID *)Guid, Info);
}

// The casts drop const only because AUTH_VARIABLE_INFO has no const members. PubKeyIndex and
// MonotonicCount stay zero, and TimeStamp is NULL for writes that carry none.
static EFI_STATUS Update(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, const VOID *Data, UINTN Size,
                         EFI_TIME *TimeStamp) {
  AUTH_VARIABLE_INFO Info;
  memset(&Info, 0, sizeof(Info));
  Info.VariableName = (CHAR16 *)Name;
  Info.VendorGuid = (EFI_GUID *)Guid;
  Info.Attributes = Attributes;
  Info.DataSize = Size;
  Info.Data = (VOID *)Data;
  Info.TimeStamp = TimeStamp;
  return gContext->UpdateVariable(&Info);
}

// Name and GUID must both match: a variable called db under another GUID is treated as a private
// one.
static BOOLEAN Named(const CHAR16 *Name, const EFI_GUID *Guid, const CHAR16 *Expected, const EFI_GUID *ExpectedGuid) {
  return CompareGuid(Guid, ExpectedGuid) && StrCmp(Name, Expected) == 0;
}

// Packs each date into one number with the year on top, so a single comparison orders them: 1
// January 2024 beats 31 December 2023 because the year outweighs the month. Equal stamps are not
// later, so repeating a write with the same stamp is refused. Fractions of a second and the time
// zone do not count.
static BOOLEAN Later(const EFI_TIME *New, const EFI_TIME *Old) {
  const UINT64 A = ((UINT64)New->Year << 40) | ((UINT64)New->Month << 32) | ((UINT64)New->Day << 24) |
                   ((UINT64)New->Hour << 16) | ((UINT64)New->Minute << 8) | New->Second;
  const UINT64 B = ((UINT64)Old->Year << 40) | ((UINT64)Old->Month << 32) | ((UINT64)Old->Day << 24) |
                   ((UINT64)Old->Hour << 16) | ((UINT64)Old->Minute << 8) | Old->Second;
  return A > B;
}

// Changes the mode and then the SecureBoot variable that follows from it. If SetupMode cannot be
// found, neither the variable nor gSetupMode is touched.
static EFI_STATUS SetSetupMode(UINT8 Mode) {
  AUTH_VARIABLE_INFO Info;
  EFI_STATUS Status = Find(EFI_SETUP_MODE_NAME, &gEfiGlobalVariableGuid, &Info);
  if (EFI_ERROR(Status)) return Status;
  *(UINT8 *)Info.Data = Mode; /* in place, as AuthVariableLib does */
  gSetupMode = Mode;
  // SecureBoot is the inverse of the mode: mode 0 stores 1, mode 1 stores 0.
  UINT8 SecureBoot = Mode == 0;
  return Update(EFI_SECURE_BOOT_MODE_NAME, &gEfiGlobalVariableGuid, BS_RT, &SecureBoot, 1, NULL);
}

// Out is filled in only when every step has succeeded; each later update is skipped once one has
// failed, and the first error is returned.
EFI_STATUS EFIAPI AuthVariableLibInitialize(AUTH_VAR_LIB_CONTEXT_IN *In, AUTH_VAR_LIB_CONTEXT_OUT *Out) {
  gContext = In;
  if (gUnavailable) return EFI_UNSUPPORTED;
  AUTH_VARIABLE_INFO Found;
  // Failing to find a platform key is what setup mode means here, so the error becomes 1.
  gSetupMode = EFI_ERROR(Find(EFI_PLATFORM_KEY_NAME, &gEfiGlobalVariableGuid, &Found)) ? 1 : 0;
  UINT8 SecureBoot = gSetupMode == 0;
  EFI_STATUS Status = Update(EFI_SETUP_MODE_NAME, &gEfiGlobalVariableGuid, BS_RT, &gSetupMode, 1, NULL);
  if (!EFI_ERROR(Status)) Status = Update(EFI_SECURE_BOOT_MODE_NAME, &gEfiGlobalVariableGuid, BS_RT, &SecureBoot, 1, NULL);
  // An empty signer list consists of its own size field, hence the value 4.
  UINT32 Empty = sizeof(UINT32);
  // certdb is non-volatile and may hold signers from an earlier start, so it is created only if
  // missing. The volatile certdbv below starts empty each time.
  if (!EFI_ERROR(Status) && EFI_ERROR(Find(L"certdb", &gCertDbGuid, &Found))) {
    Status = Update(L"certdb", &gCertDbGuid, NV_BS_RT_AT, &Empty, sizeof(Empty), NULL);
  }
  if (!EFI_ERROR(Status)) Status = Update(L"certdbv", &gCertDbGuid, BS_RT | AT, &Empty, sizeof(Empty), NULL);
  if (EFI_ERROR(Status)) return Status;
  Out->AuthVarEntry = gEntries;
  Out->AuthVarEntryCount = sizeof(gEntries) / sizeof(gEntries[0]);
  return EFI_SUCCESS;
}

/* certdb: the list's size, then per variable its name's size, the name, the signer's size, the signer. */
static BOOLEAN RecordedSigner(const AUTH_VARIABLE_INFO *Db, const CHAR16 *Name, const UINT8 **Signer, UINT32 *SignerSize) {
  // The first four bytes are the size of the whole list, so the entries begin behind them.
  const UINT8 *Entry = (const UINT8 *)Db->Data + sizeof(UINT32);
  const UINT8 *End = (const UINT8 *)Db->Data + Db->DataSize;
  while (Entry < End) {
    // A signer of odd length leaves the next entry at an odd address, so the sizes cannot be read
    // through a plain pointer.
    const UINT32 NameSize = ReadUnaligned32((const UINT32 *)Entry);
    const UINT32 Size = ReadUnaligned32((const UINT32 *)(Entry + 4 + NameSize));
    if (NameSize == StrSize(Name) && memcmp(Entry + 4, Name, NameSize) == 0) {
      *Signer = Entry + 8 + NameSize;
      *SignerSize = Size;
      return TRUE;
    }
    // Two size fields, the name and the signer: an entry for L"A" with a 3-byte signer takes 8 + 4
    // + 3 = 15 bytes.
    Entry += 8 + NameSize + Size;
  }
  return FALSE;
}

// Builds the longer list in a static buffer and stores it whole. Adding L"A" with a 3-byte signer
// to an empty list gives 4 + 8 + 4 + 3 = 19 bytes. It does not look for an entry of the same name;
// the caller only comes here when RecordedSigner found none.
static EFI_STATUS RecordSigner(const AUTH_VARIABLE_INFO *Db, const CHAR16 *DbName, UINT32 DbAttributes,
                               const CHAR16 *Name, const UINT8 *Signer, UINT32 SignerSize) {
  static UINT8 NewDb[4096];
  const UINT32 NameSize = (UINT32)StrSize(Name);
  const UINT32 Size = (UINT32)Db->DataSize + 8 + NameSize + SignerSize;
  if (Size > sizeof(NewDb)) return EFI_OUT_OF_RESOURCES;
  memcpy(NewDb, Db->Data, Db->DataSize);
  // Has to follow the copy of the old list, which brings the old total size with it.
  memcpy(NewDb, &Size, sizeof(Size));
  UINT8 *Entry = NewDb + Db->DataSize;
  memcpy(Entry, &NameSize, 4);
  memcpy(Entry + 4, Name, NameSize);
  memcpy(Entry + 4 + NameSize, &SignerSize, 4);
  memcpy(Entry + 8 + NameSize, Signer, SignerSize);
  return Update(DbName, &gCertDbGuid, DbAttributes, NewDb, Size, NULL);
}

// The signer must equal the key variable's data byte for byte. A missing key signs nothing, so
// outside setup mode db cannot be written until there is a KEK.
static BOOLEAN SignedBy(const CHAR16 *Name, const EFI_GUID *Guid, const UINT8 *Signer, UINT32 SignerSize) {
  AUTH_VARIABLE_INFO Key;
  if (EFI_ERROR(Find(Name, Guid, &Key))) return FALSE;
  return Key.DataSize == SignerSize && memcmp(Key.Data, Signer, SignerSize) == 0;
}

EFI_STATUS EFIAPI AuthVariableLibProcessVariable(CHAR16 *Name, EFI_GUID *Guid, VOID *Data, UINTN DataSize,
                                                 UINT32 Attributes) {
  // Counted before any check, so refused writes are included in HostAuthCalls.
  ++gCalls;
  const BOOLEAN Pk = Named(Name, Guid, EFI_PLATFORM_KEY_NAME, &gEfiGlobalVariableGuid);
  const BOOLEAN Kek = Named(Name, Guid, EFI_KEY_EXCHANGE_KEY_NAME, &gEfiGlobalVariableGuid);
  const BOOLEAN Db = Named(Name, Guid, EFI_IMAGE_SECURITY_DATABASE, &gEfiImageSecurityDatabaseGuid);
  // Both bits are required, so a plain write or a volatile one to PK, KEK or db ends here, a
  // deletion included.
  if ((Pk || Kek || Db) && (Attributes & (EFI_VARIABLE_NON_VOLATILE | AT)) != (EFI_VARIABLE_NON_VOLATILE | AT)) {
    return EFI_INVALID_PARAMETER;
  }
  AUTH_VARIABLE_INFO Original;
  if ((Attributes & AT) == 0) {
    // Without this a plain write could replace an authenticated variable and bypass its signer.
    if (!EFI_ERROR(Find(Name, Guid, &Original)) && (Original.Attributes & AT) != 0) return EFI_WRITE_PROTECTED;
    return Update(Name, Guid, Attributes, Data, DataSize, NULL);
  }

  /* The descriptor lies where the caller's data does, behind the name: not always aligned. */
  EFI_TIME TimeStamp;
  memcpy(&TimeStamp, Data, sizeof(TimeStamp));
  const UINT32 Length = ReadUnaligned32((const UINT32 *)((const UINT8 *)Data + sizeof(EFI_TIME)));
  const UINT8 *Signer = (const UINT8 *)Data + DESCRIPTOR_HEADER;
  // Length covers WIN_CERTIFICATE and the type GUID (24 bytes) plus the signer, but not the time
  // stamp. With a 3-byte signer and 5 bytes of payload, DataSize is 48 and Length 27: the signer
  // lies at 40, the payload at 43, and 48 - 16 - 27 = 5.
  const UINT32 SignerSize = Length - 24;
  const UINT8 *Payload = (const UINT8 *)Data + sizeof(EFI_TIME) + Length;
  const UINTN PayloadSize = DataSize - sizeof(EFI_TIME) - Length;

  /* The signer database first, then the variable: both stay in hand. */
  const CHAR16 *DbName = (Attributes & EFI_VARIABLE_NON_VOLATILE) != 0 ? L"certdb" : L"certdbv";
  const UINT32 DbAttributes = (Attributes & EFI_VARIABLE_NON_VOLATILE) != 0 ? NV_BS_RT_AT : BS_RT | AT;
  AUTH_VARIABLE_INFO SignerDb;
  if (EFI_ERROR(Find(DbName, &gCertDbGuid, &SignerDb))) return EFI_SECURITY_VIOLATION;
  const BOOLEAN Exists = !EFI_ERROR(Find(Name, Guid, &Original));
  // Appending is exempt from the age check, so an append with an older stamp can still go through.
  if (Exists && (Attributes & EFI_VARIABLE_APPEND_WRITE) == 0 && !Later(&TimeStamp, Original.TimeStamp)) {
    return EFI_SECURITY_VIOLATION;
  }

  BOOLEAN Verified;
  const UINT8 *Recorded = NULL;
  UINT32 RecordedSize = 0;
  if (Pk || Kek) {
    // In setup mode any signer may write the keys; afterwards the platform key's data decides.
    Verified = gSetupMode != 0 || SignedBy(EFI_PLATFORM_KEY_NAME, &gEfiGlobalVariableGuid, Signer, SignerSize);
  } else if (Db) {
    Verified = gSetupMode != 0 || SignedBy(EFI_KEY_EXCHANGE_KEY_NAME, &gEfiGlobalVariableGuid, Signer, SignerSize);
  } else if (RecordedSigner(&SignerDb, Name, &Recorded, &RecordedSize)) {
    Verified = RecordedSize == SignerSize && memcmp(Recorded, Signer, SignerSize) == 0;
  } else {
    // No signer on record: accept the write only if it creates the variable.
    Verified = !Exists;
  }
  if (!Verified) return EFI_SECURITY_VIOLATION;

  // Only the payload is stored, without the descriptor. SignerDb was found before this update and
  // is read again after it, so its data must survive the call.
  EFI_STATUS Status = Update(Name, Guid, Attributes, Payload, PayloadSize, &TimeStamp);
  if (EFI_ERROR(Status)) return Status;
  // Recorded is NULL only if no entry was found, which keeps the list free of duplicates. Deleting
  // a variable leaves its entry in place, so only the same signer can create it again.
  if (!Pk && !Kek && !Db && Recorded == NULL && PayloadSize != 0) {
    Status = RecordSigner(&SignerDb, DbName, DbAttributes, Name, Signer, SignerSize);
  }
  if (Pk && gSetupMode != 0 && PayloadSize != 0) Status = SetSetupMode(0);
  // An empty payload deletes the platform key and brings setup mode back, but an empty append
  // deletes nothing and is left out.
  if (Pk && gSetupMode == 0 && PayloadSize == 0 && (Attributes & EFI_VARIABLE_APPEND_WRITE) == 0) {
    Status = SetSetupMode(1);
  }
  return Status;
}
