# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The platform variant of OVMF whose variables live on the coprocessor: OVMF's DSC and FDF with the
integrator package added (as build_ovmf.py adds it), and the integrator's further steps for the
bridge: OVMF's own SMM variable driver removed from both, the bridge CoprocVarBridgeSmm listed in
its place in the SMM volume, and the bridge's DSC lines included. Written as a platform of its own
(its own DSC and FDF) beside OVMF's, which stays as it is for the other variants. It builds into
OVMF's Build folder: the modules both platforms have are built once, and a build of the one after the
other redoes only what differs; each makes the same firmware as from a folder of its own.
"""
import os
import re
import sys

DSC = "OvmfPkg/CoprocVarBridgeX64.dsc"
FDF = "OvmfPkg/CoprocVarBridgeX64.fdf"
VARIABLE_DRIVER = "MdeModulePkg/Universal/Variable/RuntimeDxe/VariableSmm.inf"
BRIDGE_INF = "CoprocVarPkg/CoprocVarBridgeSmm/CoprocVarBridgeSmm.inf"
BRIDGE_DSC_INC = "CoprocVarPkg/CoprocVarBridge.dsc.inc"


def replace_once(text, pattern, replacement, what, flags=0):
    result, count = re.subn(pattern, replacement, text, flags=flags)
    if count != 1:
        sys.exit("bridge_platform: %s: found %d times, expected once" % (what, count))
    return result


def platform_dsc(dsc):
    dsc = replace_once(dsc, r"(?m)^(\s*FLASH_DEFINITION\s*=\s*).*$", r"\g<1>" + FDF, "FLASH_DEFINITION")
    # The component and its block of library overrides.
    dsc = replace_once(dsc, r"(?m)^[ \t]*%s[ \t]*\{.*?^[ \t]*\}[ \t]*\n" % re.escape(VARIABLE_DRIVER), "",
                       "the SMM variable driver's component in the DSC", re.DOTALL)
    return dsc + "\n!include %s\n" % BRIDGE_DSC_INC


def platform_fdf(fdf):
    return replace_once(fdf, r"(?m)^INF\s+%s[ \t]*$" % re.escape(VARIABLE_DRIVER), "INF  " + BRIDGE_INF,
                        "the SMM variable driver in the FDF")


def write_platform(tree, source_dsc, source_fdf):
    """Writes the variant's DSC and FDF into the tree from the integrated OVMF ones."""
    for source, target, change in ((source_dsc, DSC, platform_dsc), (source_fdf, FDF, platform_fdf)):
        with open(os.path.join(tree, source)) as f:
            text = change(f.read())
        with open(os.path.join(tree, target), "w") as f:
            f.write(text)


def build_args(base_args, source_dsc):
    """The build arguments of OVMF's variants, for this platform. Its defines stay OVMF's, Secure
    Boot on: the bridge links the AuthVariableLib that OVMF maps for it."""
    return [DSC if argument == source_dsc else argument for argument in base_args]
