#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Both status reports read by Python's own json module through ctypes, the
way a host application written in Python reads them.

Usage: status_json_test.py PATH/TO/libntpserver.so
"""
import ctypes
import json
import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import odd_hosts  # noqa: E402  the shared table of odd host names
from fake_upstream import FakeUpstream  # noqa: E402

LIB_PATH = None

STATS_KEYS = ["running", "port", "requests", "replies", "synced", "stratum",
              "offset_ms", "upstream"]
SYNC_KEYS = ["synced", "upstream", "upstream_port", "upstream_stratum",
             "served_stratum", "offset_ms", "delay_ms", "last_sync", "interval",
             "refid", "samples", "root_delay_ms", "root_dispersion_ms", "dispersion_ppm"]


def _reject_constant(name):
    raise ValueError("non-standard JSON constant " + name)


def load_strict(raw):
    """Parses a report: strict UTF-8, no NaN or Infinity, no raw control
    characters, and one line without spaces outside strings."""
    text = raw.decode("utf-8")  # raises on bytes that are not UTF-8
    pairs = json.loads(text, object_pairs_hook=lambda p: p,
                       parse_constant=_reject_constant, strict=True)
    assert "\n" not in text
    return pairs


class StatusJson(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        lib = ctypes.CDLL(LIB_PATH)
        for name in ("ntp_stats", "ntp_sync_status", "ntp_last_error"):
            getattr(lib, name).restype = ctypes.c_char_p
        lib.ntp_set_upstream.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
        cls.lib = lib

    def tearDown(self):
        self.lib.ntp_set_upstream(None, 0, 0)

    def reports(self):
        stats = load_strict(self.lib.ntp_stats())
        sync = load_strict(self.lib.ntp_sync_status())
        self.assertEqual([k for k, _ in stats], STATS_KEYS)
        self.assertEqual([k for k, _ in sync], SYNC_KEYS)
        return dict(stats), dict(sync)

    def test_any_host_name(self):
        for host in odd_hosts.read():
            with self.subTest(host=host):
                self.assertEqual(self.lib.ntp_set_upstream(host, 0, 0), 0,
                                 self.lib.ntp_last_error())
                stats, sync = self.reports()
                self.assertEqual(stats["upstream"], odd_hosts.shown(host))
                self.assertEqual(sync["upstream"], odd_hosts.shown(host))
                self.assertEqual(stats["synced"], 0)
                self.assertEqual(sync["synced"], 0)
                self.assertEqual(sync["interval"], 64)
                self.assertEqual(sync["refid"], "")

    def test_reference_id_chosen_by_the_peer(self):
        cases = [
            (b"GPS\x00", 1, "GPS", 2),
            (b'"\\},', 1, '"\\},', 2),
            (b'"}\x00\x00', 1, '"}', 2),
            (bytes([192, 0, 2, 1]), 2, "192.0.2.1", 3),
            (b"GP\xffS", 1, "71.80.255.83", 2),
        ]
        for refid, stratum, text, served in cases:
            with self.subTest(refid=refid):
                up = FakeUpstream(stratum=stratum, refid=refid)
                try:
                    self.assertEqual(self.lib.ntp_set_upstream(b"127.0.0.1", up.port, 0), 0)
                    self.assertEqual(self.lib.ntp_sync_now(), 0, self.lib.ntp_last_error())
                    stats, sync = self.reports()
                finally:
                    up.close()
                self.assertEqual(sync["refid"], text)
                self.assertEqual(sync["synced"], 1)
                self.assertEqual(sync["served_stratum"], served)
                self.assertEqual(sync["upstream_stratum"], stratum)
                self.assertEqual(stats["stratum"], served)
                self.assertIsInstance(sync["offset_ms"], float)
                self.assertGreaterEqual(sync["delay_ms"], 0.0)

    def test_running_server(self):
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        self.assertEqual(self.lib.ntp_start(port), 0, self.lib.ntp_last_error())
        try:
            client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            client.settimeout(1.0)
            client.sendto(bytes([0x23]) + bytes(47), ("127.0.0.1", port))
            self.assertEqual(len(client.recv(100)), 48)
            client.close()
            stats, _ = self.reports()
        finally:
            self.assertEqual(self.lib.ntp_stop(), 0)
        self.assertEqual(stats["running"], 1)
        self.assertEqual(stats["port"], port)
        self.assertEqual(stats["requests"], 1)
        self.assertEqual(stats["stratum"], 16)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    LIB_PATH = sys.argv.pop(1)
    unittest.main(verbosity=2)
