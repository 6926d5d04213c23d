# SPDX-License-Identifier: BSD-2-Clause-Patent
"""`coprocvar serve` on a store folder for one boot of a platform test: the coprocessor's file store
behind QEMU's coprocessor mailbox device, with the log of the requests it answered."""
import os
import subprocess
import threading


class StoreProcess:
    """`coprocvar serve` on a folder, for one boot; extra arguments are its fault options."""

    def __init__(self, tool, store, out, extra=()):
        self.socket = os.path.join(out, "store.sock")
        self.log = os.path.join(out, "serve.log")
        self.command = [tool, "--store", store, "serve", "--socket", self.socket, "--log", self.log] + list(extra)
        self.process = None

    def __enter__(self):
        if os.path.exists(self.socket):
            os.remove(self.socket)
        self.process = subprocess.Popen(self.command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        ready = threading.Event()
        lines = []

        def read():
            for line in self.process.stdout:
                lines.append(line)
                if "answers at" in line:
                    ready.set()

        threading.Thread(target=read, daemon=True).start()
        if not ready.wait(30):
            self.stop()
            raise RuntimeError("coprocvar serve did not start: " + "".join(lines))
        return self

    def device(self):
        return ["-chardev", "socket,id=coproc,path=%s,reconnect=1" % self.socket,
                "-device", "coproc-mailbox,addr=0x0f,chardev=coproc"]

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def __exit__(self, *exception):
        self.stop()

    def requests(self):
        """(seconds, text) of each request the store process logged."""
        found = []
        if os.path.exists(self.log):
            with open(self.log, errors="replace") as f:
                for line in f:
                    fields = line.split()
                    if len(fields) > 2 and fields[1] == "request":
                        found.append((float(fields[0]), line.strip()))
        return found
