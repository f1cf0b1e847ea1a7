# SPDX-License-Identifier: MIT
"""Golden exchanges: real replies of chronyd, and what ntpdig sends and gets,
captured on loopback inside a network namespace of their own. The unit test
tests/unit/golden_test.cpp judges each stored reply with judge_reply and
decodes it with view_reply.

With --write FILE it writes the table (tests/data/golden_exchanges.txt was
made so). Without it, as the interop test, it captures afresh and checks
that the peers still send what the stored table holds in every field that
does not depend on the moment or on the machine (leap, version, mode,
stratum, poll, reference ID; of ntpdig's request everything but its transmit
timestamp), so that a peer that changed its ways is noticed here rather
than silently missing from the unit test.

The exchanges:
- chronyd as a server of three kinds (the local clock at stratum 1, a
  reference clock named GPS, stratum 2 fed by the first), asked with the
  library's own request: byte 0x23 and the transmit timestamp, nothing else;
- chronyd not synchronised (its one source never answers);
- chronyd answering a symmetric-active request in symmetric-passive mode;
- ntpdig asking chronyd, and ntpdig asking the library's server synchronised
  to chronyd, both through a relay on port 123 (ntpdig speaks to no other)
  that keeps the request and the reply as they passed.
"""

import argparse
import os
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402
from peers import expect, log  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
STORED = os.path.join(HERE, "..", "tests", "data", "golden_exchanges.txt")
RELAY_PORT = 123
HEADER = """\
# SPDX-License-Identifier: MIT
# Real NTP exchanges, captured on loopback by interop/golden_capture.py
# (chronyd {chrony}, ntpdig from {ntpdig}); tests/unit/golden_test.cpp
# judges and decodes them. One exchange a line:
#   NAME REQUEST REPLY ARRIVAL
# REQUEST and REPLY are the 48 bytes as they were sent, in hex; ARRIVAL is
# the moment the reply arrived at the capturing end, an NTP timestamp in its
# 8-byte wire form, in hex. The peers ran on the same host clock as the
# capture, so every true offset is 0.
"""


def ntp_stamp(t):
    t += peers.NTP_UNIX_DELTA
    return struct.pack("!II", int(t), int((t % 1) * 2**32) & 0xFFFFFFFF)


def request(first_byte=0x23):
    """The library's request (a first byte, then only the transmit time)."""
    packet = bytearray(48)
    packet[0] = first_byte
    packet[40:48] = ntp_stamp(time.time())
    return bytes(packet)


def exchange(port, packet, timeout=2.0):
    """(reply, arrival) for one datagram to 127.0.0.1:port, or (None, None)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.connect(("127.0.0.1", port))
        s.send(packet)
        try:
            reply = s.recv(1024)
        except OSError:
            return None, None
        return reply, ntp_stamp(time.time())


class Chronyd:
    """chronyd on 127.0.0.1:port with the given configuration lines; it never
    steers the clock (peers.chronyd_command: -x, no CAP_SYS_TIME)."""

    def __init__(self, port, *lines):
        self.port = port
        self.lines = lines
        self.dir = peers.WorkDir("ntp-golden-chronyd-")
        self.proc = None

    def __enter__(self):
        conf = self.dir.sub("chrony.conf")
        peers.write_server_conf(conf, self.dir, self.port, "\n".join(self.lines) + "\n")
        self.log = open(self.dir.sub("chronyd.log"), "w")
        self.proc = subprocess.Popen(peers.chronyd_command(conf, "-t", "120"),
                                     stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        if not (peers.wait_for(lambda: exchange(self.port, request(), 0.2)[0] is not None or
                               self.proc.poll() is not None, 10.0) and self.proc.poll() is None):
            self.__exit__()
            raise peers.Failed(f"chronyd on port {self.port} did not answer within 10 s:\n" +
                               self.output)
        return self

    def __exit__(self, *exc):
        peers.stop_process(self.proc)
        self.log.close()
        with open(self.dir.sub("chronyd.log")) as f:
            self.output = f.read()
        self.dir.cleanup()


class Relay:
    """127.0.0.1:123 passed on to 127.0.0.1:target; keeps every request with
    its reply and the reply's arrival here."""

    def __init__(self, target):
        self.target = target
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", RELAY_PORT))
        self.sock.settimeout(0.1)
        self.kept = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.done.is_set():
            try:
                packet, client = self.sock.recvfrom(1024)
            except socket.timeout:
                continue
            reply, arrival = exchange(self.target, packet)
            if reply is not None:
                self.kept.append((packet, reply, arrival))
                self.sock.sendto(reply, client)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join(timeout=5)
        self.sock.close()


def through_relay(target, name):
    """ntpdig's one exchange with the server on `target`, which it must accept."""
    with Relay(target) as relay:
        rc, lines = peers.ntpdig("127.0.0.1")
    log(f"  ntpdig ({name}): exit status {rc}: {' | '.join(lines)}")
    expect(rc == 0 and peers.ntpdig_result(lines) is not None,
           f"ntpdig did not accept the reply of {name}")
    expect(relay.kept, f"the relay passed nothing between ntpdig and {name}")
    return relay.kept[-1]


def own_request(port, first_byte=0x23):
    """One request to chronyd, and its reply."""
    packet = request(first_byte)
    reply, arrival = exchange(port, packet)
    expect(reply is not None, f"chronyd on port {port} did not answer")
    return packet, reply, arrival


def capture(lib):
    free = lambda: peers.free_udp_port("127.0.0.1")  # noqa: E731
    got = {}
    with peers.ChronyServer(free()) as local, \
            peers.ChronyServer(free(), refclock="GPS") as gps, \
            peers.ChronyServer(free(), source_port=local.port) as second:
        got["chronyd-local-clock"] = own_request(local.port)
        got["chronyd-refclock-gps"] = own_request(gps.port)
        got["chronyd-stratum-2"] = own_request(second.port)
        got["chronyd-symmetric-passive"] = own_request(local.port, 0x21)  # mode 1
        got["ntpdig-to-chronyd"] = through_relay(local.port, "chronyd")

        server_port = peers.free_udp_port()
        lib.start(server_port)
        try:
            lib.set_upstream("127.0.0.1", local.port, 16)
            expect(lib.sync_now() == 0, f"ntp_sync_now failed: {lib.last_error()}")
            got["ntpdig-to-library"] = through_relay(server_port, "the library's server")
        finally:
            lib.stop()

    silent = free()  # never answers, so chronyd stays unsynchronised
    with Chronyd(free(), f"server 127.0.0.1 port {silent} minpoll -4 maxpoll -4") as unsynced:
        got["chronyd-unsynchronised"] = own_request(unsynced.port)
    for name, (req, reply, arrival) in got.items():
        log(f"  {name}: request {req.hex()}")
        log(f"  {' ' * len(name)}  reply   {reply.hex()} at {arrival.hex()}")
        expect(len(req) == 48 and len(reply) == 48, f"{name}: not 48 bytes each way")
    return got


def read_table(path):
    table = {}
    with open(path) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                name, req, reply, arrival = line.split()
                table[name] = (bytes.fromhex(req), bytes.fromhex(reply), bytes.fromhex(arrival))
    return table


def stable(req, reply):
    """What must not change between two captures of the same exchange."""
    return {"request": req[:40].hex(), "leap-version-mode": reply[0], "stratum": reply[1],
            "poll": reply[2], "refid": reply[12:16].hex()}


def compare(got, stored):
    expect(sorted(got) == sorted(stored),
           f"exchanges captured {sorted(got)}, stored {sorted(stored)}")
    differ = []
    for name in sorted(got):
        now, then = stable(*got[name][:2]), stable(*stored[name][:2])
        for key in now:
            if now[key] != then[key]:
                differ.append(f"{name} {key}: now {now[key]}, stored {then[key]}")
    expect(not differ, "the peers answer otherwise than the stored exchanges (refresh them "
           "with interop/golden_capture.py --write):\n  " + "\n  ".join(differ))
    log(f"{len(got)} exchanges as stored in {os.path.relpath(STORED)}")


def version_of(command):
    result = subprocess.run(peers.NO_CLOCK + command, capture_output=True, text=True, timeout=30)
    return (result.stdout + result.stderr).split("\n")[0]


def write(got, path):
    chrony = version_of([peers.tool("chronyd"), "--version"]).split()[3]
    ntpdig = version_of([peers.tool("ntpdig"), "--version"]).split()[-1]
    with open(path, "w") as f:
        f.write(HEADER.format(chrony=chrony, ntpdig=ntpdig))
        for name in sorted(got):
            req, reply, arrival = got[name]
            f.write(f"{name} {req.hex()} {reply.hex()} {arrival.hex()}\n")
    log(f"wrote {len(got)} exchanges to {path}")


def body():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lib", required=True)
    parser.add_argument("--deps", required=True)
    parser.add_argument("--lock", required=True)
    parser.add_argument("--write", metavar="FILE")
    parser.add_argument("--inside", action="store_true")
    args = parser.parse_args()
    if not args.inside:
        peers.ensure_packages(args.deps, args.lock)
        argv = [os.path.abspath(sys.argv[0])] + sys.argv[1:] + ["--inside"]
        if args.write:  # the namespace's run writes it: a path of ours, made absolute
            argv[argv.index(args.write)] = os.path.abspath(args.write)
        return peers.in_namespace(argv, timeout=100)
    got = capture(peers.Library(args.lib))
    if args.write:
        write(got, args.write)
    else:
        compare(got, read_table(STORED))
    return 0


if __name__ == "__main__":
    peers.main(body)
