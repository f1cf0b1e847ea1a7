#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The fake upstream of the Python tests says of itself what it is told, on
the wire as an NTP server says it, and answers client requests only."""
import os
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_upstream import NTP_UNIX_DELTA, FakeUpstream, server_reply  # noqa: E402

TRANSMIT = bytes.fromhex("0102030405060708")
REQUEST = bytes([0x23]) + bytes(39) + TRANSMIT


def ask(up, datagram, timeout=0.5):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(datagram, ("127.0.0.1", up.port))
        try:
            return s.recv(512)
        except socket.timeout:
            return None


def stamp(packet, at):
    sec, frac = struct.unpack_from("!II", packet, at)
    return sec + frac / 2 ** 32 - NTP_UNIX_DELTA


class FakeUpstreamTest(unittest.TestCase):
    def test_the_reply_says_what_it_was_told(self):
        with FakeUpstream(leap=1, stratum=3, poll=4, precision=-18, root_delay=1.5,
                          root_dispersion=0.25, refid=b"GPS\0", offset=100.0,
                          reference_age=5.0) as up:
            reply = ask(up, REQUEST)
        self.assertEqual(len(reply), 48)
        self.assertEqual(struct.unpack_from("!BBbbII4s", reply),
                         (1 << 6 | 4 << 3 | 4, 3, 4, -18, 0x18000, 0x4000, b"GPS\0"))
        self.assertEqual(reply[24:32], TRANSMIT)  # the origin: the request's transmit time
        now = time.time() + 100.0
        self.assertAlmostEqual(stamp(reply, 32), now, delta=1.0)
        self.assertAlmostEqual(stamp(reply, 40), now, delta=1.0)
        self.assertAlmostEqual(stamp(reply, 32) - stamp(reply, 16), 5.0, delta=1e-3)
        self.assertEqual(up.requests, 1)
        other = server_reply(REQUEST, mode=3, origin=bytes(8))
        self.assertEqual((other[0] & 7, other[24:32]), (3, bytes(8)))

    def test_only_client_requests_are_answered_and_counted(self):
        with FakeUpstream() as up:
            self.assertIsNone(ask(up, bytes([0x24]) + REQUEST[1:], 0.2))  # a server's packet
            self.assertIsNone(ask(up, REQUEST[:47], 0.2))
            self.assertEqual(up.requests, 0)
            self.assertIsNotNone(ask(up, REQUEST + bytes(20)))  # a longer request is one
            up.answer = lambda request: None
            self.assertIsNone(ask(up, REQUEST, 0.2))
            up.answer = lambda request: server_reply(request, stratum=16, leap=3)
            self.assertEqual(ask(up, REQUEST)[:2], bytes([0xE4, 16]))
            self.assertTrue(up.wait_for_requests(3, 1.0))
            self.assertFalse(up.wait_for_requests(4, 0.1))

    def test_on_ipv6_loopback(self):
        try:
            up = FakeUpstream(family=socket.AF_INET6)
        except OSError as e:
            self.skipTest("no ::1: %s" % e)
        with up, socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
            s.settimeout(1.0)
            s.sendto(REQUEST, ("::1", up.port))
            self.assertEqual(s.recv(512)[24:32], TRANSMIT)


if __name__ == "__main__":
    unittest.main()
