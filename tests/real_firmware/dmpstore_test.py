#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The coprocvar tool's dmpstore files against the UEFI Shell's own dmpstore, in real firmware: a
variable exported with `coprocvar export --dmpstore` is loaded with `dmpstore -l` and read back with
`dmpstore`, and the file the shell saves with `dmpstore -s` is imported with
`coprocvar import --dmpstore` and read back. Run by CTest:

  dmpstore_test.py --firmware DIR --tool coprocvar --out DIR

Exits 77 (skipped) when QEMU or the firmware cannot be had.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing cached beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu_boot  # noqa: E402

BOOT_SECONDS = 120
NAME = "CoprocvarProbe"
# A vendor GUID of our own: the firmware may refuse unknown names under its global GUID.
GUID = "6E1F2A33-5C0D-4B7E-9A41-0C7F3E2D1B55"
DATA = "c0ffee01"
# Without -all or -guid, dmpstore takes only the global GUID's variables, also from a file.
STARTUP = ("@echo -off\r\nfs0:\r\ndmpstore -all -l probe.dmp\r\n"
           "dmpstore %s -guid %s\r\ndmpstore -s back.dmp %s -guid %s\r\nreset -s\r\n"
           % (NAME, GUID.lower(), NAME, GUID.lower()))


def tool(binary, store, *arguments):
    run = subprocess.run([binary, "--store", store] + list(arguments), capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError("coprocvar %s: exit %d: %s" % (" ".join(arguments), run.returncode, run.stderr.strip()))
    return run.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--firmware", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    work = os.path.abspath(args.out)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    exported = os.path.join(work, "probe.dmp")
    tool(args.tool, os.path.join(work, "store"), "set", NAME, "--guid", GUID, "--hex", DATA)
    tool(args.tool, os.path.join(work, "store"), "export", "--dmpstore", exported)
    startup = os.path.join(work, "startup.nsh")
    with open(startup, "w", newline="") as f:
        f.write(STARTUP)
    result = qemu_boot.boot(args.firmware, startup, [exported], os.path.join(work, "boot"), BOOT_SECONDS,
                            writable=True)
    if result.status == qemu_boot.SKIP:
        print("dmpstore_test: SKIP: " + result.message)
        return qemu_boot.SKIP
    failures = []
    if result.status != 0:
        failures.append("the boot did not end: " + result.message)
    console = result.console
    if NAME not in console:
        failures.append("the shell's dmpstore shows no %s after loading our file" % NAME)
    if not re.search(r"C0\s+FF\s+EE\s+01", console, re.IGNORECASE):
        failures.append("the shell's dmpstore does not show the data c0 ff ee 01")
    if re.search(r"CRC|dmpstore: .*(error|invalid|fail)", console, re.IGNORECASE):
        failures.append("the shell refused our file")
    saved = os.path.join(work, "boot", "disk", "back.dmp")
    if not os.path.exists(saved):
        failures.append("the shell saved no back.dmp")
    else:
        fresh = os.path.join(work, "fresh")
        tool(args.tool, fresh, "import", "--dmpstore", saved)
        read = json.loads(tool(args.tool, fresh, "--format", "json", "get", NAME, "--guid", GUID))
        if read.get("data") != DATA:
            failures.append("the shell's saved file reads back as %r" % read.get("data"))
    for failure in failures:
        print("dmpstore_test: FAIL: " + failure)
    if failures:
        print("console:\n" + console[-4000:])
        return 1
    print("dmpstore_test: the shell loads our dmpstore file and we load its own")
    return 0


if __name__ == "__main__":
    sys.exit(main())
