#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""How long ntpserve takes to stop, and to print its start line, as an
operator and systemd meet it (root: each start runs in a network namespace
made for it).

  bench/service_times.py [--reps N] NTPSERVE [BASELINE_NTPSERVE]

Stop: from the signal to the end of the process, for SIGINT, SIGTERM,
SIGHUP and two SIGINTs sent at once, each while the sync waits for a silent
upstream (the signal comes as the sync's request arrives there, so the whole
wait is still ahead), and SIGTERM between syncs.
Start: from the process's start to its start line, and the counters at the
stop that follows at once, with loopback (::1 there), with IPv6 on a veth and
no ::1, and with the IPv6 port held by a program that never reads.
Each figure is the median and the largest of N runs (default 5).
"""

import argparse
import ctypes
import json
import os
import select
import signal
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
from fake_upstream import FakeUpstream  # noqa: E402

CLONE_NEWNET = 0x40000000
libc = ctypes.CDLL(None, use_errno=True)


def fresh_network(*commands):
    if libc.unshare(CLONE_NEWNET) != 0:
        sys.exit("service_times.py: needs root (a network namespace per start)")
    for command in (["link", "set", "lo", "up"], *commands):
        subprocess.run(["ip", *command], check=True, capture_output=True)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def read_line(proc, timeout=10.0):
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    return proc.stdout.readline() if ready else ""


def stop_time(ntpserve, upstream, signals):
    asked = upstream.requests
    proc = subprocess.Popen([ntpserve, "--port", str(free_port()), "--upstream",
                             "127.0.0.1:%d" % upstream.port, "--json"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if not upstream.wait_for_requests(asked + 1, 10.0):
        raise RuntimeError("no sync came")
    time.sleep(0.05 if upstream.answers else 0.0)
    began = time.monotonic()
    for sig in signals:
        proc.send_signal(sig)
    proc.wait(timeout=30)
    took = time.monotonic() - began
    last = proc.stdout.read().splitlines()[-1]
    if proc.returncode != 0 or '"event":"stopped"' not in last:
        raise RuntimeError("no stop line: %r" % last)
    return took


def start_time(ntpserve, setup, hold):
    fresh_network(*setup)
    holder = None
    if hold:
        holder = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        holder.bind(("::", 0))
        port = holder.getsockname()[1]
    else:
        port = free_port()
    began = time.monotonic()
    proc = subprocess.Popen([ntpserve, "--port", str(port), "--json"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    started = json.loads(read_line(proc))
    took = time.monotonic() - began
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=30)
    stats = json.loads(proc.stdout.read().splitlines()[-1])["stats"]
    if holder is not None:
        holder.close()
    return took, started["families"], (stats["requests"], stats["replies"])


def figures(values):
    return "%7.1f ms %7.1f ms" % (statistics.median(values) * 1000, max(values) * 1000)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("ntpserve", nargs="+")
    args = parser.parse_args()
    silent = FakeUpstream(lambda request: None)
    silent.answers = False
    good = FakeUpstream(stratum=2)
    good.answers = True
    stops = [("SIGINT during a sync", silent, [signal.SIGINT]),
             ("SIGTERM during a sync", silent, [signal.SIGTERM]),
             ("SIGHUP during a sync", silent, [signal.SIGHUP]),
             ("two SIGINTs during a sync", silent, [signal.SIGINT, signal.SIGINT]),
             ("SIGTERM between syncs", good, [signal.SIGTERM])]
    veth = [["link", "add", "bsv0", "type", "veth", "peer", "name", "bsv1"],
            ["addr", "add", "fd00:5f::1/64", "dev", "bsv0", "nodad"],
            ["link", "set", "bsv0", "up"], ["link", "set", "bsv1", "up"],
            ["-6", "addr", "del", "::1/128", "dev", "lo"]]
    starts = [("loopback with ::1", [], False), ("IPv6 on a veth, no ::1", veth, False),
              ("IPv6 port held", [], True)]
    # The stops first: each start moves this process into a namespace of
    # its own, away from the upstreams.
    for ntpserve in args.ntpserve:
        print("== %s" % ntpserve)
        print("%-28s %10s %10s" % ("stop", "median", "largest"))
        for name, upstream, signals in stops:
            taken = [stop_time(ntpserve, upstream, signals) for _ in range(args.reps)]
            print("%-28s %s" % (name, figures(taken)))
    for ntpserve in args.ntpserve:
        print("== %s" % ntpserve)
        print("%-28s %10s %10s  %-18s %s" % ("start line", "median", "largest", "families",
                                              "requests, replies"))
        for name, setup, hold in starts:
            runs = [start_time(ntpserve, setup, hold) for _ in range(args.reps)]
            print("%-28s %s  %-18s %s" % (name, figures([r[0] for r in runs]),
                                          ",".join(runs[-1][1]), runs[-1][2]))
    silent.close()
    good.close()


if __name__ == "__main__":
    main()
