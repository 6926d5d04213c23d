# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The Secure Boot test's keys and signed files, made with Debian's openssl, efitools and sbsigntool:
a platform key, a key exchange key, two db keys and an intruder's key of the test's own (RSA 2048,
self-signed X.509), their EFI signature lists, the EFI_VARIABLE_AUTHENTICATION_2 updates of them,
and an application signed with the first db key.

Each update is signed over the variable's name, GUID, attributes, time stamp and data, with its own
time stamp, so that the test knows which ones the firmware must take and which it must refuse. The
UEFI Shell writes it: each is a file of the shell's own dmpstore format, whose one variable carries
the authenticated attributes and the whole update as its data, and `dmpstore -l` hands that to
SetVariable as it is. (efitools' UpdateVars.efi would do the same, but Debian's build of it prints
its table of variable names as garbage and writes nothing.)
"""
import os
import shutil
import struct
import subprocess
import uuid
import zlib

TOOLS = ("openssl", "cert-to-efi-sig-list", "sign-efi-sig-list", "sbsign")
KEYS = ("PK", "KEK", "db", "db2", "intruder")
OWNER = "3B3C2BBA-2F4D-4D0E-9C55-4A3D5B6E7F80"
GLOBAL = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"
IMAGE_SECURITY_DATABASE = "D719B2CB-3D3A-4596-A3BC-DAD00E67656F"
AUTHENTICATED = 0x27  # NV, BS, RT, time-based authenticated write access
APPEND_WRITE = 0x40


class Update:
    """One authenticated write from the shell: the variable, whether it appends, what it holds, who
    signed it when, and whether the firmware must take it."""

    def __init__(self, label, variable, append, esl, signer, time, accepted):
        self.label = label
        self.variable = variable
        self.append = append
        self.esl = esl
        self.signer = signer
        self.time = time
        self.accepted = accepted
        self.file = label + ".dmp"

    def guid(self):
        return IMAGE_SECURITY_DATABASE if self.variable.startswith("db") else GLOBAL

    def command(self):
        return "dmpstore -all -l %s" % self.file


# In this order, from setup mode: db and KEK are taken unverified there, the platform key makes it
# user mode, and from then on each update answers to the key above it and must be later than the
# variable's time stamp unless it appends.
UPDATES = (
    Update("db", "db", False, "db", "KEK", "2027-01-01 00:00:01", True),
    Update("kek", "KEK", False, "KEK", "PK", "2027-01-01 00:00:02", True),
    Update("pk", "PK", False, "PK", "PK", "2027-01-01 00:00:03", True),
    Update("db-append", "db", True, "db2", "KEK", "2027-01-02 00:00:00", True),
    Update("db-append-again", "db", True, "db", "KEK", "2027-01-03 00:00:00", True),
    Update("kek-forged", "KEK", False, "intruder", "intruder", "2027-02-01 00:00:00", False),
    Update("db-older", "db", False, "intruder", "KEK", "2026-12-31 00:00:00", False),
)


def missing():
    """What the machine lacks to make the files, or None."""
    absent = [tool for tool in TOOLS if shutil.which(tool) is None]
    return ", ".join(absent) if absent else None


def dmpstore_record(name, guid, attributes, data):
    """One variable in the shell's dmpstore file format: name size, data size, name, GUID, attributes,
    data, and the CRC32 of all of it."""
    encoded = (name + "\0").encode("utf-16-le")
    body = struct.pack("<II", len(encoded), len(data)) + encoded + uuid.UUID(guid).bytes_le + \
        struct.pack("<I", attributes) + data
    return body + struct.pack("<I", zlib.crc32(body))


def run(command, cwd):
    subprocess.run(command, cwd=cwd, check=True, capture_output=True)


def make(folder, report_app):
    """Writes every key, list, update and signed application into folder; returns the lists' bytes by key."""
    os.makedirs(folder, exist_ok=True)
    report_app = os.path.abspath(report_app)
    lists = {}
    for key in KEYS:
        run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "3650",
             "-subj", "/CN=coprocvar test %s/" % key, "-keyout", key + ".key", "-out", key + ".crt"], folder)
        run(["cert-to-efi-sig-list", "-g", OWNER, key + ".crt", key + ".esl"], folder)
        with open(os.path.join(folder, key + ".esl"), "rb") as f:
            lists[key] = f.read()
    for update in UPDATES:
        signed = update.label + ".auth"
        run(["sign-efi-sig-list"] + (["-a"] if update.append else []) +
            ["-t", update.time, "-g", OWNER, "-k", update.signer + ".key", "-c", update.signer + ".crt",
             update.variable, update.esl + ".esl", signed], folder)
        with open(os.path.join(folder, signed), "rb") as f:
            record = dmpstore_record(update.variable, update.guid(),
                                     AUTHENTICATED | (APPEND_WRITE if update.append else 0), f.read())
        with open(os.path.join(folder, update.file), "wb") as f:
            f.write(record)
    run(["sbsign", "--key", "db.key", "--cert", "db.crt", "--output", "report-signed.efi", report_app], folder)
    shutil.copy(report_app, os.path.join(folder, "report-unsigned.efi"))
    return lists
