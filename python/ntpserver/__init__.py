# SPDX-License-Identifier: MIT
"""Python binding of libntpserver: an SNTP time server inside your program.

Pure Python on ctypes, standard library only. The shared object is found, in
this order, at the path given to load() or Library(), at the path in the
environment variable NTPSERVER_LIBRARY, as "libntpserver.so.1" on the
loader's usual path (LD_LIBRARY_PATH, ld.so.cache, /lib, /usr/lib), and
through ctypes.util.find_library("ntpserver").

    import ntpserver
    ntpserver.start(12300)
    reply = ntpserver.query("127.0.0.1", 12300)   # 48 bytes
    view = ntpserver.query_reply("127.0.0.1", 12300)
    print(view.stratum, view.refid, view.offset)  # 16 ZELM 1.2e-05
    print(ntpserver.stats())                      # a dict
    ntpserver.stop()

Failures raise NtpError (return code -1) or its subclass WrongState (-7,
the call does not fit the current state); both carry the library's
last-error text and the code. The library holds one server per process, so
the module-level functions all drive the same one; Library(path) objects on
the same file share it as well.
"""

import atexit
import collections
import ctypes
import ctypes.util
import json
import operator
import os
import threading
import time

__all__ = [
    "NtpError", "WrongState", "Library", "load",
    "version", "last_error", "start", "stop", "is_running", "query",
    "set_upstream", "sync_now", "stats", "sync_status",
    "Reply", "decode_reply", "refid_text", "query_reply",
    "PACKET_SIZE", "DEFAULT_PORT",
]

__version__ = "1.1.0"  # the library's own version, which the package takes

PACKET_SIZE = 48
DEFAULT_PORT = 123
ENV_VAR = "NTPSERVER_LIBRARY"
SONAME = "libntpserver.so.1"

_FAIL = -1
_WRONG_STATE = -7
_INT_MIN, _INT_MAX = -(2 ** 31), 2 ** 31 - 1


class NtpError(Exception):
    """A library call failed. .code is its return code, .message the
    last-error text it left (may be empty for a code the library does not
    explain)."""

    def __init__(self, code, message):
        super().__init__(message or "call failed with code %d" % code)
        self.code = code
        self.message = message


class WrongState(NtpError):
    """The call does not fit the current state (code -7): start while
    running, stop while stopped, sync_now with no upstream."""


def _text(raw):
    # Messages quote host names as given, which need not be UTF-8.
    return raw.decode("utf-8", errors="replace") if raw else ""


def _c_int(name, value):
    # ctypes would silently wrap 2**32 + 123 to 123; refuse instead.
    value = operator.index(value)
    if not _INT_MIN <= value <= _INT_MAX:
        raise OverflowError("%s %d does not fit a C int" % (name, value))
    return value


def _host_bytes(host):
    if isinstance(host, str):
        raw = host.encode("utf-8")
    elif isinstance(host, (bytes, bytearray)):
        raw = bytes(host)
    else:
        raise TypeError("host must be str or bytes, not %s" % type(host).__name__)
    # The C side would see only the part before a NUL.
    if b"\0" in raw:
        raise ValueError("host must not contain NUL")
    return raw


# ---- the decoded reply ----

_NTP_UNIX_DELTA = 2208988800  # seconds from 1900 to 1970
_ERA = 1 << 32


class Reply(collections.namedtuple("Reply", [
        "leap", "version", "mode", "stratum", "poll", "precision",
        "root_delay", "root_dispersion", "refid",
        "reference", "origin", "receive", "transmit", "offset", "delay"])):
    """A server's reply, decoded. leap (0-3), version, mode, stratum, poll
    and precision (signed log2 seconds) as integers; root_delay and
    root_dispersion in seconds; refid as text (see refid_text); the four
    timestamps as Unix time in seconds (float), None when the field is zero;
    offset (the server's clock minus ours) and delay (the round trip minus
    the server's own time) in seconds, measured with the reply's origin as
    the moment the request left, or None when the origin is not the
    transmit time of our request."""

    __slots__ = ()


def refid_text(stratum, refid):
    """The reference ID as text, by the library's rule: for stratum 0 (a
    kiss code), 1 (a reference-clock code) and 16 or more (a state code such
    as ZELM) its characters, up to the first 0 byte, when every byte is
    printable ASCII or 0; otherwise, and always at strata 2 to 15, the four
    bytes dotted ("192.0.2.1")."""
    refid = bytes(refid)
    if (stratum <= 1 or stratum >= 16) and all(b == 0 or 0x20 <= b <= 0x7E for b in refid):
        return refid.split(b"\0", 1)[0].decode("ascii")
    return "%d.%d.%d.%d" % tuple(refid)


def _fixed_from_ns(unix_ns):
    # As the library stamps its clock: NTP seconds, and a fraction with the
    # multiplier 2**32 - 1.
    sec, ns = divmod(unix_ns, 10 ** 9)
    return ((sec + _NTP_UNIX_DELTA) << 32) | (ns * 0xFFFFFFFF // 10 ** 9)


def _between(a, b):
    # b - a in seconds for two 32.32 times taken modulo 2**64: no era is
    # needed, and nothing is lost before the result becomes a float.
    d = (b - a) & 0xFFFFFFFFFFFFFFFF
    return (d - (1 << 64) if d >= 1 << 63 else d) / 2 ** 32


def _unix_near(wire, pivot_sec):
    # The wire's 32 bits of seconds carried into the NTP era nearest to the
    # pivot, then as Unix time; None for an unset (all zero) field.
    if wire == 0:
        return None
    sec = (pivot_sec & ~(_ERA - 1)) | (wire >> 32)
    if sec + _ERA // 2 < pivot_sec:
        sec += _ERA
    elif sec > pivot_sec + _ERA // 2 and sec >= _ERA:
        sec -= _ERA
    return sec - _NTP_UNIX_DELTA + (wire & 0xFFFFFFFF) / 2 ** 32


def decode_reply(packet, arrival_ns, sent_after_ns=None):
    """Decode a 48-byte reply. arrival_ns is the clock (time.time_ns())
    right after it came; sent_after_ns, if given, a reading before the
    request was sent. Offset and delay are measured only when the origin is
    set, not later than the arrival and not earlier than sent_after_ns."""
    packet = bytes(packet)
    if len(packet) < PACKET_SIZE:
        raise ValueError("a reply has %d bytes, not %d" % (PACKET_SIZE, len(packet)))
    word = lambda at: int.from_bytes(packet[at:at + 4], "big")  # noqa: E731
    stamp = lambda at: int.from_bytes(packet[at:at + 8], "big")  # noqa: E731
    t4 = _fixed_from_ns(arrival_ns)
    pivot = t4 >> 32
    t1, t2, t3 = stamp(24), stamp(32), stamp(40)
    measured = t1 != 0 and _between(t1, t4) >= 0 and (
        sent_after_ns is None or _between(_fixed_from_ns(sent_after_ns), t1) >= 0)
    offset = delay = None
    if measured:
        offset = (_between(t1, t2) + _between(t4, t3)) / 2
        delay = _between(t1, t4) - _between(t2, t3)
    signed = lambda b: b - 256 if b >= 128 else b  # noqa: E731
    return Reply(
        leap=packet[0] >> 6, version=(packet[0] >> 3) & 7, mode=packet[0] & 7,
        stratum=packet[1], poll=signed(packet[2]), precision=signed(packet[3]),
        root_delay=word(4) / 65536, root_dispersion=word(8) / 65536,
        refid=refid_text(packet[1], packet[12:16]),
        reference=_unix_near(stamp(16), pivot), origin=_unix_near(t1, pivot),
        receive=_unix_near(t2, pivot), transmit=_unix_near(t3, pivot),
        offset=offset, delay=delay)


def _candidates(path):
    if path is not None:
        return [os.fspath(path)]
    found = []
    if os.environ.get(ENV_VAR):
        found.append(os.environ[ENV_VAR])
    found.append(SONAME)
    by_name = ctypes.util.find_library("ntpserver")
    if by_name and by_name not in found:
        found.append(by_name)
    return found


def _open(path):
    errors = []
    for candidate in _candidates(path):
        try:
            return ctypes.CDLL(candidate), candidate
        except OSError as exc:
            errors.append("%s: %s" % (candidate, exc))
            if path is not None or candidate == os.environ.get(ENV_VAR):
                break  # a path the caller named must not be swapped for another
    raise OSError("cannot load libntpserver (set %s to its path): %s"
                  % (ENV_VAR, "; ".join(errors)))


class Library:
    """One loaded copy of the shared object and its ten functions."""

    def __init__(self, path=None):
        self._lib, self.path = _open(path)
        # Each report lives in one static buffer inside the library; the
        # lock makes call-and-copy whole for the threads of this program.
        self._report_lock = threading.Lock()
        c_int, c_char_p = ctypes.c_int, ctypes.c_char_p
        self._sig("ntp_version", c_char_p, [])
        self._sig("ntp_last_error", c_char_p, [])
        self._sig("ntp_start", c_int, [c_int])
        self._sig("ntp_stop", c_int, [])
        self._sig("ntp_status", c_int, [])
        self._sig("ntp_query", c_int,
                  [c_char_p, c_int, ctypes.POINTER(ctypes.c_ubyte), c_int])
        self._sig("ntp_set_upstream", c_int, [c_char_p, c_int, c_int])
        self._sig("ntp_sync_now", c_int, [])
        self._sig("ntp_stats", c_char_p, [])
        self._sig("ntp_sync_status", c_char_p, [])
        # A process may end with the server running: the library's threads
        # end with it, and the exit is normal. Stopping on the way out is
        # still the polite way (the threads are joined, a sync in flight
        # ends, the socket is closed), so it is done, in the process that
        # runs the server only. A forked child holds copies of the library's
        # state but none of its threads; the library's stop there would only
        # release the child's copies of the descriptors, which its exit does
        # anyway, so the child leaves it alone (see _stop_at_exit).
        self._owner_pid = os.getpid()
        atexit.register(self._stop_at_exit)

    def _sig(self, name, restype, argtypes):
        fn = getattr(self._lib, name)
        fn.restype = restype
        fn.argtypes = argtypes

    def _check(self, rc):
        # The error text is a per-thread copy taken now; a background sync
        # may have rewritten the shared text since the call returned.
        if rc == _WRONG_STATE:
            raise WrongState(rc, self.last_error())
        if rc < 0:
            raise NtpError(rc, self.last_error())
        return rc

    def _stop_at_exit(self):
        # The owner is the process that loaded the library or last started
        # the server through it; a child made by fork() is neither.
        if os.getpid() == self._owner_pid and self._lib.ntp_status() == 1:
            self._lib.ntp_stop()

    def version(self):
        """The library's version text, e.g. "1.1.0"."""
        return _text(self._lib.ntp_version())

    def last_error(self):
        """The last-error text ("" after the last call succeeded)."""
        return _text(self._lib.ntp_last_error())

    def start(self, port=0):
        """Serve SNTP on UDP `port` of every IPv4 address, and of every IPv6
        address where the host has IPv6 and the port is free on it (0 means 123).
        Raises WrongState if already running, NtpError on a bad port or a
        socket, bind or thread failure."""
        self._check(self._lib.ntp_start(_c_int("port", port)))
        self._owner_pid = os.getpid()

    def stop(self):
        """Stop the server and join its threads. Prompt: a sync thread
        waiting for its upstream's reply gives up within 50 ms, and that
        attempt changes nothing, last_error() included; only a name look-up
        in progress is waited for. Raises WrongState if it is not
        running."""
        self._check(self._lib.ntp_stop())

    def is_running(self):
        """True while the server runs."""
        return self._lib.ntp_status() == 1

    def query(self, host, port=DEFAULT_PORT):
        """One SNTP exchange with `host` (name or address, IPv4 or IPv6) on
        `port` (1..65535); returns the raw 48-byte reply. A name's addresses
        are asked in the resolver's order, the next when one refuses or has
        been silent for 0.5 s; the first reply from any of them is taken.
        Blocks for name resolution plus up to 5 s. Raises NtpError on
        failure."""
        buf = (ctypes.c_ubyte * PACKET_SIZE)()
        self._check(self._lib.ntp_query(_host_bytes(host), _c_int("port", port),
                                        buf, PACKET_SIZE))
        return bytes(buf)

    def query_reply(self, host, port=DEFAULT_PORT):
        """query(), decoded: a Reply whose offset and delay take the reply's
        origin (the transmit time our request carried) as T1, so the name
        look-up and the socket's set-up are no part of them."""
        sent_after = time.time_ns()
        packet = self.query(host, port)
        return decode_reply(packet, time.time_ns(), sent_after)

    def set_upstream(self, host, port=0, interval=0):
        """Name the upstream server (None or "" clears it), its port (0 means
        123) and the sync interval in seconds (kept within 16..3600; 0 or
        less means 64). Never syncs, never blocks. Raises NtpError for a
        host longer than 255 bytes or a bad port."""
        raw = None if host is None else _host_bytes(host)
        self._check(self._lib.ntp_set_upstream(raw, _c_int("port", port),
                                               _c_int("interval", interval)))

    def sync_now(self):
        """Measure the upstream once, on this thread; blocks like query().
        Raises WrongState with no upstream set, NtpError when the exchange
        fails or the reply is not usable."""
        self._check(self._lib.ntp_sync_now())

    def stats(self):
        """The server's counters as a dict (running, port, requests,
        replies, synced, stratum, offset_ms, upstream)."""
        with self._report_lock:
            return json.loads(self._lib.ntp_stats())

    def sync_status(self):
        """The upstream and the last measurement as a dict (synced,
        upstream, upstream_port, upstream_stratum, served_stratum,
        offset_ms, delay_ms, last_sync in NTP-era seconds, interval,
        refid)."""
        with self._report_lock:
            return json.loads(self._lib.ntp_sync_status())


_default = None
_default_lock = threading.Lock()


def load(path=None):
    """Load the library (from `path`, or from the usual places) as the one
    the module-level functions use, and return it. Without a call to load()
    the first module-level call loads it from the usual places."""
    global _default
    with _default_lock:
        if path is not None or _default is None:
            _default = Library(path)
        return _default


def _lib():
    return _default if _default is not None else load()


def version():
    return _lib().version()


def last_error():
    return _lib().last_error()


def start(port=0):
    _lib().start(port)


def stop():
    _lib().stop()


def is_running():
    return _lib().is_running()


def query(host, port=DEFAULT_PORT):
    return _lib().query(host, port)


def query_reply(host, port=DEFAULT_PORT):
    return _lib().query_reply(host, port)


def set_upstream(host, port=0, interval=0):
    _lib().set_upstream(host, port, interval)


def sync_now():
    _lib().sync_now()


def stats():
    return _lib().stats()


def sync_status():
    return _lib().sync_status()


for _name in ("version", "last_error", "start", "stop", "is_running", "query",
              "query_reply", "set_upstream", "sync_now", "stats", "sync_status"):
    globals()[_name].__doc__ = getattr(Library, _name).__doc__
del _name
