# SPDX-License-Identifier: MIT
"""An NTP server on loopback run by a Python test, for every Python test that
needs an upstream (the binding's, ntpserve's, the README's, the status
checks and the interop drivers). It reads the host clock and says of itself
what the test chooses; `answer` may also be any function of the request.

    with FakeUpstream(stratum=1, refid=b"GPS\\0", offset=0.25) as up:
        ...  # an upstream on 127.0.0.1:up.port
    up.answer = lambda request: server_reply(request, leap=3, stratum=16)
    up.answer = lambda request: None  # silent from now on
"""

import socket
import struct
import threading
import time

NTP_UNIX_DELTA = 2208988800


def ntp_now():
    """The host clock as NTP seconds (since 1900)."""
    return time.time() + NTP_UNIX_DELTA


def ntp_stamp(seconds):
    """NTP seconds as the 8 bytes of a timestamp."""
    whole = int(seconds)
    return struct.pack("!II", whole & 0xFFFFFFFF, int((seconds - whole) * 2 ** 32) & 0xFFFFFFFF)


def server_reply(request, *, stratum=2, leap=0, version=4, mode=4, poll=6, precision=-20,
                 root_delay=0.0, root_dispersion=0.0, refid=bytes([192, 0, 2, 1]),
                 offset=0.0, reference_age=16.0, origin=None):
    """A server's reply to `request`: header fields as given (root delay and
    dispersion in seconds), its clock `offset` seconds ahead of the host's,
    the reference time `reference_age` seconds before its receive time, and
    the request's transmit time as origin unless `origin` (8 bytes) is
    given."""
    now = ntp_now() + offset
    return (struct.pack("!BBbbII4s", leap << 6 | version << 3 | mode, stratum, poll, precision,
                        int(root_delay * 65536), int(root_dispersion * 65536), refid)
            + ntp_stamp(now - reference_age)
            + (request[40:48] if origin is None else origin)
            + ntp_stamp(now) + ntp_stamp(ntp_now() + offset))


def is_client_request(datagram):
    return len(datagram) >= 48 and datagram[0] & 7 == 3


class FakeUpstream:
    """Answers each client request (mode 3, at least 48 bytes; anything else
    is dropped) with answer(request), or with nothing when that is None. The
    default answer is server_reply(request, **fields). Counts the requests,
    and keeps when each came (time.monotonic()) in `arrivals`.
    Bound to 127.0.0.1, or ::1 for family=AF_INET6, or to `address`; at any
    free port, or at `port`. Stop it with close() or by leaving its `with`
    block."""

    def __init__(self, answer=None, family=socket.AF_INET, address=None, port=0, **fields):
        self.answer = answer or (lambda request: server_reply(request, **fields))
        self.requests = 0
        self.arrivals = []
        if address is None:
            address = "::1" if family == socket.AF_INET6 else "127.0.0.1"
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        try:
            self.sock.bind((address, port))
        except OSError:
            self.sock.close()
            raise
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.done.is_set():
            try:
                request, peer = self.sock.recvfrom(1500)
            except socket.timeout:
                continue
            if not is_client_request(request):
                continue
            self.arrivals.append(time.monotonic())
            self.requests += 1
            reply = self.answer(request)
            if reply is not None:
                self.sock.sendto(reply, peer)

    def wait_for_requests(self, count, timeout):
        """True once `count` requests came, False when `timeout` passed first."""
        deadline = time.monotonic() + timeout
        while self.requests < count and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.requests >= count

    def close(self):
        if not self.done.is_set():
            self.done.set()
            self.thread.join()
            self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
