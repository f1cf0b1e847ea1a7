# SPDX-License-Identifier: MIT
"""What the server puts on the wire, read back by tshark's NTP dissector: a
capture on the loopback interface of a private network namespace, filtered to
the server's port, while ntp_query, ntpdig and chronyd -Q ask it for the time
before and after it is synchronised. Every reply must dissect cleanly as
version 4, mode server, answer one captured request with that request's
transmit timestamp as its origin, and say LI 3 / stratum 16 / "ZELM" or
LI 0 / stratum 2 / the upstream's reference ID according to the state."""

import collections
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402
from peers import expect, log  # noqa: E402

PORT = 123  # ntpdig speaks only to 123
UPSTREAM_PORT = 11123
ERROR = 8388608  # tshark's value of _ws.expert.severity for an error
FIELDS = ["frame.number", "udp.srcport", "udp.dstport", "ntp.flags.li", "ntp.flags.vn",
          "ntp.flags.mode", "ntp.stratum", "ntp.refid", "ntp.org", "ntp.xmt",
          "ntp.request_in", "ntp.response_in", "_ws.malformed", "_ws.expert.severity",
          "_ws.expert.message"]


def ask(lib, state):
    lib.query("127.0.0.1", PORT)
    rc, lines = peers.ntpdig("127.0.0.1")
    log(f"{state}: ntpdig exit status {rc}: {' | '.join(lines)}")
    m = peers.chronyd_measure("127.0.0.1", PORT)
    log(f"{state}: chronyd -Q exit status {m.rc}: {' | '.join(m.lines())}")


def inside(args):
    lib = peers.Library(args.lib)
    with peers.Capture(f"udp port {PORT}") as capture:
        lib.start(PORT)
        try:
            capture.wait_live(lambda: lib.query("127.0.0.1", PORT))
            ask(lib, "unsynchronised")
            with peers.ChronyServer(UPSTREAM_PORT) as upstream:
                lib.set_upstream("127.0.0.1", UPSTREAM_PORT, 16)
                expect(lib.sync_now() == 0, f"ntp_sync_now failed: {lib.last_error()}")
                ask(lib, "synchronised")
            capture.finish()
            stats = lib.stats()
        finally:
            lib.stop()
        rows = [dict(zip(FIELDS, row + [""] * (len(FIELDS) - len(row))))
                for row in capture.fields(*FIELDS)]
    judge(rows, stats, upstream.first_reply["refid"])
    return 0


def judge(rows, stats, upstream_refid):
    # The capture may have gone live between a warm-up request and its reply.
    while rows and rows[0]["udp.srcport"] == str(PORT):
        log(f"frame {rows[0]['frame.number']} is a reply to a request sent before the capture")
        rows = rows[1:]
    expect(rows, "tshark captured nothing")
    by_frame = {row["frame.number"]: row for row in rows}
    requests = [r for r in rows if r["udp.dstport"] == str(PORT)]
    replies = [r for r in rows if r["udp.srcport"] == str(PORT)]
    log(f"captured {len(rows)} frames: {len(requests)} requests, {len(replies)} replies; "
        f"the server counted {stats['requests']} requests, {stats['replies']} replies")

    for row in rows:
        expect(row["ntp.flags.vn"] != "", f"frame {row['frame.number']} is not NTP to tshark")
        expect(row["_ws.malformed"] == "", f"frame {row['frame.number']} is malformed")
        severities = [int(s, 0) for s in row["_ws.expert.severity"].split(",") if s]
        if severities:
            log(f"  frame {row['frame.number']} expert info: {row['_ws.expert.message']}")
        expect(all(s < ERROR for s in severities),
               f"frame {row['frame.number']}: expert error {row['_ws.expert.message']}")

    expect(all(r["ntp.flags.mode"] == "3" for r in requests), "a non-client request was sent")
    expect(len(replies) == len(requests), "requests and replies in the capture differ in number")
    expect(len(replies) <= stats["replies"], "more replies captured than the server sent")
    for request in requests:
        reply = by_frame.get(request["ntp.response_in"])
        expect(reply is not None and reply["udp.dstport"] == request["udp.srcport"],
               f"request {request['frame.number']} has no reply in the capture")

    states = collections.Counter()
    for reply in replies:
        frame = reply["frame.number"]
        expect(reply["ntp.flags.vn"] == "4", f"reply {frame} has version {reply['ntp.flags.vn']}")
        expect(reply["ntp.flags.mode"] == "4", f"reply {frame} has mode {reply['ntp.flags.mode']}")
        request = by_frame.get(reply["ntp.request_in"])
        expect(request is not None and reply["ntp.org"] == request["ntp.xmt"],
               f"reply {frame}: origin {reply['ntp.org']} is not its request's transmit time")
        state = (reply["ntp.flags.li"], reply["ntp.stratum"])
        expect(state in {("3", "16"), ("0", "2")}, f"reply {frame} has LI, stratum {state}")
        want = b"ZELM" if state == ("3", "16") else upstream_refid
        expect(reply["ntp.refid"] == want.hex(),
               f"reply {frame} (LI, stratum {state}) has refid {reply['ntp.refid']}, "
               f"want {want.hex()}")
        states[state] += 1
    log(f"replies by LI, stratum: {dict(states)}")
    expect(states[("3", "16")] >= 3 and states[("0", "2")] >= 3,
           "the capture lacks replies from every client in one of the states")




if __name__ == "__main__":
    peers.main(peers.namespaced_body(inside, timeout=90))
