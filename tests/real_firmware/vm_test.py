#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The command for a person, `./run vm` (tools/vm.py), as CTest's real_firmware.vm runs it: the VM
starts on a fresh store with the serial console on a pseudo-terminal whose path it prints, a shell
script powers it off, and afterwards the store is free and the tool reads it (the stores the driver
made in the VM, consistent).

  vm_test.py --build DIR --out DIR

Exits 77 (skipped) when QEMU with the device or the OVMF variant q35 is not built.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    qemu = os.path.join(args.build, "real_firmware", "qemu", "build", "qemu-system-x86_64")
    firmware = os.path.join(args.build, "real_firmware", "ovmf", "variants", "q35")
    if not os.access(qemu, os.X_OK) or not os.path.exists(os.path.join(firmware, "OVMF_CODE.fd")):
        print("vm_test: SKIP: QEMU with the device or the OVMF variant q35 is not built")
        return SKIP
    shutil.rmtree(args.out, ignore_errors=True)
    os.makedirs(args.out)
    store = os.path.join(args.out, "store")
    startup = os.path.join(args.out, "off.nsh")
    with open(startup, "w") as f:
        f.write("@echo -off\r\nreset -s\r\n")
    run = subprocess.run([sys.executable, os.path.join(HERE, "..", "..", "tools", "vm.py"), "--build", args.build,
                          "--store", store, "--firmware", firmware, "--startup", startup],
                         capture_output=True, text=True, timeout=240)
    print(run.stdout + run.stderr)
    failures = []
    if run.returncode != 0:
        failures.append("vm.py exited %d" % run.returncode)
    if not re.search(r"^vm: serial console: /dev/pts/\d+ ", run.stdout, re.MULTILINE):
        failures.append("no serial console named")
    if "the store is free" not in run.stdout:
        failures.append("no word that the store is free")
    tool = os.path.join(args.build, "tools", "coprocvar")
    check = subprocess.run([tool, "--store", store, "--wait", "0", "check"], capture_output=True, text=True)
    if check.returncode != 0 or "consistent" not in check.stdout:
        failures.append("coprocvar check after the VM: exit %d\n%s%s" % (check.returncode, check.stdout, check.stderr))
    for name in ("critical/mrc_trg_data", "NVS/INDEX"):
        if not os.path.exists(os.path.join(store, name)):
            failures.append("the driver in the VM did not make " + name)
    for failure in failures:
        print("vm_test: FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
