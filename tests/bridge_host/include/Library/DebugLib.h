/* EDK II's Library/DebugLib.h on the host: see HostEdk2.h. */
#include "../HostEdk2.h"
