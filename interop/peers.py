# SPDX-License-Identifier: MIT
"""Real NTP peers for the interoperability tests: chronyd as upstream and as
client, ntpdig, tshark, a private network namespace, and the library itself
loaded through ctypes.

Every process started here is stopped by its own process id, every wait has a
time-out, and nothing here can set the host clock: chronyd always runs with -x
(plus -Q when it only measures) and, like ntpdig, under setpriv without
CAP_SYS_TIME in its bounding and inheritable sets.
"""

import argparse
import ctypes
import fcntl
import json
import os
import pwd
import re
import secrets
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

# The fake upstream that every Python test shares, in tests/support.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "support"))
from fake_upstream import FakeUpstream  # noqa: E402,F401  (peers.FakeUpstream)

SKIP = 77  # ctest SKIP_RETURN_CODE of every interop test

NO_CLOCK = ["setpriv", "--bounding-set", "-sys_time", "--inh-caps", "-sys_time", "--"]
PACKAGES = ["chrony", "ntpsec-ntpdig", "tshark", "iproute2", "util-linux"]
TOOLS = {"chronyd": "chrony", "ntpdig": "ntpsec-ntpdig", "tshark": "tshark",
         "ip": "iproute2", "setpriv": "util-linux"}
NTP_UNIX_DELTA = 2208988800


class Skipped(Exception):
    pass


class Failed(Exception):
    pass


def log(*parts):
    print(*parts, flush=True)


def expect(condition, message):
    if not condition:
        raise Failed(message)


def is_root():
    return os.geteuid() == 0


# ---- packages ----

def missing_packages():
    if shutil.which("dpkg-query") is None:
        return []  # not Debian: the look for the programs below decides
    missing = []
    for package in PACKAGES:
        result = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package],
                                capture_output=True, text=True, timeout=30)
        if "install ok installed" not in result.stdout:
            missing.append(package)
    return missing


def ensure_packages(deps_script, lock_path):
    """Installs the peers when root (one test at a time, since apt holds a
    lock of its own); otherwise skips, naming what is missing."""
    missing = missing_packages()
    if missing and is_root():
        with open(lock_path, "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            missing = missing_packages()
            if missing:
                log(f"missing Debian packages: {' '.join(missing)}; "
                    f"running {deps_script} interop")
                result = subprocess.run(["bash", deps_script, "interop"], capture_output=True,
                                        text=True, timeout=600)
                sys.stdout.write(result.stdout + result.stderr)
                missing = missing_packages()
    if missing:
        raise Skipped("missing Debian packages: " + " ".join(missing) + " (as root, "
                      "scripts/deps.sh interop installs them: apt-get install " +
                      " ".join(missing) + ")")
    absent = [tool for tool in TOOLS if shutil.which(tool) is None and
              not os.path.exists("/usr/sbin/" + tool)]
    if absent:
        raise Skipped("programs not found: " + " ".join(absent) + " (packages " +
                      " ".join(TOOLS[t] for t in absent) + ")")


def tool(name):
    return shutil.which(name) or "/usr/sbin/" + name


# ---- plumbing ----

def free_udp_port(address="0.0.0.0"):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def stop_process(proc, sig=signal.SIGTERM, grace=5.0):
    """Stops one process we started, by its pid; kills it if it lingers."""
    if proc is None or proc.poll() is not None:
        return
    try:
        os.kill(proc.pid, sig)
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=grace)
    except ProcessLookupError:
        pass


def wait_for(predicate, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return value
        time.sleep(step)


class WorkDir:
    """A temporary directory for a daemon's files, readable by the chrony
    user (chronyd drops root after start)."""

    def __init__(self, prefix):
        self.path = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.path, 0o755)

    def sub(self, name):
        return os.path.join(self.path, name)

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


def chrony_user():
    """The user chronyd runs as: its compiled-in _chrony when we are root,
    ourselves otherwise."""
    if is_root():
        try:
            return pwd.getpwnam("_chrony").pw_name
        except KeyError:
            return "root"
    return pwd.getpwuid(os.geteuid()).pw_name


def chronyd_command(conf, *options):
    command = NO_CLOCK + [tool("chronyd"), "-x", "-d", "-u", chrony_user(), "-f", conf]
    if not is_root():
        command.append("-U")
    return command + list(options)


def write_server_conf(conf, workdir, port, head):
    """A chrony.conf for a chronyd that serves 127.0.0.1:`port` and keeps its
    sockets and pid file in `workdir` (a WorkDir): `head` (its source lines)
    first."""
    with open(conf, "w") as f:
        f.write(head +
                f"port {port}\n"
                "bindaddress 127.0.0.1\n"
                "allow 127.0.0.1\n"
                "cmdport 0\n"
                f"bindcmdaddress {workdir.sub('run/chronyd.sock')}\n"
                f"pidfile {workdir.sub('chronyd.pid')}\n")


def writable_dir(path):
    os.makedirs(path, exist_ok=True)
    user = chrony_user()
    if is_root() and user != "root":
        shutil.chown(path, user=user)


# ---- SNTP on the wire ----

def parse_reply(packet):
    """The fields of a 48-byte NTP packet that the tests judge."""
    expect(packet is not None and len(packet) == 48,
           f"no 48-byte reply: {packet if packet is None else len(packet)}")
    root_delay, root_disp = struct.unpack("!II", packet[4:12])
    return {"li": packet[0] >> 6, "version": (packet[0] >> 3) & 7, "mode": packet[0] & 7,
            "stratum": packet[1], "precision": struct.unpack("!b", packet[3:4])[0],
            "root_delay": root_delay / 65536.0, "root_disp": root_disp / 65536.0,
            "refid": bytes(packet[12:16])}


def raw_exchange(host, port, timeout=2.0):
    """One plain client request (mode 3, version 4); the raw reply or None."""
    request = bytearray(48)
    request[0] = 0x23
    now = time.time() + NTP_UNIX_DELTA
    request[40:48] = struct.pack("!II", int(now), int((now % 1) * 2**32))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        try:
            s.connect((host, port))
            s.send(bytes(request))
            return s.recv(48)
        except OSError:
            return None


def refid_rule(stratum, refid):
    """The reference-ID text the status report must show for an upstream of
    this stratum and reference ID."""
    if stratum <= 1 and all(b == 0 or 0x20 <= b <= 0x7E for b in refid):
        return refid.split(b"\0", 1)[0].decode("ascii")
    return ".".join(str(b) for b in refid)


# ---- the library ----

class Library:
    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        for name in ("ntp_version", "ntp_last_error", "ntp_stats", "ntp_sync_status"):
            getattr(self.lib, name).restype = ctypes.c_char_p
        self.lib.ntp_start.argtypes = [ctypes.c_int]
        self.lib.ntp_set_upstream.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
        self.lib.ntp_query.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                                       ctypes.c_int]

    def last_error(self):
        return self.lib.ntp_last_error().decode()

    def start(self, port):
        rc = self.lib.ntp_start(port)
        expect(rc == 0, f"ntp_start({port}) = {rc}: {self.last_error()}")

    def stop(self):
        if self.lib.ntp_status() == 1:
            self.lib.ntp_stop()

    def set_upstream(self, host, port, interval):
        rc = self.lib.ntp_set_upstream(host.encode(), port, interval)
        expect(rc == 0, f"ntp_set_upstream = {rc}: {self.last_error()}")

    def sync_now(self):
        return self.lib.ntp_sync_now()

    def stats(self):
        return json.loads(self.lib.ntp_stats().decode())

    def sync_status(self):
        text = self.lib.ntp_sync_status().decode()
        return text, json.loads(text)

    def query(self, host, port):
        buffer = ctypes.create_string_buffer(48)
        rc = self.lib.ntp_query(host.encode(), port, buffer, 48)
        expect(rc == 48, f"ntp_query({host}:{port}) = {rc}: {self.last_error()}")
        return parse_reply(buffer.raw)


# ---- chronyd ----

class ChronyServer:
    """chronyd serving on 127.0.0.1:port, never steering the host clock. Its
    time comes from one of three sources:
    - the local clock (`local stratum 1`), the default;
    - `refclock`: a reference clock of that name, fed through chrony's SOCK
      driver with samples that say the host clock is right, so that chronyd
      serves stratum 1 with the name as its reference ID;
    - `source_port`: the chronyd on that port, whose stratum plus one it
      serves once it has measured it."""

    def __init__(self, port, refclock=None, source_port=None):
        self.port = port
        self.refclock = refclock
        self.source_port = source_port
        self.dir = WorkDir("ntp-interop-chronyd-")
        self.proc = None
        self.feeder = None
        self.feeding = threading.Event()
        self.output = self.dir.sub("chronyd.log")

    def feed(self, path):
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            while not self.feeding.wait(0.1):
                now = time.time()
                # struct sock_sample: time of the sample, offset of true time
                # from it, pulse flag, leap, padding, magic "SOCK".
                sample = struct.pack("qqdiiii", int(now), int((now % 1) * 1e6), 0.0, 0, 0, 0,
                                     0x534F434B)
                try:
                    s.sendto(sample, path)
                except OSError:
                    pass  # chronyd has not made its socket yet

    def __enter__(self):
        conf = self.dir.sub("chrony.conf")
        if self.refclock is not None:
            sock = self.dir.sub("refclock.sock")
            source = f"refclock SOCK {sock} refid {self.refclock} poll -2 dpoll -4\n"
            self.feeder = threading.Thread(target=self.feed, args=(sock,), daemon=True)
            self.feeder.start()
        elif self.source_port is not None:
            source = f"server 127.0.0.1 port {self.source_port} iburst minpoll -4 maxpoll -4\n"
        else:
            source = "local stratum 1\n"
        write_server_conf(conf, self.dir, self.port, source)
        out = open(self.output, "w")
        # -t: it ends by itself even if this process dies without stopping it.
        self.proc = subprocess.Popen(chronyd_command(conf, "-t", "300"), stdout=out,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        out.close()

        def synchronised_reply():
            if self.proc.poll() is not None:
                return None
            reply = raw_exchange("127.0.0.1", self.port, 0.2)
            if reply is None or len(reply) != 48 or reply[0] >> 6 == 3 or not 1 <= reply[1] < 16:
                time.sleep(0.1)
                return None
            return reply

        reply = wait_for(synchronised_reply, 15.0)
        if not reply:
            self.__exit__(None, None, None)
            raise Failed(f"chronyd on port {self.port} gave no synchronised reply within 15 s:\n"
                         + self.log_text())
        self.first_reply = parse_reply(reply)
        return self

    def log_text(self):
        try:
            with open(self.output) as f:
                return f.read()
        except OSError:
            return ""

    def __exit__(self, *exc):
        stop_process(self.proc)
        if self.feeder is not None:
            self.feeding.set()
            self.feeder.join(timeout=5)
        self.dir.cleanup()


class ChronyMeasurement:
    def __init__(self, rc, output, measurements, seconds):
        self.rc = rc
        self.output = output          # chronyd's own messages
        self.measurements = measurements  # lines of its measurements log
        self.seconds = seconds
        match = re.search(r"System clock wrong by (-?\d+\.\d+) seconds", output)
        self.offset = float(match.group(1)) if match else None

    def lines(self):
        # Drop the version banner and the usual exit chatter; keep the verdict.
        keep = []
        for line in self.output.splitlines():
            text = line.split("Z ", 1)[-1]
            if text.startswith(("chronyd version", "chronyd exiting", "Could not remove")):
                continue
            keep.append(text)
        return keep


def chronyd_measure(host, port, limit=6):
    """chronyd -Q: measures the server's offset once, prints it, and never
    corrects the clock. `limit` bounds how long it waits for usable samples."""
    work = WorkDir("ntp-interop-chronyq-")
    try:
        conf = work.sub("chrony.conf")
        logdir = work.sub("log")
        writable_dir(logdir)
        with open(conf, "w") as f:
            f.write(f"server {host} port {port} iburst minpoll -4 maxpoll -4\n"
                    "port 0\n"
                    "cmdport 0\n"
                    f"bindcmdaddress {work.sub('run/chronyd.sock')}\n"
                    f"pidfile {work.sub('chronyd.pid')}\n"
                    f"logdir {logdir}\n"
                    "log measurements\n")
        started = time.monotonic()
        proc = subprocess.Popen(chronyd_command(conf, "-Q", "-t", str(limit)),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, text=True)
        try:
            output, _ = proc.communicate(timeout=limit + 10)
        except subprocess.TimeoutExpired:
            stop_process(proc, signal.SIGKILL)
            raise Failed(f"chronyd -Q did not end within {limit + 10} s")
        seconds = time.monotonic() - started
        measurements = []
        path = os.path.join(logdir, "measurements.log")
        if os.path.exists(path):
            with open(path) as f:
                measurements = [l.rstrip() for l in f if l[:1].isdigit()]
        return ChronyMeasurement(proc.returncode, output, measurements, seconds)
    finally:
        work.cleanup()


def measurement_fields(line):
    """Leap, stratum, the three groups of test bits, the offset, the server's
    root delay and dispersion and its reference ID from one line of chronyd's
    measurements log."""
    f = line.split()
    return {"leap": f[3], "stratum": int(f[4]), "tests": f[5] + f[6] + f[7],
            "offset": float(f[11]), "root_delay": float(f[14]), "root_disp": float(f[15]),
            "refid": f[16]}


# ---- ntpdig ----

def ntpdig(host, timeout=2, ipv6=False):
    """One ntpdig query (it only speaks to port 123), over IPv6 alone with
    `ipv6`; (rc, output lines)."""
    command = NO_CLOCK + [tool("ntpdig")] + (["-6"] if ipv6 else []) + ["-t", str(timeout), host]
    result = subprocess.run(command, capture_output=True, text=True, timeout=timeout + 10,
                            stdin=subprocess.DEVNULL)
    lines = [l for l in (result.stdout + result.stderr).splitlines() if l.strip()]
    return result.returncode, lines


NTPDIG_LINE = re.compile(r"([+-]\d+\.\d+) \+/- (\d+\.\d+) (\S+) s(\d+) (\S+)$")


def ntpdig_result(lines):
    """(offset s, stratum, leap) from ntpdig's result line, or None."""
    for line in lines:
        match = NTPDIG_LINE.search(line)
        if match:
            return float(match.group(1)), int(match.group(4)), match.group(5)
    return None


# ---- tshark ----

class Capture:
    """tshark on the loopback interface, writing what the filter passes."""

    def __init__(self, capture_filter):
        self.filter = capture_filter
        self.dir = tempfile.mkdtemp(prefix="ntp-interop-pcap-")
        self.pcap = os.path.join(self.dir, "lo.pcapng")
        self.messages = os.path.join(self.dir, "tshark.log")
        self.proc = None

    def __enter__(self):
        out = open(self.messages, "w")
        self.proc = subprocess.Popen([tool("tshark"), "-n", "-q", "-i", "lo", "-f", self.filter,
                                      "-w", self.pcap, "-a", "duration:120"],
                                     stdout=out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        out.close()
        if not wait_for(lambda: "Capturing on" in self.text() or self.proc.poll() is not None,
                        20.0) or self.proc.poll() is not None:
            self.close()
            raise Failed("tshark did not start capturing within 20 s:\n" + self.text())
        return self

    def text(self):
        with open(self.messages) as f:
            return f.read()

    def wait_live(self, poke, timeout=20.0):
        """tshark says it captures a little before packets reach its file:
        `poke` sends traffic through the filter until some shows up there."""
        empty = os.path.getsize(self.pcap) if os.path.exists(self.pcap) else 0

        def grown():
            poke()
            return os.path.exists(self.pcap) and os.path.getsize(self.pcap) > empty

        expect(wait_for(grown, timeout, step=0.25),
               f"tshark wrote no packet within {timeout} s:\n" + self.text())

    def finish(self):
        """Stops the capture (SIGINT makes it write out what it has)."""
        time.sleep(0.5)  # let the last replies reach the capture
        stop_process(self.proc, signal.SIGINT, grace=10.0)

    def fields(self, *names, display_filter=None):
        # Two passes, so that requests know the frame of their reply.
        command = [tool("tshark"), "-n", "-2", "-r", self.pcap, "-T", "fields", "-E", "separator=\t",
                   "-E", "occurrence=a", "-E", "aggregator=,"]
        if display_filter:
            command += ["-Y", display_filter]
        for name in names:
            command += ["-e", name]
        result = subprocess.run(command, capture_output=True, text=True, timeout=60)
        expect(result.returncode == 0, f"tshark -r failed: {result.stderr}")
        return [line.split("\t") for line in result.stdout.splitlines()]

    def close(self):
        stop_process(self.proc, signal.SIGINT, grace=10.0)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __exit__(self, *exc):
        self.close()


# ---- network namespace ----

def in_namespace(argv, timeout):
    """Runs this script again inside a fresh network namespace with its own
    loopback, where port 123 is ours alone, and always removes it."""
    if not is_root():
        raise Skipped("not root: this part needs port 123 (ntpdig speaks only to it) and so a "
                      "network namespace of its own, which only root can create")
    name = f"ntp-interop-{os.getpid()}-{secrets.token_hex(3)}"
    subprocess.run([tool("ip"), "netns", "add", name], check=True, timeout=30)
    try:
        subprocess.run([tool("ip"), "-n", name, "link", "set", "lo", "up"], check=True,
                       timeout=30)
        log(f"network namespace {name} created")
        # A session of its own, so that the process group holds only what
        # this run started (the inner script, its daemons and tshark).
        inner = subprocess.Popen([tool("ip"), "netns", "exec", name, sys.executable] + argv,
                                 start_new_session=True, stdin=subprocess.DEVNULL)
        try:
            return inner.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(inner.pid, signal.SIGKILL)
            inner.wait(timeout=10)
            raise Failed(f"the run inside the namespace took longer than {timeout} s")
    finally:
        subprocess.run([tool("ip"), "netns", "del", name], timeout=30)
        log(f"network namespace {name} removed")


# ---- entry ----

def arguments(*cases, namespaced=False):
    """The command line every driver takes: the library, the dependency
    script and its lock, an optional case, and --inside for the second run
    in a namespace."""
    parser = argparse.ArgumentParser()
    if cases:
        parser.add_argument("case", choices=cases)
    parser.add_argument("--lib", required=True)
    parser.add_argument("--deps", required=True)
    parser.add_argument("--lock", required=True)
    if namespaced:
        parser.add_argument("--inside", action="store_true")
    return parser.parse_args()


def namespaced_body(inside, timeout):
    """A body that installs the peers, then runs `inside(args)` in a network
    namespace of its own (this script again, with --inside)."""
    def body():
        args = arguments(namespaced=True)
        if args.inside:
            return inside(args)
        ensure_packages(args.deps, args.lock)
        return in_namespace([os.path.abspath(sys.argv[0])] + sys.argv[1:] + ["--inside"],
                            timeout=timeout)
    return body

def main(body):
    """Runs one test body: exit 0 on success, 1 on failure, SKIP (77) when a
    peer cannot be had here, with the reason on the output."""
    started = time.monotonic()
    try:
        rc = body()
    except Skipped as e:
        log(f"SKIPPED: {e}")
        rc = SKIP
    except Failed as e:
        log(f"FAILED: {e}")
        rc = 1
    log(f"({time.monotonic() - started:.1f} s)")
    sys.exit(rc or 0)
