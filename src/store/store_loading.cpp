#include "store/store_loading.h"

// Store loading is built with the file layer; until then the entry stops here, plainly.
StoreDescriptor* gStoreTable[kStoreCount] = {nullptr, nullptr};
const CHAR16* gCriticalStoreFileName = u"critical/mrc_trg_data";

EFI_STATUS CreateStoreDescriptors(StoreDescriptor** Table) {
  (VOID)Table;
  return EFI_UNSUPPORTED;
}

EFI_STATUS LoadStores(StoreDescriptor** Table, BOOLEAN Load) {
  (VOID)Table;
  (VOID)Load;
  return EFI_UNSUPPORTED;
}

VOID ResetStoreLoadingState(VOID) {
  gStoreTable[kCriticalStore] = nullptr;
  gStoreTable[kGeneralStore] = nullptr;
  gCriticalStoreFileName = u"critical/mrc_trg_data";
}
