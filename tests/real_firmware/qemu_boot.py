#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Boots a firmware built by build_ovmf.py under QEMU and lets a UEFI Shell script run: the harness
of the real-firmware tests, for any test that brings its own script.

  qemu_boot.py --firmware DIR --startup startup.nsh [--file PATH]... --out DIR [--timeout SECONDS] [--writable]
               [--qemu BINARY] [--qemu-arg ARG]...

DIR (--firmware) holds OVMF_CODE.fd and OVMF_VARS.fd. The script and the files go on a virtual FAT
disk, which the shell sees as FS0:, read-only; the shell runs startup.nsh there, which should end
with `reset -s`. With --writable the disk is instead a FAT image made with mtools, and what is on it
after the boot is copied out to OUT/disk (QEMU's own FAT emulation does not keep what the shell
writes). The machine is a q35 with SMM under TCG (this kernel refuses SMM under KVM), secure
flash, no S3, no display and no network; a fresh copy of the variable store is used for each boot.
The console goes to OUT/console.log and the firmware's debug port (0x402) to OUT/debug.log.

--qemu boots with another QEMU binary (the one build_qemu.py makes, with the coprocessor mailbox
device), which then takes its firmware blobs from Debian's /usr/share/qemu; each --qemu-arg is added
to the command line as it is (a chardev and a -device, say).

Exit status: 0 when the machine powered itself off, 1 when it did not within the time limit or
QEMU failed, 77 (skipped) when qemu-system-x86_64 is not installed.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

SKIP = 77
STOPPED = 2
QEMU = "qemu-system-x86_64"
SYSTEM_DATA = "/usr/share/qemu"
MEMORY_MIB = 512


class BootResult:
    def __init__(self, status, console, debug, message):
        self.status = status  # 0 powered off, 1 failed or timed out, STOPPED by until, SKIP no QEMU
        self.console = console
        self.debug = debug
        self.message = message


def qemu_command(firmware, variables, drive, console_log, debug_log, qemu=QEMU, extra=(), serial=None):
    """The command line; serial, when given, replaces the console file (a QEMU chardev: "pty")."""
    # A QEMU built from the source package has no blobs of its own; Debian's qemu-system-data has.
    data = [] if qemu == QEMU else ["-L", SYSTEM_DATA]
    return [qemu] + data + [
        "-machine", "q35,smm=on,accel=tcg",
        "-m", str(MEMORY_MIB),
        "-global", "driver=cfi.pflash01,property=secure,value=on",
        # An X64 PEI with SMM needs S3 off.
        "-global", "ICH9-LPC.disable_s3=1",
        "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + os.path.join(firmware, "OVMF_CODE.fd"),
        "-drive", "if=pflash,format=raw,unit=1,file=" + variables,
        "-drive", "if=none,id=scripts,format=raw," + drive,
        "-device", "virtio-blk-pci,drive=scripts",
        "-debugcon", "file:" + debug_log,
        "-global", "isa-debugcon.iobase=0x402",
        "-serial", serial or "file:" + console_log,
        "-display", "none",
        "-vga", "none",
        "-nic", "none",
        "-no-reboot",
    ] + list(extra)


def run_until(command, timeout, until, console_log, debug_log):
    """Runs QEMU to its end, the time limit, or (with until) the moment until(console, debug) holds,
    checked once a second on the two logs: (status, message)."""
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    deadline = time.monotonic() + timeout
    while True:
        try:
            _, errors = process.communicate(timeout=1)
            break
        except subprocess.TimeoutExpired:
            if until is not None and until(read_text(console_log), read_text(debug_log)):
                process.kill()
                process.communicate()
                return STOPPED, "stopped: the firmware came to a halt"
            if time.monotonic() > deadline:
                process.kill()
                process.communicate()
                return 1, "no power-off within %d s" % timeout
    if process.returncode == 0:
        return 0, "powered off"
    return 1, "QEMU exited %d: %s" % (process.returncode, errors.strip())


def boot(firmware, startup, files, out, timeout, writable=False, qemu=QEMU, extra=(), until=None):
    """Boots once; startup is the path of the shell script, files are copied beside it. With writable,
    what the script writes to FS0: is found in OUT/disk afterwards. qemu and extra: another binary,
    more arguments. until: a test of the console and firmware log texts that ends the boot early
    (status STOPPED), for firmware that halts rather than powering off."""
    if shutil.which(qemu) is None:
        return BootResult(SKIP, "", "", qemu + " is not installed (Debian qemu-system-x86, or build_qemu.py)")
    if writable and shutil.which("mcopy") is None:
        return BootResult(SKIP, "", "", "mcopy is not installed (Debian mtools)")
    for name in ("OVMF_CODE.fd", "OVMF_VARS.fd"):
        if not os.path.exists(os.path.join(firmware, name)):
            return BootResult(SKIP, "", "", "no %s in %s: the firmware build did not run" % (name, firmware))
    out = os.path.abspath(out)
    disk = os.path.join(out, "disk")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(disk)
    shutil.copy(startup, os.path.join(disk, "startup.nsh"))
    for path in files:
        shutil.copy(path, disk)
    image = os.path.join(out, "disk.img")
    if writable:
        make_image(disk, image)
    variables = os.path.join(out, "OVMF_VARS.fd")
    shutil.copy(os.path.join(firmware, "OVMF_VARS.fd"), variables)
    console_log = os.path.join(out, "console.log")
    debug_log = os.path.join(out, "debug.log")
    drive = "file=" + image if writable else "readonly=on,file=fat:" + disk
    command = qemu_command(os.path.abspath(firmware), variables, drive, console_log, debug_log, qemu, extra)
    with open(os.path.join(out, "qemu-command.txt"), "w") as f:
        f.write(" ".join(command) + "\n")
    status, message = run_until(command, timeout, until, console_log, debug_log)
    if writable:
        subprocess.run(["mcopy", "-n", "-o", "-i", image, "::*", os.path.join(out, "disk")],
                       env=MTOOLS_ENVIRONMENT, check=True, capture_output=True)
    return BootResult(status, read_text(console_log), read_text(debug_log), message)


# mtools on an image file: no drive configuration of the user's, no geometry checks.
MTOOLS_ENVIRONMENT = dict(os.environ, MTOOLS_SKIP_CHECK="1")
IMAGE_FORMAT = ["-C", "-f", "2880"]  # a 2.88 MB floppy: FAT12, no partition table, room enough


def make_image(folder, image):
    """Makes a FAT image holding the folder's files."""
    subprocess.run(["mformat", "-i", image] + IMAGE_FORMAT + ["::"], env=MTOOLS_ENVIRONMENT, check=True,
                   capture_output=True)
    names = [os.path.join(folder, name) for name in sorted(os.listdir(folder))]
    subprocess.run(["mcopy", "-i", image] + names + ["::"], env=MTOOLS_ENVIRONMENT, check=True,
                   capture_output=True)


def read_text(path):
    if not os.path.exists(path):
        return ""
    with open(path, "rb") as f:
        return f.read().decode("utf-8", errors="replace")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--firmware", required=True)
    parser.add_argument("--startup", required=True)
    parser.add_argument("--file", action="append", default=[])
    parser.add_argument("--out", required=True)
    parser.add_argument("--timeout", type=int, default=120)
    parser.add_argument("--writable", action="store_true")
    parser.add_argument("--qemu", default=QEMU)
    parser.add_argument("--qemu-arg", action="append", default=[])
    args = parser.parse_args()
    result = boot(args.firmware, args.startup, args.file, args.out, args.timeout, args.writable, args.qemu,
                  args.qemu_arg)
    print("qemu_boot: " + ("SKIP: " if result.status == SKIP else "") + result.message)
    return result.status


if __name__ == "__main__":
    sys.exit(main())
