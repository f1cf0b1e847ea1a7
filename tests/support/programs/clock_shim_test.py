# SPDX-License-Identifier: MIT
"""The clock shim moves the clocks of the process that loads it, and only the
clocks its schedule names: a step moves the real-time clocks and the kernel's
receive stamps, a slew the monotonic and boot clocks as well, a drift or a
wander every clock CLOCK_MONOTONIC_RAW included; and the kernel's clock state
reads as CLOCK_SHIM_KERNEL claims. Each case runs a Python child under the
shim (CLOCK_SHIM) that reads every clock twice: through the C library, which
the shim wraps, and through the raw system call, which it cannot see; the
difference is the shift, compared with what the schedule says it must be at
that moment of the true raw clock.
"""

import json
import math
import os
import re
import subprocess
import sys
import tempfile
import unittest

SHIM = os.environ.get("CLOCK_SHIM", "")

# The child: at the true raw times given (s after its own first reading),
# every clock read as the library sees it, between two true readings by the
# system call; and a datagram sent to itself, its kernel stamp beside the
# true real time before the send and after the receive.
CHILD = r"""
import ctypes, json, socket, sys, time
libc = ctypes.CDLL(None, use_errno=True)
class Timespec(ctypes.Structure):
    _fields_ = [("sec", ctypes.c_long), ("nsec", ctypes.c_long)]
def true_ns(clock):
    ts = Timespec()
    if libc.syscall(228, clock, ctypes.byref(ts)) != 0:  # SYS_clock_gettime
        raise OSError(ctypes.get_errno(), "clock_gettime")
    return ts.sec * 10**9 + ts.nsec
RAW = time.CLOCK_MONOTONIC_RAW
SO_TIMESTAMPNS = 35  # SCM_TIMESTAMPNS too; the module does not name it
clocks = {"real": time.CLOCK_REALTIME, "tai": time.CLOCK_TAI, "mono": time.CLOCK_MONOTONIC,
          "boot": time.CLOCK_BOOTTIME, "raw": RAW, "cpu": time.CLOCK_PROCESS_CPUTIME_ID}
rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
rx.bind(("127.0.0.1", 0))
rx.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
begin = true_ns(RAW)
for at in map(float, sys.argv[1:]):
    while true_ns(RAW) < begin + at * 1e9:
        time.sleep(0.005)
    row = {}
    for name, clock in clocks.items():
        before = true_ns(clock)
        seen = time.clock_gettime_ns(clock)
        after = true_ns(clock)
        row[name] = [seen - before, seen - after, true_ns(RAW)]
    before = true_ns(time.CLOCK_REALTIME)
    raw = true_ns(RAW)
    tx.sendto(b"x" * 48, rx.getsockname())
    _, control, _, _ = rx.recvmsg(64, 256)
    after = true_ns(time.CLOCK_REALTIME)
    stamp = [c for c in control if c[1] == SO_TIMESTAMPNS][0][2]
    sec, nsec = int.from_bytes(stamp[:8], "little"), int.from_bytes(stamp[8:16], "little")
    seen = sec * 10**9 + nsec
    row["stamp"] = [seen - before, seen - after, raw]
    print(json.dumps(row), flush=True)
"""

PPM = 1e-6
ALL = ("real", "tai", "mono", "boot", "raw", "stamp")


@unittest.skipUnless(SHIM and os.path.exists(SHIM), "no clock shim (CLOCK_SHIM)")
class ClockShimTest(unittest.TestCase):
    def run_child(self, events, times):
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "shim.log")
            env = dict(os.environ, LD_PRELOAD=SHIM, CLOCK_SHIM_EVENTS=events, CLOCK_SHIM_LOG=log)
            done = subprocess.run([sys.executable, "-c", CHILD] + [str(t) for t in times], env=env,
                                  capture_output=True, text=True, timeout=30)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(log) as f:
                start = int(re.search(r" start .*raw_ns=(\d+)", f.read()).group(1))
        return start, [json.loads(line) for line in done.stdout.splitlines()]

    def test_each_event_moves_the_clocks_it_names_by_its_amount(self):
        # (events, reading times (s), function of the true raw time since the
        # shim started (ns) giving the shift (ns), the clocks it moves)
        cases = [
            ("step@0.3:+2", (0.1, 0.5), lambda t: 2e9 if t >= 0.3e9 else 0, ("real", "tai", "stamp")),
            # again every 0.2 s: once by 0.35 s, three times by 0.75 s
            ("step@0.3:-5ms:0.2", (0.1, 0.35, 0.75),
             lambda t: -5e6 * ((t - 0.3e9) // 0.2e9 + 1) if t >= 0.3e9 else 0, ("real", "tai", "stamp")),
            ("slew@0:+5000ppm", (0.1, 0.6), lambda t: 5000 * PPM * t,
             ("real", "tai", "mono", "boot", "stamp")),
            ("drift@0:+5000ppm", (0.1, 0.6), lambda t: 5000 * PPM * t, ALL),
            ("drift@0:-400ppm", (0.1, 0.6), lambda t: -400 * PPM * t, ALL),
            # for a duration: from 0.2 s to 0.4 s, then it keeps what it lost
            ("drift@0.2:-5000ppm:0.2", (0.1, 0.6),
             lambda t: -5000 * PPM * (min(t, 0.4e9) - 0.2e9) if t > 0.2e9 else 0, ALL),
            # a sine of the rate from 0.1 s, period 0.4 s: past its peak, at its
            # trough, and a whole period on (back to 0)
            ("wander@0.1:+5000ppm:0.4", (0.05, 0.25, 0.4, 0.5),
             lambda t: 5000 * PPM * 0.4e9 / (2 * math.pi) * (1 - math.cos(2 * math.pi * (t - 0.1e9) / 0.4e9))
             if t > 0.1e9 else 0, ALL),
            # added to a drift
            ("drift@0:-400ppm;wander@0:+2000ppm:0.8", (0.2, 0.6),
             lambda t: -400 * PPM * t + 2000 * PPM * 0.8e9 / (2 * math.pi) * (1 - math.cos(2 * math.pi * t / 0.8e9)),
             ALL),
        ]
        for events, times, shift, moved in cases:
            with self.subTest(events=events):
                start, rows = self.run_child(events, times)
                self.assertEqual(len(rows), len(times))
                for row in rows:
                    for name in ALL:
                        # the true time of the reading lies between the two
                        # true readings, so the shift lies between the seen
                        # time less each of them; 20 us more for rounding
                        upper, lower, raw = row[name]
                        want = shift(raw - start) if name in moved else 0
                        self.assertLessEqual(lower - 20000, want, (name, row[name], want))
                        self.assertGreaterEqual(upper + 20000, want, (name, row[name], want))
                    # CPU time is never moved: the library's reading lies
                    # between the two system calls'.
                    self.assertGreaterEqual(row["cpu"][0], 0)
                    self.assertLessEqual(row["cpu"][1], 0)

    def test_the_kernel_says_what_it_is_told_to_claim(self):
        # (CLOCK_SHIM_KERNEL, CLOCK_SHIM_EVENTS, whether it reads
        # synchronised, its frequency in ppm, its maximum error in us)
        cases = [
            ("", "drift@0:+100ppm", False, None, 16000000),
            ("disciplined:0ppm", "drift@0:+100ppm", True, 0.0, 1000),
            ("disciplined:-12.5ppm:20ms", "", True, -12.5, 20000),
        ]
        # struct timex on x86-64: modes, then longs from offset 8: offset,
        # freq, maxerror, esterror, then the int status at 40
        child = (
            "import ctypes, struct\n"
            "libc = ctypes.CDLL(None)\n"
            "buf = ctypes.create_string_buffer(256)\n"
            "state = libc.ntp_adjtime(buf)\n"
            "_, _, freq, maxerror, _, status = struct.unpack_from('<I4xqqqqi', buf.raw)\n"
            "print(state, status, freq, maxerror)\n")
        for claim, events, synced, ppm, maxerror in cases:
            with self.subTest(claim=claim, events=events):
                env = dict(os.environ, LD_PRELOAD=SHIM, CLOCK_SHIM_EVENTS=events, CLOCK_SHIM_KERNEL=claim)
                done = subprocess.run([sys.executable, "-c", child], env=env, capture_output=True,
                                      text=True, timeout=30)
                self.assertEqual(done.returncode, 0, done.stderr)
                state, status, freq, seen_maxerror = map(int, done.stdout.split())
                unsync = 0x0040  # STA_UNSYNC
                self.assertEqual(status & unsync == 0, synced, done.stdout)
                self.assertEqual(state == 5, not synced, done.stdout)  # TIME_ERROR
                if ppm is not None:
                    self.assertEqual(freq, round(ppm * 65536), done.stdout)
                self.assertEqual(seen_maxerror, maxerror, done.stdout)

    def test_a_bad_drift_or_repeat_ends_the_process(self):
        for events in ("drift@0:+2%", "drift@0:", "drift@-1:+20ppm", "drift@0:+20ppm:-1",
                       "wander@0:+20ppm", "wander@0:+20ppm:0", "wander@0:+20ppm:-1s",
                       "step@0:+1:0", "step@0:+1:x"):
            with self.subTest(events=events):
                done = subprocess.run([sys.executable, "-c", "pass"], capture_output=True, text=True,
                                      env=dict(os.environ, LD_PRELOAD=SHIM, CLOCK_SHIM_EVENTS=events),
                                      timeout=30)
                self.assertEqual(done.returncode, 2)
                self.assertIn("CLOCK_SHIM_EVENTS", done.stderr)


if __name__ == "__main__":
    unittest.main()
