# SPDX-License-Identifier: MIT
"""A UDP port on 127.0.0.1 (or ::1) where every datagram is refused, for the Python
tests (the C++ tests have ntptest::RefusedPort in net.h)."""

import socket


class RefusedPort:
    """Every datagram sent to `port` is refused (ICMP port unreachable)
    until close(). A merely free port will do only by luck: the kernel may
    give it to any socket that connects meanwhile, the query's own included,
    which then talks to itself and waits out its time-out. Here a socket
    holds the port, connected to a peer that never sends, so it takes
    nothing."""

    def __init__(self, family=socket.AF_INET, port=0, address=None):
        """On 127.0.0.1 (or ::1 for family=AF_INET6), or on `address` alone,
        at any free port or at `port`."""
        if address is not None:
            family = socket.AF_INET6 if ":" in address else socket.AF_INET
        v6 = family == socket.AF_INET6
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        try:
            # ::1 rather than the IPv6 wildcard, which would hold the IPv4 port too.
            self.sock.bind((address or ("::1" if v6 else "0.0.0.0"), port))
            # discard: nothing there ever sends to us
            self.sock.connect(("::1" if v6 else "127.0.0.1", 9))
        except OSError:
            self.sock.close()
            raise
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()
