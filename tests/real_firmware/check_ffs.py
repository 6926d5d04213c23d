#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Checks CoprocVariableSmm.ffs against tools that are not ours. Run by CTest:

  check_ffs.py uefiextract FFS GUID NAME   UEFIExtract (uefitool-cli) parses it in a volume
  check_ffs.py genffs FFS GUID NAME EFI DEPEX EDK2_TREE
                                           byte for byte what EDK II's GenSec/GenFfs make from the
                                           same image, dependency expression, GUID and name, and
                                           the file the firmware build made from the package's INF

Exits 77 (skipped) when the other tool is not there.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import uuid

SKIP = 77
FFS_GUID_FS2 = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3")


def volume_around(ffs):
    """A firmware volume of erase polarity 0 that the one file fills, in one block."""
    header_length = 56 + 2 * 8  # the header with a one-entry block map and its terminator
    length = header_length + len(ffs) + (-len(ffs)) % 8
    attributes = 0x0004FEFF & ~0x800  # readable, writable, aligned; erase polarity 0
    header = bytearray(struct.pack("<16s16sQ4sIHHHBB", bytes(16), FFS_GUID_FS2.bytes_le, length, b"_FVH",
                                   attributes, header_length, 0, 0, 0, 2))
    header += struct.pack("<IIII", 1, length, 0, 0)
    checksum = (-sum(struct.unpack("<%dH" % (header_length // 2), header))) & 0xFFFF
    header[50:52] = struct.pack("<H", checksum)
    return bytes(header) + ffs + bytes(length - header_length - len(ffs))


def uefiextract(ffs_path, guid, name):
    tool = shutil.which("UEFIExtract")
    if tool is None:
        print("SKIP: UEFIExtract (Debian uefitool-cli) is not installed")
        return SKIP
    with open(ffs_path, "rb") as f:
        ffs = f.read()
    with tempfile.TemporaryDirectory() as work:
        image = os.path.join(work, "volume.fv")
        with open(image, "wb") as f:
            f.write(volume_around(ffs))
        run = subprocess.run([tool, image, "report"], cwd=work, capture_output=True, text=True)
        with open(image + ".report.txt", encoding="utf-8", errors="replace") as f:
            report = f.read()
    print(run.stdout + run.stderr)
    print(report)
    failures = []
    if run.returncode != 0:
        failures.append("UEFIExtract exited %d" % run.returncode)
    messages = (run.stdout + run.stderr).lower()
    # Every volume without a reset vector is reported as lacking a volume top file; that is not a fault.
    messages = "\n".join(l for l in messages.splitlines() if "volume top file" not in l)
    for word in ("invalid", "checksum", "corrupt", "unknown"):
        if word in messages:
            failures.append("UEFIExtract says: %s" % word)
    lines = report.splitlines()
    file_line = [l for l in lines if guid.upper() in l.upper()]
    if not any(" File " in l and "SMM module" in l for l in file_line):
        failures.append("no file %s of type SMM module in the volume" % guid)
    for section in ("MM dependency", "PE32 image", "UI"):
        if not any(" Section " in l and section in l for l in lines):
            failures.append("no %s section" % section)
    if not any(name in l for l in lines):
        failures.append("the user-interface name %s is not shown" % name)
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


def same_file(left, right):
    if not os.path.exists(left):
        return False
    with open(left, "rb") as a, open(right, "rb") as b:
        return a.read() == b.read()


def first_difference(actual, expected):
    return next((i for i, (a, b) in enumerate(zip(actual, expected)) if a != b), min(len(actual), len(expected)))


def genffs(ffs_path, guid, name, efi, depex, tree):
    bin_dir = os.path.join(tree, "BaseTools", "Source", "C", "bin")
    gensec = os.path.join(bin_dir, "GenSec")
    genffs_tool = os.path.join(bin_dir, "GenFfs")
    if not (os.access(gensec, os.X_OK) and os.access(genffs_tool, os.X_OK)):
        print("SKIP: EDK II's GenSec and GenFfs are not built (%s): the firmware build did not run" % bin_dir)
        return SKIP
    with open(ffs_path, "rb") as f:
        actual = f.read()
    with tempfile.TemporaryDirectory() as work:
        sections = [os.path.join(work, n) for n in ("depex.sec", "pe32.sec", "ui.sec")]
        steps = [
            [gensec, "-s", "EFI_SECTION_SMM_DEPEX", "-o", sections[0], depex],
            [gensec, "-s", "EFI_SECTION_PE32", "-o", sections[1], efi],
            [gensec, "-s", "EFI_SECTION_USER_INTERFACE", "-n", name, "-o", sections[2]],
            [genffs_tool, "-t", "EFI_FV_FILETYPE_SMM", "-g", guid, "-o", os.path.join(work, "edk2.ffs")]
            + [a for s in sections for a in ("-i", s)],
        ]
        for step in steps:
            subprocess.run(step, check=True)
        with open(os.path.join(work, "edk2.ffs"), "rb") as f:
            references = [("GenSec/GenFfs", f.read())]
    # The firmware build's own file for the driver, made through the package's INF and FDF rule.
    built = os.path.join(tree, "Build", "OvmfX64", "DEBUG_GCC5", "FV", "Ffs", guid + name, guid + ".ffs")
    staged = os.path.join(tree, "CoprocVarPkg", "CoprocVariableSmm", name + ".efi")
    if os.path.exists(built) and same_file(staged, efi):
        with open(built, "rb") as f:
            references.append(("the firmware build", f.read()))
    failed = False
    for maker, expected in references:
        if actual == expected:
            print("CoprocVariableSmm.ffs: %d bytes, the same as %s makes" % (len(actual), maker))
            continue
        failed = True
        print("FAIL: CoprocVariableSmm.ffs (%d bytes) differs from what %s makes (%d bytes) first at offset 0x%X"
              % (len(actual), maker, len(expected), first_difference(actual, expected)))
    return 1 if failed else 0


def main(argv):
    if len(argv) >= 5 and argv[1] == "uefiextract":
        return uefiextract(*argv[2:5])
    if len(argv) >= 8 and argv[1] == "genffs":
        return genffs(*argv[2:8])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
