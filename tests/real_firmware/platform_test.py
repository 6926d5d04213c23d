#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The platform test: OVMF's platform variant (build_ovmf.py's "bridge": CoprocVarBridgeSmm in place
of OVMF's own SMM variable driver) boots under QEMU with the coprocessor mailbox device at 00:0f.0,
whose file store is `coprocvar serve` on a host folder in the store layout. So the UEFI Shell's and
Linux's variables go through VariableSmmRuntimeDxe, the bridge, SmmVariableService, the mailbox and
DMA into that folder, and the host tool reads them there. Run by CTest, one case a test:

  platform_test.py CASE --firmware DIR --flash-firmware DIR --qemu QEMU --tool coprocvar --out DIR
                   [--guest DIR] [--page docs/performance.md] [--report-app CoprocVarSecureBootReport.efi]

  shell      setvar of a non-volatile and a volatile variable and dmpstore; a second boot with a
             fresh OVMF variable file finds the first and not the second; the tool reads the first
  firmware   the firmware's own variables are in the folder after one boot, and the next boot
             keeps what the folder holds (a PlatformLang the tool changed)
  linux      a Linux guest writes a variable through efivarfs, clears its immutable flag and
             removes it, writes another, and a second boot reads that one back
  faults     a silent device, answers that come late, a store process killed mid-boot: every boot
             ends, at the shell or stopped with the firmware saying why, and nothing stored is lost
             beyond what a power cut at the write in flight loses
  secureboot keys of the test's own enrolled from the UEFI Shell (efitools' UpdateVars.efi) land on
             the coprocessor, later updates answer to the key above them; the next boot is a Secure
             Boot one: SecureBoot reads 1, an unsigned application is refused, a signed one runs
  figures    boot to the shell against OVMF's flash variables (--flash-firmware, the same machine
             and device), exchanges per boot, one SetVariable and one GetVariable from the shell;
             written into the page's "platform" block

Exits 77 (skipped) when QEMU with the device, the firmware, SMM, the Linux guest or the signing tools
cannot be had.
"""
import argparse
import datetime
import json
import os
import platform as host
import re
import shutil
import statistics
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing cached beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import figures_page  # noqa: E402
import linux_guest  # noqa: E402
import qemu_boot  # noqa: E402
import secure_boot_keys  # noqa: E402
from store_process import StoreProcess  # noqa: E402

SKIP = qemu_boot.SKIP
BOOT_SECONDS = 180
# A fault may slow a boot by the driver's bounded waits; past this it counts as hanging.
FAULT_BOOT_SECONDS = 300
GUID = "3B3C2BBA-2F4D-4D0E-9C55-4A3D5B6E7F80"
GLOBAL = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"
IMAGE_SECURITY_DATABASE = "D719B2CB-3D3A-4596-A3BC-DAD00E67656F"
TIME_BASED_AUTHENTICATED = 0x27  # NV, BS, RT and time-based authenticated write access
MEMORY_TYPE_INFORMATION = "4C19049F-4137-4DD3-9C10-8B97A83FFDFA"
SMM_VARIABLE_PROTOCOL = "ED32D533-99E6-4209-9CC0-2D72CDD998A7"
SMM_VARIABLE_WRITE = "93BA1826-DFFB-45DD-82A7-E7DCAA3BBDF3"
FIRMWARE_VARIABLES = ("BootOrder", "Timeout", "PlatformLang", "ConIn", "ConOut", "ErrOut")
MARK = "platform-test:"
# The firmware's own words for a failed assertion and a processor exception.
FAULT_PATTERNS = (r"ASSERT", r"!!!! X64 Exception")
PAGE_BLOCK = "platform"


class Failures:
    def __init__(self):
        self.items = []

    def expect(self, condition, what):
        print(("ok:   " if condition else "FAIL: ") + what, flush=True)
        if not condition:
            self.items.append(what)
        return condition


def plain(text):
    """Console text without the terminal's escape sequences and carriage returns."""
    return re.sub(r"\x1b\[[0-9;=?]*[A-Za-z]", "", text).replace("\r", "")


class Platform:
    def __init__(self, args):
        self.args = args
        self.out = os.path.abspath(args.out)
        self.store = os.path.join(self.out, "store")
        self.boots = 0

    def boot(self, name, startup, serve_extra=(), device=True, firmware=None, timeout=BOOT_SECONDS, extra=(),
             until=None, files=()):
        """One boot with the device, the files beside the script; (result, store process, seconds)."""
        out = os.path.join(self.out, name)
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        script = os.path.join(out, "startup.nsh")
        with open(script, "w", newline="") as f:
            f.write("@echo -off\r\n" + "\r\n".join(startup) + "\r\nreset -s\r\n")
        with StoreProcess(self.args.tool, self.store, out, serve_extra) as serve:
            arguments = (serve.device() if device else ["-device", "coproc-mailbox,addr=0x0f"]) + list(extra)
            started = time.monotonic()
            result = qemu_boot.boot(firmware or self.args.firmware, script, list(files), os.path.join(out, "boot"),
                                    timeout, qemu=self.args.qemu, extra=arguments, until=until)
            seconds = time.monotonic() - started
        if result.status == SKIP:
            skip(result.message)
        self.boots += 1
        if self.boots == 1 and "Loading SMM driver" not in result.debug:
            skip("no SMM driver was loaded: SMM does not run on this machine's QEMU")
        print("boot %s: %s in %.1f s, %d exchanges (%s)" % (name, result.message, seconds, len(serve.requests()),
                                                          os.path.join(out, "boot")), flush=True)
        return result, serve, seconds

    def tool(self, *arguments, check=True):
        run = subprocess.run([self.args.tool, "--store", self.store, "--wait", "10"] + list(arguments),
                             capture_output=True, text=True)
        if check and run.returncode != 0:
            raise RuntimeError("coprocvar %s: exit %d: %s" % (" ".join(arguments), run.returncode, run.stderr.strip()))
        return run

    def variables(self):
        """{(name, GUID): entry} of the folder, as the tool lists it."""
        listed = json.loads(self.tool("--format", "json", "list").stdout)
        return {(entry["name"], entry["guid"]): entry for entry in listed["variables"]}

    def data(self, name, guid):
        run = self.tool("--format", "json", "get", name, "--guid", guid, check=False)
        return json.loads(run.stdout).get("data") if run.returncode == 0 else None


def skip(reason):
    print("platform_test: SKIP: " + reason, flush=True)
    sys.exit(SKIP)


def dmpstore_data(console, name):
    """The bytes dmpstore showed for a variable of the test's GUID, as hex, or None."""
    text = plain(console)
    match = re.search(r"Variable [A-Z+]+ '%s:%s' DataSize = 0x([0-9A-F]+)\n((?:  [0-9A-F]{8}: .*\n)*)" % (GUID, name),
                      text, re.IGNORECASE)
    if match is None:
        return None
    hexes = []
    for line in match.group(2).splitlines():
        hexes += line.split(":", 1)[1].split("*", 1)[0].replace("-", " ").split()
    return "".join(hexes).lower()[:2 * int(match.group(1), 16)]


def check_clean_log(failures, result, what):
    for pattern in FAULT_PATTERNS:
        found = re.search(pattern, result.debug)
        failures.expect(found is None, "%s: nothing in the firmware log matches '%s'%s" % (
            what, pattern, "" if found is None else ": " + result.debug[found.start():found.start() + 160].splitlines()[0]))


def case_shell(platform, failures):
    nv, volatile = "nv-from-the-shell".encode().hex(), "volatile".encode().hex()
    first, _, _ = platform.boot("shell-1", [
        'setvar PlatNv -guid %s -nv -bs -rt ="nv-from-the-shell"' % GUID.lower(),
        "echo %s nv %%lasterror%%" % MARK,
        'setvar PlatVol -guid %s -bs -rt ="volatile"' % GUID.lower(),
        "echo %s volatile %%lasterror%%" % MARK,
        "dmpstore -guid %s" % GUID.lower(),
    ])
    console = plain(first.console)
    failures.expect(first.status == 0, "the first boot ran its script and powered off (%s)" % first.message)
    failures.expect("%s nv 0x0" % MARK in console and "%s volatile 0x0" % MARK in console,
                    "the shell's setvar of both variables succeeded")
    failures.expect(dmpstore_data(first.console, "PlatNv") == nv, "dmpstore shows the non-volatile variable")
    failures.expect(dmpstore_data(first.console, "PlatVol") == volatile, "dmpstore shows the volatile variable")
    check_clean_log(failures, first, "first boot")
    failures.expect("SmmInstallProtocolInterface: " + SMM_VARIABLE_PROTOCOL in first.debug,
                    "the bridge installed EFI_SMM_VARIABLE_PROTOCOL in SMM")
    for marker in (SMM_VARIABLE_PROTOCOL, SMM_VARIABLE_WRITE):
        failures.expect(re.search(r"^InstallProtocolInterface: %s " % marker, first.debug, re.MULTILINE) is not None,
                        "the marker %s is in the DXE handle database" % marker)

    second, _, _ = platform.boot("shell-2", ["dmpstore -guid %s" % GUID.lower()])
    failures.expect(second.status == 0, "the second boot, with a fresh OVMF variable file, powered off")
    failures.expect(dmpstore_data(second.console, "PlatNv") == nv, "the non-volatile variable is back")
    failures.expect(dmpstore_data(second.console, "PlatVol") is None, "the volatile variable is gone")
    failures.expect(platform.data("PlatNv", GUID) == nv, "the tool reads the non-volatile variable in the folder")
    failures.expect(platform.data("PlatVol", GUID) is None, "the volatile variable never reached the folder")
    failures.expect(platform.tool("check", check=False).returncode == 0, "the tool finds the store files consistent")


def case_firmware(platform, failures):
    first, _, _ = platform.boot("firmware-1", [])
    failures.expect(first.status == 0, "the first boot reached the shell and powered off")
    listed = platform.variables()
    for name in FIRMWARE_VARIABLES:
        failures.expect((name, GLOBAL) in listed, "the firmware's %s is in the folder" % name)
    options = sorted(name for name, guid in listed if guid == GLOBAL and re.fullmatch(r"Boot[0-9A-F]{4}", name))
    failures.expect(bool(options), "the firmware's boot options are in the folder: %s" % ", ".join(options))
    memory = listed.get(("MemoryTypeInformation", MEMORY_TYPE_INFORMATION))
    failures.expect(memory is not None and memory["store"] == "critical",
                    "MemoryTypeInformation is in the critical store")

    # What the next boot finds in the folder is what it keeps: a language the firmware would not
    # choose by itself, and the boot options it made.
    french = b"fr-FR\0".hex()
    platform.tool("set", "PlatformLang", "--guid", GLOBAL, "-a", "NV,BS,RT", "--hex", french)
    second, _, _ = platform.boot("firmware-2", ["dmpstore PlatformLang", "echo %s done" % MARK])
    failures.expect(second.status == 0, "the second boot, with a fresh OVMF variable file, powered off")
    failures.expect(re.search(r"66 72 2D 46 52 00", plain(second.console)) is not None,
                    "the second boot's firmware keeps the folder's PlatformLang fr-FR")
    failures.expect(platform.data("PlatformLang", GLOBAL) == french, "PlatformLang is still fr-FR in the folder")
    again = sorted(name for name, guid in platform.variables() if guid == GLOBAL and re.fullmatch(r"Boot[0-9A-F]{4}", name))
    failures.expect(again == options, "the second boot uses the same boot options (%s)" % ", ".join(again))
    check_clean_log(failures, second, "second boot")


LINUX_INIT = r"""#!/bin/sh
mount -t proc none /proc
mount -t sysfs none /sys
mount -t devtmpfs none /dev
insmod /lib/modules/efivarfs.ko
mount -t efivarfs none /sys/firmware/efi/efivars && echo "guest: efivarfs mounted"
D=/sys/firmware/efi/efivars
G=%(guid)s
if grep -q platform_test=write /proc/cmdline; then
  printf '\007\000\000\000first-from-linux' > $D/LinuxFirst-$G && echo "guest: wrote LinuxFirst"
  chattr -i $D/LinuxFirst-$G && rm $D/LinuxFirst-$G && echo "guest: removed LinuxFirst"
  printf '\007\000\000\000second-from-linux' > $D/LinuxSecond-$G && echo "guest: wrote LinuxSecond"
  efibootmgr -t 7 > /dev/null && echo "guest: efibootmgr set the timeout"
fi
efibootmgr | sed 's/^/guest: efibootmgr: /'
for V in LinuxFirst LinuxSecond; do
  if [ -e $D/$V-$G ]; then echo "guest: $V $(od -An -tx1 $D/$V-$G | tr -d ' \n')"; else echo "guest: $V absent"; fi
done
echo "guest: done"
sync
poweroff -f
"""


def boot_linux(platform, guest, name, mode):
    return platform.boot(name, [], extra=["-kernel", guest.kernel, "-initrd", guest.initramfs, "-append",
                                          "console=ttyS0 quiet panic=-1 platform_test=" + mode])


def case_linux(platform, failures):
    guest, reason = linux_guest.prepare(platform.args.guest, LINUX_INIT % {"guid": GUID.lower()})
    if guest is None:
        skip(reason)
    second_data = "07000000" + "second-from-linux".encode().hex()
    first, _, _ = boot_linux(platform, guest, "linux-1", "write")
    console = plain(first.console)
    failures.expect("guest: efivarfs mounted" in console, "the guest mounted efivarfs")
    for step in ("wrote LinuxFirst", "removed LinuxFirst", "wrote LinuxSecond"):
        failures.expect("guest: " + step in console, "the guest %s" % step.replace("LinuxFirst", "the first variable")
                        .replace("LinuxSecond", "the second"))
    failures.expect("guest: LinuxSecond " + second_data in console, "the guest reads its write back at once")
    failures.expect("guest: efibootmgr set the timeout" in console, "efibootmgr in the guest set the timeout")
    failures.expect(platform.data("Timeout", GLOBAL) == "0700", "the folder holds efibootmgr's timeout, 7 s")
    failures.expect(re.search(r"guest: efibootmgr: BootOrder: [0-9A-F,]+", console) is not None,
                    "efibootmgr in the guest lists the boot order")
    failures.expect(platform.data("LinuxFirst", GUID) is None, "the removed variable is gone from the folder")
    failures.expect(platform.data("LinuxSecond", GUID) == "second-from-linux".encode().hex(),
                    "the tool reads the guest's variable in the folder")

    second, _, _ = boot_linux(platform, guest, "linux-2", "read")
    console = plain(second.console)
    failures.expect("guest: LinuxSecond " + second_data in console,
                    "after a reboot with a fresh OVMF variable file the guest reads it back")
    failures.expect("guest: LinuxFirst absent" in console, "and the removed one stays removed")


def case_faults(platform, failures):
    # A store with the firmware's variables and one of the shell's, as a healthy boot leaves it.
    healthy, serve, _ = platform.boot("faults-healthy", [
        'setvar Kept -guid %s -nv -bs -rt ="kept"' % GUID.lower(), "echo %s kept %%lasterror%%" % MARK])
    failures.expect(healthy.status == 0 and "%s kept 0x0" % MARK in plain(healthy.console),
                    "a healthy boot stored a variable")
    exchanges = len(serve.requests())
    before = platform.variables()
    cases = (
        ("silent", "the device without a store process never answers", [], False),
        ("late", "every answer comes 50 ms late", ["--answer-delay-ms", "50"], True),
        ("killed", "the store process dies at request %d of a boot of %d" % (exchanges // 2, exchanges),
         ["--fault-from", str(exchanges // 2), "--die"], True),
    )
    for name, what, serve_extra, device in cases:
        result, _, seconds = platform.boot("faults-" + name, ["echo %s shell" % MARK], serve_extra, device,
                                           timeout=FAULT_BOOT_SECONDS, until=halted)
        reached = "%s shell" % MARK in plain(result.console)
        said = re.findall(r"^CoprocVarBridge: .*(?:unavailable|failed).*$", result.debug, re.MULTILINE)
        ended = result.status == 0 or (result.status == qemu_boot.STOPPED and not reached and bool(said))
        failures.expect(ended, "%s: within %d s the boot reaches the shell (%s) or stops saying why (%s); it took %.0f s" % (
            what, FAULT_BOOT_SECONDS, "yes" if reached else "no", said[-1] if said else "nothing said", seconds))
        check_nothing_lost(platform, failures, what, before)

    # The firmware's next healthy boot rewrites what a fault left in flight.
    again, _, _ = platform.boot("faults-after", [])
    failures.expect(again.status == 0, "a healthy boot after the faults reaches the shell")
    check_nothing_lost(platform, failures, "after a healthy boot", before)
    failures.expect(platform.tool("check", check=False).returncode == 0, "after a healthy boot the store files are consistent")


def check_nothing_lost(platform, failures, what, before):
    """Every variable of the folder before the fault is there and reads back; the files hold at most
    the one variable whose write was in flight when the fault came, as a power cut at that write
    leaves it (docs/power-loss.md): its record written, its data not yet, so that it reads as
    damaged, and `check` names it, until its next write."""
    after = platform.variables()
    lost = [name for name in before if name not in after]
    failures.expect(not lost, "%s: nothing stored before is gone (%s)" % (what, ", ".join(map(str, lost)) or "none"))
    check = platform.tool("check", check=False)
    damage = [line.strip() for line in check.stdout.splitlines() if "DAMAGE" in line]
    failures.expect(check.returncode == 0 or (check.returncode == 3 and len(damage) == 1),
                    "%s: the store files are consistent but for the write in flight (%s)" % (
                        what, "; ".join(damage) or "no findings"))
    unreadable = [name for name, guid in before if (name, guid) in after and platform.data(name, guid) is None]
    in_flight = [name for name in unreadable if len(damage) == 1 and " %s-" % name in damage[0]]
    failures.expect(unreadable == in_flight and len(in_flight) <= 1, "%s: every variable reads back but the one "
                    "in flight, which check names (%s)" % (what, ", ".join(unreadable) or "all do"))
    failures.expect(platform.data("Kept", GUID) == b"kept".hex(), "%s: the shell's variable is intact" % what)


def boot_disk(folder, name, application, address, index):
    """A FAT disk whose removable-media boot file is the application, booted in the given place."""
    boot = os.path.join(folder, name, "EFI", "BOOT")
    os.makedirs(boot, exist_ok=True)
    shutil.copy(application, os.path.join(boot, "BOOTX64.EFI"))
    return ["-drive", "if=none,id=%s,format=raw,readonly=on,file=fat:%s" % (name, os.path.join(folder, name)),
            "-device", "virtio-blk-pci,drive=%s,addr=%s,bootindex=%d" % (name, address, index)]


def boot_manager_waits(console, debug):
    """The boot manager found nothing it may start and waits for a key."""
    return "No bootable option or device was found" in console


def report(console, what):
    match = re.search(r"coprocvar-secureboot: %s (size |absent )?0x([0-9A-F]{16})" % what, plain(console))
    return None if match is None or match.group(1) == "absent " else int(match.group(2), 16)


def case_secureboot(platform, failures):
    lacking = secure_boot_keys.missing()
    if lacking:
        skip("the Secure Boot test needs " + lacking)
    if not platform.args.report_app or not os.path.exists(platform.args.report_app):
        skip("no CoprocVarSecureBootReport.efi: the UEFI image sub-build did not run")
    keys = os.path.join(platform.out, "keys")
    lists = secure_boot_keys.make(keys, platform.args.report_app)
    updates = secure_boot_keys.UPDATES
    # dmpstore reports a refused write by a line of its own; the marker after each ends its answer.
    script = ["fs0:"]
    for update in updates:
        script += [update.command(), "echo %s %s written" % (MARK, update.label)]
    script += ["setvar DeployedMode -guid %s -bs -rt =01" % GLOBAL.lower(), "echo %s deployed %%lasterror%%" % MARK]
    enrol, _, _ = platform.boot("secureboot-enrol", script, files=[os.path.join(keys, update.file) for update in updates])
    console = plain(enrol.console)
    failures.expect(enrol.status == 0, "the enrolment boot ran its script and powered off (%s)" % enrol.message)
    failures.expect("Variable SetupMode is 1" in enrol.debug, "the enrolment boot starts in setup mode")
    for update in updates:
        # What dmpstore said between loading the file and the marker: the variable it set, and a
        # line of its own if SetVariable refused it.
        said = re.search(r"file: %s\.\n(.*?)%s %s written" % (re.escape(update.file), MARK, update.label), console,
                         re.DOTALL)
        answered = said is not None and re.search(r"Variable [A-Z+]+ '%s:%s' DataSize" % (
            update.guid(), update.variable), said.group(1), re.IGNORECASE) is not None
        refusal = re.search(r"Failed to set variable %s: (.*)\." % update.variable, said.group(1)) if answered else None
        status = "no answer" if not answered else refusal.group(1) if refusal else "taken"
        failures.expect(answered and (refusal is None) == update.accepted,
                        "%s (%s of %s signed by %s at %s): %s, %s expected" % (
                            update.label, "an append" if update.append else "a write", update.esl, update.signer,
                            update.time, status, "taken" if update.accepted else "refused"))
    failures.expect("%s deployed 0x0" % MARK in console, "DeployedMode set to 1 from the shell in user mode")
    check_clean_log(failures, enrol, "enrolment boot")

    # The keys are on the coprocessor, as the lists were enrolled: db once with each of its two keys.
    listed = platform.variables()
    expected = {("PK", GLOBAL): lists["PK"], ("KEK", GLOBAL): lists["KEK"],
                ("db", IMAGE_SECURITY_DATABASE): lists["db"] + lists["db2"]}
    for (name, guid), data in expected.items():
        entry = listed.get((name, guid))
        failures.expect(entry is not None and entry["attributes"] == TIME_BASED_AUTHENTICATED,
                        "%s is in the coprocessor's store with attributes 0x%x (%s)" % (
                            name, TIME_BASED_AUTHENTICATED, entry and hex(entry["attributes"])))
        failures.expect(platform.data(name, guid) == data.hex(), "%s holds exactly the enrolled signature lists" % name)

    # The next boot: disk 1 offers the report unsigned, disk 2 signed; the signed one powers off.
    disks = boot_disk(platform.out, "unsigned", os.path.join(keys, "report-unsigned.efi"), "0x10", 1) + \
        boot_disk(platform.out, "signed", os.path.join(keys, "report-signed.efi"), "0x11", 2)
    secure, _, _ = platform.boot("secureboot-boot", [], extra=disks, until=boot_manager_waits)
    console = plain(secure.console)
    failures.expect("Variable SecureBoot is 1" in secure.debug, "the firmware starts the next boot with Secure Boot on")
    refused = re.search(r"BdsDxe: failed to load Boot[0-9A-F]{4} .*Pci\(0x10,0x0\).*: (.*)", console)
    failures.expect(refused is not None and re.search("Security Violation|Access Denied", refused.group(1)) is not None,
                    "the unsigned application is refused (%s)" % (refused.group(0) if refused else "no such line"))
    failures.expect("coprocvar-secureboot: done" in console and secure.status == 0,
                    "the signed application ran and powered the machine off (%s)" % secure.message)
    for what, value in (("SecureBoot", 1), ("SetupMode", 0), ("AuditMode", 0), ("DeployedMode", 1),
                        ("PK", len(lists["PK"])), ("KEK", len(lists["KEK"])),
                        ("db", len(lists["db"]) + len(lists["db2"]))):
        failures.expect(report(secure.console, what) == value, "a UEFI caller reads %s %d (%s)" % (
            what, value, report(secure.console, what)))
    check_clean_log(failures, secure, "Secure Boot boot")


def halted(console, debug):
    """A DEBUG firmware halts for good after a failed assertion or an exception."""
    return any(re.search(pattern, debug) for pattern in FAULT_PATTERNS)


def timed_boots(platform, name, firmware, startup, runs):
    """The median time of the boots, and the exchanges of each."""
    seconds, exchanges = [], []
    for run in range(runs):
        result, serve, wall = platform.boot("%s-%d" % (name, run), startup, firmware=firmware)
        if result.status != 0:
            raise RuntimeError("%s did not power off: %s" % (name, result.message))
        seconds.append(wall)
        exchanges.append(len(serve.requests()))
    return statistics.median(seconds), exchanges


def per_call(platform, name, command, calls):
    """Seconds of one call from the shell: the store process's clock over the last calls' exchanges."""
    result, serve, _ = platform.boot(name, ["for %%i run (1 %d)" % calls, "  " + command, "endfor"])
    if result.status != 0:
        raise RuntimeError("%s did not power off: %s" % (name, result.message))
    return serve.requests()


def case_figures(platform, failures):
    runs = 3
    # The first boot on the empty folder creates the firmware's variables; the others find them.
    bridge, boots = timed_boots(platform, "figures-bridge", platform.args.firmware, [], runs)
    flash, _ = timed_boots(platform, "figures-flash", platform.args.flash_firmware, [], runs)
    exchanges = statistics.median(boots[1:])
    calls = 40
    set_command = 'setvar Timed -guid %s -nv -bs -rt ="0123456789abcdef"' % GUID.lower()
    sets = per_call(platform, "figures-set", set_command, calls)
    gets = per_call(platform, "figures-get", "setvar Timed -guid %s" % GUID.lower(), calls)
    # The boot's own exchanges come first; each call adds the same number after them.
    rows = []
    for what, requests in (("SetVariable", sets), ("GetVariable", gets)):
        added = len(requests) - exchanges
        per = max(1, round(added / calls))
        loop = requests[-per * (calls - 1):]
        seconds = (loop[-1][0] - loop[0][0]) / (calls - 1) if len(loop) > 1 else float("nan")
        rows.append((what, seconds, per))
    table = [
        "| Figure | Value |",
        "|---|---|",
        "| Boot to the shell through the bridge and the coprocessor | %.1f s |" % bridge,
        "| Boot to the shell with OVMF's flash variables | %.1f s |" % flash,
        "| Ratio, coprocessor to flash | %.2f |" % (bridge / flash),
        "| Mailbox exchanges in the first boot to the shell, on an empty folder | %d |" % boots[0],
        "| Mailbox exchanges in a later boot to the shell | %d |" % exchanges,
    ]
    for what, seconds, per in rows:
        table.append("| One %s from the shell through the whole chain | %.1f ms (%d exchanges) |" % (
            what, seconds * 1000, per))
    stamp = "Run of %s UTC on %d × %s (Linux %s), QEMU TCG q35 with SMM; medians of %d boots, per call over %d calls." % (
        datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M"), os.cpu_count() or 0, figures_page.processor_name(),
        host.release(), runs, calls)
    text = stamp + "\n\n" + "\n".join(table) + "\n"
    print(text)
    failures.expect(figures_page.write_block(platform.args.page, PAGE_BLOCK, text), "the figures are written into " + platform.args.page)


CASES = {"shell": case_shell, "firmware": case_firmware, "linux": case_linux, "faults": case_faults,
         "secureboot": case_secureboot, "figures": case_figures}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--firmware", required=True)
    parser.add_argument("--flash-firmware")
    parser.add_argument("--qemu", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--guest")
    parser.add_argument("--page")
    parser.add_argument("--report-app")
    args = parser.parse_args()
    if not os.access(args.qemu, os.X_OK):
        skip("no QEMU with the coprocessor device at %s: build_qemu.py did not build it" % args.qemu)
    platform = Platform(args)
    shutil.rmtree(platform.out, ignore_errors=True)
    os.makedirs(platform.out)
    failures = Failures()
    CASES[args.case](platform, failures)
    for failure in failures.items:
        print("platform_test: FAIL: " + failure)
    return 1 if failures.items else 0


if __name__ == "__main__":
    sys.exit(main())
