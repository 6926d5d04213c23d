#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The UEFI SCT's variable-services checks (the prebuilt kit in ../shared/sct, run by its own
run_sct.sh) on the platform variant, whose variables live on the coprocessor through the bridge
and the driver, and on OVMF's own SMM variable driver, the same day on the same QEMU:

  sct_test.py --kit DIR --firmware DIR --stock-firmware DIR --qemu QEMU --tool coprocvar --out DIR
              [--page docs/conformance.md]

The platform variant must pass at least the kit's reference total, fail nothing but what OVMF's own
driver fails, and warn nothing (a warning is a precondition that failed, so the checks behind it
never ran). Both runs go side by side into the page's "sct" block.

Exits 77 (skipped) when the kit, QEMU with the device, the firmware or mtools cannot be had.
"""
import argparse
import datetime
import hashlib
import os
import platform as host
import re
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # nothing cached beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import figures_page  # noqa: E402
import qemu_boot  # noqa: E402
from store_process import StoreProcess  # noqa: E402

SKIP = qemu_boot.SKIP
# The reference run of OVMF's own driver recorded with the kit: the platform variant passes no fewer.
REFERENCE_PASSED = 214
# What OVMF's own driver fails, and so the platform variant may: the deprecated authenticated-write
# attribute with NV, where that driver answers EFI_INVALID_PARAMETER and the checks expect
# EFI_UNSUPPORTED.
OVMF_FAILURES = {
    "2534ABC0-1F01-48A0-96DE-F8BBA745C364": "RT.SetVariable - Set Auth Variable with valid cert.",
    "55AF8FAD-1B12-45AD-B042-A643962F0470": "RT.SetVariable - Set Auth Variable with invalid cert.",
}
# The folders the kit's own layout (mkpkg.sh) makes empty, which its copy here does not carry; the
# SCT stops at once without its proxy folder.
EMPTY_FOLDERS = ("Dependency", "Report", "Log", "Application", "Proxy", "Ents/Support", "Ents/Test")
RUN_SECONDS = 900
PAGE_BLOCK = "sct"
FAULT_PATTERNS = (r"ASSERT", r"!!!! X64 Exception")


def skip(reason):
    print("sct_test: SKIP: " + reason, flush=True)
    sys.exit(SKIP)


def lay_out_kit(kit, out):
    """The kit copied with its empty folders, its pinned files checked against sct.sha256."""
    copy = os.path.join(out, "kit")
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(kit, copy, ignore=shutil.ignore_patterns("reference"))
    for root, folders, files in os.walk(copy):
        for name in folders + files:
            os.chmod(os.path.join(root, name), 0o755 if name in folders or name.endswith(".sh") else 0o644)
    with open(os.path.join(copy, "sct.sha256")) as f:
        for line in f:
            digest, path = line.split()
            with open(os.path.join(copy, "sct", path), "rb") as image:
                if hashlib.sha256(image.read()).hexdigest() != digest:
                    sys.exit("sct_test: the kit's %s is not the one sct.sha256 pins" % path)
    for folder in EMPTY_FOLDERS:
        os.makedirs(os.path.join(copy, "sct", "Sct", folder), exist_ok=True)
    return copy


def run_suite(kit, firmware, out, qemu, extra=()):
    """One run of the kit's run_sct.sh; its summary parsed with the kit's own summarise.py."""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    environment = dict(os.environ, QEMU=qemu, TIMEOUT=str(RUN_SECONDS))
    code = subprocess.run(
        [os.path.join(kit, "run_sct.sh"), os.path.join(firmware, "OVMF_CODE.fd"), os.path.join(firmware, "OVMF_VARS.fd"),
         out] + list(extra), env=environment, capture_output=True, text=True)
    with open(os.path.join(out, "run_sct.out"), "w") as f:
        f.write(code.stdout + code.stderr)
    sys.path.insert(0, kit)
    import summarise  # noqa: E402  (the kit's own reader of its logs)
    logs = os.path.join(out, "sct-out")
    cases = summarise.parse(logs)
    totals, _ = summarise.parse_report(logs)
    completed = os.path.exists(os.path.join(logs, "kit_done.txt"))
    debug = qemu_boot.read_text(os.path.join(out, "debug.log"))
    return Run(cases, totals, completed, debug)


class Run:
    def __init__(self, cases, totals, completed, debug):
        self.cases = cases
        self.totals = totals
        self.completed = completed
        self.debug = debug

    def count(self, kind):
        return sum(case[kind] for case in self.cases.values())

    def assertions(self, kind):
        """{GUID: description} of the assertions with records of this kind."""
        return {guid: assertion["desc"] for case in self.cases.values()
                for guid, assertion in case["assertions"].items() if assertion[kind]}

    def line(self):
        return "%d passed, %d failed, %d warnings" % (self.count("pass"), self.count("fail"), self.count("warn"))


def summary(stock, ours, machine):
    """The page's block: both runs, side by side per test case, and what either failed or warned."""
    rows = ["| Test case | OVMF's own SMM variable driver | The bridge and the driver on the coprocessor |",
            "|---|---|---|"]
    names = list(stock.cases) + [name for name in ours.cases if name not in stock.cases]

    def cell(run, name):
        case = run.cases.get(name)
        return "%s, %d/%d/%d" % (case["verdict"], case["pass"], case["fail"], case["warn"]) if case else "not run"

    for name in names:
        rows.append("| %s | %s | %s |" % (name, cell(stock, name), cell(ours, name)))
    rows.append("| **Assertion records** | **%s** | **%s** |" % (stock.line(), ours.line()))
    lines = [machine, "", "Per test case: the SCT's verdict, then passed/failed/warning assertion records.", ""]
    lines += rows
    for title, run in (("OVMF's own SMM variable driver", stock), ("The bridge and the driver", ours)):
        bad = sorted(set(run.assertions("fail")) | set(run.assertions("warn")))
        lines += ["", "%s: nothing failed or warned." % title if not bad else "%s failed or warned:" % title]
        lines += ["- %s %s" % (guid, (run.assertions("fail").get(guid) or run.assertions("warn").get(guid))) for guid in bad]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kit", required=True)
    parser.add_argument("--firmware", required=True)
    parser.add_argument("--stock-firmware", required=True)
    parser.add_argument("--qemu", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--page")
    args = parser.parse_args()
    if not os.path.exists(os.path.join(args.kit, "run_sct.sh")):
        skip("no SCT kit at %s (run_sct.sh)" % args.kit)
    if not os.access(args.qemu, os.X_OK):
        skip("no QEMU with the coprocessor device at %s: build_qemu.py did not build it" % args.qemu)
    for firmware in (args.firmware, args.stock_firmware):
        if not os.path.exists(os.path.join(firmware, "OVMF_CODE.fd")):
            skip("no firmware in %s: the firmware build did not run" % firmware)
    for tool in ("mformat", "mcopy", "bc"):
        if shutil.which(tool) is None:
            skip("run_sct.sh needs %s (Debian mtools, bc)" % tool)
    out = os.path.abspath(args.out)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    kit = lay_out_kit(args.kit, out)

    stock = run_suite(kit, args.stock_firmware, os.path.join(out, "stock"), args.qemu)
    store = os.path.join(out, "store")
    with StoreProcess(args.tool, store, out) as serve:
        ours = run_suite(kit, args.firmware, os.path.join(out, "platform"), args.qemu, serve.device())
    if "Loading SMM driver" not in ours.debug:
        skip("no SMM driver was loaded: SMM does not run on this machine's QEMU")
    print("OVMF's own SMM variable driver: %s" % stock.line())
    print("the bridge and the driver:      %s" % ours.line())

    failures = []

    def expect(condition, what):
        print(("ok:   " if condition else "FAIL: ") + what, flush=True)
        if not condition:
            failures.append(what)

    expect(stock.completed and stock.cases, "the suite ran to its end on OVMF's own SMM variable driver")
    expect(ours.completed and ours.cases, "the suite ran to its end through the bridge and the driver")
    expect(ours.count("pass") >= REFERENCE_PASSED, "at least %d assertion records pass (%d)" % (
        REFERENCE_PASSED, ours.count("pass")))
    unexpected = sorted(set(ours.assertions("fail")) - set(OVMF_FAILURES))
    expect(not unexpected, "nothing fails that OVMF's own driver does not fail (%s)" % (", ".join(
        "%s %s" % (guid, ours.assertions("fail")[guid]) for guid in unexpected) or "none"))
    expect(not ours.assertions("warn"), "no precondition of a check fails: no warnings (%s)" % (
        ", ".join(sorted(ours.assertions("warn"))) or "none"))
    for pattern in FAULT_PATTERNS:
        found = re.search(pattern, ours.debug)
        expect(found is None, "nothing in the firmware log matches '%s'" % pattern)
    if args.page:
        stamp = "Run of %s UTC on %d × %s (Linux %s), QEMU TCG q35 with SMM; one run of the kit's run_sct.sh each." % (
            datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M"), os.cpu_count() or 0, figures_page.processor_name(),
            host.release())
        expect(figures_page.write_block(args.page, PAGE_BLOCK, summary(stock, ours, stamp)),
               "the summary is written into " + args.page)
    for failure in failures:
        print("sct_test: FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
