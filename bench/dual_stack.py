# SPDX-License-Identifier: MIT
"""The broken dual-stack upstream: a name whose first address is silent.

In a network and mount namespace of its own (root), /etc/hosts says
`::1 dual` then `127.0.0.1 dual`; a socket on [::1]:123 reads every request
and never replies, and an NTP server (the tests' fake upstream, stratum 2)
answers on 127.0.0.1:123. Measured, each from its start:
  - ntp_sync_now through the library (ctypes): its result and time;
  - ntpserve --upstream dual:123: the time to its first good sync, within
    WAIT seconds (default 30, --interval 16);
  - ntpserve query dual: its result and time;
  - ntpdig dual, when it is installed: its answer and time;
and how many requests each address saw in each.

Usage: python3 bench/dual_stack.py BUILD_DIR [WAIT]
"""

import ctypes
import json
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
from fake_upstream import FakeUpstream  # noqa: E402

CLONE_NEWNS, CLONE_NEWNET = 0x00020000, 0x40000000
MS_REC, MS_PRIVATE, MS_BIND = 0x4000, 1 << 18, 0x1000
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
PORT = 123  # ntpdig asks port 123 only


def private_namespaces(hosts):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS | CLONE_NEWNET) != 0:
        sys.exit("needs root: unshare failed (errno %d)" % ctypes.get_errno())
    if libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        sys.exit("cannot make the mounts private")
    fd, path = tempfile.mkstemp(suffix=".hosts")
    os.write(fd, hosts.encode())
    os.close(fd)
    if libc.mount(path.encode(), b"/etc/hosts", None, MS_BIND, None) != 0:
        sys.exit("cannot bind the hosts file")
    os.unlink(path)
    import fcntl
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        ifreq = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack_from("16sH", fcntl.ioctl(s, SIOCGIFFLAGS, ifreq))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))


class Silent:
    """Reads every datagram on [::1]:PORT and never replies."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        self.sock.bind(("::1", PORT))
        self.requests = 0
        self.done = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while not self.done:
            if select.select([self.sock], [], [], 0.05)[0]:
                self.sock.recv(512)
                self.requests += 1


def counted(silent, server, what, run):
    v6, v4 = silent.requests, server.requests
    began = time.monotonic()
    result = run()
    took = time.monotonic() - began
    print("%-28s %-52s %6.2f s   [::1] %d, 127.0.0.1 %d"
          % (what, result, took, silent.requests - v6, server.requests - v4))


def sync_now(build):
    lib = ctypes.CDLL(os.path.join(build, "libntpserver.so.1"))
    lib.ntp_last_error.restype = ctypes.c_char_p
    lib.ntp_sync_status.restype = ctypes.c_char_p

    def run():
        lib.ntp_set_upstream(b"dual", PORT, 0)
        got = lib.ntp_sync_now()
        if got == 0:
            status = json.loads(lib.ntp_sync_status())
            return "0, offset %+.3f ms, delay %.3f ms" % (status["offset_ms"],
                                                         status["delay_ms"])
        return "%d, %s" % (got, lib.ntp_last_error().decode()[:40])
    return run


def first_sync(build, wait):
    def run():
        proc = subprocess.Popen([os.path.join(build, "ntpserve"), "--port", "12300",
                                 "--upstream", "dual:%d" % PORT, "--interval", "16", "--json"],
                                stdout=subprocess.PIPE, text=True)
        deadline = time.monotonic() + wait
        found = "no good sync within %d s" % wait
        failures = 0
        while time.monotonic() < deadline:
            if not select.select([proc.stdout], [], [], deadline - time.monotonic())[0]:
                break
            event = json.loads(proc.stdout.readline())
            if event["event"] == "sync_failed":
                failures += 1
            if event["event"] == "synchronised":
                found = "synchronised"
                break
        proc.terminate()
        proc.wait()
        return "%s (%d failures said)" % (found, failures)
    return run


def query(build):
    def run():
        done = subprocess.run([os.path.join(build, "ntpserve"), "query", "dual", "--port",
                               str(PORT), "--json"], capture_output=True, text=True)
        reply = json.loads(done.stdout)
        if reply["ok"]:
            return "%s answered, offset %+.3f ms" % (reply["address"], reply["offset_ms"])
        return reply["error"][:52]
    return run


def ntpdig():
    def run():
        done = subprocess.run(["ntpdig", "dual"], capture_output=True, text=True)
        line = (done.stdout.strip() or done.stderr.strip()).splitlines()
        # "DATE TIME (+ZONE) OFFSET +/- ERROR NAME ADDRESS sSTRATUM LEAP"
        return " ".join(line[-1].split()[3:]) if line else "exit %d" % done.returncode
    return run


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    wait = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    private_namespaces("::1 dual\n127.0.0.1 dual\n")
    silent = Silent()
    server = FakeUpstream(address="127.0.0.1", port=PORT, stratum=2)
    counted(silent, server, "ntp_sync_now", sync_now(build))
    counted(silent, server, "ntpserve: first good sync", first_sync(build, wait))
    counted(silent, server, "ntpserve query", query(build))
    if shutil.which("ntpdig"):
        counted(silent, server, "ntpdig", ntpdig())
    server.close()
    silent.done = True


if __name__ == "__main__":
    main()
