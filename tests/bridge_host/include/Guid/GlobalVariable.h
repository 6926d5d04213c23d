/* EDK II's Guid/GlobalVariable.h on the host: see HostEdk2.h. */
#include "../HostEdk2.h"
