"""chronyd -Q as a real client of our server on 127.0.0.1: it must refuse the
server's replies while they carry LI 3 and stratum 16, and accept them, at the
served stratum and an offset of a few milliseconds, once the server is
synchronised to a chronyd upstream."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402
from peers import expect, log  # noqa: E402

OFFSET_LIMIT = 0.005  # seconds; client and upstream read the same host clock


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
            m = peers.chronyd_measure("127.0.0.1", port)
            show("synchronised", m)
            expect(m.rc == 0 and m.offset is not None,
                   "chronyd did not accept the synchronised server's replies")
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
    finally:
        lib.stop()
    return 0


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
