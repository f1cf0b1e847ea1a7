# SPDX-License-Identifier: MIT
"""Tests of the Python binding through the real shared object and real UDP
on 127.0.0.1. NTPSERVER_LIBRARY names the library under test and
NTPSERVER_EXPECTED_VERSION the version the build declares.

The library keeps one server and one upstream per process, and every test
here runs in the same process, so each test starts from a stopped server and
no upstream, and leaves them so.
"""

import json
import os
import socket
import struct
import subprocess
import sys
import textwrap
import time
import unittest

import ntpserver

# The shared table of odd host names, the refused port and the fake
# upstream, in the source tree's tests/support.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
import odd_hosts  # noqa: E402
from fake_upstream import NTP_UNIX_DELTA, FakeUpstream, ntp_now  # noqa: E402
from refused_port import RefusedPort  # noqa: E402

# The directory that holds the package, from which a child imports it too.
PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(ntpserver.__file__)))

LOOPBACK = "127.0.0.1"


def read_stamp(packet, at):
    sec, frac = struct.unpack_from("!II", packet, at)
    return sec + frac / 2 ** 32


def wait_for_replies(stats, count, timeout=2.0):
    """The server counts a reply once its send returns, which can be just
    after the client already holds it: wait a bounded time for the count."""
    deadline = time.monotonic() + timeout
    while stats()["replies"] < count and time.monotonic() < deadline:
        time.sleep(0.005)
    return stats()["replies"]


def error_beyond_bound(reply, truth_offset):
    """How far a decoded reply's time is from the true time plus
    `truth_offset` beyond what the reply states (root delay / 2 + root
    dispersion) and half the client's round trip, its own uncertainty: at
    most the rounding of the wire's fields (10 us) for a right one."""
    error = abs(reply.offset - truth_offset)
    return error - (reply.root_delay / 2 + reply.root_dispersion + max(reply.delay, 0.0) / 2)


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


class LibraryCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib = ntpserver.load(os.environ["NTPSERVER_LIBRARY"])

    def setUp(self):
        self._reset()
        self.addCleanup(self._reset)

    def _reset(self):
        if self.lib.is_running():
            self.lib.stop()
        self.lib.set_upstream(None)

    def assertFails(self, kind, code, message, fn, *args):
        with self.assertRaises(kind) as caught:
            fn(*args)
        self.assertEqual(caught.exception.code, code)
        self.assertEqual(caught.exception.message, message)
        self.assertEqual(str(caught.exception), message)
        return caught.exception


class LoadTest(unittest.TestCase):
    def test_loads_by_explicit_path_and_from_the_environment(self):
        path = os.environ["NTPSERVER_LIBRARY"]
        self.assertEqual(ntpserver.Library(path).path, path)
        self.assertEqual(ntpserver.Library().path, path)  # NTPSERVER_LIBRARY
        self.assertEqual(ntpserver.Library(path).version(),
                         os.environ["NTPSERVER_EXPECTED_VERSION"])

    def test_the_package_has_the_librarys_version(self):
        self.assertEqual(ntpserver.__version__, os.environ["NTPSERVER_EXPECTED_VERSION"])

    def test_a_named_library_that_is_missing_is_not_replaced_by_another(self):
        missing = os.path.join(os.path.dirname(os.environ["NTPSERVER_LIBRARY"]), "nonexistent.so")
        with self.assertRaisesRegex(OSError, "nonexistent.so"):
            ntpserver.Library(missing)
        saved = os.environ["NTPSERVER_LIBRARY"]
        os.environ["NTPSERVER_LIBRARY"] = missing
        try:
            with self.assertRaisesRegex(OSError, "NTPSERVER_LIBRARY.*nonexistent.so"):
                ntpserver.Library()
        finally:
            os.environ["NTPSERVER_LIBRARY"] = saved


    def test_a_forked_child_that_exits_leaves_the_parents_server_alone(self):
        # The child inherits the library's state but not its threads; its
        # exit, exit hooks and all, must leave the parent's server serving
        # and idle: the parent then answers, and over a second of sleep uses
        # far less than a second of CPU.
        script = textwrap.dedent("""\
            import json, os, sys, time
            import ntpserver
            port = int(sys.argv[1])
            ntpserver.start(port)
            child = os.fork()
            if child == 0:
                sys.exit(0)  # a normal exit: the interpreter runs its exit hooks
            _, status = os.waitpid(child, 0)
            cpu, wall = time.process_time(), time.monotonic()
            time.sleep(1.0)
            cpu, wall = time.process_time() - cpu, time.monotonic() - wall
            reply = ntpserver.query("127.0.0.1", port)
            print(json.dumps({"child": status, "cpu": cpu, "wall": wall,
                              "running": ntpserver.is_running(), "stratum": reply[1]}))
            """)
        done = subprocess.run([sys.executable, "-c", script, str(free_udp_port())],
                              capture_output=True, text=True, timeout=30,
                              cwd=PACKAGE_PARENT)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        seen = json.loads(done.stdout)
        self.assertEqual((seen["child"], seen["running"], seen["stratum"]), (0, True, 16))
        self.assertLess(seen["cpu"], 0.25 * seen["wall"], seen)

    def test_a_program_that_exits_with_the_server_running_ends_cleanly(self):
        # The binding's exit hook stops the running server, and the process
        # ends normally, with nothing on standard error.
        script = ("import ntpserver, sys; ntpserver.start(int(sys.argv[1])); "
                  "print(ntpserver.is_running())")
        done = subprocess.run([sys.executable, "-c", script, str(free_udp_port())],
                              capture_output=True, text=True, timeout=30,
                              cwd=PACKAGE_PARENT)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "True\n", ""))


class ServerTest(LibraryCase):
    def test_serves_counts_and_reports(self):
        port = free_udp_port()
        self.lib.start(port)
        self.assertIs(self.lib.is_running(), True)
        reply = self.lib.query(LOOPBACK, port)
        self.assertIsInstance(reply, bytes)
        self.assertEqual(len(reply), 48)
        self.assertEqual(reply[0], 0xE4)  # leap 3, version 4, server: not synchronised
        self.assertEqual(reply[1], 16)
        self.assertEqual(reply[12:16], b"ZELM")
        self.assertAlmostEqual(read_stamp(reply, 40), ntp_now(), delta=2.0)
        wait_for_replies(self.lib.stats, 1)
        self.assertEqual(self.lib.stats(), {
            "running": 1, "port": port, "requests": 1, "replies": 1,
            "synced": 0, "stratum": 16, "offset_ms": 0.0, "upstream": ""})
        self.lib.stop()
        self.assertIs(self.lib.is_running(), False)
        after = self.lib.stats()
        self.assertEqual((after["running"], after["port"], after["replies"]), (0, port, 1))

    def test_state_errors_raise_wrong_state(self):
        port = free_udp_port()
        self.lib.start(port)
        expected = "server is already running on port %d - stop it first" % port
        error = self.assertFails(ntpserver.WrongState, -7, expected, self.lib.start, port)
        self.assertIsInstance(error, ntpserver.NtpError)
        # The state test comes before the argument test.
        self.assertFails(ntpserver.WrongState, -7, expected, self.lib.start, -5)
        self.assertEqual(self.lib.last_error(), expected)
        self.lib.stop()
        self.assertFails(ntpserver.WrongState, -7, "server is not running - nothing to stop",
                         self.lib.stop)

    def test_bad_ports_raise_ntp_error(self):
        for port in (-5, 65536):
            with self.subTest(port=port):
                error = self.assertFails(ntpserver.NtpError, -1,
                                         "bad port %d - must be between 1 and 65535" % port,
                                         self.lib.start, port)
                self.assertNotIsInstance(error, ntpserver.WrongState)
                self.assertFalse(self.lib.is_running())

    def test_arguments_a_c_int_cannot_hold_are_refused_before_the_call(self):
        port = free_udp_port()
        cases = [(OverflowError, 2 ** 32 + port), (OverflowError, -(2 ** 31) - 1),
                 (TypeError, "123"), (TypeError, 12.5)]
        for kind, value in cases:
            with self.subTest(value=value):
                with self.assertRaises(kind):
                    self.lib.start(value)
                self.assertFalse(self.lib.is_running())
        with self.assertRaises(OverflowError):
            self.lib.set_upstream(LOOPBACK, 0, 2 ** 40)
        with self.assertRaises(OverflowError):
            self.lib.query(LOOPBACK, 2 ** 32 + 123)

    def test_port_in_use_names_bind_and_the_reason(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
            holder.bind(("0.0.0.0", 0))
            port = holder.getsockname()[1]
            self.assertFails(ntpserver.NtpError, -1,
                             "bind failed on port %d: EADDRINUSE (98) - another program is "
                             "already listening on this UDP port" % port,
                             self.lib.start, port)
        self.assertFalse(self.lib.is_running())

    def test_module_functions_drive_the_loaded_library(self):
        port = free_udp_port()
        ntpserver.start(port)
        self.assertTrue(self.lib.is_running())
        self.assertEqual(len(ntpserver.query(LOOPBACK, port)), 48)
        self.assertEqual(wait_for_replies(ntpserver.stats, 1), 1)
        ntpserver.stop()
        self.assertFalse(ntpserver.is_running())


class QueryTest(LibraryCase):
    def test_query_failures_carry_the_message(self):
        refused = RefusedPort()
        self.addCleanup(refused.close)
        closed = refused.port
        cases = [
            ("", 123, "bad params - need a host and a packet buffer of at least 48 bytes"),
            (LOOPBACK, 0, "bad port 0 - must be between 1 and 65535"),
            (LOOPBACK, closed, "no reply from 127.0.0.1:%d within 5s (server unreachable, "
                               "blocked by firewall, or not an NTP server)" % closed),
        ]
        for host, port, message in cases:
            with self.subTest(host=host, port=port):
                self.assertFails(ntpserver.NtpError, -1, message, self.lib.query, host, port)

    def test_success_clears_the_last_error(self):
        port = free_udp_port()
        self.lib.start(port)
        with self.assertRaises(ntpserver.NtpError):
            self.lib.query(LOOPBACK, 0)
        self.assertNotEqual(self.lib.last_error(), "")
        self.assertEqual(len(self.lib.query(LOOPBACK.encode(), port)), 48)
        self.assertEqual(self.lib.last_error(), "")

    def test_hosts_the_c_side_would_misread_are_refused(self):
        with self.assertRaises(ValueError):
            self.lib.query("127.0.0.1\0evil", 123)
        with self.assertRaises(TypeError):
            self.lib.query(0x7F000001, 123)


class UpstreamTest(LibraryCase):
    def test_upstream_settings_are_reported(self):
        cases = [((0, 0), (123, 64)), ((5000, 1), (5000, 16)), ((5000, -3), (5000, 64)),
                 ((65535, 3601), (65535, 3600))]
        for (port, interval), (stored_port, stored_interval) in cases:
            with self.subTest(port=port, interval=interval):
                self.lib.set_upstream("192.0.2.7", port, interval)
                status = self.lib.sync_status()
                self.assertEqual((status["upstream"], status["upstream_port"], status["interval"],
                                  status["synced"]),
                                 ("192.0.2.7", stored_port, stored_interval, 0))
                self.assertEqual(self.lib.stats()["upstream"], "192.0.2.7")

    def test_upstream_errors(self):
        self.lib.set_upstream("h" * 255)
        self.assertEqual(self.lib.sync_status()["upstream"], "h" * 255)
        self.assertFails(ntpserver.NtpError, -1, "upstream hostname is too long",
                         self.lib.set_upstream, "h" * 256)
        self.assertFails(ntpserver.NtpError, -1,
                         "bad upstream port 65536 - must be between 1 and 65535",
                         self.lib.set_upstream, LOOPBACK, 65536)

    def test_cleared_upstream_makes_sync_now_wrong_state(self):
        for clear in (None, ""):
            with self.subTest(clear=clear):
                self.lib.set_upstream(LOOPBACK, 123)
                self.lib.set_upstream(clear)
                self.assertEqual(self.lib.sync_status()["upstream"], "")
                self.assertFails(ntpserver.WrongState, -7,
                                 "no upstream server configured - set one first",
                                 self.lib.sync_now)

    def test_reports_stay_json_whatever_the_host_name(self):
        # Every name of the shared table, as bytes; one that is UTF-8 also as
        # the str it spells.
        for raw in odd_hosts.read():
            names = [raw]
            try:
                names.append(raw.decode("utf-8"))
            except UnicodeDecodeError:
                pass
            for name in names:
                with self.subTest(name=name):
                    self.lib.set_upstream(name)
                    self.assertEqual(self.lib.stats()["upstream"], odd_hosts.shown(raw))
                    self.assertEqual(self.lib.sync_status()["upstream"], odd_hosts.shown(raw))

    def test_sync_with_an_upstream_corrects_the_served_time(self):
        upstream = FakeUpstream(offset=2.5, stratum=2, refid=bytes([192, 0, 2, 1]))
        self.addCleanup(upstream.close)
        self.lib.set_upstream(LOOPBACK, upstream.port, 16)
        self.lib.sync_now()
        self.assertEqual(self.lib.last_error(), "")
        status = self.lib.sync_status()
        self.assertEqual((status["synced"], status["upstream_stratum"], status["served_stratum"],
                          status["refid"]), (1, 2, 3, "192.0.2.1"))
        # The measurement, within half its own round trip.
        self.assertLessEqual(abs(status["offset_ms"] - 2500.0), status["delay_ms"] / 2 + 0.01,
                             status)
        self.assertAlmostEqual(status["last_sync"], ntp_now(), delta=2.0)

        port = free_udp_port()
        self.lib.start(port)
        sent_after = time.time_ns()
        reply = self.lib.query(LOOPBACK, port)
        served = ntpserver.decode_reply(reply, time.time_ns(), sent_after)
        self.assertEqual((reply[0], reply[1], reply[12:16]), (0x24, 3, bytes([192, 0, 2, 1])))
        self.assertLessEqual(error_beyond_bound(served, 2.5), 1e-5, served)

    def test_an_unsynchronised_upstream_is_rejected(self):
        port = free_udp_port()
        self.lib.start(port)  # answers as stratum 16, which no sync accepts
        self.lib.set_upstream(LOOPBACK, port)
        self.assertFails(ntpserver.NtpError, -1,
                         "sync with 127.0.0.1:%d failed - unreachable, or it is not a usable "
                         "NTP server" % port, self.lib.sync_now)
        self.assertEqual(self.lib.sync_status()["synced"], 0)


def packet(first=0x24, stratum=2, poll=6, precision=-20, root=(0, 0), refid=bytes(4),
           stamps=(0, 0, 0, 0)):
    """A 48-byte header; root delay and dispersion as raw 16.16 words, the
    four timestamps as raw 32.32 integers."""
    return (struct.pack("!BBbbII", first, stratum, poll, precision, *root) + bytes(refid)
            + struct.pack("!QQQQ", *stamps))


def fixed(ntp_seconds, micro=0):
    return (ntp_seconds << 32) | (micro << 32) // 10 ** 6


def ns_of(ntp_seconds, micro=0):
    return (ntp_seconds - NTP_UNIX_DELTA) * 10 ** 9 + micro * 1000


class DecodeTest(unittest.TestCase):
    S = 3900000000  # NTP seconds in 2023

    def test_header_fields(self):
        reply = ntpserver.decode_reply(
            packet(first=0x1C, stratum=3, poll=10, precision=-23, root=(0x00018000, 0x00000148),
                   refid=bytes([192, 0, 2, 1]),
                   stamps=(fixed(self.S - 64), fixed(self.S), fixed(self.S, 500),
                           fixed(self.S, 600))), ns_of(self.S, 1000))
        self.assertEqual(reply[:9], (0, 3, 4, 3, 10, -23, 1.5, 328 / 65536, "192.0.2.1"))
        self.assertEqual((reply.reference, reply.origin, reply.receive),
                         (self.S - 64 - NTP_UNIX_DELTA, self.S - NTP_UNIX_DELTA,
                          self.S - NTP_UNIX_DELTA + fixed(0, 500) / 2 ** 32))
        for leap in range(4):
            self.assertEqual(ntpserver.decode_reply(packet(first=leap << 6 | 0x24),
                                                    ns_of(self.S)).leap, leap)

    def test_the_unsynchronised_reply(self):
        reply = ntpserver.decode_reply(packet(first=0xE4, stratum=16, refid=b"ZELM"),
                                       ns_of(self.S))
        self.assertEqual((reply.leap, reply.version, reply.mode, reply.stratum, reply.refid),
                         (3, 4, 4, 16, "ZELM"))
        # Zero fields are "not set", not the first moment of the next era.
        self.assertEqual((reply.reference, reply.origin, reply.offset, reply.delay),
                         (None, None, None, None))

    def test_reference_id_text(self):
        cases = [(0, b"RATE", "RATE"), (1, b"GPS\0", "GPS"), (16, b"ZELM", "ZELM"),
                 (255, b"X\0\0\0", "X"), (1, b"\0\0\0\0", ""), (1, b"GPS\x80", "71.80.83.128"),
                 (2, b"ZELM", "90.69.76.77"), (15, bytes([192, 0, 2, 1]), "192.0.2.1"),
                 (16, bytes([10, 0, 0, 1]), "10.0.0.1")]
        for stratum, refid, text in cases:
            with self.subTest(stratum=stratum, refid=refid):
                self.assertEqual(ntpserver.refid_text(stratum, refid), text)

    def test_offset_and_delay_take_the_origin_as_t1(self):
        s = self.S
        # T1 10.000, T2 10.600, T3 10.601, T4 10.200; a sent_after 3 s
        # earlier (a slow name look-up) changes nothing.
        stamps = (0, fixed(s + 10), fixed(s + 10, 600000), fixed(s + 10, 601000))
        for sent_after in (None, ns_of(s + 10), ns_of(s + 7)):
            reply = ntpserver.decode_reply(packet(stamps=stamps), ns_of(s + 10, 200000),
                                           sent_after)
            self.assertAlmostEqual(reply.offset, 0.5005, delta=1e-9)
            self.assertAlmostEqual(reply.delay, 0.199, delta=1e-9)
        # Across the era rollover of 2036: T1 in era 0, the rest in era 1.
        era = 1 << 32
        reply = ntpserver.decode_reply(
            packet(stamps=(0, fixed(era - 1, 900000), fixed(0, 400000), fixed(0, 400000))),
            ns_of(era, 100000))
        self.assertAlmostEqual(reply.offset, 0.4, delta=1e-9)
        self.assertAlmostEqual(reply.delay, 0.2, delta=1e-9)
        self.assertAlmostEqual(reply.receive, era - NTP_UNIX_DELTA + 0.4, delta=1e-6)

    def test_an_origin_that_is_not_our_request_measures_nothing(self):
        s = self.S
        for origin, measured in [(0, False), (fixed(s, 99), False), (fixed(s, 301), False),
                                 (fixed(s + 3600, 200), False), (fixed(s, 100), True),
                                 (fixed(s, 300), True)]:
            with self.subTest(origin=origin):
                reply = ntpserver.decode_reply(
                    packet(stamps=(0, origin, fixed(s, 200), fixed(s, 200))), ns_of(s, 300),
                    ns_of(s, 100))
                self.assertEqual(reply.offset is not None, measured)
                self.assertEqual(reply.delay is not None, measured)

    def test_short_packets_are_refused(self):
        with self.assertRaises(ValueError):
            ntpserver.decode_reply(bytes(47), ns_of(self.S))


class DecodedQueryTest(LibraryCase):
    def test_decoded_reply_of_the_unsynchronised_server(self):
        port = free_udp_port()
        self.lib.start(port)
        reply = self.lib.query_reply(LOOPBACK, port)
        self.assertEqual(reply[:9], (3, 4, 4, 16, 6, -20, 0.0, 0.0, "ZELM"))
        self.assertAlmostEqual(reply.transmit, time.time(), delta=2.0)
        # The request's arrival, then the reply's departure a moment later.
        self.assertLessEqual(reply.receive, reply.transmit)
        self.assertLess(reply.transmit - reply.receive, 0.1)
        self.assertLessEqual(error_beyond_bound(reply, 0.0), 1e-5, reply)  # our own clock
        self.assertTrue(0.0 <= reply.delay < 0.1, reply.delay)
        self.assertEqual(ntpserver.query_reply(LOOPBACK, port).stratum, 16)

    def test_the_reference_id_agrees_with_the_report_and_the_offset_with_the_upstream(self):
        for stratum, refid, text in [(1, b"GPS\0", "GPS"), (2, bytes([192, 0, 2, 1]), "192.0.2.1")]:
            with self.subTest(stratum=stratum):
                upstream = FakeUpstream(offset=2.5, stratum=stratum, refid=refid)
                self.addCleanup(upstream.close)
                seen = self.lib.query_reply(LOOPBACK, upstream.port)
                self.lib.set_upstream(LOOPBACK, upstream.port)
                self.lib.sync_now()
                self.assertEqual(seen.refid, self.lib.sync_status()["refid"])
                self.assertEqual((seen.stratum, seen.refid), (stratum, text))
                self.assertLessEqual(error_beyond_bound(seen, 2.5), 1e-5, seen)

        port = free_udp_port()
        self.lib.start(port)  # synchronised now: it serves the upstream's time
        served = self.lib.query_reply(LOOPBACK, port)
        self.assertEqual((served.leap, served.stratum, served.refid), (0, 3, "192.0.2.1"))
        self.assertLessEqual(error_beyond_bound(served, 2.5), 1e-5, served)


if __name__ == "__main__":
    unittest.main()
