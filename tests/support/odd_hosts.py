# SPDX-License-Identifier: MIT
"""The shared table of odd upstream host names, tests/data/odd_hosts.txt (its
head describes the notation), read for the Python tests as
tests/support/odd_hosts.cpp reads it for the C++ ones; and what a report
that shows such a name decodes to.

Standard library only: tests elsewhere in the tree put this directory on
sys.path and import it.
"""
import codecs
import os
import re

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "odd_hosts.txt")

_PIECE = re.compile(rb"\\x([0-9a-fA-F]{2})|\\\*([0-9]+)|\\-|\\\\|\\|[\x20-\x7e]|.", re.S)


def parse(text):
    """The names in a table's text (bytes), in order, each as bytes. Raises
    ValueError, naming the line, for a line that breaks the notation."""
    hosts = []
    for number, line in enumerate(text.split(b"\n"), 1):
        if not line or line.startswith(b"#"):
            continue

        def fail(what):
            raise ValueError("odd host table, line %d: %s" % (number, what))

        out = bytearray()
        range_open = False  # a \- waits for the byte that ends it

        def add(b):
            nonlocal range_open
            if range_open:
                if b < out[-1]:
                    fail("a range that runs backwards")
                out.extend(range(out[-1] + 1, b + 1))
                range_open = False
            else:
                out.append(b)

        for m in _PIECE.finditer(line):
            piece = m.group(0)
            if m.group(1) is not None:
                if m.group(1) == b"00":
                    fail("a 0 byte")
                add(int(m.group(1), 16))
            elif m.group(2) is not None:
                n = int(m.group(2))
                if not out or range_open:
                    fail("\\* with no byte before it")
                if not 1 <= n <= 255:
                    fail("\\* without a count from 1 to 255")
                out.extend(out[-1:] * (n - 1))
            elif piece == b"\\-":
                if not out or range_open:
                    fail("\\- with no byte before it")
                range_open = True
            elif piece == b"\\\\":
                add(0x5C)
            elif piece == b"\\":
                fail("a lone backslash, or an unknown escape")
            elif 0x20 <= piece[0] <= 0x7E:
                add(piece[0])
            else:
                fail("a raw byte that is not printable ASCII")
        if range_open:
            fail("\\- with no byte after it")
        hosts.append(bytes(out))
    return hosts


def read(path=TABLE):
    """The names in the table at `path`, each as bytes. Raises ValueError
    for a table that breaks the notation or holds no name at all."""
    with open(path, "rb") as f:
        hosts = parse(f.read())
    if not hosts:
        raise ValueError("no host names in " + path)
    return hosts


def _one_byte_as_character(err):
    # Resume right after the first offending byte, as the library's escaper
    # does, so that a valid sequence after a broken one is read as valid.
    return chr(err.object[err.start]), err.start + 1


codecs.register_error("one_byte_as_character", _one_byte_as_character)


def shown(raw):
    """What a report's upstream should decode to for the name `raw`: valid
    UTF-8 as it is, every other byte as the character of the same number."""
    return raw.decode("utf-8", errors="one_byte_as_character")
