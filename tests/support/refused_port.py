"""A UDP port on 127.0.0.1 where every datagram is refused, for the Python
tests (the C++ tests have ntptest::RefusedPort in net.h)."""

import socket


class RefusedPort:
    """Every datagram sent to `port` is refused (ICMP port unreachable)
    until close(). A merely free port will do only by luck: the kernel may
    give it to any socket that connects meanwhile, the query's own included,
    which then talks to itself and waits out its time-out. Here a socket
    holds the port, connected to a peer that never sends, so it takes
    nothing."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("0.0.0.0", 0))
        self.sock.connect(("127.0.0.1", 9))  # discard: nothing there ever sends to us
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()
