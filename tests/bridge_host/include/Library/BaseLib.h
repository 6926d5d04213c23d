/* EDK II's Library/BaseLib.h on the host: see HostEdk2.h. */
#include "../HostEdk2.h"
