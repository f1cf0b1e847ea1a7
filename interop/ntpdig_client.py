# SPDX-License-Identifier: MIT
"""ntpdig as a real client of our server, which must then listen on port 123:
the whole run happens inside a network namespace of its own. ntpdig must drop
the unsynchronised server's replies and accept the synchronised ones, over
IPv4 and over IPv6 (ntpdig -6 against [::1])."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402
from peers import expect, log  # noqa: E402

OFFSET_LIMIT = 0.005
UPSTREAM_PORT = 11123  # inside the namespace nothing else listens


def show(state, rc, lines):
    log(f"ntpdig against the {state} server: exit status {rc}")
    for line in lines:
        log(f"  ntpdig: {line}")


def inside(args):
    lib = peers.Library(args.lib)
    lib.start(0)  # the default port, 123
    try:
        expect(lib.stats()["port"] == 123, "port 0 did not mean 123")
        before = lib.stats()["replies"]
        rc, lines = peers.ntpdig("127.0.0.1")
        show("unsynchronised", rc, lines)
        expect(lib.stats()["replies"] > before, "the server never answered ntpdig")
        expect(rc != 0 and peers.ntpdig_result(lines) is None,
               "ntpdig accepted a reply that says LI 3, stratum 16")

        before = lib.stats()["replies"]
        rc, lines = peers.ntpdig("::1", ipv6=True)
        show("unsynchronised (IPv6)", rc, lines)
        expect(lib.stats()["replies"] > before, "the server never answered ntpdig on [::1]")
        expect(rc != 0 and peers.ntpdig_result(lines) is None,
               "ntpdig accepted a reply over IPv6 that says LI 3, stratum 16")

        with peers.ChronyServer(UPSTREAM_PORT):
            lib.set_upstream("127.0.0.1", UPSTREAM_PORT, 16)
            expect(lib.sync_now() == 0, f"ntp_sync_now failed: {lib.last_error()}")
            for host, ipv6 in (("127.0.0.1", False), ("::1", True)):
                rc, lines = peers.ntpdig(host, ipv6=ipv6)
                show(f"synchronised, on {host}", rc, lines)
                result = peers.ntpdig_result(lines)
                expect(rc == 0 and result is not None, f"ntpdig did not accept the reply on {host}")
                offset, stratum, leap = result
                expect(stratum == 2, f"ntpdig saw stratum {stratum} on {host}, want 2")
                expect(leap == "no-leap", f"ntpdig saw leap '{leap}' on {host}")
                expect(abs(offset) < OFFSET_LIMIT,
                       f"ntpdig measured an offset of {offset} s on {host}")
    finally:
        lib.stop()
    return 0


if __name__ == "__main__":
    peers.main(peers.namespaced_body(inside, timeout=60))
