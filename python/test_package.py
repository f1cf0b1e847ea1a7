# SPDX-License-Identifier: MIT
"""The package ntpserver as pip and an index see it: the sdist carries
PKG-INFO, the licence and the sources, and builds the very wheel that the
tree builds; the wheel carries its licence and says which it is; `pip
install -e` imports the package from the tree and uninstalls cleanly. pip
runs with --no-index: the backend needs nothing from one.
"""

import base64
import csv
import email.parser
import hashlib
import io
import os
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ntpserver_build  # noqa: E402

VERSION = ntpserver_build.version()
BASE = "ntpserver-%s" % VERSION
DIST_INFO = BASE + ".dist-info"
# What the tests build and unpack, removed when they end.
SCRATCH = tempfile.TemporaryDirectory()


def tearDownModule():
    SCRATCH.cleanup()


def tree_license():
    with open(os.path.join(HERE, "..", "LICENSE"), "rb") as f:
        return f.read()


def headers(text):
    return email.parser.Parser().parsestr(text)


def build(hook, source=HERE):
    """Runs the backend's `hook` from `source` in a child, as a frontend
    does (the backend imported from there), and returns the bytes built."""
    out = tempfile.mkdtemp(dir=SCRATCH.name)
    code = ("import sys; sys.path.insert(0, %r); import ntpserver_build as b; "
            "print(b.%s(%r))" % (source, hook, out))
    done = subprocess.run([sys.executable, "-B", "-c", code], capture_output=True, text=True,
                          cwd=out, timeout=60)
    if done.returncode != 0:
        raise AssertionError("%s: %s" % (hook, done.stderr))
    with open(os.path.join(out, done.stdout.strip()), "rb") as f:
        return done.stdout.strip(), f.read()


def wheel_files(data):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return {name: z.read(name) for name in z.namelist()}


class ArchivesTest(unittest.TestCase):
    def test_the_wheel_carries_its_licence_and_a_true_record(self):
        name, data = build("build_wheel")
        self.assertEqual(name, BASE + "-py3-none-any.whl")
        files = wheel_files(data)
        self.assertEqual(sorted(files), sorted([
            "ntpserver/__init__.py", DIST_INFO + "/METADATA", DIST_INFO + "/WHEEL",
            DIST_INFO + "/licenses/LICENSE", DIST_INFO + "/RECORD"]))
        meta = headers(files[DIST_INFO + "/METADATA"].decode())
        self.assertEqual((meta["Metadata-Version"], meta["Name"], meta["Version"],
                          meta["License-Expression"], meta.get_all("License-File"),
                          meta["License"]),
                         ("2.4", "ntpserver", VERSION, "MIT", ["LICENSE"], None))
        self.assertEqual(files[DIST_INFO + "/licenses/LICENSE"], tree_license())
        record = list(csv.reader(io.StringIO(files[DIST_INFO + "/RECORD"].decode())))
        self.assertEqual(sorted(row[0] for row in record), sorted(files))
        for path, digest, size in record:
            if path.endswith("/RECORD"):
                self.assertEqual((digest, size), ("", ""))
                continue
            want = base64.urlsafe_b64encode(hashlib.sha256(files[path]).digest()).rstrip(b"=")
            self.assertEqual((digest, int(size)), ("sha256=" + want.decode(), len(files[path])),
                             path)

    def test_the_sdist_holds_pkg_info_the_licence_and_sources_and_builds_the_same_wheel(self):
        name, data = build("build_sdist")
        self.assertEqual(name, BASE + ".tar.gz")
        with tarfile.open(fileobj=io.BytesIO(data)) as sdist:
            members = {m.name: sdist.extractfile(m).read() for m in sdist.getmembers()}
            unpacked = tempfile.mkdtemp(dir=SCRATCH.name)
            # Only plain files: the data filter refuses anything else.
            sdist.extractall(unpacked, **({"filter": "data"} if hasattr(tarfile, "data_filter") else {}))
        self.assertEqual(sorted(members), sorted(
            "%s/%s" % (BASE, p) for p in ("PKG-INFO", "LICENSE", "pyproject.toml",
                                          "ntpserver_build.py", "ntpserver/__init__.py")))
        self.assertEqual(members[BASE + "/LICENSE"], tree_license())
        for source in ("pyproject.toml", "ntpserver_build.py", "ntpserver/__init__.py"):
            with open(os.path.join(HERE, source), "rb") as f:
                self.assertEqual(members["%s/%s" % (BASE, source)], f.read(), source)
        wheel_name, wheel = build("build_wheel")
        self.assertEqual(members[BASE + "/PKG-INFO"], wheel_files(wheel)[DIST_INFO + "/METADATA"])
        # Unpacked elsewhere, with no LICENSE above it: the same wheel, byte
        # for byte, and the same sdist again.
        again = os.path.join(unpacked, BASE)
        self.assertEqual(build("build_wheel", again), (wheel_name, wheel))
        self.assertEqual(build("build_sdist", again), (name, data))


class EditableInstallTest(unittest.TestCase):
    def test_pip_install_e_imports_from_the_tree_and_uninstalls_cleanly(self):
        venv = os.path.join(SCRATCH.name, "venv")
        subprocess.run([sys.executable, "-m", "venv", venv], check=True, timeout=120)
        python = os.path.join(venv, "bin", "python")
        pip = [python, "-m", "pip", "--disable-pip-version-check", "--no-input"]

        def site_packages():
            done = subprocess.run([python, "-c", "import sysconfig; "
                                   "print(sysconfig.get_paths()['purelib'])"],
                                  capture_output=True, text=True, check=True)
            path = done.stdout.strip()
            return sorted(n for n in os.listdir(path) if "ntpserver" in n)

        self.assertEqual(site_packages(), [])
        done = subprocess.run([*pip, "install", "--no-index", "-e", HERE], capture_output=True,
                              text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(site_packages(), ["__editable__.%s.pth" % BASE, DIST_INFO])
        # From another directory, so that only the .pth can lead it here.
        done = subprocess.run(
            [python, "-B", "-c", "import importlib.metadata as m, ntpserver; "
             "print(ntpserver.__file__); print(m.version('ntpserver')); "
             "print(m.metadata('ntpserver')['License-Expression'])"],
            capture_output=True, text=True, cwd=SCRATCH.name, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines(), [
            os.path.join(HERE, "ntpserver", "__init__.py"), VERSION, "MIT"])
        done = subprocess.run([*pip, "uninstall", "-y", "ntpserver"], capture_output=True,
                              text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(site_packages(), [])


if __name__ == "__main__":
    unittest.main()
