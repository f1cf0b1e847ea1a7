# SPDX-License-Identifier: MIT
"""ntpserve --metrics-file as Prometheus reads it: the file is parsed with
prometheus_client's own parser of the text format (Debian's
python3-prometheus-client, which scripts/deps.sh test installs; the
interpreter it is installed for runs this test) and every value is checked
against the JSON that ntpserve prints: the start line, and both reports on
SIGUSR1. Failed syncs are counted by cause. The file is always whole, is
readable by everyone, and goes when the server stops.
"""

import json
import os
import signal
import stat
import subprocess
import tempfile
import time
import unittest

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:  # said by the test, not as a crash of the loader
    text_string_to_metric_families = None

import test_ntpserve  # noqa: F401  puts tests/support on the path
from fake_upstream import FakeUpstream
from refused_port import RefusedPort
from test_ntpserve import NTPSERVE, Server, private_network_allowed, run, udp_port

CAUSES = ["unresolved", "refused", "no_reply", "rejected", "clock_stepped", "other"]


def parse(text):
    """{family name: {sample name and labels: value}}, with each family's
    type and help, from prometheus_client's parser."""
    families = {}
    for family in text_string_to_metric_families(text):
        families[family.name] = (family.type, family.documentation, {
            (s.name, tuple(sorted(s.labels.items()))): s.value for s in family.samples})
    return families


class MetricsTest(unittest.TestCase):
    def setUp(self):
        if text_string_to_metric_families is None:
            self.fail("no prometheus_client for this interpreter (scripts/deps.sh test installs "
                      "python3-prometheus-client)")
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.dir = scratch.name

    def start(self, *args, name="ntpserve.prom", prefix=()):
        path = os.path.join(self.dir, name)
        server = Server("--port", str(udp_port()), "--json", "--metrics-file", path,
                        "--metrics-every", "1", *args, prefix=prefix)
        self.addCleanup(server.finish, signal.SIGKILL)
        started = json.loads(server.line())
        self.assertEqual(started["event"], "started")
        return server, path, started

    def read(self, path):
        with open(path, encoding="utf-8") as f:
            return parse(f.read())

    def wait_for(self, path, check, timeout=12.0):
        """The parsed file once `check` holds of it (it is rewritten every
        second), or the test fails with the last one read."""
        deadline = time.monotonic() + timeout
        while True:
            metrics = self.read(path)
            if check(metrics):
                return metrics
            if time.monotonic() > deadline:
                self.fail("the metrics never came to hold: %r" % metrics)
            time.sleep(0.2)

    def reports(self, server):
        server.proc.send_signal(signal.SIGUSR1)
        return json.loads(server.line_with('"event":"stats"'))

    def file_between_reports(self, server, path):
        """The file written between two SIGUSR1 reports that agree, so that
        no sync and no request came between them, and the later report."""
        for _ in range(5):
            before = self.reports(server)
            written = os.stat(path).st_mtime_ns
            deadline = time.monotonic() + 5.0
            while os.stat(path).st_mtime_ns == written and time.monotonic() < deadline:
                time.sleep(0.05)
            metrics = self.read(path)
            after = self.reports(server)
            if (before["stats"], before["sync"]) == (after["stats"], after["sync"]):
                return metrics, before, after
        self.fail("the reports never agreed twice in a row")

    def value(self, metrics, name, labels=()):
        family = name[:-len("_total")] if name.endswith("_total") else name
        return metrics[family][2][(name, tuple(sorted(labels)))]

    def test_a_synchronised_server_as_its_reports_say(self):
        up = FakeUpstream(stratum=1, refid=b"GPS\0", root_dispersion=0.25, offset=0.0125)
        self.addCleanup(up.close)
        server, path, started = self.start("--upstream", "127.0.0.1:%d" % up.port)
        server.line_with('"event":"synchronised"')
        port = started["port"]
        for _ in range(3):
            done = run("query", "127.0.0.1:%d" % port)
            self.assertEqual(done.returncode, 0, done.stderr)
        self.wait_for(path, lambda m: self.value(m, "ntpserve_replies_total") == 3)
        metrics, before, report = self.file_between_reports(server, path)
        stats, sync = report["stats"], report["sync"]

        # Every family has its type and help; the units are in the names.
        types = {name: family[0] for name, family in metrics.items()}
        self.assertEqual(types, {
            "ntpserve_requests": "counter", "ntpserve_replies": "counter",
            "ntpserve_synchronised": "gauge", "ntpserve_stratum": "gauge",
            "ntpserve_sync_offset_seconds": "gauge", "ntpserve_sync_delay_seconds": "gauge",
            "ntpserve_root_dispersion_seconds": "gauge", "ntpserve_last_sync_age_seconds": "gauge",
            "ntpserve_sync_failures": "counter", "ntpserve_neighbour_gate_enabled": "gauge"})
        for name, family in metrics.items():
            self.assertTrue(family[1], name)

        v = lambda name, *labels: self.value(metrics, name, labels)  # noqa: E731
        self.assertEqual((v("ntpserve_requests_total"), v("ntpserve_replies_total")),
                         (stats["requests"], stats["replies"]))
        self.assertEqual(stats["requests"], 3)  # the queries alone: ntpserve asked nothing
        self.assertEqual((v("ntpserve_synchronised"), v("ntpserve_stratum")),
                         (stats["synced"], stats["stratum"]))
        self.assertEqual((stats["synced"], stats["stratum"]), (1, 2))
        # The report's milliseconds, in seconds (to the digits both print).
        self.assertAlmostEqual(v("ntpserve_sync_offset_seconds"), sync["offset_ms"] / 1000,
                               delta=1e-9)
        self.assertAlmostEqual(v("ntpserve_sync_delay_seconds"), sync["delay_ms"] / 1000,
                               delta=1e-9)
        self.assertAlmostEqual(v("ntpserve_sync_offset_seconds"), 0.0125, delta=0.005)
        # The age and the root dispersion as the file was written, between
        # the two reports (whose ages are whole seconds): the report's root
        # dispersion at the file's age.
        age = v("ntpserve_last_sync_age_seconds")
        self.assertTrue(before["last_sync_age_s"] - 0.5 <= age <= report["last_sync_age_s"] + 0.5,
                        (age, before["last_sync_age_s"], report["last_sync_age_s"]))
        dispersion_ms = v("ntpserve_root_dispersion_seconds") * 1000
        self.assertAlmostEqual(dispersion_ms, sync["root_dispersion_ms"]
                               + sync["dispersion_ppm"] * 1e-3 * age, delta=1e-3)
        self.assertTrue(before["root_dispersion_ms"] - 0.001 <= dispersion_ms
                        <= report["root_dispersion_ms"] + 0.001,
                        (dispersion_ms, before["root_dispersion_ms"],
                         report["root_dispersion_ms"]))
        self.assertGreater(dispersion_ms, 250.0)  # the upstream's own, and more
        self.assertEqual([v("ntpserve_sync_failures_total", ("reason", c)) for c in CAUSES],
                         [0] * len(CAUSES))
        self.assertEqual(v("ntpserve_neighbour_gate_enabled"),
                         1 if started["neighbour_gate"] else 0)

        # Whole, for everyone to read, alone in its directory, and gone with
        # the server.
        self.assertEqual(os.listdir(self.dir), ["ntpserve.prom"])
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644)
        code, _, err = server.finish()
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(os.listdir(self.dir), [])

    def test_failed_syncs_are_counted_by_cause(self):
        # Each server's upstream fails its first sync for one cause; they
        # run side by side (a silent upstream costs 5 s and 1.5 s more).
        rejects = FakeUpstream(leap=3, stratum=16)
        silent = FakeUpstream(lambda request: None)
        refused = RefusedPort()
        for peer in (rejects, silent, refused):
            self.addCleanup(peer.close)
        upstreams = [("rejected", "127.0.0.1:%d" % rejects.port, ()),
                     ("no_reply", "127.0.0.1:%d" % silent.port, ()),
                     ("refused", "127.0.0.1:%d" % refused.port, ())]
        if private_network_allowed():
            # Inside a network of its own the look-up fails at once, and
            # nothing leaves the machine.
            upstreams.append(("unresolved", "upstream.invalid", ("unshare", "-n")))
        servers = []
        for cause, where, prefix in upstreams:
            server, path, _ = self.start("--upstream", where, name=cause + ".prom",
                                         prefix=prefix)
            servers.append((cause, server, path))
        for cause, server, path in servers:
            with self.subTest(cause=cause):
                server.line_with('"event":"sync_failed"', timeout=10.0)
                counts = lambda m: [self.value(  # noqa: E731
                    m, "ntpserve_sync_failures_total", (("reason", c),)) for c in CAUSES]
                metrics = self.wait_for(path, lambda m: counts(m)[CAUSES.index(cause)] >= 1)
                self.assertEqual([n > 0 for n in counts(metrics)], [c == cause for c in CAUSES])
                report = self.reports(server)
                self.assertEqual((self.value(metrics, "ntpserve_synchronised"),
                                  self.value(metrics, "ntpserve_stratum")),
                                 (report["stats"]["synced"], report["stats"]["stratum"]))
                self.assertEqual(report["stats"]["stratum"], 16)
                # Never synchronised: nothing measured, served or aged.
                for name in ("ntpserve_sync_offset_seconds", "ntpserve_sync_delay_seconds",
                             "ntpserve_root_dispersion_seconds",
                             "ntpserve_last_sync_age_seconds"):
                    self.assertNotIn(name, metrics)
                self.assertEqual(report["last_sync_age_s"], None)
                server.finish()
        self.assertEqual(os.listdir(self.dir), [])

    def test_a_file_that_cannot_be_written_stops_the_start(self):
        missing = os.path.join(self.dir, "no-such-directory", "ntpserve.prom")
        done = subprocess.run([NTPSERVE, "--port", str(udp_port()), "--metrics-file", missing],
                              capture_output=True, text=True, timeout=30)
        self.assertEqual((done.returncode, done.stdout), (1, ""))
        self.assertIn("ntpserve: cannot create a file beside %s: ENOENT (2)" % missing,
                      done.stderr)


if __name__ == "__main__":
    unittest.main()
