# SPDX-License-Identifier: MIT
"""chronyd -Q as a real client of our server on 127.0.0.1 and on [::1]: it
must refuse the server's replies while they carry LI 3 and stratum 16, and
accept them, at the served stratum and an offset of a few milliseconds, once
the server is synchronised to a chronyd upstream. The root delay and
dispersion it sees are the upstream's own plus what our measurement adds."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402
from peers import expect, log  # noqa: E402

OFFSET_LIMIT = 0.005  # seconds; client and upstream read the same host clock
SHORT = 1 / 65536     # one unit of the wire's root fields
# What the served rate may be off before a second sync measured it.
UNMEASURED_RATE = 1e-3
PHI = 15e-6           # dispersion gained per second
OUR_PRECISION = 2.0 ** -20


def show(state, m):
    log(f"chronyd -Q against the {state} server: exit status {m.rc} after {m.seconds:.1f} s")
    for line in m.lines():
        log(f"  chronyd: {line}")
    for line in m.measurements:
        log(f"  measurements.log: {line}")


def body():
    args = peers.arguments()
    peers.ensure_packages(args.deps, args.lock)

    lib = peers.Library(args.lib)
    port = peers.free_udp_port()
    lib.start(port)
    try:
        m = chronyd_unsynchronised(lib, port)
        with peers.ChronyServer(peers.free_udp_port("127.0.0.1")) as upstream:
            lib.set_upstream("127.0.0.1", upstream.port, 16)
            expect(lib.sync_now() == 0, f"ntp_sync_now failed: {lib.last_error()}")
            synced_at = time.monotonic()
            up = lib.query("127.0.0.1", upstream.port)  # its roots, as our sync saw them
            delay = lib.sync_status()[1]["delay_ms"] / 1000.0
            for host in ("127.0.0.1", "::1"):
                m = peers.chronyd_measure(host, port)
                age = time.monotonic() - synced_at
                show(f"synchronised, on {host}", m)
                expect(m.rc == 0 and m.offset is not None,
                       f"chronyd did not accept the synchronised server's replies on {host}")
                expect(abs(m.offset) < OFFSET_LIMIT,
                       f"chronyd measured an offset of {m.offset} s against the host clock")
                expect(m.measurements, "chronyd logged no measurement")
                for line in m.measurements:
                    f = peers.measurement_fields(line)
                    expect(f["leap"] == "N" and f["stratum"] == 2,
                           f"chronyd saw leap {f['leap']} stratum {f['stratum']}, want N and 2")
                    expect(set(f["tests"]) == {"1"}, f"a sample failed chronyd's tests: {line}")
                    expect(f["refid"] == upstream.first_reply["refid"].hex().upper(),
                           f"refid {f['refid']} is not the upstream's")
                    check_roots(f, up, delay, age)
        announced_leap_second(lib, port)
    finally:
        lib.stop()
    return 0


def announced_leap_second(lib, port):
    """An upstream 2 ms from its root with 1 ms of dispersion that announces
    a leap second: chronyd sees the warning, and the roots carried on. (Its
    log prints four digits, so the roots stay small enough to show our
    microseconds on top.)"""
    with peers.FakeUpstream(stratum=1, root_delay=0.002, root_dispersion=0.001, leap=1,
                            refid=b"SCRP", reference_age=1.0) as up:
        lib.set_upstream("127.0.0.1", up.port, 16)
        expect(lib.sync_now() == 0, f"ntp_sync_now failed: {lib.last_error()}")
        synced_at = time.monotonic()
        upstream = lib.query("127.0.0.1", up.port)
        delay = lib.sync_status()[1]["delay_ms"] / 1000.0
        m = peers.chronyd_measure("127.0.0.1", port)
        age = time.monotonic() - synced_at
        show("synchronised (upstream 2 ms from its root, leap second announced)", m)
        expect(m.rc == 0 and m.measurements, "chronyd did not accept the replies")
        for line in m.measurements:
            f = peers.measurement_fields(line)
            expect(f["leap"] == "+", f"chronyd saw leap {f['leap']}, want + (insert)")
            check_roots(f, upstream, delay, age)


def check_roots(f, up, delay, age):
    """Root delay: the upstream's plus our round trip. Root dispersion: the
    upstream's plus both precisions, plus 15 ppm of the round trip and of the
    sync's age, and, until a second sync has measured the rate of a host's
    oscillator that nothing disciplines, up to 1000 ppm of the age more; each
    rounded up to the wire's unit, so one unit of slack."""
    want_delay = up["root_delay"] + delay
    expect(abs(f["root_delay"] - want_delay) <= 2 * SHORT,
           f"root delay {f['root_delay']:.6f} s, want {want_delay:.6f} s "
           f"(upstream {up['root_delay']:.6f} + round trip {delay:.6f})")
    floor = up["root_disp"] + OUR_PRECISION + 2.0 ** up["precision"]
    ceiling = floor + PHI * (delay + age) + UNMEASURED_RATE * age + 2 * SHORT
    expect(floor - SHORT <= f["root_disp"] <= ceiling,
           f"root dispersion {f['root_disp']:.6f} s, want {floor:.6f} to {ceiling:.6f} s")


def chronyd_unsynchronised(lib, port):
    before = lib.stats()["replies"]
    m = peers.chronyd_measure("127.0.0.1", port)
    show("unsynchronised", m)
    answered = lib.stats()["replies"] - before
    log(f"  our server answered {answered} of chronyd's requests")
    expect(answered > 0, "the server never answered chronyd")
    expect(m.rc != 0 and m.offset is None,
           "chronyd took an offset from replies that say LI 3, stratum 16")
    return m


if __name__ == "__main__":
    peers.main(body)
