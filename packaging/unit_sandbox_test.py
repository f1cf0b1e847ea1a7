# SPDX-License-Identifier: MIT
"""unit_sandbox's filter does what systemd's filters do for the settings
the unit uses: a Python child under a filter built from a small unit tries
the calls they restrict (those that only root may make, only as root).
SECCOMP_EXEC names the loader."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest

import unit_sandbox

# What the child tries, each as "ok" or the error's name.
CHILD = r"""
import ctypes, errno, json, mmap, os, socket, tempfile
libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                      ctypes.c_int, ctypes.c_long]

def outcome(result):
    return "ok" if result else errno.errorcode[ctypes.get_errno()]

def open_socket(family, kind, protocol=0):
    try:
        socket.socket(family, kind, protocol).close()
        return "ok"
    except OSError as e:
        return errno.errorcode[e.errno]

def as_root(call):
    return outcome(call() == 0) if os.geteuid() == 0 else "ok"

timex = ctypes.create_string_buffer(512)  # struct timex, modes 0: read only
priority = ctypes.c_int(1)
fd, path = tempfile.mkstemp()
os.close(fd)
wx = libc.mmap(None, 4096, mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC,
               mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, -1, 0)
print(json.dumps({
    "netlink": open_socket(socket.AF_NETLINK, socket.SOCK_RAW),
    "inet": open_socket(socket.AF_INET, socket.SOCK_DGRAM),
    "write_exec": outcome(wx not in (None, ctypes.c_void_p(-1).value)),
    "personality": outcome(libc.personality(0x0008) != -1),  # PER_LINUX32
    "adjtimex": outcome(libc.adjtimex(timex) != -1),
    # Allowed to root alone, here as under systemd.
    "namespace": as_root(lambda: libc.unshare(0x04000000)),  # CLONE_NEWUTS
    "realtime": as_root(lambda: libc.sched_setscheduler(0, 1, ctypes.byref(priority))),
    "setuid_file": outcome(libc.chmod(path.encode(), 0o4755) == 0),
}), flush=True)
os.unlink(path)
"""


class FilterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = unit_sandbox.missing_tools()
        if missing:
            raise unittest.SkipTest("missing: " + ", ".join(missing))

    def run_child(self, service):
        unit = "[Service]\nExecStart=/bin/true\n" + service
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "filter")
            with open(path, "wb") as f:
                f.write(unit_sandbox.build_filter(unit))
            return subprocess.run([os.environ["SECCOMP_EXEC"], path, sys.executable, "-c", CHILD],
                                  capture_output=True, text=True, timeout=60)

    def test_each_setting_refuses_what_systemd_refuses(self):
        free = {"netlink": "ok", "inet": "ok", "write_exec": "ok", "personality": "ok",
                "adjtimex": "ok", "namespace": "ok", "realtime": "ok", "setuid_file": "ok"}
        root = os.geteuid() == 0
        cases = [
            ("no settings", "", free),
            ("families", "RestrictAddressFamilies=AF_INET AF_UNIX\n",
             dict(free, netlink="EAFNOSUPPORT")),
            ("families denied", "RestrictAddressFamilies=~AF_NETLINK\n",
             dict(free, netlink="EAFNOSUPPORT")),
            ("memory", "MemoryDenyWriteExecute=yes\n", dict(free, write_exec="EPERM")),
            ("personality", "LockPersonality=yes\n", dict(free, personality="EPERM")),
            ("clock", "ProtectClock=yes\n", dict(free, adjtimex="EPERM")),
            ("namespaces", "RestrictNamespaces=yes\n",
             dict(free, namespace="EPERM" if root else "ok")),
            ("realtime", "RestrictRealtime=yes\n", dict(free, realtime="EPERM" if root else "ok")),
            ("set-user-ID files", "RestrictSUIDSGID=yes\n", dict(free, setuid_file="EPERM")),
            # An allow-list with the clock calls in it: ProtectClock still
            # refuses them, as the stricter of two filters.
            ("allow-list", "SystemCallFilter=@system-service\n"
             "SystemCallFilter=adjtimex clock_adjtime\nProtectClock=yes\n",
             dict(free, adjtimex="EPERM")),
            ("error number", "SystemCallFilter=@system-service\nSystemCallErrorNumber=EACCES\n",
             dict(free, adjtimex="EACCES")),
        ]
        for name, service, expected in cases:
            with self.subTest(name):
                done = self.run_child(service)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertEqual(json.loads(done.stdout), expected)

    def test_a_call_outside_the_allow_list_kills_the_process(self):
        # adjtimex is in @clock, which @system-service leaves out.
        done = self.run_child("SystemCallFilter=@system-service\n")
        self.assertEqual(done.returncode, -signal.SIGSYS, done.stderr)
        done = self.run_child("SystemCallFilter=@system-service\nSystemCallFilter=~@privileged\n"
                              "SystemCallFilter=adjtimex clock_adjtime\n")
        self.assertEqual(done.returncode, 0, done.stderr)


if __name__ == "__main__":
    unittest.main()
