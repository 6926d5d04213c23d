#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Starts OVMF on QEMU's q35 with the coprocessor mailbox device at 00:0f.0 and `coprocvar serve`
behind it on a store folder: the platform's variables go through the driver into that folder. Run
by `./run vm`, which first builds what it needs:

  vm.py --build DIR [--store STORE] [--firmware FIRMWARE] [--stdio] [--startup NSH] [-- QEMU ARGS...]

The serial console is a pseudo-terminal, whose path is printed (attach with `screen PATH` or
`picocom PATH`); with --stdio it is this terminal instead (Ctrl-A X ends QEMU). The VM runs until
it powers off or QEMU is stopped; then serve lets go of the store, and the tool reads it:
`DIR/tools/coprocvar --store STORE list`. The firmware is the OVMF variant `bridge` (OVMF's
variables kept by the driver) when it has been built, else `q35` (the driver beside OVMF's own
variable store). --startup puts a UEFI Shell script on a FAT disk as startup.nsh.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "real_firmware"))
import qemu_boot  # noqa: E402

PTY = re.compile(r"char device redirected to (\S+) \(label serial0\)")


def pick_firmware(build, asked):
    if asked:
        return asked
    variants = os.path.join(build, "real_firmware", "ovmf", "variants")
    for name in ("bridge", "q35"):
        if os.path.exists(os.path.join(variants, name, "OVMF_CODE.fd")):
            return os.path.join(variants, name)
    sys.exit("vm: no OVMF variant bridge or q35 under %s (./run vm builds them)" % variants)


def start_serve(tool, store, socket_path, log):
    """serve on the store, once it says that it listens."""
    serve = subprocess.Popen([tool, "--store", store, "serve", "--socket", socket_path, "--log", log, "--once"],
                             stdout=subprocess.PIPE, text=True)
    line = serve.stdout.readline()
    if "answers at" not in line:
        serve.wait()
        sys.exit("vm: coprocvar serve did not start on %s (exit %s)" % (store, serve.returncode))
    return serve


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the build folder (build/default)")
    parser.add_argument("--store", help="the store folder (default: BUILD/vm-store)")
    parser.add_argument("--firmware", help="a folder with OVMF_CODE.fd and OVMF_VARS.fd")
    parser.add_argument("--stdio", action="store_true", help="the serial console in this terminal")
    parser.add_argument("--startup", help="a UEFI Shell script to run at the shell's start")
    parser.add_argument("qemu_args", nargs="*", help="more QEMU arguments, after --")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    tool = os.path.join(build, "tools", "coprocvar")
    qemu = os.path.join(build, "real_firmware", "qemu", "build", "qemu-system-x86_64")
    for path in (tool, qemu):
        if not os.access(path, os.X_OK):
            sys.exit("vm: %s is not built (./run vm builds it)" % path)
    store = os.path.abspath(args.store or os.path.join(build, "vm-store"))
    firmware = pick_firmware(build, args.firmware)
    run = tempfile.mkdtemp(prefix="coprocvar-vm-")
    variables = os.path.join(run, "OVMF_VARS.fd")
    shutil.copy(os.path.join(firmware, "OVMF_VARS.fd"), variables)
    disk = os.path.join(run, "disk")
    os.makedirs(disk)
    if args.startup:
        shutil.copy(args.startup, os.path.join(disk, "startup.nsh"))
    socket_path = os.path.join(run, "store.sock")
    serve_log = os.path.join(run, "serve.log")
    serve = start_serve(tool, store, socket_path, serve_log)
    device = ["-chardev", "socket,id=coproc,path=%s,reconnect=1" % socket_path,
              "-device", "coproc-mailbox,addr=0x0f,chardev=coproc"]
    command = qemu_boot.qemu_command(firmware, variables, "readonly=on,file=fat:" + disk, None,
                                     os.path.join(run, "debug.log"), qemu, device + args.qemu_args,
                                     serial="mon:stdio" if args.stdio else "pty")
    print("vm: firmware %s, store %s" % (firmware, store))
    print("vm: exchanges in %s, firmware debug log in %s" % (serve_log, os.path.join(run, "debug.log")))
    sys.stdout.flush()
    if args.stdio:
        print("vm: serial console: this terminal (Ctrl-A X ends QEMU)", flush=True)
        code = subprocess.run(command).returncode
    else:
        machine = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   text=True)
        for line in machine.stdout:
            found = PTY.search(line)
            if found:
                print("vm: serial console: %s (attach: screen %s, or picocom %s)" % ((found.group(1),) * 3),
                      flush=True)
            else:
                sys.stdout.write(line)
        code = machine.wait()
    serve.wait()
    print("\nvm: QEMU ended (%d); the store is free: %s --store %s list" % (code, tool, store))
    return 0 if code == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
