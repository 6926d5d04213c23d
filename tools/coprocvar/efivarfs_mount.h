// SPDX-License-Identifier: BSD-2-Clause-Patent
// `coprocvar mount STORE DIR`: the store as an efivarfs-compatible FUSE file system (libfuse3), so
// that efibootmgr, efivar and plain shell tools work on it as on /sys/firmware/efi/efivars. One
// boot of the driver serves the mount for its whole life, under the store's exclusive lock; FUSE's
// requests are taken one at a time, as SMM takes one call at a time.
#pragma once

#include <string>

#include "tools/coprocvar/tool_context.h"
#include "tools/coprocvar/variable_files.h"

namespace tool {

struct MountArgs {
  std::string Store;
  std::string Folder;
  std::string Options;      // -o runtime,defer,flush,ro
  bool Foreground = false;  // serve from this process instead of one of its own
};

// Mounts, and serves until the mount is unmounted (umount DIR, fusermount3 -u DIR, coprocvar umount
// DIR) or the server is told to stop (SIGINT, SIGTERM, SIGHUP). Without Foreground the command
// returns as soon as the mount is ready, leaving a server process behind, which keeps standard
// error for the failures it reports.
int RunMount(ToolContext& Context, const MountArgs& Args);
// Unmounts a mount of coprocvar's (or any FUSE mount) at Folder.
int RunUmount(const std::string& Folder);

// The options of -o; a usage error for one that is not known.
MountOptions ParseMountOptions(const std::string& Text, bool* Runtime);

}  // namespace tool
