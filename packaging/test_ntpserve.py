"""ntpserve as its --help and manual page describe it: the synopsis, exit
codes 0/1/2, server mode with its signals and query mode, as text and as
JSON, over UDP on 127.0.0.1. NTPSERVE names the program under test and
NTPSERVER_EXPECTED_VERSION the version the build declares.
"""

import json
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
from refused_port import RefusedPort  # noqa: E402

NTPSERVE = os.environ.get("NTPSERVE", "ntpserve")
NTP_UNIX_DELTA = 2208988800
NO_REPLY = ("no reply from 127.0.0.1:%d within 5s (server unreachable, blocked by firewall, "
            "or not an NTP server)")


def run(*args):
    return subprocess.run([NTPSERVE, *args], capture_output=True, text=True, timeout=30)


def udp_port(bound_to="0.0.0.0"):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((bound_to, 0))
        return s.getsockname()[1]


def _refuse_constant(name):
    raise ValueError("%s is not JSON" % name)


def strict_json(text):
    """`text` as one JSON value, refused where RFC 8259 refuses it but
    Python's parser does not: NaN and the infinities, and escapes of
    unpaired surrogates."""
    value = json.loads(text, parse_constant=_refuse_constant)
    json.dumps(value, ensure_ascii=False).encode("utf-8")  # an unpaired surrogate fails here
    return value


def client_request(transmit):
    """A 48-byte client request (version 4, mode 3) carrying `transmit`."""
    return bytes([0x23]) + bytes(39) + struct.pack("!Q", transmit)


def exchange(port, request, timeout=1.0):
    """Sends `request` to 127.0.0.1:port and returns the datagram that comes
    back within `timeout`."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(request, ("127.0.0.1", port))
        return s.recv(512)


def ntp_stamp(seconds):
    whole = int(seconds)
    return struct.pack("!II", whole & 0xFFFFFFFF, int((seconds - whole) * 2 ** 32))


def server_reply(request, stratum=2, offset=0.0, refid=bytes([192, 0, 2, 1]), first=0x24,
                 root=(0, 0), origin=None):
    """A server's reply to `request`: its clock `offset` seconds ahead of
    ours, root delay and dispersion as the raw 16.16 words `root`, and the
    request's transmit time as origin unless `origin` (8 bytes) is given."""
    now = time.time() + NTP_UNIX_DELTA + offset
    return (bytes([first, stratum, 6, 0xEC]) + struct.pack("!II", *root) + refid
            + ntp_stamp(now - 16) + (request[40:48] if origin is None else origin)
            + ntp_stamp(now) + ntp_stamp(now))


class Upstream:
    """An NTP server on loopback run by the test: each request gets
    answer(request), or nothing when that is None. Counts requests."""

    def __init__(self, answer, family=socket.AF_INET):
        self.answer = answer
        self.requests = 0
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.sock.bind(("::1" if family == socket.AF_INET6 else "127.0.0.1", 0))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.done.is_set():
            try:
                request, peer = self.sock.recvfrom(512)
            except socket.timeout:
                continue
            self.requests += 1
            reply = self.answer(request)
            if reply is not None:
                self.sock.sendto(reply, peer)

    def wait_for_requests(self, count, timeout):
        deadline = time.monotonic() + timeout
        while self.requests < count and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.requests >= count

    def close(self):
        self.done.set()
        self.thread.join()
        self.sock.close()


def private_network_allowed():
    return subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0


class Server:
    """ntpserve in server mode, stopped by process id when the test ends.
    Every line read so far is kept in .read."""

    def __init__(self, *args, prefix=()):
        self.proc = subprocess.Popen([*prefix, NTPSERVE, *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.pending = b""
        self.read = []

    def _next_line(self, timeout):
        """The next line of standard output, or None when none came within
        `timeout`. The pipe is read unbuffered, so that a second line that
        came in the same write is not left waiting in a buffer that select()
        cannot see."""
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.pending:
            ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                return None
            chunk = os.read(fd, 4096)
            if not chunk:
                raise AssertionError("ntpserve ended: %r" % self.pending)
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        self.read.append(line.decode() + "\n")
        return self.read[-1]

    def line(self, timeout=5.0):
        """The next line of standard output."""
        line = self._next_line(timeout)
        if line is None:
            raise AssertionError("ntpserve printed no line within %.0f s" % timeout)
        return line

    def lines_for(self, seconds):
        """Every line printed in the next `seconds`."""
        deadline = time.monotonic() + seconds
        lines = []
        while (left := deadline - time.monotonic()) > 0:
            line = self._next_line(left)
            if line is not None:
                lines.append(line)
        return lines

    def line_with(self, text, timeout=8.0):
        """The first line from now on that contains `text`; the lines before
        it are kept in .skipped."""
        deadline = time.monotonic() + timeout
        self.skipped = []
        while True:
            line = self.line(max(0.1, deadline - time.monotonic()))
            if text in line:
                return line
            self.skipped.append(line)
            if time.monotonic() > deadline:
                raise AssertionError("no line with %r, only %r" % (text, self.skipped))

    def finish(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            out, err = self.proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
        return self.proc.returncode, self.pending.decode() + out, err


class CommandLineTest(unittest.TestCase):
    def test_help_is_a_manual_synopsis_of_every_option(self):
        done = run("--help")
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS"):
            self.assertRegex(done.stdout, r"(?m)^%s$" % heading)
        synopsis = done.stdout.split("SYNOPSIS\n")[1].split("\n\n")[0]
        for option in ("--port PORT", "--upstream HOST[:PORT]", "--interval SECONDS",
                       "--stats-every SECONDS", "--json", "query HOST", "--help", "--version"):
            self.assertIn(option, synopsis)
        self.assertEqual(run("-h").stdout, done.stdout)

    def test_manual_page_documents_every_option_of_the_help(self):
        page = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "doc", "ntpserve.1")
        with open(page, encoding="utf-8") as f:
            roff = f.read().replace("\\-", "-")
        # Option tags: in --help the lines of OPTIONS indented by four
        # spaces, in the page the line after each .TP.
        options = run("--help").stdout.split("\nOPTIONS\n")[1].split("\n\n")[0]
        help_options = set(re.findall(r"-[-\w]+", "\n".join(re.findall(r"(?m)^    (-.*)$", options))))
        tags = re.findall(r"(?m)^\.TP\n(.*)$", roff)
        page_options = set(re.findall(r"(?<![\w-])-[-a-z]+", "\n".join(tags)))
        self.assertGreaterEqual(len(help_options), 7)
        self.assertEqual(help_options, page_options)

    def test_version(self):
        done = run("--version")
        self.assertEqual((done.returncode, done.stdout),
                         (0, os.environ["NTPSERVER_EXPECTED_VERSION"] + "\n"))

    def test_bad_command_lines_exit_2_with_the_synopsis(self):
        cases = [["--bogus"], ["--port"], ["--port", "12x"], ["--interval", ""],
                 ["--stats-every", "0"], ["--upstream", "[::1"], ["--upstream", "h:99999"],
                 ["query"], ["query", "h", "--upstream", "u"], ["query", "h", "extra"],
                 ["--json", "query", "h"]]
        for args in cases:
            with self.subTest(args=args):
                done = run(*args)
                self.assertEqual((done.returncode, done.stdout), (2, ""))
                self.assertTrue(done.stderr.startswith("ntpserve: "), done.stderr)
                self.assertIn("Usage:\n    ntpserve [--port PORT]", done.stderr)
                # The query of a server started with the defaults.
                self.assertIn("ntpserve query 127.0.0.1 --port 12300\n", done.stderr)


class ServeAndQueryTest(unittest.TestCase):
    def start(self, *args):
        server = Server(*args)
        self.addCleanup(server.finish, signal.SIGKILL)
        return server

    def check_queries(self, port):
        """ntpserve query, as JSON and as text, of the unsynchronised server
        on `port`."""
        done = run("query", "127.0.0.1", "--port", str(port), "--json")
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertTrue(done.stdout.endswith("}\n"), done.stdout)
        reply = strict_json(done.stdout)
        self.assertEqual({k: reply[k] for k in ("ok", "server", "port", "leap", "version", "mode",
                                                "stratum", "refid")},
                         {"ok": True, "server": "127.0.0.1", "port": port, "leap": 3,
                          "version": 4, "mode": 4, "stratum": 16, "refid": "ZELM"})
        self.assertEqual([type(reply["leap"]), type(reply["stratum"])], [int, int])
        self.assertLess(abs(reply["offset_ms"]), 1000.0)

        text = run("query", "127.0.0.1", "--port", str(port))
        self.assertEqual((text.returncode, text.stderr), (0, ""))
        for line in ("leap       3 (alarm (not synchronised))", "version    4",
                     "mode       4 (server)", "stratum    16 (unsynchronised)", "refid      ZELM"):
            self.assertRegex(text.stdout, r"(?m)^%s\n" % re.escape(line))

    def test_server_answers_queries_reports_on_sigusr1_and_stops_on_sigterm(self):
        version = os.environ["NTPSERVER_EXPECTED_VERSION"]

        def text_started(server, port):
            self.assertEqual([server.line(), server.line()],
                             ["libntpserver %s\n" % version,
                              "serving SNTP on UDP port %d (Ctrl-C to stop)\n" % port])

        def json_started(server, port):
            self.assertEqual(json.loads(server.line()),
                             {"event": "started", "port": port, "version": version})

        def text_reports(server):
            return json.loads(server.line()), json.loads(server.line())

        def json_reports(server):
            report = json.loads(server.line())
            self.assertEqual((report["event"], sorted(report)),
                             ("stats", ["event", "stats", "sync"]))
            return report["stats"], report["sync"]

        def text_stopped(line):
            self.assertTrue(line.startswith("stopped: {"), line)
            return json.loads(line[len("stopped: "):])

        def json_stopped(line):
            stopped = json.loads(line)
            self.assertEqual(stopped["event"], "stopped")
            return stopped["stats"]

        # The server's own lines as text and as JSON: how each is read, and
        # what is then checked of both.
        modes = [("text", [], text_started, text_reports, text_stopped),
                 ("json", ["--json"], json_started, json_reports, json_stopped)]
        for name, options, started, reports, stopped in modes:
            with self.subTest(server=name):
                port = udp_port()
                server = self.start("--port", str(port), *options)
                started(server, port)
                self.check_queries(port)

                server.proc.send_signal(signal.SIGUSR1)
                stats, sync = reports(server)
                self.assertEqual((stats["running"], stats["requests"], stats["replies"]),
                                 (1, 2, 2))
                self.assertEqual((sync["synced"], sync["upstream"]), (0, ""))

                code, out, err = server.finish(signal.SIGTERM)
                self.assertEqual((code, err), (0, ""))
                # Both queries reached the server and were answered.
                stats = stopped(out.splitlines()[-1])
                self.assertEqual((stats["running"], stats["requests"], stats["replies"]),
                                 (0, 2, 2))

    def test_failed_query_exits_1_with_the_message(self):
        refused = RefusedPort()
        self.addCleanup(refused.close)
        closed = refused.port
        message = ("no reply from 127.0.0.1:%d within 5s (server unreachable, blocked by "
                   "firewall, or not an NTP server)" % closed)
        done = run("query", "127.0.0.1", "--port", str(closed), "--json")
        self.assertEqual(done.returncode, 1)
        self.assertEqual(json.loads(done.stdout), {"ok": False, "error": message})
        done = run("query", "127.0.0.1", "--port", str(closed))
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (1, "", "ntpserve: %s\n" % message))

    def test_server_that_cannot_start_exits_1_with_the_message(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
            holder.bind(("0.0.0.0", 0))
            port = holder.getsockname()[1]
            done = run("--port", str(port))
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr,
                         "ntpserve: bind failed on port %d: EADDRINUSE (98) - another program "
                         "is already listening on this UDP port\n" % port)


class SyncReportTest(unittest.TestCase):
    """Server mode says why it is not synchronised, and what both reports
    hold."""

    def start(self, *args, prefix=()):
        server = Server(*args, prefix=prefix)
        self.addCleanup(server.finish, signal.SIGKILL)
        return server

    def upstream(self, answer, family=socket.AF_INET):
        up = Upstream(answer, family)
        self.addCleanup(up.close)
        return up

    def check_failure(self, spec, where, reason, prefix=(), within=5.0):
        """ntpserve --upstream SPEC prints the start, then the reason of the
        first failed sync, as text and as JSON."""
        server = self.start("--port", str(udp_port()), "--upstream", spec, prefix=prefix)
        self.assertEqual(server.line_with("syncing with"), "syncing with %s every 64 s\n" % where)
        self.assertEqual(server.line(within), "sync with %s failed: %s\n" % (where, reason))
        code, out, err = server.finish()
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(out.startswith("stopped: {"), out)

        server = self.start("--port", str(udp_port()), "--upstream", spec, "--json", prefix=prefix)
        started = json.loads(server.line())
        self.assertEqual((started["event"], started["upstream_port"], started["interval"]),
                         ("started", int(where.rsplit(":", 1)[1]), 64))
        failed = json.loads(server.line(within))
        self.assertEqual(failed, {"event": "sync_failed", "upstream": started["upstream"],
                                  "upstream_port": started["upstream_port"], "error": reason})
        code, out, err = server.finish()
        self.assertEqual((code, err), (0, ""))
        self.assertEqual([json.loads(line)["event"] for line in out.splitlines()], ["stopped"])

    def test_an_unresolvable_upstream_says_so(self):
        if not private_network_allowed():
            self.skipTest("no private network namespace allowed (unshare -n)")
        # Inside a namespace of its own with no network, the look-up fails at
        # once and no packet leaves the machine.
        self.check_failure("upstream.invalid", "upstream.invalid:123",
                           'cannot resolve host "upstream.invalid" - check the name and your '
                           "DNS/network", prefix=("unshare", "-n"))

    def test_a_refusing_port_says_no_reply(self):
        refused = RefusedPort()
        self.addCleanup(refused.close)
        closed = refused.port
        # The port's ICMP error could be forged: the sync waits its 5 s.
        self.check_failure("127.0.0.1:%d" % closed, "127.0.0.1:%d" % closed, NO_REPLY % closed,
                           within=8.0)

    def test_a_rejected_reply_says_it_was_not_usable(self):
        for name, answer in [("unsynchronised", lambda r: server_reply(r, stratum=16, first=0xE4)),
                             ("kiss of death", lambda r: server_reply(r, stratum=0))]:
            with self.subTest(name):
                up = self.upstream(answer)
                self.check_failure("127.0.0.1:%d" % up.port, "127.0.0.1:%d" % up.port,
                                   "the upstream's reply was not usable")
                self.assertEqual(up.requests, 2)  # one sync per run, at once

    def test_a_datagram_that_answers_another_request_is_no_reply(self):
        # The sync waits on for its own answer, which never comes.
        up = self.upstream(lambda r: server_reply(r, origin=bytes(8)))
        self.check_failure("127.0.0.1:%d" % up.port, "127.0.0.1:%d" % up.port,
                           NO_REPLY % up.port, within=8.0)
        self.assertEqual(up.requests, 2)

    def test_synchronised_names_host_and_port_and_serves_the_upstream_time(self):
        cases = [(socket.AF_INET, "127.0.0.1:%d", "127.0.0.1")]
        if socket.has_ipv6:
            cases.append((socket.AF_INET6, "[::1]:%d", "::1"))
        for family, spec, host in cases:
            with self.subTest(host=host):
                try:
                    up = self.upstream(lambda r: server_reply(r, stratum=2, offset=0.25,
                                                              refid=b"GPS\0"), family)
                except OSError as e:
                    self.skipTest("no %s loopback: %s" % (host, e))
                where = spec % up.port
                port = udp_port()
                server = self.start("--port", str(port), "--upstream", where)
                line = server.line_with("synchronised")
                self.assertRegex(line, r"^synchronised to %s: serving stratum 3, offset "
                                       r"\+2[0-9]{2}\.[0-9]{3} ms\n$" % re.escape(where))
                self.assertAlmostEqual(float(line.split("offset ")[1].split(" ms")[0]), 250.0,
                                       delta=50.0)
                self.assertEqual(server.skipped[-1], "syncing with %s every 64 s\n" % where)
                # The server now serves as the upstream's client: leap 0,
                # one stratum below it, with its reference ID.
                reply = exchange(port, client_request(0x0102030405060708))
                self.assertEqual(len(reply), 48)
                self.assertEqual((reply[0] >> 6, reply[0], reply[1], reply[12:16]),
                                 (0, 0x24, 3, b"GPS\0"))
                self.assertEqual(up.requests, 1)
                code, out, err = server.finish()
                self.assertEqual((code, err), (0, ""))
                self.assertIn("stopped: ", out)

                server = self.start("--port", str(udp_port()), "--upstream", where, "--json")
                server.line()
                event = json.loads(server.line())
                self.assertEqual({k: event[k] for k in ("event", "upstream", "upstream_port",
                                                        "stratum")},
                                 {"event": "synchronised", "upstream": host,
                                  "upstream_port": up.port, "stratum": 3})
                self.assertAlmostEqual(event["offset_ms"], 250.0, delta=50.0)

    def test_a_failing_upstream_is_reported_once_then_its_recovery(self):
        # Real time: two intervals of 16 s.
        up = self.upstream(lambda r: server_reply(r, stratum=0), socket.AF_INET6)  # a kiss of death
        where = "[::1]:%d" % up.port
        server = self.start("--port", str(udp_port()), "--upstream", where, "--interval", "16")
        failed = "sync with %s failed: the upstream's reply was not usable\n" % where
        self.assertEqual(server.line_with("failed:", timeout=5.0), failed)

        self.assertTrue(up.wait_for_requests(2, 25.0), server.read)
        # The second attempt failed alike: nothing new is printed.
        self.assertEqual(server.lines_for(1.5), [])

        up.answer = lambda r: server_reply(r, stratum=2)
        synced = server.line_with("synchronised", timeout=25.0)
        self.assertTrue(synced.startswith("synchronised to %s: serving stratum 3, offset " % where),
                        synced)
        self.assertEqual(up.requests, 3)
        code, out, err = server.finish()
        self.assertEqual((code, err), (0, ""))
        everything = "".join(server.read) + out
        self.assertEqual(everything.count("failed:"), 1, everything)
        self.assertLess(everything.index(failed), everything.index(synced), everything)

    def test_stats_every_and_sigusr1_print_both_reports(self):
        up = self.upstream(lambda r: server_reply(r, stratum=1, refid=b"GPS\0"))
        where = "127.0.0.1:%d" % up.port
        server = self.start("--port", str(udp_port()), "--upstream", where, "--stats-every", "1")
        server.line_with("synchronised to %s" % where)
        stats = json.loads(server.line_with('"requests"'))
        sync = json.loads(server.line())
        self.assertEqual((stats["synced"], stats["stratum"], stats["upstream"]),
                         (1, 2, "127.0.0.1"))
        self.assertEqual((sync["synced"], sync["upstream_port"], sync["refid"], sync["interval"]),
                         (1, up.port, "GPS", 64))
        self.assertAlmostEqual(sync["last_sync"], time.time() + NTP_UNIX_DELTA, delta=5)
        self.assertGreaterEqual(sync["delay_ms"], 0.0)

        server = self.start("--port", str(udp_port()), "--upstream", where, "--json")
        server.line_with('"synchronised"')
        server.proc.send_signal(signal.SIGUSR1)
        report = json.loads(server.line())
        self.assertEqual(report["event"], "stats")
        self.assertEqual((report["stats"]["synced"], report["sync"]["refid"],
                          report["sync"]["upstream_port"]), (1, "GPS", up.port))
        code, out, _ = server.finish()
        stopped = json.loads(out.splitlines()[-1])
        self.assertEqual((code, stopped["event"], stopped["sync"]["synced"]), (0, "stopped", 1))

    def test_failed_starts_are_json_events_too(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
            holder.bind(("0.0.0.0", 0))
            port = holder.getsockname()[1]
            in_use = ("bind failed on port %d: EADDRINUSE (98) - another program is already "
                      "listening on this UDP port" % port)
            cases = [(["--port", str(port)], in_use),
                     (["--port", str(udp_port()), "--upstream", "h" * 256],
                      "upstream hostname is too long")]
            for args, message in cases:
                with self.subTest(message=message):
                    done = run(*args)
                    self.assertEqual((done.returncode, done.stdout, done.stderr),
                                     (1, "", "ntpserve: %s\n" % message))
                    done = run(*args, "--json")
                    self.assertEqual((done.returncode, done.stderr), (1, ""))
                    self.assertEqual(json.loads(done.stdout),
                                     {"event": "start_failed", "error": message})


class QueryDecodeTest(unittest.TestCase):
    """ntpserve query decodes what the reply says and measures with the
    reply's origin as T1."""

    def query(self, answer, *extra):
        up = Upstream(answer)
        self.addCleanup(up.close)
        done = run("query", "127.0.0.1", "--port", str(up.port), *extra)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def test_root_delay_dispersion_and_leap(self):
        for leap in (0, 1, 2):
            with self.subTest(leap=leap):
                answer = lambda r: server_reply(r, first=leap << 6 | 0x24,  # noqa: E731
                                                root=(0x00018000, 0x00000148))
                reply = json.loads(self.query(answer, "--json"))
                self.assertEqual((reply["leap"], reply["root_delay_ms"],
                                  reply["root_dispersion_ms"]), (leap, 1500.0, 5.005))
        text = self.query(lambda r: server_reply(r, first=0x64, root=(0x00018000, 0x00000148)))
        self.assertRegex(text, r"(?m)^leap +1 \(last minute has 61 seconds\)$")
        self.assertRegex(text, r"(?m)^root delay 1500\.000 ms$")
        self.assertRegex(text, r"(?m)^root disp +5\.005 ms$")

    def test_offset_takes_the_origin_as_t1(self):
        # A server whose receive and transmit times are the request's own
        # transmit time + 5 s: with that transmit time as T1, offset +
        # delay / 2 is exactly 5 s, however long the query took around it.
        def answer(request):
            sec, frac = struct.unpack_from("!II", request, 40)
            stamp = struct.pack("!II", sec + 5, frac)
            return bytes([0x24, 2, 6, 0xEC]) + bytes(8) + bytes([10, 0, 0, 1]) + stamp \
                + request[40:48] + stamp + stamp
        reply = json.loads(self.query(answer, "--json"))
        self.assertAlmostEqual(reply["offset_ms"] + reply["delay_ms"] / 2, 5000.0, delta=0.002)
        self.assertGreaterEqual(reply["delay_ms"], 0.0)

    def test_an_origin_that_is_not_ours_gives_no_offset(self):
        for origin in (bytes(8), ntp_stamp(time.time() + NTP_UNIX_DELTA - 3600)):
            with self.subTest(origin=origin.hex()):
                answer = lambda r: server_reply(r, origin=origin)  # noqa: E731
                reply = json.loads(self.query(answer, "--json"))
                self.assertEqual((reply["stratum"], reply["offset_ms"], reply["delay_ms"]),
                                 (2, None, None))
                text = self.query(answer)
                self.assertRegex(text, r"(?m)^offset +unknown: the reply's origin is not our "
                                       r"request's transmit time$")


if __name__ == "__main__":
    unittest.main()
