# SPDX-License-Identifier: MIT
"""The README's examples, run as written against the build.

Each C or Python block of the README whose first line names its file
("/* app.c: ..." or "# serve.py: ...") is saved under that name, and the
shell block after it runs in a directory laid out like the top of the source
tree after the README's build: include/ and python/ of this tree, and
build/release the build under test. The examples that build app.c against an
installed tree (CMakeLists.txt and the pkg-config commands) run against the
build installed into a temporary prefix, named in them for /opt/ntpserver.
All of it runs in a network namespace of its own with only loopback up, so
the examples' fixed port never meets another program's and nothing leaves
the machine. NTPSERVER_SOURCE_DIR and
NTPSERVER_BUILD_DIR name the tree and the directory of the built library.

Also: the systemd unit is the one that the README and the manual page
describe.
"""

import ast
import ctypes
import fcntl
import json
import os
import re
import socket
import struct
import subprocess
import tempfile
import unittest

import test_ntpserve  # noqa: F401  puts tests/support on the path
from fake_upstream import FakeUpstream  # noqa: E402

SOURCE = os.environ["NTPSERVER_SOURCE_DIR"]
BUILD = os.environ["NTPSERVER_BUILD_DIR"]
EXAMPLE_PORT = 12301
CLONE_NEWNET = 0x40000000
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1


def read(*path):
    with open(os.path.join(SOURCE, *path), encoding="utf-8") as f:
        return f.read()


def readme_blocks():
    """[(language, body)] of every fenced block of the README."""
    return re.findall(r"(?ms)^```(\w*)\n(.*?)^```$", read("README.md"))


def readme_examples():
    """{file name: (source, shell commands)} for every example that names
    its file."""
    blocks = readme_blocks()
    examples = {}
    for i, (lang, body) in enumerate(blocks):
        named = re.match(r"(?:/\*|#) (\S+\.(?:c|py)|CMakeLists\.txt):", body)
        if lang in ("c", "python", "cmake") and named:
            commands = next((b for kind, b in blocks[i + 1:] if kind == "sh"), None)
            examples[named.group(1)] = (body, commands)
    return examples


def enter_private_network():
    """Moves this process (and what it starts from now on) into a network
    namespace of its own with loopback up. False when not allowed."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        return False
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        ifreq = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack_from("16sH", fcntl.ioctl(s, SIOCGIFFLAGS, ifreq))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))
    return True


def setUpModule():
    if not enter_private_network():
        raise unittest.SkipTest("no private network namespace allowed (needs root)")


class ReadmeExamplesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.examples = readme_examples()
        cls.tmp = tempfile.TemporaryDirectory()
        cls.tree = cls.tmp.name
        os.symlink(os.path.join(SOURCE, "include"), os.path.join(cls.tree, "include"))
        os.symlink(os.path.join(SOURCE, "python"), os.path.join(cls.tree, "python"))
        os.mkdir(os.path.join(cls.tree, "build"))
        os.symlink(BUILD, os.path.join(cls.tree, "build", "release"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def example(self, name):
        self.assertIn(name, self.examples, "the README has no example named %s" % name)
        source, commands = self.examples[name]
        self.assertIsNotNone(commands, "no shell block follows the example %s" % name)
        with open(os.path.join(self.tree, name), "w", encoding="utf-8") as f:
            f.write(source)
        return commands

    def run_in_tree(self, commands):
        env = {k: v for k, v in os.environ.items()
               if k not in ("LD_LIBRARY_PATH", "PYTHONPATH", "NTPSERVER_LIBRARY")}
        env["PYTHONDONTWRITEBYTECODE"] = "1"  # python/ is the source tree's own
        return subprocess.run(["bash", "-e", "-c", commands], cwd=self.tree, env=env,
                              capture_output=True, text=True, timeout=60)

    def test_c_example_builds_runs_and_reports_its_sync(self):
        commands = self.example("app.c")
        # As written: nothing serves NTP on 127.0.0.1:123 here, so the sync
        # fails when its 5 s are over and says why, and the reports show it.
        done = self.run_in_tree(commands)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "sync failed: no reply from 127.0.0.1:123 within 5s (server "
                                      "unreachable, blocked by firewall, or not an NTP server)\n")
        stats, sync = map(json.loads, done.stdout.splitlines())
        self.assertEqual((stats["running"], stats["port"], stats["synced"]), (1, EXAMPLE_PORT, 0))
        self.assertEqual((sync["upstream"], sync["upstream_port"], sync["synced"]),
                         ("127.0.0.1", 123, 0))

        # The same program against an upstream that answers.
        up = FakeUpstream(stratum=1, refid=b"GPS\0", offset=0.25)
        self.addCleanup(up.close)
        done = subprocess.run(["./app", "127.0.0.1", str(up.port)], cwd=self.tree,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        stats, sync = map(json.loads, done.stdout.splitlines())
        self.assertEqual((stats["synced"], stats["stratum"]), (1, 2))
        self.assertEqual((sync["synced"], sync["upstream_port"], sync["refid"]), (1, up.port, "GPS"))
        self.assertAlmostEqual(sync["offset_ms"], 250.0, delta=50.0)

    def test_python_ctypes_example(self):
        done = self.run_in_tree(self.example("serve.py"))
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        stats = ast.literal_eval(done.stdout)
        self.assertEqual((stats["running"], stats["port"]), (1, EXAMPLE_PORT))

    def test_python_binding_example(self):
        # pip installs the package from python/ into a new virtual
        # environment, offline, and the example runs there.
        done = self.run_in_tree(self.example("example.py"))
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertIn("Successfully installed ntpserver-%s"
                      % os.environ["NTPSERVER_EXPECTED_VERSION"], done.stdout)
        decoded, stats, refused = done.stdout.splitlines()[-3:]
        self.assertEqual(decoded, "16 ZELM 3")
        self.assertEqual(ast.literal_eval(stats)["running"], 1)
        self.assertEqual(refused, "server is already running on port %d - stop it first"
                         % EXAMPLE_PORT)
        imported = self.run_in_tree("build/venv/bin/python -c 'import ntpserver; "
                                    "print(ntpserver.__file__)'")
        self.assertEqual(imported.returncode, 0, imported.stderr)
        venv = os.path.realpath(os.path.join(self.tree, "build", "venv"))
        module = os.path.realpath(imported.stdout.strip())
        self.assertEqual(os.path.commonpath([venv, module]), venv, module)
        self.assertTrue(module.endswith("/site-packages/ntpserver/__init__.py"), module)


class InstalledExamplesTest(unittest.TestCase):
    """app.c built against an installed tree with the README's CMake project
    and with its pkg-config commands; each program must run from where it was
    built, finding the installed library through its run path alone."""

    PREFIX = "/opt/ntpserver"

    @classmethod
    def setUpClass(cls):
        cls.examples = readme_examples()
        cls.tmp = tempfile.TemporaryDirectory()
        cls.prefix = os.path.join(cls.tmp.name, "opt", "ntpserver")
        done = subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix],
                              capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise AssertionError("cmake --install: " + done.stdout + done.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def build_and_run(self, files, commands):
        """Saves `files` ({name: text}) in a new directory and runs
        `commands` there, the prefix in them replaced by the temporary one."""
        tree = tempfile.mkdtemp(dir=self.tmp.name)
        for name, text in files.items():
            with open(os.path.join(tree, name), "w", encoding="utf-8") as f:
                f.write(text)
        self.assertIn(self.PREFIX, commands)
        env = {k: v for k, v in os.environ.items()
               if k not in ("LD_LIBRARY_PATH", "PKG_CONFIG_PATH", "PKG_CONFIG_LIBDIR")}
        done = subprocess.run(["bash", "-e", "-c", commands.replace(self.PREFIX, self.prefix)],
                              cwd=tree, env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return tree, done

    def check_app(self, tree, program, done):
        # The sync fails (nothing serves 127.0.0.1:123 here), the reports
        # follow, and the library loaded is the installed one.
        self.assertIn("sync failed: no reply from 127.0.0.1:123 within 5s", done.stderr)
        stats, sync = map(json.loads, done.stdout.splitlines()[-2:])
        self.assertEqual((stats["running"], stats["port"], sync["upstream"]),
                         (1, EXAMPLE_PORT, "127.0.0.1"))
        env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
        ldd = subprocess.run(["ldd", os.path.join(tree, program)], capture_output=True,
                             text=True, env=env, timeout=30).stdout
        loaded = re.search(r"libntpserver\.so\.1 => (\S+)", ldd)
        self.assertIsNotNone(loaded, ldd)
        self.assertEqual(os.path.realpath(os.path.dirname(loaded.group(1))),
                         os.path.realpath(os.path.join(self.prefix, "lib")))

    def test_the_cmake_project(self):
        self.assertIn("CMakeLists.txt", self.examples)
        project, commands = self.examples["CMakeLists.txt"]
        tree, done = self.build_and_run({"CMakeLists.txt": project,
                                         "app.c": self.examples["app.c"][0]}, commands)
        self.check_app(tree, "build-app/app", done)

    def test_the_pkg_config_commands(self):
        commands = [b for lang, b in readme_blocks()
                    if lang == "sh" and "pkg-config --variable=libdir ntpserver" in b]
        self.assertEqual(len(commands), 1, "one shell block builds app.c with pkg-config")
        tree, done = self.build_and_run({"app.c": self.examples["app.c"][0]}, commands[0])
        version, flags = (line.strip() for line in done.stdout.splitlines()[:2])
        self.assertEqual((version, flags), (
            os.environ["NTPSERVER_EXPECTED_VERSION"],
            "-I%s/include -L%s/lib -lntpserver" % (self.prefix, self.prefix)))
        self.check_app(tree, "app", done)


class SystemdUnitTest(unittest.TestCase):
    def test_the_readme_and_the_manual_page_describe_the_one_unit(self):
        unit = read("packaging", "ntpserve.service.in")
        service = unit.split("\n[Service]\n", 1)[1].split("\n[", 1)[0]
        settings = {}
        for line in service.splitlines():
            if "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                settings.setdefault(key, []).append(value)
        self.assertEqual(settings["ExecStart"],
                         ["@NTPSERVE_PATH@ --port 123 --upstream ${UPSTREAM} --json"])
        readme = read("README.md")
        page = read("doc", "ntpserve.1").replace("\\-", "-")
        for doc_name, text in (("README.md", readme), ("ntpserve.1", page)):
            with self.subTest(doc_name):
                self.assertIn("packaging/ntpserve.service.in", text)
                self.assertIn("lib/systemd/system/ntpserve.service", text)
                for key in settings:
                    if key not in ("ExecStart", "Environment"):
                        self.assertIn(key, text)
                for value in ("Type=notify", "ProtectSystem=strict", "Restart=on-failure",
                              "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK",
                              "SystemCallFilter=@system-service"):
                    key, _, wanted = value.partition("=")
                    self.assertIn(wanted, settings[key])
                    self.assertIn(value, text)
                self.assertIn("Environment=UPSTREAM=", text)


if __name__ == "__main__":
    unittest.main()
