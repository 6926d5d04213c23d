# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Debian source packages for the platform builds (EDK II's edk2, QEMU's qemu): fetched once with
apt-get, unpacked with their Debian patches, kept in the build folder; and the way those builds run
their steps."""
import os
import shutil
import subprocess
import sys
import time

SKIP = 77
# The builds' parallelism: the cores this process may run on, as a CPU set or taskset leaves them.
CORES = len(os.sched_getaffinity(0))


class Builder:
    """Logs and runs one build's steps under its own name ("build_ovmf: ...")."""

    def __init__(self, name):
        self.name = name

    def log(self, text):
        print("%s: %s" % (self.name, text), flush=True)

    def skip(self, reason):
        self.log("SKIP: " + reason)
        sys.exit(SKIP)

    def fail(self, reason):
        sys.exit("%s: %s" % (self.name, reason))

    def run(self, command, cwd, log_path=None, shell_env=None):
        """Runs a command; with a log path its output goes there and the tail is shown on failure."""
        if log_path is None:
            return subprocess.run(command, cwd=cwd).returncode
        with open(log_path, "w") as out:
            code = subprocess.run(command, cwd=cwd, stdout=out, stderr=subprocess.STDOUT, env=shell_env).returncode
        if code != 0:
            with open(log_path, errors="replace") as f:
                sys.stdout.write("".join(f.readlines()[-40:]))
        return code

    def fetch(self, package, work, tree_name, present):
        """The source package unpacked into work/tree_name (kept once the file `present` is in it)."""
        tree = os.path.join(work, tree_name)
        if os.path.exists(os.path.join(tree, present)):
            return tree
        download = os.path.join(work, "download")
        shutil.rmtree(download, ignore_errors=True)
        os.makedirs(download)
        started = time.time()
        if self.run(["apt-get", "source", "--download-only", package], download) != 0:
            self.skip("Debian's %s source package cannot be had (apt-get source needs a deb-src entry and the "
                      "archive)" % package)
        dsc = [name for name in os.listdir(download) if name.endswith(".dsc")]
        if len(dsc) != 1:
            self.skip("apt-get source left no single .dsc in " + download)
        # Unpacked beside the download (dpkg-source leaves a copy of the upstream tarball next to its
        # output), then moved into place whole.
        unpacked = os.path.join(download, tree_name)
        shutil.rmtree(tree, ignore_errors=True)
        if self.run(["dpkg-source", "-x", dsc[0], unpacked], download) != 0:
            self.fail("dpkg-source could not unpack " + dsc[0])
        os.rename(unpacked, tree)
        self.log("source package %s unpacked in %.0f s" % (dsc[0], time.time() - started))
        return tree
