/* EDK II's Library/VarCheckLib.h on the host: see HostEdk2.h. */
#include "../HostEdk2.h"
