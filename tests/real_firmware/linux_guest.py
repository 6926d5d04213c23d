# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The Linux guest of the platform test: Debian's kernel, taken from the package that
linux-image-amd64 depends on and unpacked with dpkg-deb, and an initramfs made here from Debian's
static busybox, the kernel's efivarfs module, the host's chattr (e2fsprogs; busybox-static has none)
and efibootmgr with the libraries they load, and the test's own init script. Both are cached in the
work folder; the initramfs is made anew when its init changes.

  guest = linux_guest.prepare(work, init_text)   # None and a reason when it cannot be had
"""
import glob
import gzip
import io
import os
import re
import shutil
import subprocess

BUSYBOX = "/bin/busybox"
META_PACKAGE = "linux-image-amd64"
# What the init script runs, as busybox applets.
# Programs of the host, copied in with the libraries that ldd names.
PROGRAMS = ("/usr/bin/chattr", "/usr/bin/efibootmgr")
APPLETS = ("sh", "mount", "umount", "cat", "echo", "printf", "ls", "rm", "od", "tr", "head",
           "tail", "sed", "grep", "wc", "sync", "sleep", "poweroff", "reboot", "insmod", "dmesg", "mkdir", "test", "[")


def with_libraries(program):
    """The program and every library ldd says it loads, as absolute paths, or None."""
    run = subprocess.run(["ldd", program], capture_output=True, text=True)
    if run.returncode != 0:
        return None
    paths = [program]
    for line in run.stdout.splitlines():
        match = re.search(r"(/\S+) \(0x", line)
        if match:
            paths.append(match.group(1))
    return paths


class Guest:
    def __init__(self, kernel, initramfs):
        self.kernel = kernel
        self.initramfs = initramfs


def kernel_package():
    """The versioned kernel package the metapackage depends on, or None."""
    run = subprocess.run(["apt-cache", "depends", META_PACKAGE], capture_output=True, text=True)
    for line in run.stdout.splitlines():
        line = line.strip()
        if line.startswith("Depends: linux-image-"):
            return line.split(":", 1)[1].strip()
    return None


def unpack_kernel(work):
    """The kernel and its efivarfs module, kept as work/vmlinuz and work/efivarfs.ko out of the
    package unpacked with dpkg-deb (the rest of it is not kept): their paths, or (None, reason)."""
    kept = (os.path.join(work, "vmlinuz"), os.path.join(work, "efivarfs.ko"))
    if all(os.path.exists(path) for path in kept):
        return kept, None
    package = kernel_package()
    if package is None:
        return None, "apt-cache knows no package that %s depends on" % META_PACKAGE
    download = os.path.join(work, "download")
    tree = os.path.join(download, "tree")
    shutil.rmtree(download, ignore_errors=True)
    os.makedirs(download)
    try:
        if subprocess.run(["apt-get", "download", package], cwd=download, capture_output=True).returncode != 0:
            return None, "apt-get download %s failed: Debian's archive cannot be had" % package
        debs = glob.glob(os.path.join(download, "*.deb"))
        if len(debs) != 1:
            return None, "apt-get download %s left no single .deb" % package
        if subprocess.run(["dpkg-deb", "-x", debs[0], tree], capture_output=True).returncode != 0:
            return None, "dpkg-deb could not unpack " + debs[0]
        kernels = glob.glob(os.path.join(tree, "boot", "vmlinuz-*"))
        modules = glob.glob(os.path.join(tree, "lib", "modules", "*", "kernel", "fs", "efivarfs", "efivarfs.ko"))
        if len(kernels) != 1 or len(modules) != 1:
            return None, "%s holds no single boot/vmlinuz-* and uncompressed efivarfs.ko" % package
        shutil.move(modules[0], kept[1])
        shutil.move(kernels[0], kept[0])
        return kept, None
    finally:
        shutil.rmtree(download, ignore_errors=True)


def cpio_newc(entries):
    """A cpio archive in the kernel's initramfs format (newc) of (path, mode, data) entries."""
    out = io.BytesIO()
    for number, (path, mode, data) in enumerate(entries + [("TRAILER!!!", 0, b"")], start=1):
        name = path.encode() + b"\0"
        fields = (number, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name), 0)
        out.write(b"070701" + b"".join(b"%08X" % field for field in fields) + name)
        out.write(b"\0" * (-(110 + len(name)) % 4))
        out.write(data)
        out.write(b"\0" * (-len(data) % 4))
    return out.getvalue()


def make_initramfs(path, module, init_text, host_files):
    with open(BUSYBOX, "rb") as f:
        busybox = f.read()
    with open(module, "rb") as f:
        module_data = f.read()
    directory, regular, link = 0o040755, 0o100755, 0o120777
    folders = {"bin", "dev", "proc", "sys", "lib", "lib/modules"}
    for name in host_files:
        parts = name.strip("/").split("/")[:-1]
        folders.update("/".join(parts[:depth]) for depth in range(1, len(parts) + 1))
    entries = [(name, directory, b"") for name in sorted(folders)]
    entries += [("bin/busybox", regular, busybox), ("init", regular, init_text.encode())]
    entries += [("bin/" + applet, link, b"busybox") for applet in APPLETS]
    entries += [("lib/modules/" + os.path.basename(module), 0o100644, module_data)]
    for name in host_files:
        with open(name, "rb") as f:  # through symbolic links: the files themselves go in
            entries.append((name.strip("/"), regular, f.read()))
    with open(path, "wb") as f:
        f.write(gzip.compress(cpio_newc(entries), mtime=0))


def prepare(work, init_text):
    """The kernel and an initramfs with this init, or (None, reason)."""
    if not os.path.exists(BUSYBOX):
        return None, BUSYBOX + " is missing (Debian busybox-static)"
    for tool in ("apt-get", "apt-cache", "dpkg-deb"):
        if shutil.which(tool) is None:
            return None, tool + " is missing"
    os.makedirs(work, exist_ok=True)
    kernel, reason = unpack_kernel(work)
    if kernel is None:
        return None, reason
    vmlinuz, module = kernel
    host_files = []
    for program in PROGRAMS:
        files = with_libraries(program) if os.path.exists(program) else None
        if files is None:
            return None, "%s and its libraries cannot be had (Debian e2fsprogs, efibootmgr)" % program
        host_files += [name for name in files if name not in host_files]
    initramfs = os.path.join(work, "initramfs.img")
    make_initramfs(initramfs, module, init_text, host_files)
    return Guest(vmlinuz, initramfs), None
