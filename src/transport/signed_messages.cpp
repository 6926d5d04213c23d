#include "transport/signed_messages.h"

// The file operations' MessageAuthProtocol lookup comes with the signed path.
VOID SignedMessagesSetup(VOID) {}

VOID ResetSignedMessagesState(VOID) {}
