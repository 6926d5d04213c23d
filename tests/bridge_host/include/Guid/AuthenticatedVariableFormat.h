/* EDK II's Guid/AuthenticatedVariableFormat.h on the host: see HostEdk2.h. */
#include "../HostEdk2.h"
