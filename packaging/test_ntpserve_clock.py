# SPDX-License-Identifier: MIT
"""ntpserve when its host clock is stepped: it runs under the clock shim
(CLOCK_SHIM, tests/support/programs/clock_shim.c), which moves the clocks of its process
alone, while the upstream and this test read the true clock. A step
withdraws the sync, ntpserve says so and measures again at once; a step
that falls into a sync makes that sync fail with its own reason, and the
next one comes 2 s later. Needs an uninstrumented ntpserve: a sanitizer's
runtime must come first among the loaded libraries, before any preload.
"""

import os
import signal
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_ntpserve import Server, client_request, exchange, udp_port  # noqa: E402
from fake_upstream import FakeUpstream  # noqa: E402

SHIM = os.environ.get("CLOCK_SHIM", "")
STEPPED = "the host clock was stepped during the sync - the measurement was not used"


@unittest.skipUnless(SHIM and os.path.exists(SHIM), "no clock shim (CLOCK_SHIM): bench not built")
class HostClockTest(unittest.TestCase):
    def test_a_step_withdraws_the_sync_and_ntpserve_measures_again(self):
        up = FakeUpstream(stratum=1, refid=b"GPS\0", offset=0.25)
        self.addCleanup(up.close)
        where = "127.0.0.1:%d" % up.port
        port = udp_port()
        env = {k: v for k, v in os.environ.items() if k != "JOURNAL_STREAM"}
        # +2 s at 2 s; +10 ms at 6 s, whose sync at once the step at its
        # send (the first after 5.5 s) spoils.
        env.update(LD_PRELOAD=SHIM, CLOCK_SHIM_EVENTS="step@2:+2;sync-step@5.5:-2;step@6:+0.01")
        server = Server("--port", str(port), "--upstream", where, "--interval", "64", env=env)
        self.addCleanup(server.finish, signal.SIGKILL)
        began = time.monotonic()
        self.assertIn("serving stratum 2", server.line_with("synchronised to", 5.0))

        line = server.line_with("withdrawn", 5.0)
        self.assertEqual(line, "sync with %s withdrawn: the host clock was stepped (or slewed "
                               "128 ms) since the last sync; serving as unsynchronised (stratum "
                               "16) and measuring again\n" % where)
        self.assertLess(time.monotonic() - began, 4.5)
        self.assertIn("serving stratum 2", server.line(3.0))  # measured again at once
        # The upstream reads the true clock: what the server serves now is
        # right again, 2 s of step and all.
        reply = exchange(port, client_request(0x0102030405060708))
        self.assertEqual((reply[0] >> 6, reply[1]), (0, 2))

        server.line_with("withdrawn", 5.0)
        self.assertEqual(server.line(3.0), "sync with %s failed: %s\n" % (where, STEPPED))
        measured = time.monotonic()
        again = server.line(4.0)
        self.assertRegex(again, r"^synchronised to %s: serving stratum 2, .*\(1 failed attempt\)\n$"
                         % where)
        self.assertGreater(time.monotonic() - measured, 1.0)  # not at once: 2 s after the last
        # The first sync, the burst that measures the oscillator after it and
        # the steps' syncs, never two within 2 s: the steps add at most the
        # two they spoiled or withdrew.
        gaps = [b - a for a, b in zip(up.arrivals, up.arrivals[1:])]
        self.assertGreater(min(gaps), 1.9, gaps)
        self.assertLessEqual(up.requests, 1 + 3 + 2, gaps)
        code, out, err = server.finish()
        self.assertEqual((code, err), (0, ""))


if __name__ == "__main__":
    unittest.main()
