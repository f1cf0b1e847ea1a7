# SPDX-License-Identifier: MIT
"""ntpserve as its --help and manual page describe it: the synopsis, the
command line's one rule for a bad argument, the exit codes, server mode
with its signals and query mode, as text and as JSON, over UDP on
127.0.0.1. Every line that server mode prints is checked
for its time as it is read. NTPSERVE names the program under test and
NTPSERVER_EXPECTED_VERSION the version the build declares.
"""

import calendar
import ctypes
import fcntl
import json
import os
import re
import select
import shlex
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
from fake_upstream import NTP_UNIX_DELTA, FakeUpstream, ntp_stamp, server_reply  # noqa: E402
from refused_port import RefusedPort  # noqa: E402

NTPSERVE = os.environ.get("NTPSERVE", "ntpserve")
HERE = os.path.dirname(os.path.abspath(__file__))
NO_REPLY = ("no reply from 127.0.0.1:%d within 5s (server unreachable, blocked by firewall, "
            "or not an NTP server)")
NO_UPSTREAM = "not synchronised: clients refuse this server until --upstream gives it a source"
TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"


def run(*args, timeout=30, **kwargs):
    return subprocess.run([NTPSERVE, *args], capture_output=True, text=True, timeout=timeout,
                          **kwargs)


def udp_port(bound_to="0.0.0.0"):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((bound_to, 0))
        return s.getsockname()[1]


def loopback_has_ipv6():
    """Whether ::1 is there to serve on (not where IPv6 is off)."""
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def localhost_in_hosts_file():
    """Whether /etc/hosts names localhost, so that looking it up asks no one."""
    try:
        with open("/etc/hosts") as f:
            return any("localhost" in line.split("#")[0].split()[1:] for line in f)
    except OSError:
        return False


def _refuse_constant(name):
    raise ValueError("%s is not JSON" % name)


def strict_json(text):
    """`text` as one JSON value, refused where RFC 8259 refuses it but
    Python's parser does not: NaN and the infinities, and escapes of
    unpaired surrogates."""
    value = json.loads(text, parse_constant=_refuse_constant)
    json.dumps(value, ensure_ascii=False).encode("utf-8")  # an unpaired surrogate fails here
    return value


def check_time(text):
    """`text` is an ISO 8601 UTC time with milliseconds, within a few
    seconds of now."""
    if not re.fullmatch(TIME, text):
        raise AssertionError("not an ISO 8601 UTC time with milliseconds: %r" % text)
    at = calendar.timegm(time.strptime(text[:19], "%Y-%m-%dT%H:%M:%S")) + int(text[20:23]) / 1000
    if abs(at - time.time()) > 10:
        raise AssertionError("%s is not the time now" % text)


def undated(line):
    """`line` without the time it must begin with, the time now."""
    found = re.match("(%s) " % TIME, line)
    if not found:
        raise AssertionError("the line does not begin with the time: %r" % line)
    check_time(found.group(1))
    return line[found.end():]


def undated_lines(text):
    return "".join(undated(line) for line in text.splitlines(keepends=True))


def event(line):
    """A JSON line of server mode: an object whose first key is "event" and
    whose "time" is now."""
    value = strict_json(line)
    if not line.startswith('{"event":"') or "time" not in value:
        raise AssertionError("not an event with its time: %r" % line)
    check_time(value["time"])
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


def private_network_allowed():
    return subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0


class Server:
    """ntpserve in server mode, stopped by process id when the test ends.
    Every line read so far is kept in .read: with --json each must be an
    event with its time (kept as it came), otherwise each must begin with the
    time (kept without it) unless `dated` is False. `journal` makes standard
    output a pipe that JOURNAL_STREAM names, as systemd names the journal."""

    def __init__(self, *args, prefix=(), dated=True, journal=False, env=None, **popen):
        self.json = "--json" in args
        self.dated = dated
        if env is None:
            env = {k: v for k, v in os.environ.items() if k != "JOURNAL_STREAM"}
        stdout = subprocess.PIPE
        if journal:
            self.fd, stdout = os.pipe()
            st = os.fstat(stdout)
            env["JOURNAL_STREAM"] = "%d:%d" % (st.st_dev, st.st_ino)
        self.proc = subprocess.Popen([*prefix, NTPSERVE, *args], stdout=stdout,
                                     stderr=subprocess.PIPE, text=True, env=env, **popen)
        if journal:
            os.close(stdout)
        else:
            self.fd = self.proc.stdout.fileno()
        self.pending = b""
        self.read = []

    def _checked(self, line):
        if self.json:
            event(line)
            return line
        return undated(line) if self.dated else line

    def _next_line(self, timeout):
        """The next line of standard output, or None when none came within
        `timeout`. The pipe is read unbuffered, so that a second line that
        came in the same write is not left waiting in a buffer that select()
        cannot see."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            ready, _, _ = select.select([self.fd], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                return None
            chunk = os.read(self.fd, 4096)
            if not chunk:
                raise AssertionError("ntpserve ended: %r" % self.pending)
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        self.read.append(self._checked(line.decode() + "\n"))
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
        """Stops ntpserve with `sig` and returns its exit code, the rest of
        its output (each line checked as above) and its standard error."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            out, err = self.proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
        if self.proc.stdout is None and self.fd is not None:
            rest = b""
            while chunk := os.read(self.fd, 4096):
                rest += chunk
            os.close(self.fd)
            self.fd = None
            out = rest.decode()
        out = self.pending.decode() + (out or "")
        self.pending = b""
        if self.proc.returncode == 0:
            out = "".join(self._checked(line) for line in out.splitlines(keepends=True))
        return self.proc.returncode, out, err


class CommandLineTest(unittest.TestCase):
    def test_help_is_a_manual_synopsis_of_every_option(self):
        done = run("--help")
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS"):
            self.assertRegex(done.stdout, r"(?m)^%s$" % heading)
        synopsis = done.stdout.split("SYNOPSIS\n")[1].split("\n\n")[0]
        for option in ("--port PORT", "--upstream HOST[:PORT]", "--interval SECONDS",
                       "--stats-every SECONDS", "--metrics-file PATH", "--metrics-every SECONDS",
                       "--json", "query HOST[:PORT]", "--help", "--version"):
            self.assertIn(option, synopsis)
        self.assertEqual(run("-h").stdout, done.stdout)

    def test_manual_page_documents_every_option_and_exit_status_of_the_help(self):
        with open(os.path.join(HERE, "..", "doc", "ntpserve.1"), encoding="utf-8") as f:
            roff = f.read().replace("\\-", "-")
        # Option tags: in --help the lines of OPTIONS indented by four
        # spaces, in the page the line after each .TP.
        help_text = run("--help").stdout
        options = help_text.split("\nOPTIONS\n")[1].split("\n\n")[0]
        help_options = set(re.findall(r"-[-\w]+", "\n".join(re.findall(r"(?m)^    (-.*)$", options))))
        tags = re.findall(r"(?m)^\.TP\n(.*)$", roff)
        page_options = set(re.findall(r"(?<![\w-])-[-a-z]+", "\n".join(tags)))
        self.assertGreaterEqual(len(help_options), 9)
        self.assertEqual(help_options, page_options)
        # Exit codes: in --help the numbers that begin a line of EXIT STATUS,
        # in the page the tags of its section.
        statuses = help_text.split("\nEXIT STATUS\n")[1].split("\n\n")[0]
        help_codes = re.findall(r"(?m)^    (\d) ", statuses)
        section = roff.split(".SH EXIT STATUS\n")[1].split("\n.SH ")[0]
        page_codes = re.findall(r"(?m)^\.TP\n\.B (\d)$", section)
        self.assertEqual(help_codes, ["0", "1", "2", "3", "4"])
        self.assertEqual(page_codes, help_codes)

    def test_version_names_the_tool_and_the_library_it_loaded(self):
        done = run("--version")
        version = os.environ["NTPSERVER_EXPECTED_VERSION"]
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (0, "ntpserve %s (libntpserver %s)\n" % (version, version), ""))

    # Every bad command line, and the first words of its one line (after
    # "ntpserve: "). Each exits 2 before anything runs, with that line alone
    # on standard error: no time in front, no usage after it.
    BAD = [
        (["--bogus"], "unknown option --bogus - see ntpserve --help"),
        (["--bogus=1"], "unknown option --bogus - "),
        (["-x"], "unknown option -x - "),
        (["--po", "12300"], "--po is not an option - write it in full: --port"),
        (["--metrics", "x"], "--metrics is not an option - write it in full: --metrics-file or "
                             "--metrics-every"),
        (["--json=1"], "--json takes no value - write --json alone"),
        (["--port"], "--port needs a value - give 0 (for 123) or 1 to 65535"),
        (["--port="], "--port needs a value - "),
        (["--port", "65536"], "--port 65536 is out of range - give 0 (for 123) or 1 to 65535"),
        (["--port=99999999999999999999"], "--port 99999999999999999999 is out of range - "),
        (["--port", "12x"], '--port "12x" is not a number - '),
        (["--port", " 80"], '--port " 80" is not a number - '),
        (["--port", "+80"], '--port "+80" is not a number - '),
        (["--port", "-1"], '--port "-1" is not a number - '),
        (["--interval", "5"], "--interval 5 is out of range - give 16 to 3600 seconds"),
        (["--interval=99999"], "--interval 99999 is out of range - give 16 to 3600 seconds"),
        (["--interval", "0"], "--interval 0 is out of range - "),
        (["--interval", "-3"], '--interval "-3" is not a number - '),
        (["--interval", ""], "--interval needs a value - "),
        (["--stats-every", "0"], "--stats-every 0 is out of range - give 1 to 86400 seconds"),
        (["--metrics-file", "/tmp/x.prom", "--metrics-every", "0"],
         "--metrics-every 0 is out of range - "),
        (["--metrics-every", "5"], "--metrics-every needs --metrics-file - "),
        (["--metrics-file="], "--metrics-file is empty - name the file to write"),
        (["--upstream", ""], "--upstream is empty - name the upstream NTP server (under systemd: "
                             "systemctl edit ntpserve, then [Service] "
                             "Environment=UPSTREAM=HOST)"),
        (["--upstream", "[::1"], 'bad --upstream "[::1" - write NAME, ADDRESS, NAME:PORT or '
                                 "[IPv6]:PORT"),
        (["--upstream", ":123"], 'bad --upstream ":123" - '),
        (["--upstream", "h:99999"], 'bad port in --upstream "h:99999" - give 0 (for 123) or 1 '
                                    "to 65535"),
        (["--upstream", "h:"], 'bad port in --upstream "h:" - '),
        (["--upstream=h:+1"], 'bad port in --upstream "h:+1" - '),
        # ::1:123 is the address ::1:123 (::0.1.1.35, off the machine) or ::1
        # with port 123: refused before anything is sent, with both forms.
        (["--upstream", "::1:123"], "ambiguous --upstream ::1:123 - write [::1]:123 for port "
                                    "123, [::1:123] for that address"),
        (["--upstream", "2001:db8::1:4123"],
         "ambiguous --upstream 2001:db8::1:4123 - write [2001:db8::1]:4123 for port 4123, "
         "[2001:db8::1:4123] for that address"),
        # A value never begins with "--": `--upstream --json` is a host left
        # out, not a host called "--json".
        (["--port", "--json"], "--port needs a value, not the option --json - "),
        (["--upstream", "--json"], "--upstream needs a value, not the option --json - "),
        (["--upstream", "--", "--json"], "--upstream needs a value, not the option -- - "),
        (["--interval", "--stats-every", "5"],
         "--interval needs a value, not the option --stats-every - "),
        (["--upstream", "h", "--interval", "--json"],
         "--interval needs a value, not the option --json - "),
        (["--help", "extra"], "--help takes no other arguments - write ntpserve --help alone"),
        (["--version", "extra"], "--version takes no other arguments - "),
        (["--json", "--version"], "--version takes no other arguments - "),
        (["-h", "--port", "1"], "-h takes no other arguments - "),
        (["12300"], 'unexpected argument "12300" - server mode takes options alone'),
        (["query"], "query needs a HOST - write ntpserve query HOST[:PORT] [--port PORT] "
                    "[--json]"),
        (["query", ""], "query needs a HOST - "),
        (["query", "h", "extra"], 'unexpected argument "extra" - a query asks one HOST'),
        (["query", "h", "--upstream", "u"], "--upstream belongs to server mode - leave it out of "
                                            "a query"),
        (["query", "h", "--interval=16"], "--interval belongs to server mode - "),
        (["query", "h", "--stats-every", "5"], "--stats-every belongs to server mode - "),
        (["query", "h", "--metrics-file", "m.prom"], "--metrics-file belongs to server mode - "),
        (["query", "h", "--port", "--json"], "--port needs a value, not the option --json - "),
        (["query", "h", "--port", "-1"], '--port "-1" is not a number - '),
        (["query", "h", "--port=65536"], "--port 65536 is out of range - "),
        (["query", "h:1", "--port", "2"], "the port is given twice, in HOST:PORT and by --port - "
                                          "give it once"),
        (["query", "[::1"], 'bad HOST "[::1" - '),
        (["query", "[::1]:65536"], 'bad port in HOST "[::1]:65536" - '),
        (["query", "::1:123"], "ambiguous HOST ::1:123 - write [::1]:123 for port 123, "
                               "[::1:123] for that address"),
        (["query", "h", "--help"], "--help takes no other arguments - "),
        (["--port", "12300", "query", "h"], '"query" must come first - write ntpserve query '),
        (["--json", "query", "h"], '"query" must come first - '),
    ]

    def test_every_bad_command_line_exits_2_with_one_line_saying_what_and_how_to_mend_it(self):
        for args, message in self.BAD:
            with self.subTest(args=args):
                done = run(*args, timeout=10)
                self.assertEqual((done.returncode, done.stdout), (2, ""))
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertTrue(done.stderr.startswith("ntpserve: " + message), done.stderr)
                what, _, mend = done.stderr[len("ntpserve: "):].partition(" - ")
                self.assertTrue(what and mend.strip(), done.stderr)

    def test_option_values_with_an_equals_sign_and_ports_of_0(self):
        # --opt=value as --opt value; an upstream port of 0 is 123, as the
        # server's --port 0 is.
        port = udp_port()
        server = Server("--port=%d" % port, "--upstream=127.0.0.1:0", "--interval=16",
                        "--stats-every=3600")
        self.addCleanup(server.finish, signal.SIGKILL)
        self.assertIn("serving SNTP on UDP port %d," % port, server.line_with("serving SNTP"))
        self.assertEqual(server.line(), "syncing with 127.0.0.1:123 every 16 s\n")
        # The query's HOST is written as --upstream's: a port inside it or
        # by --port, brackets around an IPv6 address, 0 meaning 123.
        forms = [["127.0.0.1:%d" % port], ["127.0.0.1", "--port=%d" % port],
                 ["--json", "127.0.0.1:%d" % port], ["[127.0.0.1]:%d" % port]]
        if loopback_has_ipv6():
            forms += [["[::1]:%d" % port], ["[::1]", "--port", str(port)]]
        for args in forms:
            with self.subTest(args=args):
                done = run("query", *args)
                self.assertEqual((done.returncode, done.stderr), (3, ""))  # not synchronised
                self.assertIn("ZELM", done.stdout)

    def test_a_query_port_of_0_is_123(self):
        # In a network of its own, where nothing listens on 127.0.0.1:123.
        def check():
            for args in (["127.0.0.1:0"], ["127.0.0.1", "--port", "0"], ["127.0.0.1"]):
                done = run("query", *args, "--json")
                self.assertEqual(done.returncode, 4, (args, done.stderr))
                self.assertEqual(strict_json(done.stdout)["error"],
                                 "no answer from 127.0.0.1:123 - 127.0.0.1:123: refused", args)
        in_private_network(self, check)


class ServeAndQueryTest(unittest.TestCase):
    def start(self, *args, **kwargs):
        server = Server(*args, **kwargs)
        self.addCleanup(server.finish, signal.SIGKILL)
        return server

    def check_queries(self, port):
        """ntpserve query, as JSON and as text, of the unsynchronised server
        on `port`: it answers, and the exit status says clients refuse it."""
        done = run("query", "127.0.0.1", "--port", str(port), "--json")
        self.assertEqual((done.returncode, done.stderr), (3, ""))
        self.assertTrue(done.stdout.endswith("}\n"), done.stdout)
        reply = strict_json(done.stdout)
        self.assertEqual({k: reply[k] for k in ("ok", "verdict", "server", "port", "leap",
                                                "version", "mode", "stratum", "refid")},
                         {"ok": True, "verdict": "not_synchronised", "server": "127.0.0.1",
                          "port": port, "leap": 3, "version": 4, "mode": 4, "stratum": 16,
                          "refid": "ZELM"})
        self.assertEqual([type(reply["leap"]), type(reply["stratum"])], [int, int])
        self.assertLess(abs(reply["offset_ms"]), 1000.0)

        text = run("query", "127.0.0.1", "--port", str(port))
        self.assertEqual((text.returncode, text.stderr), (3, ""))
        for line in ("leap       3 (alarm (not synchronised))", "version    4",
                     "mode       4 (server)", "stratum    16 (unsynchronised)", "refid      ZELM",
                     "verdict    not synchronised (leap 3, stratum 16): clients refuse its time"):
            self.assertRegex(text.stdout, r"(?m)^%s\n" % re.escape(line))

    def test_server_answers_queries_reports_on_sigusr1_and_stops_on_sigterm(self):
        version = os.environ["NTPSERVER_EXPECTED_VERSION"]

        ipv6 = loopback_has_ipv6()
        families = (", IPv4 and IPv6" if ipv6 else ", IPv4 only (no IPv6 here, or another "
                    "program holds the port on IPv6)")

        def text_started(server, port):
            self.assertEqual([server.line(), server.line(), server.line()],
                             ["libntpserver %s\n" % version,
                              "serving SNTP on UDP port %d%s, neighbour gate on (Ctrl-C to stop)\n"
                              % (port, families),
                              NO_UPSTREAM + "\n"])

        def json_started(server, port):
            started, unsynced = json.loads(server.line()), json.loads(server.line())
            self.assertEqual((started["event"], started["port"], started["version"],
                              started["families"], started["neighbour_gate"], sorted(started)),
                             ("started", port, version, ["ipv4", "ipv6"] if ipv6 else ["ipv4"],
                              True, ["event", "families", "neighbour_gate", "port", "time",
                                     "version"]))
            self.assertEqual((unsynced["event"], unsynced["message"]),
                             ("no_upstream", NO_UPSTREAM))

        def text_reports(server):
            stats, sync = json.loads(server.line()), json.loads(server.line())
            self.assertEqual(server.line(), "no good sync yet, not synchronised\n")
            return stats, sync

        def json_reports(server):
            report = json.loads(server.line())
            self.assertEqual((report["event"], sorted(report)),
                             ("stats", ["event", "last_sync_age_s", "root_dispersion_ms", "stats",
                                        "sync", "time"]))
            # Never synchronised: no age, and nothing served.
            self.assertEqual((report["last_sync_age_s"], report["root_dispersion_ms"]),
                             (None, None))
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
                # Both queries, and nothing of ntpserve's own at the start.
                self.assertEqual((stats["running"], stats["requests"], stats["replies"]),
                                 (1, 2, 2))
                self.assertEqual((sync["synced"], sync["upstream"]), (0, ""))

                code, out, err = server.finish(signal.SIGTERM)
                self.assertEqual((code, err), (0, ""))
                # Both queries reached the server and were answered; the
                # reports asked the server nothing themselves.
                stats = stopped(out.splitlines()[-1])
                self.assertEqual((stats["running"], stats["requests"], stats["replies"]),
                                 (0, 2, 2))

    def test_query_reaches_the_server_on_ipv6_and_by_name(self):
        if not loopback_has_ipv6():
            self.skipTest("no IPv6 on loopback here")
        port = udp_port()
        server = self.start("--port", str(port))
        self.assertIn(", IPv4 and IPv6,", server.line_with("serving SNTP"))
        hosts = ["::1"] + (["localhost"] if localhost_in_hosts_file() else [])
        for host in hosts:
            done = run("query", host, "--port", str(port), "--json")
            self.assertEqual((done.returncode, done.stderr), (3, ""), host)  # unsynchronised
            self.assertEqual(strict_json(done.stdout)["stratum"], 16, host)

    def test_ipv6_port_held_by_another_program_serves_ipv4_and_says_so(self):
        if not loopback_has_ipv6():
            self.skipTest("no IPv6 on loopback here")
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as holder:
            holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            holder.bind(("::", 0))
            port = holder.getsockname()[1]
            server = self.start("--port", str(port), "--json")
            started = json.loads(server.line())
            self.assertEqual((started["event"], started["families"]), ("started", ["ipv4"]))
            done = run("query", "127.0.0.1", "--port", str(port), "--json")
            self.assertEqual((done.returncode, done.stderr), (3, ""))  # answered, unsynchronised

    def test_a_query_that_nothing_answers_exits_4_saying_what_each_address_did(self):
        refused = RefusedPort()
        self.addCleanup(refused.close)
        silent = FakeUpstream(lambda request: None)
        self.addCleanup(silent.close)
        cases = [(refused.port, "refused", "refused", 2.5),
                 (silent.port, "no reply within 5s", "no reply", 8.0)]
        for port, said, result, within in cases:
            with self.subTest(result=result):
                message = "no answer from 127.0.0.1:%d - 127.0.0.1:%d: %s" % (port, port, said)
                began = time.monotonic()
                done = run("query", "127.0.0.1", "--port", str(port), "--json")
                self.assertLess(time.monotonic() - began, within)
                self.assertEqual(done.returncode, 4)
                self.assertEqual(json.loads(done.stdout),
                                 {"ok": False, "verdict": "no_answer", "error": message,
                                  "tried": [{"address": "127.0.0.1", "result": result}]})
                done = run("query", "127.0.0.1", "--port", str(port))
                self.assertEqual((done.returncode, done.stdout, done.stderr),
                                 (4, "", "ntpserve: %s\n" % message))

    def test_query_exit_status_tells_a_usable_server_from_an_unsynchronised_one(self):
        # What each reply says, the exit status and the verdict: usable is
        # synchronised (leap 0 to 2) at stratum 1 to 15.
        cases = [({"stratum": 1, "refid": b"GPS\0"}, 0, "usable"),
                 ({"stratum": 15, "leap": 2}, 0, "usable"),
                 ({"stratum": 16}, 3, "not_synchronised"),
                 ({"leap": 3, "stratum": 2}, 3, "not_synchronised"),
                 ({"stratum": 0, "refid": b"RATE"}, 3, "not_synchronised")]
        for fields, code, verdict in cases:
            with self.subTest(fields=fields):
                up = FakeUpstream(**fields)
                self.addCleanup(up.close)
                done = run("query", "127.0.0.1:%d" % up.port, "--json")
                self.assertEqual((done.returncode, done.stderr), (code, ""))
                reply = strict_json(done.stdout)
                self.assertEqual((reply["ok"], reply["verdict"], reply["stratum"]),
                                 (True, verdict, fields["stratum"]))
                done = run("query", "127.0.0.1:%d" % up.port)
                self.assertEqual(done.returncode, code)
                self.assertRegex(done.stdout, r"(?m)^verdict    %s" % (
                    "usable: synchronised, at stratum %d$" % fields["stratum"] if code == 0
                    else "not synchronised \\(leap"))

    def test_server_that_cannot_start_exits_1_with_the_message(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
            holder.bind(("0.0.0.0", 0))
            port = holder.getsockname()[1]
            done = run("--port", str(port))
        self.assertEqual((done.returncode, done.stdout), (1, ""))
        self.assertEqual(undated_lines(done.stderr),
                         "ntpserve: bind failed on port %d: EADDRINUSE (98) - another program "
                         "is already listening on this UDP port\n" % port)


class OutputTest(unittest.TestCase):
    """Where the lines go: dated unless the journal dates them, and a closed
    output or a hang-up that ends nothing silently."""

    def start(self, *args, **kwargs):
        server = Server(*args, **kwargs)
        self.addCleanup(server.finish, signal.SIGKILL)
        return server

    def test_text_lines_written_to_the_journal_are_not_dated(self):
        # systemd names its journal stream in JOURNAL_STREAM as DEVICE:INODE;
        # a process that inherited the variable but writes elsewhere still
        # dates its lines (every other test here runs without it).
        port = udp_port()
        server = self.start("--port", str(port), dated=False, journal=True)
        self.assertEqual(server.line(), "libntpserver %s\n"
                         % os.environ["NTPSERVER_EXPECTED_VERSION"])
        code, out, err = server.finish()
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(out.splitlines()[-1].startswith("stopped: {"), out)

        server = self.start("--port", str(port), "--json", journal=True)
        self.assertEqual(json.loads(server.line())["event"], "started")  # dated in JSON
        server.finish()

        elsewhere = dict(os.environ, JOURNAL_STREAM="8:12345")
        server = self.start("--port", str(port), env=elsewhere)
        server.line()  # dated: Server checks it

    def test_a_closed_output_is_said_once_and_the_server_serves_on(self):
        port = udp_port()
        server = self.start("--port", str(port))
        server.line_with("not synchronised")
        server.proc.stdout.close()  # the reader went away (| head)
        for _ in range(2):
            server.proc.send_signal(signal.SIGUSR1)
            time.sleep(0.3)
        self.assertIsNone(server.proc.poll(), "ntpserve ended on its closed output")
        reply = exchange(port, client_request(0x0102030405060708))
        self.assertEqual((len(reply), reply[24:32]), (48, bytes.fromhex("0102030405060708")))
        server.proc.send_signal(signal.SIGTERM)
        err = server.proc.stderr.read()
        self.assertEqual(server.proc.wait(10), 0)
        self.assertEqual(undated_lines(err),
                         "ntpserve: cannot write to standard output: EPIPE (32) - Broken pipe; "
                         "the server runs on, without its output\n")

    def test_a_query_whose_output_is_closed_fails(self):
        with FakeUpstream() as up:
            reader, writer = os.pipe()
            os.close(reader)
            done = subprocess.run([NTPSERVE, "query", "127.0.0.1", "--port", str(up.port)],
                                  stdout=writer, stderr=subprocess.PIPE, text=True, timeout=30)
            os.close(writer)
        self.assertEqual((done.returncode, done.stderr),
                         (1, "ntpserve: cannot write to standard output: EPIPE (32) - Broken "
                             "pipe\n"))

    def test_sighup_stops_with_the_last_line_unless_it_was_ignored_at_start(self):
        server = self.start("--port", str(udp_port()))
        server.line_with("not synchronised")
        code, out, err = server.finish(signal.SIGHUP)
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(out.splitlines()[-1].startswith("stopped: {"), out)

        # Under nohup, which starts it with SIGHUP ignored, a hang-up is no
        # reason to stop.
        port = udp_port()
        server = self.start("--port", str(port),
                            preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        server.line_with("not synchronised")
        server.proc.send_signal(signal.SIGHUP)
        self.assertEqual(server.lines_for(0.5), [])
        self.assertIsNone(server.proc.poll())
        self.assertEqual(len(exchange(port, client_request(1))), 48)
        code, out, err = server.finish(signal.SIGTERM)
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(out.splitlines()[-1].startswith("stopped: {"), out)

    def test_the_systemd_unit_without_an_upstream_fails_at_once_and_stays_down(self):
        with open(os.path.join(HERE, "ntpserve.service.in"), encoding="utf-8") as f:
            unit = f.read()
        service = unit.split("\n[Service]\n", 1)[1].split("\n[", 1)[0]
        settings = dict(line.split("=", 1) for line in service.splitlines()
                        if "=" in line and not line.startswith("#"))
        self.assertNotIn("Environment", settings)  # no placeholder that runs and never syncs
        self.assertEqual(settings["RestartPreventExitStatus"], "2")
        # As systemd runs it with UPSTREAM unset: ${UPSTREAM} becomes one
        # empty argument. It fails before it binds port 123.
        argv = [NTPSERVE if word == "@NTPSERVE_PATH@" else "" if word == "${UPSTREAM}" else word
                for word in shlex.split(settings["ExecStart"])]
        self.assertIn("", argv)
        done = subprocess.run(argv, capture_output=True, text=True, timeout=30)
        self.assertEqual((done.returncode, done.stdout), (2, ""))
        self.assertIn("Environment=UPSTREAM=HOST", done.stderr.splitlines()[0])


class SyncReportTest(unittest.TestCase):
    """Server mode says why it is not synchronised, and what both reports
    hold."""

    def start(self, *args, prefix=()):
        server = Server(*args, prefix=prefix)
        self.addCleanup(server.finish, signal.SIGKILL)
        return server

    def upstream(self, answer=None, family=socket.AF_INET, **fields):
        up = FakeUpstream(answer, family, **fields)
        self.addCleanup(up.close)
        return up

    def check_failure(self, spec, where, reason, prefix=(), within=5.0):
        """ntpserve --upstream SPEC prints the start, then the reason of the
        first failed sync, as text and as JSON (both run at once)."""
        text = self.start("--port", str(udp_port()), "--upstream", spec, prefix=prefix)
        js = self.start("--port", str(udp_port()), "--upstream", spec, "--json", prefix=prefix)
        self.assertEqual(text.line_with("syncing with"), "syncing with %s every 64 s\n" % where)
        self.assertEqual(text.line(within), "sync with %s failed: %s\n" % (where, reason))
        started = json.loads(js.line())
        self.assertEqual((started["event"], started["upstream_port"], started["interval"]),
                         ("started", int(where.rsplit(":", 1)[1]), 64))
        failed = json.loads(js.line(within))
        self.assertEqual({k: v for k, v in failed.items() if k != "time"},
                         {"event": "sync_failed", "upstream": started["upstream"],
                          "upstream_port": started["upstream_port"], "error": reason})
        for server in (text, js):
            code, out, err = server.finish()
            self.assertEqual((code, err), (0, ""))
            self.assertEqual(len(out.splitlines()), 1, out)
        self.assertTrue(out.startswith('{"event":"stopped"'), out)

    def test_an_unresolvable_upstream_says_so(self):
        if not private_network_allowed():
            self.skipTest("no private network namespace allowed (unshare -n)")
        # Inside a namespace of its own with no network, the look-up fails at
        # once and no packet leaves the machine.
        self.check_failure("upstream.invalid", "upstream.invalid:123",
                           'cannot resolve host "upstream.invalid" - check the name and your '
                           "DNS/network", prefix=("unshare", "-n"))

    def test_a_refusing_port_is_told_from_a_silent_one(self):
        refused = RefusedPort()
        self.addCleanup(refused.close)
        where = "127.0.0.1:%d" % refused.port
        # The port's ICMP error could be forged: the library's sync waits its
        # 5 s, and ntpserve's own request then names the refusal.
        self.check_failure(where, where, "nothing listens on %s (the port refused the request)"
                           % where, within=8.0)

        # A datagram that answers another request is no answer: the sync
        # waits on for its own, which never comes, and so does ntpserve's own
        # request after it.
        up = self.upstream(lambda r: server_reply(r, origin=bytes(8)))
        where = "127.0.0.1:%d" % up.port
        self.check_failure(where, where, NO_REPLY % up.port, within=10.0)
        self.assertEqual(up.requests, 4)  # per server: the sync and ntpserve's own request

    def test_a_rejected_reply_names_the_rule_that_refused_it(self):
        cases = [
            ({"leap": 3, "stratum": 16}, "the upstream is not synchronised (leap 3, stratum 16)"),
            ({"leap": 3, "stratum": 0, "refid": b"RATE"},
             "the upstream sent the kiss code RATE (leap 3, stratum 0)"),
            ({"stratum": 0, "refid": b"DENY"},
             "the upstream sent the kiss code DENY (leap 0, stratum 0)"),
            ({"stratum": 16}, "the upstream serves stratum 16, outside 1 to 15"),
            ({"mode": 3}, "the upstream's reply has mode 3, not server (4) or broadcast (5)"),
            ({"offset": -5000.0},
             "the upstream's clock is -5000 s from this host's, beyond the 1000 s a sync accepts"),
        ]
        for fields, reason in cases:
            with self.subTest(reason):
                up = self.upstream(**fields)
                where = "127.0.0.1:%d" % up.port
                self.check_failure(where, where, reason)
                # Per server: the sync at once, then ntpserve's own request.
                self.assertEqual(up.requests, 4)

    def test_synchronised_names_host_and_port_and_serves_the_upstream_time(self):
        cases = [(socket.AF_INET, "127.0.0.1:%d", "127.0.0.1")]
        if socket.has_ipv6:
            cases.append((socket.AF_INET6, "[::1]:%d", "::1"))
        for family, spec, host in cases:
            with self.subTest(host=host):
                try:
                    up = self.upstream(family=family, stratum=2, offset=0.25, refid=b"GPS\0")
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
                self.assertNotIn("outage_s", event)  # no failures came before it
                self.assertAlmostEqual(event["offset_ms"], 250.0, delta=50.0)

    def test_the_first_sync_is_followed_by_a_burst_that_measures_the_oscillator(self):
        # Three syncs more, each 2 s after the last began, then none until
        # the interval is out.
        up = self.upstream(stratum=2)
        server = self.start("--port", str(udp_port()), "--upstream", "127.0.0.1:%d" % up.port)
        server.line_with("synchronised")
        first = time.monotonic()
        self.assertTrue(up.wait_for_requests(4, 10.0), up.requests)
        self.assertGreater(time.monotonic() - first, 5.0)
        time.sleep(3.0)
        self.assertEqual(up.requests, 4)
        code, out, err = server.finish()
        self.assertEqual((code, err), (0, ""))

    def test_an_outage_is_reported_once_then_its_recovery_with_its_length(self):
        # Real time: two intervals of 16 s, a text and a JSON server at once.
        up = self.upstream(family=socket.AF_INET6, stratum=0, refid=b"RATE")  # a kiss of death
        where = "[::1]:%d" % up.port
        text = self.start("--port", str(udp_port()), "--upstream", where, "--interval", "16")
        js = self.start("--port", str(udp_port()), "--upstream", where, "--interval", "16",
                        "--json")
        reason = "the upstream sent the kiss code RATE (leap 0, stratum 0)"
        failed = "sync with %s failed: %s\n" % (where, reason)
        self.assertEqual(text.line_with("failed:", timeout=5.0), failed)
        self.assertEqual(json.loads(js.line_with("sync_failed", timeout=5.0))["error"], reason)

        # Each attempt is the sync and ntpserve's own request: two attempts
        # of each server.
        self.assertTrue(up.wait_for_requests(8, 25.0), (up.requests, text.read, js.read))
        up.answer = lambda r: server_reply(r, stratum=2)
        synced = text.line_with("synchronised", timeout=25.0)
        self.assertEqual(text.skipped, [])  # the second failure said nothing new
        self.assertRegex(synced, r"^synchronised to %s: serving stratum 3, offset [-+][0-9.]+ ms; "
                                 r"the outage lasted 3[23] s \(2 failed attempts\)\n$"
                         % re.escape(where))
        recovered = json.loads(js.line_with('"synchronised"', timeout=5.0))
        self.assertEqual(js.skipped, [])
        self.assertEqual((recovered["stratum"], recovered["failed_attempts"]), (3, 2))
        self.assertAlmostEqual(recovered["outage_s"], 32.0, delta=1.5)
        for server in (text, js):
            code, out, err = server.finish()
            self.assertEqual((code, err), (0, ""))
            self.assertEqual(len(out.splitlines()), 1, out)  # the last line only

    def test_stats_every_and_sigusr1_print_both_reports(self):
        up = self.upstream(stratum=1, refid=b"GPS\0", root_dispersion=0.25)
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
        summary = re.fullmatch(r"last good sync ([0-9]+) s ago, serving root dispersion "
                               r"([0-9.]+) ms\n", server.line())
        self.assertIsNotNone(summary, server.read[-1])
        self.assertLessEqual(int(summary.group(1)), 3)
        # The upstream's 250 ms, plus the error of the measurement and 15 ppm
        # of the sync's age, and up to 1000 ppm of it more until a second
        # sync has measured the rate of a host's oscillator that nothing
        # disciplines.
        self.assertTrue(250.0 < float(summary.group(2)) < 254.1, summary.group(2))

        server = self.start("--port", str(udp_port()), "--upstream", where, "--json")
        server.line_with('"synchronised"')
        time.sleep(1.2)
        server.proc.send_signal(signal.SIGUSR1)
        report = json.loads(server.line())
        self.assertEqual(report["event"], "stats")
        self.assertEqual((report["stats"]["synced"], report["sync"]["refid"],
                          report["sync"]["upstream_port"]), (1, "GPS", up.port))
        self.assertIn(report["last_sync_age_s"], (1, 2, 3))
        self.assertTrue(250.0 < report["root_dispersion_ms"] < 254.1, report)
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
                    self.assertEqual((done.returncode, done.stdout), (1, ""))
                    self.assertEqual(undated_lines(done.stderr), "ntpserve: %s\n" % message)
                    done = run(*args, "--json")
                    self.assertEqual((done.returncode, done.stderr), (1, ""))
                    failed = event(done.stdout)
                    del failed["time"]
                    self.assertEqual(failed, {"event": "start_failed", "error": message})


def host_port(host, port):
    return ("[%s]:%d" if ":" in host else "%s:%d") % (host, port)


def hosts_prefix(test, lines):
    """The command prefix that runs a program with an /etc/hosts holding
    `lines`, in a mount namespace of its own (the machine's file stays as it
    is); skips the test where that is not allowed (it needs root)."""
    fd, path = tempfile.mkstemp(suffix=".hosts")
    with os.fdopen(fd, "w") as f:
        f.write(lines)
    test.addCleanup(os.unlink, path)
    prefix = ["unshare", "-m", "--propagation", "private", "sh", "-c",
              'mount --bind "$0" /etc/hosts && exec "$@"', path]
    if subprocess.run([*prefix, "true"], capture_output=True).returncode != 0:
        test.skipTest("no private mount namespace allowed (unshare -m, as root)")
    return prefix


CLONE_NEWNET = 0x40000000
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1


def in_private_network(test, run):
    """Runs `run()` on a thread of its own that is moved into a network
    namespace of its own with loopback up, with the sockets it opens and the
    programs it starts; the rest of the process stays where it was. Its
    exception is raised here. Skips the test where that is not allowed."""
    outcome = {}

    def body():
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            if libc.unshare(CLONE_NEWNET) != 0:
                outcome["skip"] = "no private network namespace allowed (root)"
                return
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                ifreq = struct.pack("16sH14x", b"lo", 0)
                flags = struct.unpack_from("16sH", fcntl.ioctl(s, SIOCGIFFLAGS, ifreq))[1]
                fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))
            run()
        except BaseException as e:  # noqa: B902  raised again on the test's thread
            outcome["error"] = e

    worker = threading.Thread(target=body)
    worker.start()
    worker.join()
    if "skip" in outcome:
        test.skipTest(outcome["skip"])
    if "error" in outcome:
        raise outcome["error"]


def refused_datagrams(family):
    """The UDP datagrams of `family` that the calling thread's network
    namespace has refused for want of a socket (its NoPorts counter): the
    requests that reached a RefusedPort."""
    if family == socket.AF_INET6:
        with open("/proc/thread-self/net/snmp6") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("Udp6NoPorts"))
    with open("/proc/thread-self/net/snmp") as f:
        names, values = [line.split() for line in f if line.startswith("Udp:")][:2]
    return int(values[names.index("NoPorts")])


class Peer:
    """What listens at one address of a name: a fake upstream that answers
    (with reference ID AD<index>, at stratum 1), answers 1.5 s late, or
    stays silent; or a port that refuses. Counts the requests that reached
    it."""

    def __init__(self, address, role, port, index):
        self.family = socket.AF_INET6 if ":" in address else socket.AF_INET
        self.refused = None
        if role == "refuses":
            self.refused = RefusedPort(address=address, port=port)
            self.refused_before = refused_datagrams(self.family)
            return
        refid = b"AD%d" % index + b"\0"

        def answer(request):
            if role == "silent":
                return None
            if role == "late":
                time.sleep(1.5)
            return server_reply(request, stratum=1, refid=refid)
        self.up = FakeUpstream(answer, address=address, port=port)

    @property
    def requests(self):
        if self.refused is not None:
            return refused_datagrams(self.family) - self.refused_before
        return self.up.requests

    def close(self):
        (self.refused or self.up).close()


class AddressesTest(unittest.TestCase):
    """Names of two and three addresses (::1, 127.0.0.1, 127.0.0.2) from a
    private /etc/hosts, in a private network: ntpserve query asks the first,
    then the next when the latest refuses or has been silent for 0.5 s, one
    request each, shows the first reply that comes, and says what each
    address did."""

    HOSTS = "::1 dual\n127.0.0.1 dual\n::1 triple\n127.0.0.1 triple\n127.0.0.2 triple\n"
    # Roles by the resolver's order, the address whose reply is shown (None:
    # none), what each did as the JSON says it, and the requests each saw.
    ROWS = [
        ("silent, then answering", ["silent", "answers"], 1, ["no reply", "answered"], [1, 1]),
        ("answering, then silent", ["answers", "silent"], 0, ["answered", "not asked"], [1, 0]),
        ("refusing, silent, then answering", ["refuses", "silent", "answers"], 2,
         ["refused", "no reply", "answered"], [1, 1, 1]),
        ("all silent", ["silent", "silent"], None, ["no reply", "no reply"], [1, 1]),
        ("all refusing", ["refuses", "refuses"], None, ["refused", "refused"], [1, 1]),
        # Its reply comes 1 s after the second address answered: never shown.
        ("answering late, then answering", ["late", "answers"], 1, ["no reply", "answered"],
         [1, 1]),
    ]
    TEXTS = {"answered": None, "refused": "refused", "not asked": None,
             "no reply": "no reply before another address answered"}

    def setUp(self):
        self.prefix = hosts_prefix(self, self.HOSTS)
        self.order = {}
        for name in ("dual", "triple"):
            listed = subprocess.run([*self.prefix, "getent", "ahosts", name],
                                    capture_output=True, text=True, check=True).stdout
            self.order[name] = [line.split()[0] for line in listed.splitlines()
                                if line.split()[1:2] == ["DGRAM"]]
        self.assertEqual(sorted(self.order["triple"]), ["127.0.0.1", "127.0.0.2", "::1"])

    def query(self, name, *args):
        began = time.monotonic()
        done = subprocess.run([*self.prefix, NTPSERVE, "query", name, *args],
                              capture_output=True, text=True, timeout=30)
        return done, time.monotonic() - began

    def expected_lines(self, addresses, results, port):
        lines = ""
        for address, result in zip(addresses, results):
            if result == "answered":
                lines += "address    %s\n" % address
            elif result == "not asked":
                lines += "not asked  %s\n" % host_port(address, port)
            else:
                lines += "tried      %s: %s\n" % (host_port(address, port), self.TEXTS[result])
        return lines

    def check_row(self, row):
        what, roles, answers, results, requests = row
        name = "dual" if len(roles) == 2 else "triple"
        addresses = self.order[name]
        port = udp_port("127.0.0.1")
        peers = [Peer(a, role, port, i) for i, (a, role) in enumerate(zip(addresses, roles))]
        try:
            for as_json in (False, True):
                before = [p.requests for p in peers]
                done, took = self.query(name, "--port", str(port), *(["--json"] if as_json else []))
                if "late" in roles:
                    time.sleep(max(0.0, 1.6 - took))  # the late reply has gone, to no one
                seen = [p.requests - b for p, b in zip(peers, before)]
                self.assertEqual(seen, requests, (what, as_json))
                if answers is None:
                    self.assertEqual(done.returncode, 4, (what, done.stderr))
                    said = {"no reply": "no reply within 5s", "refused": "refused"}
                    message = "no answer from %s:%d - %s" % (name, port, "; ".join(
                        "%s: %s" % (host_port(a, port), said[r]) for a, r in zip(addresses, results)))
                    if roles[0] == "refuses":
                        self.assertLess(took, 1.4, what)
                    else:
                        self.assertGreater(took, 4.9, what)
                    if as_json:
                        self.assertEqual(strict_json(done.stdout), {
                            "ok": False, "verdict": "no_answer", "error": message,
                            "tried": [{"address": a, "result": r}
                                      for a, r in zip(addresses, results)]}, what)
                    else:
                        self.assertEqual((done.stdout, done.stderr),
                                         ("", "ntpserve: %s\n" % message), what)
                    continue
                self.assertEqual((done.returncode, done.stderr), (0, ""), what)
                self.assertLess(took, 1.4, what)  # neither the late reply nor the 5 s waited for
                if as_json:
                    reply = strict_json(done.stdout)
                    self.assertEqual((reply["ok"], reply["address"], reply["refid"],
                                      reply["tried"]),
                                     (True, addresses[answers], "AD%d" % answers,
                                      [{"address": a, "result": r}
                                       for a, r in zip(addresses, results)]), what)
                else:
                    self.assertIn("server     %s port %d\n%sleap " % (
                        name, port, self.expected_lines(addresses, results, port)),
                        done.stdout, what)
                    self.assertRegex(done.stdout, r"(?m)^refid +AD%d$" % answers)
        finally:
            for p in peers:
                p.close()

    def test_each_address_in_turn_and_what_each_did(self):
        in_private_network(self, lambda: [self.check_row(row) for row in self.ROWS])

    def peers(self, v4_role):
        """The port of the name's two peers: at 127.0.0.1 a fake upstream
        (or a refusing port), at ::1 a refusing port."""
        v4 = FakeUpstream() if v4_role == "answers" else RefusedPort()
        self.addCleanup(v4.close)
        v6 = RefusedPort(socket.AF_INET6, v4.port)
        self.addCleanup(v6.close)
        return v4.port

    def test_the_upstream_syncs_past_a_silent_or_refusing_address_or_says_each_refused(self):
        hosts = "::1 dual\n127.0.0.1 dual\n"
        self.prefix = hosts_prefix(self, hosts)
        order = ["::1", "127.0.0.1"]
        for first in ("refuses", "silent", "all refuse"):
            with self.subTest(first=first):
                if first == "silent":
                    v4 = FakeUpstream()
                    self.addCleanup(v4.close)
                    v6 = FakeUpstream(lambda request: None, address="::1", port=v4.port)
                    self.addCleanup(v6.close)
                    port = v4.port
                else:
                    port = self.peers("answers" if first == "refuses" else "refuses")
                where = "dual:%d" % port
                server = Server("--port", str(udp_port()), "--upstream", where,
                                prefix=self.prefix)
                self.addCleanup(server.finish, signal.SIGKILL)
                if first != "all refuse":
                    began = time.monotonic()
                    server.line_with("synchronised to %s: serving stratum 3" % where)
                    self.assertLess(time.monotonic() - began, 3.0)
                    continue
                each = ", ".join(host_port(a, port) for a in order)
                self.assertEqual(server.line_with("failed", timeout=10.0),
                                 "sync with %s failed: nothing listens on %s (each of its "
                                 "addresses refused the request: %s)\n" % (where, where, each))


class QueryDecodeTest(unittest.TestCase):
    """ntpserve query decodes what the reply says and measures with the
    reply's origin as T1."""

    def query(self, answer, *extra):
        up = FakeUpstream(answer)
        self.addCleanup(up.close)
        done = run("query", "127.0.0.1", "--port", str(up.port), *extra)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def test_root_delay_dispersion_and_leap(self):
        roots = {"root_delay": 1.5, "root_dispersion": 0x148 / 65536}
        for leap in (0, 1, 2):
            with self.subTest(leap=leap):
                answer = lambda r: server_reply(r, leap=leap, **roots)  # noqa: E731
                reply = json.loads(self.query(answer, "--json"))
                self.assertEqual((reply["leap"], reply["root_delay_ms"],
                                  reply["root_dispersion_ms"]), (leap, 1500.0, 5.005))
        text = self.query(lambda r: server_reply(r, leap=1, **roots))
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
