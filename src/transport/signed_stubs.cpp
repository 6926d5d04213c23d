// Placeholders for the signed and queued operations until their own file defines them; weak, so
// the real definitions replace these without a link conflict.
#include "transport/signed_messages.h"

__attribute__((weak)) EFI_STATUS SignedGetFileSize(const CHAR8*, UINT64*, CoprocMessagingProtocol*) {
  return EFI_UNSUPPORTED;
}
__attribute__((weak)) EFI_STATUS SignedReadFile(const CHAR8*, UINT32, VOID*, UINT64*, CoprocMessagingProtocol*) {
  return EFI_UNSUPPORTED;
}
__attribute__((weak)) EFI_STATUS SignedWriteFile(const CHAR8*, UINT32, const VOID*, UINT64, BOOLEAN,
                                                 CoprocMessagingProtocol*) {
  return EFI_UNSUPPORTED;
}
__attribute__((weak)) EFI_STATUS QueueReadRequests(const CHAR8*, UINT32, UINT64, DeferredQueue*) {
  return EFI_UNSUPPORTED;
}
__attribute__((weak)) EFI_STATUS QueueWriteMessages(const CHAR8*, UINT32, const VOID*, UINT64, BOOLEAN,
                                                    DeferredQueue*) {
  return EFI_UNSUPPORTED;
}
