# SPDX-License-Identifier: MIT
"""ntpserve as a service: its start line from its own sockets, in network
namespaces made for each case; its stop while a sync waits; its threads'
names; the sd_notify protocol to a fake NOTIFY_SOCKET; and the systemd
unit's own sandbox, read from the generated unit and applied to a real
ntpserve on port 123 (packaging/unit_sandbox.py), where the neighbour gate
must be on. NTPSERVE names the program under test, SECCOMP_EXEC the filter
loader (tests/support/programs), CMAKE and NTPSERVER_SOURCE_DIR how the
install generates the unit, NTPSERVER_SANITIZE the sanitizers of the build.
"""

import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from fake_upstream import FakeUpstream, server_reply  # noqa: E402
from test_ntpserve import (NTPSERVE, Server, client_request, event, run,  # noqa: E402
                           undated_lines, udp_port)
import unit_sandbox  # noqa: E402

CLONE_NEWNET = 0x40000000
KISS = {"stratum": 0, "refid": b"RATE"}
KISS_REASON = "the upstream sent the kiss code RATE (leap 0, stratum 0)"
_libc = ctypes.CDLL(None, use_errno=True)


def fresh_network(test, *commands):
    """Moves this process, and what it starts from now on, into a network
    namespace of its own with loopback up, then runs each `ip` command
    there; skips the test where that is not allowed (it needs root). The
    namespace goes with the last socket and process in it."""
    if shutil.which("ip") is None:
        test.skipTest("no ip command (package iproute2)")
    if _libc.unshare(CLONE_NEWNET) != 0:
        test.skipTest("no private network namespace allowed (needs root)")
    for command in (["link", "set", "lo", "up"], *commands):
        subprocess.run(["ip", *command], check=True, capture_output=True, timeout=30)


def started_server(test, *args, **kwargs):
    """ntpserve in server mode (test_ntpserve.Server), killed when the test
    ends if it still runs."""
    server = Server(*args, **kwargs)
    test.addCleanup(lambda: server.proc.poll() is None and server.finish(signal.SIGKILL))
    return server


def nothing_more(sock):
    """True when nothing waits on `sock`."""
    sock.setblocking(False)
    try:
        sock.recv(4096)
    except BlockingIOError:
        return True
    return False


def counters(line):
    """(requests, replies) of a stop line, text or JSON."""
    stats = (json.loads(line)["stats"] if line.startswith("{")
             else json.loads(line[len("stopped: "):]))
    return stats["requests"], stats["replies"]


def exchange6(address, port, timeout=2.0):
    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(client_request(0x0102030405060708), (address, port))
        return s.recv(512)


class StartLineTest(unittest.TestCase):
    """The families served, told from the process's own sockets: nothing is
    sent to its own server, so the counters start at 0."""

    VETH = [["link", "add", "ntpsv0", "type", "veth", "peer", "name", "ntpsv1"],
            ["addr", "add", "fd00:5e::1/64", "dev", "ntpsv0", "nodad"],
            ["link", "set", "ntpsv0", "up"], ["link", "set", "ntpsv1", "up"],
            ["-6", "addr", "del", "::1/128", "dev", "lo"]]

    def started(self, port, *options):
        """ntpserve's start (text or JSON) and its counters at the stop that
        follows at once."""
        server = started_server(self, "--port", str(port), *options)
        if options:
            lines = [server.line()]
        else:
            lines = [server.line(), server.line()]
        code, out, err = server.finish()
        self.assertEqual((code, err), (0, ""))
        return lines, counters(out.splitlines()[-1])

    def check(self, port, families):
        text = ("IPv4 and IPv6" if "ipv6" in families
                else "IPv4 only (no IPv6 here, or another program holds the port on IPv6)")
        lines, counted = self.started(port)
        self.assertEqual(lines[1], "serving SNTP on UDP port %d, %s, neighbour gate on "
                                   "(Ctrl-C to stop)\n" % (port, text))
        self.assertEqual(counted, (0, 0))
        lines, counted = self.started(port, "--json")
        started = event(lines[0])
        self.assertEqual((started["event"], started["families"], started["neighbour_gate"]),
                         ("started", families, True))
        self.assertEqual(counted, (0, 0))

    def test_loopback_with_ipv6(self):
        fresh_network(self)
        port = udp_port()
        self.check(port, ["ipv4", "ipv6"])

    def test_ipv6_on_a_link_without_the_loopback_address(self):
        # A request to [::1] would go nowhere, yet IPv6 clients are served.
        fresh_network(self, *self.VETH)
        port = udp_port()
        self.check(port, ["ipv4", "ipv6"])
        server = started_server(self, "--port", str(port))
        server.line_with("serving SNTP")
        self.assertEqual(len(exchange6("fd00:5e::1", port)), 48)
        with self.assertRaises(OSError):
            exchange6("::1", port, timeout=0.5)

    def test_ipv6_port_held_by_a_silent_program(self):
        fresh_network(self)
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as holder:
            holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            holder.bind(("::", 0))
            port = holder.getsockname()[1]
            self.check(port, ["ipv4"])
            self.assertTrue(nothing_more(holder))  # it was sent nothing


class StopTest(unittest.TestCase):
    """SIGINT, SIGTERM and SIGHUP stop ntpserve within 0.5 s whatever its
    sync does, with its stop line last."""

    def test_a_stop_is_prompt_during_a_sync_and_between_syncs(self):
        silent = FakeUpstream(lambda request: None)
        self.addCleanup(silent.close)
        good = FakeUpstream(stratum=2)
        self.addCleanup(good.close)
        cases = [("SIGINT during a sync", silent, [signal.SIGINT]),
                 ("SIGTERM during a sync", silent, [signal.SIGTERM]),
                 ("SIGHUP during a sync", silent, [signal.SIGHUP]),
                 ("two SIGINTs during a sync", silent, [signal.SIGINT, signal.SIGINT]),
                 ("SIGTERM between syncs", good, [signal.SIGTERM])]
        for name, upstream, signals in cases:
            with self.subTest(name):
                asked = upstream.requests
                server = started_server(self, "--port", str(udp_port()), "--upstream",
                                        "127.0.0.1:%d" % upstream.port)
                if upstream is good:
                    server.line_with("synchronised to")
                # The sync's request has come: ntp_sync_now waits for its
                # reply (none comes from the silent one, for 5 s).
                self.assertTrue(upstream.wait_for_requests(asked + 1, 5.0))
                began = time.monotonic()
                for sig in signals:
                    server.proc.send_signal(sig)
                server.proc.wait(timeout=10)
                took = time.monotonic() - began
                code, out, err = server.finish()
                self.assertEqual((code, err), (0, ""))
                self.assertLess(took, 0.5)
                self.assertTrue(out.splitlines()[-1].startswith("stopped: {"), out)


class ThreadNamesTest(unittest.TestCase):
    def test_every_thread_has_a_name_of_its_own(self):
        up = FakeUpstream(stratum=2)
        self.addCleanup(up.close)
        server = started_server(self, "--port", str(udp_port()), "--upstream",
                                "127.0.0.1:%d" % up.port)
        server.line_with("synchronised to")
        tasks = "/proc/%d/task" % server.proc.pid
        names = []
        for task in os.listdir(tasks):
            with open(os.path.join(tasks, task, "comm"), encoding="utf-8") as f:
                names.append(f.read().strip())
        ours = sorted(names)
        if "thread" in os.environ.get("NTPSERVER_SANITIZE", "") and ours.count("ntpserve") == 2:
            ours.remove("ntpserve")  # ThreadSanitizer's own thread keeps the program's name
        # The main thread, the library's server thread and ntpserve's own
        # sync thread (it drives the syncs: the library starts none).
        self.assertEqual(ours, ["ntp-server", "ntpserve", "ntpserve-sync"])
        if shutil.which("ps"):
            listed = subprocess.run(["ps", "-L", "-o", "comm=", "-p", str(server.proc.pid)],
                                    capture_output=True, text=True, check=True).stdout
            self.assertEqual(sorted(listed.split()), sorted(names))
        code, _, err = server.finish()
        self.assertEqual((code, err), (0, ""))


class NotifyTest(unittest.TestCase):
    """The sd_notify protocol as systemd reads it from a service of
    Type=notify: datagrams to the socket NOTIFY_SOCKET names."""

    def listener(self, abstract=False):
        """A socket in systemd's place and the NOTIFY_SOCKET that names it."""
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(sock.close)
        if abstract:
            name = "ntpserve-test-%d-%d" % (os.getpid(), time.monotonic_ns())
            sock.bind("\0" + name)
            return sock, "@" + name
        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory)
        path = os.path.join(directory, "notify")
        sock.bind(path)
        return sock, path

    def start(self, named, *args):
        env = {k: v for k, v in os.environ.items() if k != "JOURNAL_STREAM"}
        env["NOTIFY_SOCKET"] = named
        server = started_server(self, *args, env=env)
        return server

    def message(self, sock, timeout=5.0):
        sock.settimeout(timeout)
        return sock.recv(4096).decode()

    def test_ready_once_serving_then_each_change_then_stopping(self):
        up = FakeUpstream(stratum=2)
        self.addCleanup(up.close)
        where = "127.0.0.1:%d" % up.port
        for abstract in (False, True):
            with self.subTest(abstract=abstract):
                sock, named = self.listener(abstract)
                server = self.start(named, "--port", str(udp_port()), "--upstream", where)
                self.assertEqual(self.message(sock),
                                 "READY=1\nSTATUS=not synchronised yet: measuring " + where)
                # Ready after the start line, which is out already.
                self.assertIn("serving SNTP", server.line(timeout=0.5) + server.line(timeout=0.5))
                status = self.message(sock)
                self.assertRegex(status, r"^STATUS=synchronised to %s, serving stratum 3, "
                                         r"offset [-+][0-9]+\.[0-9]{3} ms$" % where)
                server.proc.send_signal(signal.SIGTERM)
                self.assertEqual(self.message(sock), "STOPPING=1\nSTATUS=stopping")
                code, _, err = server.finish()
                self.assertEqual((code, err), (0, ""))
                self.assertTrue(nothing_more(sock))

    def test_a_failed_sync_is_the_status(self):
        up = FakeUpstream(**KISS)
        self.addCleanup(up.close)
        sock, named = self.listener()
        self.start(named, "--port", str(udp_port()), "--upstream", "127.0.0.1:%d" % up.port)
        self.assertTrue(self.message(sock).startswith("READY=1\n"))
        self.assertEqual(self.message(sock), "STATUS=not synchronised: " + KISS_REASON)

    def test_a_socket_that_cannot_be_reached_is_said_once_and_it_serves_on(self):
        port = udp_port()
        named = "/nonexistent-ntpserve-test/notify"
        server = self.start(named, "--port", str(port))
        server.line_with("not synchronised")
        self.assertEqual(run("query", "127.0.0.1", "--port", str(port)).returncode, 3)  # unsynchronised
        code, _, err = server.finish()
        self.assertEqual(code, 0)
        # READY, then STOPPING failed alike: one line for both.
        self.assertEqual(undated_lines(err),
                         "ntpserve: cannot notify systemd at NOTIFY_SOCKET=%s: ENOENT (2) - "
                         "No such file or directory\n" % named)


class UnitSandboxTest(unittest.TestCase):
    """The generated unit's own restrictions on a real ntpserve: the
    seccomp filter of its SystemCallFilter=, RestrictAddressFamilies= and
    the other filters it asks for, an unprivileged user with just
    CAP_NET_BIND_SERVICE, a /proc with its hidepid= and subset=, on port
    123 of a network namespace of its own. The server runs as the unit
    says, syncs by name, reports, answers, fails as it should and stops;
    and the neighbour gate is on."""

    @classmethod
    def setUpClass(cls):
        if os.environ.get("NTPSERVER_SANITIZE"):
            # LeakSanitizer's tracer at exit, for one, calls ptrace, which
            # the filter forbids: the unit is for the program as it ships.
            raise unittest.SkipTest("an instrumented ntpserve makes calls that the unit forbids")
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root: port 123, a user to become, namespaces")
        missing = unit_sandbox.missing_tools()
        if missing:
            raise unittest.SkipTest("missing: " + ", ".join(missing))
        cls.tmp = tempfile.mkdtemp()
        os.chmod(cls.tmp, 0o755)  # the service's user sends to the notify socket in it
        source = os.environ["NTPSERVER_SOURCE_DIR"]
        # The unit as `cmake --install` writes it, naming this build's
        # ntpserve.
        subprocess.run([os.environ["CMAKE"], "-DNTP_OUT=" + cls.tmp,
                        "-DNTP_TEMPLATES=" + os.path.join(source, "packaging",
                                                          "ntpserve.service.in"),
                        "-DNTP_BINDIR=" + os.path.dirname(os.path.abspath(NTPSERVE)),
                        "-DNTP_LIBDIR=lib", "-DNTP_INCLUDEDIR=include",
                        "-DPROJECT_VERSION=" + os.environ["NTPSERVER_EXPECTED_VERSION"],
                        "-DCMAKE_INSTALL_PREFIX=/usr", "-P",
                        os.path.join(source, "cmake", "install_time.cmake")],
                       check=True, capture_output=True, timeout=60)
        with open(os.path.join(cls.tmp, "ntpserve.service"), encoding="utf-8") as f:
            cls.unit = f.read()
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "test", "-x",
                  NTPSERVE]
        if subprocess.run(nobody).returncode != 0:
            shutil.rmtree(cls.tmp)
            raise unittest.SkipTest("the service's user cannot run %s" % NTPSERVE)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        fresh_network(self)

    def serve(self, unit, upstream, *extra):
        """ntpserve as the unit starts it, with UPSTREAM=`upstream`, inside
        the unit's sandbox, with systemd's notification socket."""
        argv = unit_sandbox.exec_start(unit, {"UPSTREAM": upstream})
        self.assertEqual(os.path.realpath(argv[0]), os.path.realpath(NTPSERVE))
        prefix = unit_sandbox.sandbox_prefix(unit, os.path.join(self.tmp, "filter"),
                                             os.environ["SECCOMP_EXEC"])
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(notify.close)
        path = os.path.join(self.tmp, "notify")
        if os.path.exists(path):
            os.unlink(path)
        notify.bind(path)
        os.chmod(path, 0o777)
        env = {k: v for k, v in os.environ.items() if k != "JOURNAL_STREAM"}
        env["NOTIFY_SOCKET"] = path
        server = started_server(self, *argv[1:], *extra, prefix=prefix, env=env)
        return server, notify, prefix

    def gate_failures(self, unit):
        """What is wrong when ntpserve runs in `unit`'s sandbox, as a list
        of faults: empty when it serves with every protection on."""
        up = FakeUpstream(stratum=2)
        self.addCleanup(up.close)
        server, notify, prefix = self.serve(unit, "localhost:%d" % up.port)
        faults = []
        started = event(server.line())
        if (started["port"], started["families"]) != (123, ["ipv4", "ipv6"]):
            faults.append("serves %r" % started)
        if not started["neighbour_gate"]:
            faults.append("the neighbour gate is off: " + started["neighbour_gate_off"])
        notify.settimeout(5.0)
        if not notify.recv(4096).startswith(b"READY=1\n"):
            faults.append("no READY=1")
        synced = event(server.line())
        if (synced["event"], synced["stratum"]) != ("synchronised", 3):
            faults.append("no sync: %r" % synced)
        server.proc.send_signal(signal.SIGUSR1)
        if event(server.line())["root_dispersion_ms"] is None:
            faults.append("the report found no reply of its own server")
        query = subprocess.run([*prefix, NTPSERVE, "query", "127.0.0.1", "--port", "123",
                                "--json"], capture_output=True, text=True, timeout=30)
        if query.returncode != 0 or json.loads(query.stdout)["stratum"] != 3:
            faults.append("query: %d %s %s" % (query.returncode, query.stdout, query.stderr))
        code, out, err = server.finish()
        if (code, err) != (0, "") or event(out.splitlines()[-1])["event"] != "stopped":
            faults.append("stop: exit %d, %r, %r" % (code, out, err))
        return faults

    def test_the_unit_serves_with_the_gate_on_and_a_unit_without_netlink_fails(self):
        self.assertEqual(self.gate_failures(self.unit), [])
        # The same test, of a copy of the unit that forbids netlink.
        lines = self.unit.splitlines(keepends=True)
        families = [i for i, line in enumerate(lines)
                    if line.startswith("RestrictAddressFamilies=")]
        self.assertEqual(len(families), 1)
        lines[families[0]] = "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
        fresh_network(self)
        faults = self.gate_failures("".join(lines))
        self.assertEqual(len(faults), 1, faults)
        self.assertEqual(faults[0],
                         "the neighbour gate is off: no netlink socket: socket(AF_NETLINK) fails "
                         "with EAFNOSUPPORT (97) - Address family not supported by protocol (a "
                         "sandbox forbids it; under systemd, RestrictAddressFamilies= must allow "
                         "AF_NETLINK)")

    def test_failures_and_a_stop_during_a_sync_under_the_unit(self):
        kiss = FakeUpstream(**KISS)
        self.addCleanup(kiss.close)
        silent = FakeUpstream(lambda request: None)
        self.addCleanup(silent.close)
        # The name look-up of a name that does not resolve (nothing to ask
        # in this namespace), a reply refused with ntpserve's own request
        # for the reason, and a stop while a sync waits.
        cases = [("upstream.invalid", 'cannot resolve host "upstream.invalid" - check the name '
                  "and your DNS/network"),
                 ("127.0.0.1:%d" % kiss.port, KISS_REASON)]
        for upstream, reason in cases:
            with self.subTest(upstream):
                server, _, _ = self.serve(self.unit, upstream)
                self.assertEqual(event(server.line())["event"], "started")
                failed = event(server.line(timeout=8.0))
                self.assertEqual((failed["event"], failed["error"]), ("sync_failed", reason))
                code, _, err = server.finish()
                self.assertEqual((code, err), (0, ""))
        asked = silent.requests
        server, _, _ = self.serve(self.unit, "127.0.0.1:%d" % silent.port)
        self.assertTrue(silent.wait_for_requests(asked + 1, 5.0))
        began = time.monotonic()
        server.proc.send_signal(signal.SIGTERM)
        server.proc.wait(timeout=10)
        self.assertLess(time.monotonic() - began, 0.5)
        code, out, err = server.finish()
        self.assertEqual((code, err, event(out.splitlines()[-1])["event"]), (0, "", "stopped"))


if __name__ == "__main__":
    unittest.main()
