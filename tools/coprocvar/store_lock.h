// SPDX-License-Identifier: BSD-2-Clause-Patent
// The lock on a store folder: one process at a time boots the driver on it (exclusive), while
// offline readers share it. The lock is flock(2) on the folder's lock file, so it goes with the
// process however that ends; a process that finds it taken waits a bounded time, then fails with
// the holder named.
#pragma once

#include <chrono>
#include <string>

#include "sim/sandboxed_folder.h"

namespace tool {

enum class LockMode { Shared, Exclusive };

class StoreLock {
 public:
  // Takes the lock on Folder, waiting at most Wait for another holder to let go; a host I/O error
  // (exit 4) that names the holder when it does not. A folder where no lock file can be made
  // (read-only) is read without a lock in Shared mode, since no process can write it there either.
  static StoreLock Acquire(const sim::SandboxedFolder& Folder, LockMode Mode, std::chrono::milliseconds Wait);

  StoreLock(StoreLock&&) = default;
  StoreLock& operator=(StoreLock&&) = default;

 private:
  explicit StoreLock(sim::HostDescriptor File) : File_(std::move(File)) {}

  sim::HostDescriptor File_;  // closing it lets go of the lock
};

// "pid 4242 (coprocvar --store s set ...)" for each process that holds a lock on the open file File,
// as the kernel lists them; "another process" when it does not tell.
std::string LockHolders(int File);

}  // namespace tool
