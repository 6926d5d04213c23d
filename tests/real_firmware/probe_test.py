#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The real-firmware test of CoprocVariableSmm: boots one firmware variant built by build_ovmf.py,
lets the shell run CoprocVarProbe.efi, and checks what the probe printed and what the firmware
logged. Run by CTest, once per variant:

  probe_test.py --variant enabled|disabled|undeclared --firmware DIR --probe CoprocVarProbe.efi
                --image CoprocVariableSmm.efi --out DIR

Every variant: the SMM core loaded the image, the boot reached the shell and ran the probe, nothing
asserted or faulted. enabled: SmmVariableService and the marker are installed and the SMI commands
answer; disabled and undeclared (no token of the driver declared at all): no handler answers.
Exits 77 (skipped) when QEMU or the firmware cannot be had.
"""
import argparse
import os
import re
import struct
import sys

sys.dont_write_bytecode = True  # nothing cached beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu_boot  # noqa: E402

BOOT_SECONDS = 120
EFI_SUCCESS = 0
EFI_INVALID_PARAMETER = 0x8000000000000002
EFI_UNSUPPORTED = 0x8000000000000003
EFI_NOT_FOUND = 0x800000000000000E
UNANSWERED = 0xC5C5C5C5C5C5C5C5
QUEUE_CAPACITY = 1375405
SMM_VARIABLE_SERVICE = "A073A3A6-96EC-4173-A9BC-399506CDEAC6"
MARKER_PROTOCOL = "47622C1F-1A1E-4322-A4FB-76D17E9D074E"
STARTUP = "@echo -off\r\nfs0:\r\nCoprocVarProbe.efi\r\nreset -s\r\n"
COMMANDS = ("PROBE", "GET_QUEUE_CAPACITY", "GET_QUEUE_CAPACITY-short", "UNKNOWN-FUNCTION")
# The firmware's own words for a failed assertion and a processor exception.
FAULT_PATTERNS = (r"ASSERT", r"!!!! X64 Exception", r"Exception Type")


def entry_point_rva(image):
    with open(image, "rb") as f:
        data = f.read()
    (pe_offset,) = struct.unpack_from("<I", data, 0x3C)
    (rva,) = struct.unpack_from("<I", data, pe_offset + 24 + 16)  # AddressOfEntryPoint in the optional header
    return rva


def probe_answers(console):
    """{command: (Communicate status, return status, payload)} from the probe's lines."""
    answers = {}
    for match in re.finditer(r"coprocvar-probe: (\S+) communicate 0x([0-9A-F]{16}) status 0x([0-9A-F]{16}) "
                             r"payload 0x([0-9A-F]{16})", console):
        answers[match.group(1)] = tuple(int(match.group(i), 16) for i in (2, 3, 4))
    return answers


class Checks:
    def __init__(self):
        self.failures = []

    def expect(self, condition, what):
        print(("ok:   " if condition else "FAIL: ") + what)
        if not condition:
            self.failures.append(what)


def check_common(checks, console, debug, image):
    rva = entry_point_rva(image)
    loads = re.findall(r"Loading SMM driver at 0x([0-9A-F]+) EntryPoint=0x([0-9A-F]+) *\r?$", debug, re.MULTILINE)
    checks.expect(any(int(entry, 16) - int(base, 16) == rva for base, entry in loads),
                  "the SMM core loaded CoprocVariableSmm.efi (an SMM driver with entry point RVA 0x%X)" % rva)
    checks.expect("coprocvar-probe: done" in console, "the boot reached the shell, which ran the probe")
    for pattern in FAULT_PATTERNS:
        found = re.search(pattern, debug)
        checks.expect(found is None, "nothing in the firmware log matches '%s'" % pattern
                      + ("" if found is None else ": " + debug[found.start():found.start() + 120].splitlines()[0]))
    # The hand-off list the driver walked: its end-of-list address names an old copy, as the fake
    # firmware of the host tests hands it over.
    hob = re.search(r"hob-list start 0x([0-9A-F]+) end-field 0x([0-9A-F]+) end-block 0x([0-9A-F]+)", console)
    if hob:
        start, field, end = (int(hob.group(i), 16) for i in (1, 2, 3))
        where = "below" if field < start else "above" if field > end else "inside"
        print("info: hand-off list at 0x%X, its end-of-list address 0x%X lies %s it, the end-of-list block at 0x%X"
              % (start, field, where, end))


def check_serving(checks, console, debug):
    answers = probe_answers(console)
    checks.expect("coprocvar-probe: marker present" in console, "the marker protocol is installed")
    checks.expect("SmmInstallProtocolInterface: " + SMM_VARIABLE_SERVICE in debug, "SmmVariableService is installed")
    checks.expect("InstallProtocolInterface: " + MARKER_PROTOCOL in debug, "the marker is installed by the driver")
    expected = {
        "PROBE": (EFI_SUCCESS, EFI_SUCCESS, None),
        "GET_QUEUE_CAPACITY": (EFI_SUCCESS, EFI_SUCCESS, QUEUE_CAPACITY),
        "GET_QUEUE_CAPACITY-short": (EFI_SUCCESS, EFI_INVALID_PARAMETER, None),
        "UNKNOWN-FUNCTION": (EFI_SUCCESS, EFI_UNSUPPORTED, None),
    }
    for command, (communicate, status, payload) in expected.items():
        got = answers.get(command)
        ok = got is not None and got[0] == communicate and got[1] == status and (payload is None or got[2] == payload)
        checks.expect(ok, "%s answers status 0x%X%s (got %s)" % (
            command, status, "" if payload is None else " with %d" % payload,
            "nothing" if got is None else "status 0x%X payload 0x%X" % (got[1], got[2])))


def check_closed(checks, console, debug):
    answers = probe_answers(console)
    checks.expect("coprocvar-probe: marker absent" in console, "no marker protocol")
    checks.expect("SmmInstallProtocolInterface: " + SMM_VARIABLE_SERVICE not in debug, "no SmmVariableService")
    for command in COMMANDS:
        got = answers.get(command)
        checks.expect(got is not None and got[0] == EFI_NOT_FOUND and got[1] == UNANSWERED,
                      "no handler answers %s (got %s)" % (
                          command, "nothing" if got is None else "communicate 0x%X status 0x%X" % got[:2]))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--variant", required=True, choices=("enabled", "disabled", "undeclared"))
    parser.add_argument("--firmware", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--image", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    os.makedirs(args.out, exist_ok=True)
    startup = os.path.join(args.out, "startup.nsh")
    with open(startup, "w", newline="") as f:
        f.write(STARTUP)
    result = qemu_boot.boot(args.firmware, startup, [args.probe], os.path.join(args.out, "boot"), BOOT_SECONDS)
    if result.status == qemu_boot.SKIP:
        print("SKIP: " + result.message)
        return qemu_boot.SKIP
    print("boot: %s (console and firmware log in %s)" % (result.message, os.path.join(args.out, "boot")))
    checks = Checks()
    checks.expect(result.status == 0, "the machine powered itself off after the script")
    check_common(checks, result.console, result.debug, args.image)
    if args.variant == "enabled":
        check_serving(checks, result.console, result.debug)
    else:
        check_closed(checks, result.console, result.debug)
    if checks.failures:
        print("--- console, last lines ---\n" + "\n".join(result.console.splitlines()[-25:]))
        print("--- firmware log, last lines ---\n" + "\n".join(result.debug.splitlines()[-25:]))
    return 1 if checks.failures else 0


if __name__ == "__main__":
    sys.exit(main())
