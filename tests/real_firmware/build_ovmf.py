#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause-Patent
"""Builds the firmware the real-firmware tests boot: EDK II's OVMF (X64, SMM and Secure Boot on,
DEBUG) from Debian's edk2 source package, with the integrator package firmware/CoprocVarPkg added
as an integrator adds it. Run by CTest as the set-up of the real-firmware tests:

  build_ovmf.py --work DIR --package firmware/CoprocVarPkg --efi CoprocVariableSmm.efi
                --depex CoprocVariableSmm.depex [--q35-efi CoprocVariableSmmQ35.efi] [--jobs N]

Everything is cached under DIR: the source package (fetched once), EDK II's BaseTools (built once)
and one firmware per variant in DIR/variants/VARIANT/ (OVMF_CODE.fd, OVMF_VARS.fd), rebuilt only
when the image or the package changes:
  enabled     the package as shipped: the services-enabled token TRUE
  disabled    the services-enabled token FALSE
  undeclared  the driver without its tokens: no token space of the driver is declared at all
  q35         with --q35-efi: the package as shipped, with the image built for QEMU's q35 (it finds
              the coprocessor mailbox device there)
  bridge      with --q35-efi: the platform variant, the q35 one with the bridge CoprocVarBridgeSmm
              in place of OVMF's own SMM variable driver, so that the platform's variables live on
              the coprocessor, Secure Boot keys included (the bridge verifies authenticated writes
              with OVMF's AuthVariableLib); none are enrolled in the image, the Secure Boot test
              enrols its own. It is a platform of its own (bridge_platform.py), built in OVMF's
              Build folder, so that the modules it shares with the others are built once.

Exits 77 (skipped) when the source package or a build tool cannot be had.
"""
import argparse
import hashlib
import os
import re
import shutil
import sys
import time

sys.dont_write_bytecode = True  # nothing cached beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bridge_platform  # noqa: E402
from source_package import CORES, Builder  # noqa: E402

BUILDER = Builder("build_ovmf")
VARIANTS = ("enabled", "disabled", "undeclared")
Q35_VARIANT = "q35"
BRIDGE_VARIANT = "bridge"
# The variants that boot with the coprocessor device, and so take the q35 image.
Q35_IMAGE_VARIANTS = (Q35_VARIANT, BRIDGE_VARIANT)
PLATFORM_DSC = "OvmfPkg/OvmfPkgX64.dsc"
PLATFORM_FDF = "OvmfPkg/OvmfPkgX64.fdf"
BUILD_OUTPUT = "Build/OvmfX64/DEBUG_GCC5/FV"
BUILD_ARGS = ["-a", "X64", "-t", "GCC5", "-b", "DEBUG", "-p", PLATFORM_DSC,
              "-D", "SMM_REQUIRE=TRUE", "-D", "SECURE_BOOT_ENABLE=TRUE"]
PACKAGE = "CoprocVarPkg"
DRIVER_INF = PACKAGE + "/CoprocVariableSmm/CoprocVariableSmm.inf"
# Where the driver goes in the platform's FDF: the volume the SMM core dispatches from.
FDF_ANCHOR = "INF  MdeModulePkg/Core/PiSmmCore/PiSmmCore.inf"
TOOLS = ("apt-get", "dpkg-source", "make", "gcc", "nasm", "iasl", "python3")


def fetch_source(work):
    """Debian's edk2 source package, unpacked with its patches into work/edk2."""
    return BUILDER.fetch("edk2", work, "edk2", "edksetup.sh")


def build_base_tools(tree, jobs):
    if os.access(os.path.join(tree, "BaseTools/Source/C/bin/GenFfs"), os.X_OK):
        return
    started = time.time()
    if BUILDER.run(["make", "-C", "BaseTools", "-j%d" % jobs], tree, os.path.join(tree, "basetools.log")) != 0:
        BUILDER.fail("EDK II's BaseTools did not build")
    BUILDER.log("BaseTools built in %.0f s" % (time.time() - started))


def add_package_to_platform(tree):
    """The integrator's steps: the DSC lines and the FDF rule included, the driver listed in the volume."""
    marker = os.path.join(tree, ".coprocvar-platform")
    if os.path.exists(marker):
        return
    with open(os.path.join(tree, PLATFORM_FDF)) as f:
        fdf = f.read()
    if FDF_ANCHOR not in fdf:
        BUILDER.fail("%s has no line '%s' to place the driver after" % (PLATFORM_FDF, FDF_ANCHOR))
    fdf = fdf.replace(FDF_ANCHOR, FDF_ANCHOR + "\nINF  RuleOverride = COPROCVAR_BINARY " + DRIVER_INF, 1)
    fdf += "\n!include %s/%s.fdf.inc\n" % (PACKAGE, PACKAGE)
    with open(os.path.join(tree, PLATFORM_FDF), "w") as f:
        f.write(fdf)
    with open(os.path.join(tree, PLATFORM_DSC), "a") as f:
        f.write("\n!include %s/%s.dsc.inc\n" % (PACKAGE, PACKAGE))
    open(marker, "w").close()


def without_section(text, section):
    """The text without the INF/DSC section of this name (up to the next section)."""
    return re.sub(r"^\[%s\][^\[]*" % re.escape(section), "", text, flags=re.MULTILINE)


def stage_package(tree, package, efi, depex, variant):
    staged = os.path.join(tree, PACKAGE)
    shutil.rmtree(staged, ignore_errors=True)
    shutil.copytree(package, staged)
    module = os.path.join(staged, "CoprocVariableSmm")
    shutil.copy(efi, os.path.join(module, "CoprocVariableSmm.efi"))
    shutil.copy(depex, os.path.join(module, "CoprocVariableSmm.depex"))
    dsc_inc = os.path.join(staged, PACKAGE + ".dsc.inc")
    inf = os.path.join(module, "CoprocVariableSmm.inf")
    with open(dsc_inc) as f:
        dsc = f.read()
    with open(inf) as f:
        module_inf = f.read()
    if variant == "disabled":
        dsc, count = re.subn(r"(PcdCoprocVarServicesEnabled\|)TRUE", r"\1FALSE", dsc)
        if count != 1:
            BUILDER.fail("%s does not set the services-enabled token to TRUE" % dsc_inc)
    elif variant == "undeclared":
        dsc = without_section(dsc, "PcdsDynamicExDefault")
        module_inf = without_section(module_inf, "PcdEx")
    with open(dsc_inc, "w") as f:
        f.write(dsc)
    with open(inf, "w") as f:
        f.write(module_inf)


def inputs_digest(package, efi, depex, variant):
    digest = hashlib.sha256(variant.encode())
    # The scripts that write the platforms are inputs too.
    paths = [efi, depex, os.path.abspath(__file__), os.path.abspath(bridge_platform.__file__)]
    for root, _, files in sorted(os.walk(package)):
        paths += [os.path.join(root, name) for name in sorted(files)]
    for path in paths:
        with open(path, "rb") as f:
            digest.update(path.encode() + b"\0" + f.read())
    return digest.hexdigest()


def variant_build_args(tree, variant):
    if variant != BRIDGE_VARIANT:
        return BUILD_ARGS
    bridge_platform.write_platform(tree, PLATFORM_DSC, PLATFORM_FDF)
    return bridge_platform.build_args(BUILD_ARGS, PLATFORM_DSC)


def build_variant(tree, work, args, variant):
    out = os.path.join(work, "variants", variant)
    stamp = os.path.join(out, "inputs.sha256")
    efi = args.q35_efi if variant in Q35_IMAGE_VARIANTS else args.efi
    digest = inputs_digest(args.package, efi, args.depex, variant)
    if os.path.exists(stamp) and open(stamp).read() == digest:
        BUILDER.log("%s: up to date" % variant)
        return
    os.makedirs(out, exist_ok=True)
    if os.path.exists(stamp):
        os.remove(stamp)
    stage_package(tree, args.package, efi, args.depex, variant)
    started = time.time()
    # edksetup.sh reads the positional arguments as its own, so they are set aside while it runs.
    script = 'arguments=("$@"); set --; . ./edksetup.sh >/dev/null && exec build "${arguments[@]}"'
    command = ["bash", "-c", script, "build"] + variant_build_args(tree, variant) + ["-n", str(args.jobs)]
    environment = {key: value for key, value in os.environ.items() if not key.startswith(("MAKE", "WORKSPACE"))}
    if BUILDER.run(command, tree, os.path.join(out, "build.log"), environment) != 0:
        BUILDER.fail("the %s firmware did not build (%s)" % (variant, os.path.join(out, "build.log")))
    for name in ("OVMF_CODE.fd", "OVMF_VARS.fd"):
        shutil.copy(os.path.join(tree, BUILD_OUTPUT, name), os.path.join(out, name))
    with open(stamp, "w") as f:
        f.write(digest)
    BUILDER.log("%s: built in %.0f s" % (variant, time.time() - started))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--work", required=True)
    parser.add_argument("--package", required=True)
    parser.add_argument("--efi", required=True)
    parser.add_argument("--depex", required=True)
    parser.add_argument("--q35-efi", help="the image built for QEMU's q35: one more variant, q35")
    parser.add_argument("--jobs", type=int, default=CORES)
    args = parser.parse_args()
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        BUILDER.skip("missing build tools: " + ", ".join(missing))
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    started = time.time()
    tree = fetch_source(work)
    build_base_tools(tree, args.jobs)
    add_package_to_platform(tree)
    for variant in VARIANTS + (Q35_IMAGE_VARIANTS if args.q35_efi else ()):
        build_variant(tree, work, args, variant)
    BUILDER.log("firmware ready in %.0f s" % (time.time() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
