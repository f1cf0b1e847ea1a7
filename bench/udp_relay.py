#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""udp_relay: a UDP path on loopback between NTP clients and one server, with
a delay and a one-way jitter of its own, and a log of every request as the
server's side sees it.

    udp_relay.py --listen PORT --to PORT [--one-way-ms D] [--jitter-ms J]
                 [--seed N] [--log FILE]

Each datagram from a client to 127.0.0.1:PORT goes on to 127.0.0.1:--to from
a socket of the relay's own for that client, and the server's replies come
back to the client the same way; each crossing, in either direction, is held
D ms plus a jitter drawn evenly from -J..+J ms (D >= J), so a round trip
takes 2D ms +- 2J. With D = J = 0 (the default) datagrams pass at once.

--log FILE gets one line per datagram from a client, when it arrives:
true real-time ns, CLOCK_MONOTONIC_RAW ns, the client's port, its length
(bench/clock_events.sh reads the upstream's request gaps from it).

It prints one line, "listening on 127.0.0.1:PORT", once it does. Runs until
SIGTERM or SIGINT. Loopback only: it neither listens on nor
sends to any other address.
"""

import argparse
import heapq
import random
import select
import signal
import socket
import sys
import time

LOOPBACK = "127.0.0.1"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--listen", type=int, required=True)
    ap.add_argument("--to", type=int, required=True)
    ap.add_argument("--one-way-ms", type=float, default=0.0)
    ap.add_argument("--jitter-ms", type=float, default=0.0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--log")
    a = ap.parse_args()
    if not 0 <= a.jitter_ms <= a.one_way_ms <= 10000:
        ap.error("need 0 <= --jitter-ms <= --one-way-ms <= 10000")
    rng = random.Random(a.seed)
    log = open(a.log, "a", buffering=1) if a.log else None
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

    front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    front.bind((LOOPBACK, a.listen))
    # The benches start the servers behind it only once it listens.
    print("listening on %s:%d" % (LOOPBACK, a.listen), flush=True)
    back_of = {}     # client address -> the relay's socket towards the server
    client_of = {}   # that socket's fd -> the client address
    held = []        # (due monotonic s, sequence, socket, bytes, address)
    seq = 0

    def hold(sock, data, to):
        nonlocal seq
        delay = (a.one_way_ms + rng.uniform(-a.jitter_ms, a.jitter_ms)) / 1000.0
        heapq.heappush(held, (time.monotonic() + delay, seq, sock, data, to))
        seq += 1

    while True:
        now = time.monotonic()
        while held and held[0][0] <= now:
            _, _, sock, data, to = heapq.heappop(held)
            try:
                sock.sendto(data, to)
            except OSError:
                pass  # a client gone, a server not up yet: the datagram is lost
        timeout = max(0.0, held[0][0] - now) if held else 0.5
        ready, _, _ = select.select([front] + list(back_of.values()), [], [], timeout)
        for sock in ready:
            try:
                data, peer = sock.recvfrom(2048)
            except OSError:
                continue
            if sock is front:
                if log:
                    log.write("%d %d %d %d\n" % (time.time_ns(), time.clock_gettime_ns(
                        time.CLOCK_MONOTONIC_RAW), peer[1], len(data)))
                back = back_of.get(peer)
                if back is None:
                    back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    back.bind((LOOPBACK, 0))
                    back_of[peer] = back
                    client_of[back.fileno()] = peer
                hold(back, data, (LOOPBACK, a.to))
            else:
                hold(front, data, client_of[sock.fileno()])


if __name__ == "__main__":
    main()
