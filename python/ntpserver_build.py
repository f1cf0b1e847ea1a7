# SPDX-License-Identifier: MIT
"""The build backend of the package ntpserver (pyproject.toml names it).

The package is one pure-Python module, so its wheel is a zip of that module
and its metadata: written here with the standard library alone, so that
`pip install ./python` needs nothing from an index and works offline. The
version is the library's, as ntpserver/__init__.py states it.

    python3 ntpserver_build.py DIR    lays the installed files out in DIR
                                      (the Debian package python3-ntpserver)
"""

import base64
import hashlib
import io
import os
import re
import sys
import tarfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
NAME = "ntpserver"
SUMMARY = "Python binding of libntpserver: an SNTP time server inside your program"


def version():
    with open(os.path.join(HERE, NAME, "__init__.py"), encoding="utf-8") as f:
        found = re.search(r'(?m)^__version__ = "([^"]+)"', f.read())
    if not found:
        raise RuntimeError("ntpserver/__init__.py states no __version__")
    return found.group(1)


def _dist_info():
    return "%s-%s.dist-info" % (NAME, version())


def _files():
    """[(path in the installed tree, bytes)] of every file but RECORD."""
    files = []
    package = os.path.join(HERE, NAME)
    for name in sorted(os.listdir(package)):
        if name.endswith(".py"):
            with open(os.path.join(package, name), "rb") as f:
                files.append(("%s/%s" % (NAME, name), f.read()))
    metadata = ("Metadata-Version: 2.1\nName: %s\nVersion: %s\nSummary: %s\nLicense: MIT\n"
                "Requires-Python: >=3.8\n" % (NAME, version(), SUMMARY))
    wheel = ("Wheel-Version: 1.0\nGenerator: ntpserver_build\nRoot-Is-Purelib: true\n"
             "Tag: py3-none-any\n")
    files.append((_dist_info() + "/METADATA", metadata.encode()))
    files.append((_dist_info() + "/WHEEL", wheel.encode()))
    return files


def _record(files):
    lines = []
    for path, data in files:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        lines.append("%s,sha256=%s,%d\n" % (path, digest, len(data)))
    lines.append(_dist_info() + "/RECORD,,\n")
    return "".join(lines).encode()


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    name = "%s-%s-py3-none-any.whl" % (NAME, version())
    files = _files()
    files.append((_dist_info() + "/RECORD", _record(files)))
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w",
                         zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files:
            # A fixed time, so that the same sources give the same wheel.
            info = zipfile.ZipInfo(path, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = 0o644 << 16
            wheel.writestr(info, data, zipfile.ZIP_DEFLATED)
    return name


def build_sdist(sdist_directory, config_settings=None):
    base = "%s-%s" % (NAME, version())
    name = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as sdist:
        for path in ["pyproject.toml", "ntpserver_build.py"] + [p for p, _ in _files()
                                                                 if p.startswith(NAME + "/")]:
            with open(os.path.join(HERE, path), "rb") as f:
                data = f.read()
            info = tarfile.TarInfo("%s/%s" % (base, path))
            info.size = len(data)
            info.mode = 0o644
            sdist.addfile(info, io.BytesIO(data))
    return name


def unpack_into(directory):
    """Writes the files a wheel installs (the module and its metadata,
    without RECORD) under `directory`, as a system package holds them."""
    for path, data in _files():
        target = os.path.join(directory, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: ntpserver_build.py DIR")
    unpack_into(sys.argv[1])
