#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Python reader of the shared odd-host table, with the cases of
odd_hosts_test.cpp: each notation gives the bytes its description promises,
and a line that breaks the notation is refused, not read as some other name.
"""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import odd_hosts  # noqa: E402


class OddHosts(unittest.TestCase):
    def test_notation_gives_these_bytes(self):
        cases = [
            (b"ntp.example\n", [b"ntp.example"]),
            (b"# a comment\n\nab\n#\ncd", [b"ab", b"cd"]),  # the last line needs no newline
            (b"a\\\\b\n", [b"a\\b"]),
            (b"\\x01\\x1f\\x7F\\xff\n", [b"\x01\x1f\x7f\xff"]),
            (b"\\xc3A\\x20\n", [b"\xc3A "]),  # exactly two hex digits
            (b"\\x23 #\n", [b"# #"]),  # a # after the start is itself
            (b'"\\*3\n', [b'"""']),
            (b"a\\x01\\*2b\n", [b"a\x01\x01b"]),
            (b"\\\\\\*2\n", [b"\\\\"]),
            (b"x\\*1\n", [b"x"]),
            (b"x\\-z\n", [b"xyz"]),
            (b"\\xfd\\-\\xff.\n", [b"\xfd\xfe\xff."]),
            (b"a\\-a\n", [b"a"]),
        ]
        for text, hosts in cases:
            with self.subTest(text=text):
                self.assertEqual(odd_hosts.parse(text), hosts)
        every = odd_hosts.parse(b"\\x01\\-\\xff\\x01\\*255\n")
        self.assertEqual(every, [bytes(range(1, 256)) + b"\x01" * 255])

    def test_broken_lines_are_refused_by_number(self):
        broken = [b"a\\", b"\\q", b"\\x4", b"\\x4g", b"\\x00", b"\\*3",
                  b"a\\*", b"a\\*0", b"a\\*256", b"a\\*1000", b"\\-a", b"a\\-",
                  b"b\\-a", b"a\\-\\-c", b"a\\-\\*2", b"a\tb", b"a\r", "café".encode()]
        for line in broken:
            with self.subTest(line=line):
                with self.assertRaisesRegex(ValueError, "line 2:"):
                    odd_hosts.parse(b"ok\n" + line + b"\n")

    def test_a_table_must_exist_and_hold_names(self):
        # A table that is missing or holds only comments would leave every
        # test that iterates it with nothing to check.
        with self.assertRaises(OSError):
            odd_hosts.read(odd_hosts.TABLE + ".missing")
        with tempfile.TemporaryDirectory() as scratch:
            empty = os.path.join(scratch, "odd_hosts.txt")
            with open(empty, "wb") as f:
                f.write(b"# nothing but a comment\n\n")
            with self.assertRaises(ValueError):
                odd_hosts.read(empty)
        odd_hosts.read()  # the shared table itself reads without an error

    def test_shown_reads_bytes_that_are_not_utf8_one_by_one(self):
        self.assertEqual(odd_hosts.shown(b"caf\xc3\xa9"), "caf\u00e9")
        self.assertEqual(odd_hosts.shown(b"\xc3\xa9\x80\xc3\xa9"), "\u00e9\u0080\u00e9")
        self.assertEqual(odd_hosts.shown(b"\xe2\x82A"), "\u00e2\u0082A")


if __name__ == "__main__":
    unittest.main(verbosity=2)
