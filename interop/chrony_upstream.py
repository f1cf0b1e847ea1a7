# SPDX-License-Identifier: MIT
"""chronyd as the real upstream of the library, on a loopback port.

sync-now: ntp_sync_now against three chronyd upstreams: stratum 1 from the
local clock (reference ID 127.127.1.1, bytes 0x7F that are not printable),
stratum 1 from a reference clock named GPS (printable, ending in a 0 byte),
and stratum 2 fed by the first (the address form). Each sync succeeds with an
offset of a few milliseconds, the server then serves the upstream's stratum
plus one with the upstream's reference ID, and ntp_sync_status shows the
reference-ID text made by the rule from whatever bytes chrony sent.

periodic: with the shortest interval (16 s) and no ntp_sync_now, the sync
thread started with the server synchronises at once, three times more 2 s
apart to measure the oscillator (a burst), and again one interval after the
last of them, and every reply in between is synchronised."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402
from peers import expect, log  # noqa: E402

OFFSET_LIMIT_MS = 5.0
INTERVAL = 16
BURST = 3  # syncs after the first that measure the oscillator


def ntp_now():
    return time.time() + peers.NTP_UNIX_DELTA


def check_synchronised(lib, upstream_reply):
    text, status = lib.sync_status()
    log(f"  ntp_sync_status: {text}")
    stratum, refid = upstream_reply["stratum"], upstream_reply["refid"]
    expect(status["synced"] == 1, "not synchronised")
    expect(status["upstream_stratum"] == stratum,
           f"upstream_stratum {status['upstream_stratum']}, chrony sent {stratum}")
    expect(status["served_stratum"] == stratum + 1,
           f"served_stratum {status['served_stratum']}, want {stratum + 1}")
    expect(abs(status["offset_ms"]) < OFFSET_LIMIT_MS, f"offset {status['offset_ms']} ms")
    expect(0.0 <= status["delay_ms"] < 100.0, f"delay {status['delay_ms']} ms")
    expect(abs(status["last_sync"] - ntp_now()) < 5, f"last_sync {status['last_sync']}")
    want = peers.refid_rule(stratum, refid)
    log(f"  chrony sent stratum {stratum}, refid bytes {refid.hex()}; the rule gives '{want}'")
    expect(status["refid"] == want, f"refid text '{status['refid']}', want '{want}'")
    return status


def sync_now(lib):
    server_port = peers.free_udp_port()
    lib.start(server_port)
    try:
        free = peers.free_udp_port
        with peers.ChronyServer(free("127.0.0.1")) as local, \
                peers.ChronyServer(free("127.0.0.1"), refclock="GPS") as gps, \
                peers.ChronyServer(free("127.0.0.1"), source_port=local.port) as second:
            # The text each must give where we chose what chrony sends.
            for name, upstream, known in (("stratum-1 chronyd, local clock", local, None),
                                          ("stratum-1 chronyd, reference clock GPS", gps, "GPS"),
                                          ("stratum-2 chronyd", second, "127.0.0.1")):
                log(f"upstream: {name} on 127.0.0.1:{upstream.port}")
                lib.set_upstream("127.0.0.1", upstream.port, INTERVAL)
                rc = lib.sync_now()
                expect(rc == 0, f"ntp_sync_now = {rc}: {lib.last_error()}")
                expect(lib.last_error() == "", "a good sync left an error text")
                # What chrony sends now, to judge the text by.
                sent = peers.parse_reply(peers.raw_exchange("127.0.0.1", upstream.port))
                expect(sent["stratum"] == upstream.first_reply["stratum"] and
                       sent["refid"] == upstream.first_reply["refid"],
                       "chrony changed its stratum or reference ID during the test")
                status = check_synchronised(lib, sent)
                expect(known is None or status["refid"] == known,
                       f"refid text '{status['refid']}', want '{known}'")
                reply = lib.query("127.0.0.1", server_port)
                expect((reply["li"], reply["version"], reply["mode"], reply["stratum"]) ==
                       (0, 4, 4, sent["stratum"] + 1),
                       f"served LI, VN, mode, stratum {reply}")
                expect(reply["refid"] == sent["refid"], "served refid is not the upstream's")
    finally:
        lib.stop()
    return 0


def periodic(lib):
    with peers.ChronyServer(peers.free_udp_port("127.0.0.1")) as upstream:
        lib.set_upstream("127.0.0.1", upstream.port, INTERVAL)
        server_port = peers.free_udp_port()
        lib.start(server_port)  # starts the sync thread, which syncs at once
        try:
            first = peers.wait_for(lambda: lib.sync_status()[1]["synced"] == 1, 6.0)
            expect(first, "the sync thread did not synchronise within 6 s of the start")
            status = check_synchronised(lib, upstream.first_reply)
            expect(status["interval"] == INTERVAL, f"interval {status['interval']}")
            first_sync = status["last_sync"]
            log(f"sync thread: first sync at NTP second {first_sync}")

            # The burst's syncs come 2 s apart (a little more, as each starts
            # 2 s after the last began); the next is due one interval after
            # the last of them. Allow a few seconds more.
            previous = first_sync
            for expected, at_most in [(2, 4)] * BURST + [(INTERVAL, INTERVAL + 3)]:
                deadline = time.monotonic() + at_most + 3
                replies = 0
                while lib.sync_status()[1]["last_sync"] == previous:
                    expect(time.monotonic() < deadline,
                           f"no new sync within {at_most + 3} s of the last")
                    reply = lib.query("127.0.0.1", server_port)
                    expect(reply["li"] == 0 and reply["stratum"] == 2,
                           f"a reply between syncs had LI {reply['li']}, "
                           f"stratum {reply['stratum']}")
                    replies += 1
                    time.sleep(0.25)
                status = check_synchronised(lib, upstream.first_reply)
                gap = status["last_sync"] - previous
                log(f"sync thread: next sync {gap} s later; {replies} replies between, all "
                    "LI 0 stratum 2")
                expect(expected - 1 <= gap <= at_most, f"syncs {gap} s apart")
                previous = status["last_sync"]
        finally:
            lib.stop()
    return 0


def body():
    args = peers.arguments("sync-now", "periodic")
    peers.ensure_packages(args.deps, args.lock)
    lib = peers.Library(args.lib)
    return sync_now(lib) if args.case == "sync-now" else periodic(lib)


if __name__ == "__main__":
    peers.main(body)
