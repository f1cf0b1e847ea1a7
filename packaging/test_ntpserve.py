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
import subprocess
import unittest

NTPSERVE = os.environ.get("NTPSERVE", "ntpserve")


def run(*args):
    return subprocess.run([NTPSERVE, *args], capture_output=True, text=True, timeout=30)


def udp_port(bound_to="0.0.0.0"):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((bound_to, 0))
        return s.getsockname()[1]


class Server:
    """ntpserve in server mode, stopped by process id when the test ends."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([NTPSERVE, *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)

    def line(self, timeout=5.0):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            raise AssertionError("ntpserve printed nothing within %.0f s" % timeout)
        return self.proc.stdout.readline()

    def finish(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            out, err = self.proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
        return self.proc.returncode, out, err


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


class ServeAndQueryTest(unittest.TestCase):
    def start(self, *args):
        server = Server(*args)
        self.addCleanup(server.finish, signal.SIGKILL)
        return server

    def test_json_server_answers_query_reports_on_sigusr1_and_stops_on_sigterm(self):
        port = udp_port()
        server = self.start("--port", str(port), "--json")
        self.assertEqual(json.loads(server.line()),
                         {"event": "started", "port": port,
                          "version": os.environ["NTPSERVER_EXPECTED_VERSION"]})

        done = run("query", "127.0.0.1", "--port", str(port), "--json")
        self.assertEqual(done.returncode, 0, done.stderr)
        reply = json.loads(done.stdout)
        self.assertEqual({k: reply[k] for k in ("ok", "server", "port", "leap", "version", "mode",
                                                "stratum", "refid")},
                         {"ok": True, "server": "127.0.0.1", "port": port, "leap": 3,
                          "version": 4, "mode": 4, "stratum": 16, "refid": "ZELM"})
        self.assertLess(abs(reply["offset_ms"]), 1000.0)

        text = run("query", "127.0.0.1", "--port", str(port))
        self.assertEqual(text.returncode, 0, text.stderr)
        self.assertRegex(text.stdout, r"(?m)^stratum +16 \(unsynchronised\)$")
        self.assertRegex(text.stdout, r"(?m)^refid +ZELM$")

        server.proc.send_signal(signal.SIGUSR1)
        report = json.loads(server.line())
        self.assertEqual((report["event"], sorted(report)), ("stats", ["event", "stats", "sync"]))
        stats = report["stats"]
        self.assertEqual((stats["running"], stats["requests"], stats["replies"]), (1, 2, 2))
        self.assertEqual((report["sync"]["synced"], report["sync"]["upstream"]), (0, ""))

        code, out, err = server.finish(signal.SIGTERM)
        self.assertEqual((code, err), (0, ""))
        stopped = json.loads(out.splitlines()[-1])
        self.assertEqual((stopped["event"], stopped["stats"]["running"],
                          stopped["stats"]["replies"]), ("stopped", 0, 2))

    def test_failed_query_exits_1_with_the_message(self):
        closed = udp_port("127.0.0.1")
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


if __name__ == "__main__":
    unittest.main()
