#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Builds the QEMU that the platform tests boot: Debian's qemu source package with our
coprocessor mailbox device (qemu/ of this repository) added as one more device of hw/misc, for
x86_64 only and with nothing but what those boots use. Run by CTest as a set-up of the platform
tests:

  build_qemu.py --work DIR --device qemu [--jobs N]

Everything is cached under DIR: the source package (fetched once), the configured build
(DIR/build, configured once) and the binary DIR/build/qemu-system-x86_64, rebuilt (only what the
device touches) when the device's sources or this script change. The source package ships no
firmware blobs, and a binary run from its build folder looks for them only there: run it with
-L /usr/share/qemu (Debian's qemu-system-data), and -L /usr/share/seabios where no OVMF is given.

Exits 77 (skipped) when the source package or a build tool cannot be had.
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing cached beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from source_package import CORES, Builder  # noqa: E402

BUILDER = Builder("build_qemu")
# Our files, by their place in QEMU's tree.
DEVICE_FILES = ("hw/misc/coproc_mailbox.c", "include/hw/misc/coproc_store_link.h")
KCONFIG = "\nconfig COPROC_MAILBOX\n    bool\n    default y if PCI_DEVICES\n    depends on PCI\n"
MESON = "\nsoftmmu_ss.add(when: 'CONFIG_COPROC_MAILBOX', if_true: files('coproc_mailbox.c'))\n"
# The smallest QEMU the boots need: TCG on x86_64, the vvfat driver of the shell's script disk,
# no documentation, no optional libraries.
CONFIGURE = ["--target-list=x86_64-softmmu", "--without-default-features", "--disable-docs", "--enable-tcg",
             "--enable-vvfat", "--disable-werror"]
BINARY = "qemu-system-x86_64"
TOOLS = ("apt-get", "dpkg-source", "meson", "ninja", "pkg-config", "cc", "python3")
LIBRARIES = ("glib-2.0", "pixman-1", "zlib")
FDT_HEADER = "/usr/include/libfdt.h"  # Debian's libfdt-dev has no pkg-config file


def add_device(tree, device):
    """Our files into the tree, rewritten only when they changed (the build then redoes only them),
    and the device listed in hw/misc once."""
    for name in DEVICE_FILES:
        source = os.path.join(device, name)
        target = os.path.join(tree, name)
        with open(source, "rb") as f:
            content = f.read()
        if os.path.exists(target) and open(target, "rb").read() == content:
            continue
        with open(target, "wb") as f:
            f.write(content)
    marker = os.path.join(tree, ".coprocvar-device")
    if os.path.exists(marker):
        return
    with open(os.path.join(tree, "hw/misc/Kconfig"), "a") as f:
        f.write(KCONFIG)
    with open(os.path.join(tree, "hw/misc/meson.build"), "a") as f:
        f.write(MESON)
    open(marker, "w").close()


def configure(tree, build):
    options = os.path.join(build, "..", "configure.options")
    if os.path.exists(os.path.join(build, "build.ninja")) and os.path.exists(options) and \
            open(options).read() == " ".join(CONFIGURE):
        return
    shutil.rmtree(build, ignore_errors=True)
    os.makedirs(build)
    started = time.time()
    if BUILDER.run([os.path.join(tree, "configure")] + CONFIGURE, build, os.path.join(build, "..", "configure.log")) != 0:
        shutil.rmtree(build, ignore_errors=True)
        BUILDER.fail("QEMU's configure failed (%s)" % os.path.join(build, "..", "configure.log"))
    with open(options, "w") as f:
        f.write(" ".join(CONFIGURE))
    BUILDER.log("configured in %.0f s" % (time.time() - started))


def inputs_digest(device):
    digest = hashlib.sha256()
    for path in [os.path.abspath(__file__)] + [os.path.join(device, name) for name in DEVICE_FILES]:
        with open(path, "rb") as f:
            digest.update(f.read())
    return digest.hexdigest()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--work", required=True)
    parser.add_argument("--device", required=True, help="the folder laid out as QEMU's tree with our files")
    parser.add_argument("--jobs", type=int, default=CORES)
    args = parser.parse_args()
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        BUILDER.skip("missing build tools: " + ", ".join(missing))
    missing = [name for name in LIBRARIES if subprocess.run(["pkg-config", "--exists", name]).returncode != 0]
    if not os.path.exists(FDT_HEADER):
        missing.append("libfdt")
    if missing:
        BUILDER.skip("missing build libraries: " + ", ".join(missing))
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    build = os.path.join(work, "build")
    binary = os.path.join(build, BINARY)
    stamp = os.path.join(work, "inputs.sha256")
    digest = inputs_digest(args.device)
    if os.path.exists(binary) and os.path.exists(stamp) and open(stamp).read() == digest:
        BUILDER.log("up to date: " + binary)
        return 0
    if os.path.exists(stamp):
        os.remove(stamp)
    started = time.time()
    tree = BUILDER.fetch("qemu", work, "qemu", "configure")
    add_device(tree, args.device)
    configure(tree, build)
    if BUILDER.run(["ninja", "-j%d" % args.jobs, BINARY], build, os.path.join(work, "build.log")) != 0:
        BUILDER.fail("QEMU did not build (%s)" % os.path.join(work, "build.log"))
    with open(stamp, "w") as f:
        f.write(digest)
    BUILDER.log("built in %.0f s: %s" % (time.time() - started, binary))
    return 0


if __name__ == "__main__":
    sys.exit(main())
