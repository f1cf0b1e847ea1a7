# SPDX-License-Identifier: MIT
"""The build backend of the package ntpserver (pyproject.toml names it).

The package is one pure-Python module, so its wheel is a zip of that module
and its metadata: written here with the standard library alone, so that
`pip install ./python` needs nothing from an index and works offline. The
version is the library's, as ntpserver/__init__.py states it. The hooks are
those of PEP 517 (wheel, sdist) and PEP 660 (an editable install, `pip
install -e ./python`, which imports the package from this directory). The
licence is the source tree's LICENSE, or the copy beside this file in an
unpacked sdist.

    python3 ntpserver_build.py DIR    lays the installed files out in DIR
                                      (the Debian package python3-ntpserver)
"""

import base64
import gzip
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
# A fixed time in every archive, so that the same sources give the same bytes.
FIXED_TIME = (1980, 1, 1, 0, 0, 0)


def version():
    with open(os.path.join(HERE, NAME, "__init__.py"), encoding="utf-8") as f:
        found = re.search(r'(?m)^__version__ = "([^"]+)"', f.read())
    if not found:
        raise RuntimeError("ntpserver/__init__.py states no __version__")
    return found.group(1)


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def _license():
    for path in (os.path.join(HERE, "LICENSE"), os.path.join(HERE, "..", "LICENSE")):
        if os.path.isfile(path):
            return _read(path)
    raise RuntimeError("no LICENSE beside %s or in the tree above it" % HERE)


def metadata():
    """The core metadata (PKG-INFO in the sdist, METADATA in the wheel)."""
    return ("Metadata-Version: 2.4\nName: %s\nVersion: %s\nSummary: %s\n"
            "License-Expression: MIT\nLicense-File: LICENSE\nRequires-Python: >=3.8\n"
            % (NAME, version(), SUMMARY)).encode()


def _dist_info():
    return "%s-%s.dist-info" % (NAME, version())


def _package_files():
    """[(path, bytes)] of the package's modules, as installed."""
    package = os.path.join(HERE, NAME)
    return [("%s/%s" % (NAME, name), _read(os.path.join(package, name)))
            for name in sorted(os.listdir(package)) if name.endswith(".py")]


def _dist_info_files():
    """[(path, bytes)] of the metadata a wheel installs, RECORD left out."""
    wheel = ("Wheel-Version: 1.0\nGenerator: ntpserver_build\nRoot-Is-Purelib: true\n"
             "Tag: py3-none-any\n")
    return [(_dist_info() + "/METADATA", metadata()),
            (_dist_info() + "/WHEEL", wheel.encode()),
            (_dist_info() + "/licenses/LICENSE", _license())]


def _record(files):
    lines = []
    for path, data in files:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        lines.append("%s,sha256=%s,%d\n" % (path, digest, len(data)))
    lines.append(_dist_info() + "/RECORD,,\n")
    return "".join(lines).encode()


def _write_wheel(directory, files):
    name = "%s-%s-py3-none-any.whl" % (NAME, version())
    files = files + [(_dist_info() + "/RECORD", _record(files))]
    with zipfile.ZipFile(os.path.join(directory, name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files:
            info = zipfile.ZipInfo(path, date_time=FIXED_TIME)
            info.external_attr = 0o644 << 16
            wheel.writestr(info, data, zipfile.ZIP_DEFLATED)
    return name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, _package_files() + _dist_info_files())


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    """A wheel whose .pth file puts this directory on sys.path: the package
    is imported from here, so an edit of it takes effect without a new
    install."""
    pth = ("__editable__.%s-%s.pth" % (NAME, version()), (HERE + "\n").encode())
    return _write_wheel(wheel_directory, [pth] + _dist_info_files())


def build_sdist(sdist_directory, config_settings=None):
    """NAME-VERSION.tar.gz: PKG-INFO, the licence, the backend with its
    pyproject.toml and the package's modules; a wheel built from it is the
    one built here."""
    base = "%s-%s" % (NAME, version())
    files = [("PKG-INFO", metadata()), ("LICENSE", _license()),
             ("pyproject.toml", _read(os.path.join(HERE, "pyproject.toml"))),
             ("ntpserver_build.py", _read(os.path.join(HERE, "ntpserver_build.py")))] + _package_files()
    name = base + ".tar.gz"
    with open(os.path.join(sdist_directory, name), "wb") as out, \
            gzip.GzipFile(filename="", mode="wb", fileobj=out, mtime=0) as packed:
        # gzip's own header carries a time too: 0, for the same bytes.
        with tarfile.open(fileobj=packed, mode="w", format=tarfile.PAX_FORMAT) as sdist:
            for path, data in files:
                info = tarfile.TarInfo("%s/%s" % (base, path))
                info.size = len(data)
                info.mode = 0o644
                sdist.addfile(info, io.BytesIO(data))
    return name


def unpack_into(directory):
    """Writes the files a wheel installs (the module and its metadata,
    without RECORD) under `directory`, as a system package holds them."""
    for path, data in _package_files() + _dist_info_files():
        target = os.path.join(directory, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: ntpserver_build.py DIR")
    unpack_into(sys.argv[1])
