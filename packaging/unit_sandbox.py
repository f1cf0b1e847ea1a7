# SPDX-License-Identifier: MIT
"""A systemd unit's sandbox applied to a process where no systemd runs: the
unit's own settings read from its file and turned into what systemd itself
would install for the service.

- One seccomp filter (run by tests/support/programs/seccomp_exec) with
  what systemd loads as several: SystemCallFilter= (allow- or deny-list,
  groups expanded by `systemd-analyze syscall-filter`, so they are systemd's
  own, with SystemCallErrorNumber=), SystemCallArchitectures=native,
  RestrictAddressFamilies= (socket() of another family: EAFNOSUPPORT), and
  the system-call parts of ProtectClock=, ProtectKernelModules=,
  ProtectKernelLogs=, ProtectHostname=, PrivateDevices=, RestrictNamespaces=,
  RestrictRealtime=, RestrictSUIDSGID=, LockPersonality= and
  MemoryDenyWriteExecute=. Where several filters decide on one call, the
  kernel takes the strictest, and so does this one.
- DynamicUser= with AmbientCapabilities= and CapabilityBoundingSet=: an
  unprivileged user (nobody) with just those capabilities, by setpriv.
- ProtectProc= and ProcSubset=: /proc mounted anew with hidepid= and
  subset=, in a mount namespace of its own.

Settings that only shape the file system (ProtectSystem=, PrivateTmp=,
the device nodes of PrivateDevices= ...) are left out: the server reads
no file of its own and writes none.
"""

import os
import re
import shlex
import shutil
import struct
import subprocess

# struct seccomp_data: nr, arch, instruction pointer, six 64-bit arguments
# (their low 32 bits first on this little-endian machine).
AUDIT_ARCH_X86_64 = 0xC000003E
X32_SYSCALL_BIT = 0x40000000
RET_KILL_PROCESS = 0x80000000
RET_ERRNO = 0x00050000
RET_ALLOW = 0x7FFF0000
LD_ABS = 0x20      # BPF_LD | BPF_W | BPF_ABS
AND_K = 0x54       # BPF_ALU | BPF_AND | BPF_K
JA = 0x05          # BPF_JMP | BPF_JA
JEQ_K = 0x15       # BPF_JMP | BPF_JEQ | BPF_K
JGE_K = 0x35       # BPF_JMP | BPF_JGE | BPF_K
JSET_K = 0x45      # BPF_JMP | BPF_JSET | BPF_K
RET_K = 0x06       # BPF_RET | BPF_K

EPERM, ENOSYS, EAFNOSUPPORT = 1, 38, 97
ERRNO_NAMES = {"EPERM": EPERM, "EACCES": 13, "ENOSYS": ENOSYS, "EAFNOSUPPORT": EAFNOSUPPORT}
FAMILIES = {"AF_UNIX": 1, "AF_LOCAL": 1, "AF_INET": 2, "AF_INET6": 10, "AF_NETLINK": 16,
            "AF_PACKET": 17}
CLONE_NAMESPACES = 0x00020000 | 0x02000000 | 0x04000000 | 0x08000000 | 0x10000000 \
    | 0x20000000 | 0x40000000 | 0x00000080   # mnt, cgroup, uts, ipc, user, pid, net, time
PROT_WRITE, PROT_EXEC = 0x2, 0x4
SHM_EXEC = 0o100000
S_ISUID_ISGID = 0o6000
O_CREAT, O_TMPFILE = 0o100, 0o20000000
SCHED_FIFO, SCHED_RR, SCHED_DEADLINE = 1, 2, 6
PER_LINUX, PER_QUERY = 0, 0xFFFFFFFF

UNISTD_HEADERS = ("/usr/include/x86_64-linux-gnu/asm/unistd_64.h", "/usr/include/asm/unistd_64.h")


def missing_tools():
    """What this machine lacks to build or apply a sandbox, in words; empty
    when nothing is missing."""
    missing = [name for name in ("systemd-analyze", "setpriv", "unshare", "mount")
               if shutil.which(name) is None]
    if not any(os.path.exists(h) for h in UNISTD_HEADERS):
        missing.append("asm/unistd_64.h (package linux-libc-dev)")
    return missing


def service_settings(unit_text):
    """[(key, value)] of the [Service] section, in order, each assignment
    kept (systemd merges repeated ones)."""
    settings, section = [], None
    for raw in unit_text.splitlines():
        line = raw.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line
        elif section == "[Service]" and "=" in line:
            key, value = line.split("=", 1)
            settings.append((key.strip(), value.strip()))
    return settings


def values(settings, key):
    return [v for k, v in settings if k == key]


def enabled(settings, key):
    found = values(settings, key)
    return bool(found) and found[-1].lower() in ("yes", "true", "1", "on")


def syscall_numbers():
    """{name: number} of this machine's x86-64 system calls."""
    for header in UNISTD_HEADERS:
        if os.path.exists(header):
            with open(header, encoding="utf-8") as f:
                return {m.group(1): int(m.group(2))
                        for m in re.finditer(r"(?m)^#define __NR_(\w+) (\d+)$", f.read())}
    raise FileNotFoundError("asm/unistd_64.h")


_groups = {}


def expand(name):
    """The system calls that `name` stands for: itself, or systemd's group."""
    if not name.startswith("@"):
        return {name}
    if name not in _groups:
        listed = subprocess.run(["systemd-analyze", "syscall-filter", name], check=True,
                                capture_output=True, text=True).stdout
        members = set()
        for line in listed.splitlines()[1:]:
            word = line.strip()
            if word and not word.startswith("#"):
                members |= expand(word)
        _groups[name] = members
    return _groups[name]


def errno_value(text):
    return int(text) if text.isdigit() else ERRNO_NAMES[text]


def syscall_filter(settings):
    """(allow_list, calls, default action, {call: action}) as systemd merges
    the SystemCallFilter= lines: the first decides between an allow-list
    (the calls always allowed, @default, included) and a deny-list; "~"
    entries then remove from an allow-list or add to a deny-list, plain
    ones the other way round; an empty assignment starts again."""
    allow_list, calls, actions = None, set(), {}
    error = values(settings, "SystemCallErrorNumber")
    default = RET_ERRNO | errno_value(error[-1]) if error else RET_KILL_PROCESS
    for value in values(settings, "SystemCallFilter"):
        if not value:
            allow_list, calls, actions = None, set(), {}
            continue
        inverted = value.startswith("~")
        if allow_list is None:
            allow_list = not inverted
            calls = set(expand("@default")) if allow_list else set()
        for word in value.lstrip("~").split():
            name, _, errno = word.partition(":")
            named = expand(name)
            if inverted == allow_list:   # a removal from the list
                calls -= named
            else:
                calls |= named
                if errno and not allow_list:
                    for call in named:
                        actions[call] = (RET_KILL_PROCESS if errno == "kill"
                                         else RET_ERRNO | errno_value(errno))
    return allow_list, calls, default, actions


def families(settings):
    """(allow_list, {family numbers}) from RestrictAddressFamilies=, or
    None when it is not set."""
    allow_list, listed = None, set()
    for value in values(settings, "RestrictAddressFamilies"):
        if value == "none":
            allow_list, listed = True, set()
            continue
        inverted = value.startswith("~")
        if allow_list is None:
            allow_list = not inverted
        for word in value.lstrip("~").split():
            if inverted == allow_list:
                listed.discard(FAMILIES[word])
            else:
                listed.add(FAMILIES[word])
    return None if allow_list is None else (allow_list, listed)


# A check is a list of instructions that ends in a deny for the calls it
# refuses and falls through for the others.
def deny(error):
    return [(RET_K, 0, 0, RET_ERRNO | error)]


def mask_check(arg, mask, error):
    return [(LD_ABS, 0, 0, 16 + 8 * arg), (JSET_K, 0, 1, mask)] + deny(error)


def family_check(allow_list, listed):
    listed = sorted(listed)
    code = [(LD_ABS, 0, 0, 16)]
    for i, family in enumerate(listed):
        # An allowed family skips the rest and the deny; a denied one goes
        # to the deny at once.
        code.append((JEQ_K, len(listed) - i, 0, family))
    if not allow_list:
        code.append((JA, 0, 0, 1))
    return code + deny(EAFNOSUPPORT)


def one_of_check(arg, refused, error):
    code = [(LD_ABS, 0, 0, 16 + 8 * arg)]
    for i, v in enumerate(refused):
        code.append((JEQ_K, len(refused) - i, 0, v))
    return code + [(JA, 0, 0, 1)] + deny(error)


def creation_check(flags_arg, mode_arg):
    """open/openat that create a file with the set-user or set-group bit."""
    return [(LD_ABS, 0, 0, 16 + 8 * flags_arg), (JSET_K, 0, 3, O_CREAT | O_TMPFILE),
            (LD_ABS, 0, 0, 16 + 8 * mode_arg), (JSET_K, 0, 1, S_ISUID_ISGID)] + deny(EPERM)


def protections(settings):
    """({call: fixed action}, {call: [checks]}) of the settings that load
    filters of their own."""
    fixed, checks = {}, {}

    def refuse(names, error=EPERM):
        for name in names:
            for call in expand(name):
                fixed[call] = RET_ERRNO | error

    if enabled(settings, "ProtectClock"):
        refuse(["@clock"])
    if enabled(settings, "ProtectKernelModules"):
        refuse(["@module"])
    if enabled(settings, "ProtectKernelLogs"):
        refuse(["syslog"])
    if enabled(settings, "ProtectHostname"):
        refuse(["sethostname", "setdomainname"])
    if enabled(settings, "PrivateDevices"):
        refuse(["@raw-io"])
    if enabled(settings, "RestrictNamespaces"):
        refuse(["setns"])
        refuse(["clone3"], ENOSYS)  # its flags are out of reach: glibc falls back to clone
        checks.setdefault("clone", []).append(mask_check(0, CLONE_NAMESPACES, EPERM))
        checks.setdefault("unshare", []).append(mask_check(0, CLONE_NAMESPACES, EPERM))
    if enabled(settings, "RestrictRealtime"):
        checks.setdefault("sched_setscheduler", []).append(
            one_of_check(1, [SCHED_FIFO, SCHED_RR, SCHED_DEADLINE], EPERM))
    if enabled(settings, "LockPersonality"):
        code = [(LD_ABS, 0, 0, 16), (JEQ_K, 2, 0, PER_LINUX), (JEQ_K, 1, 0, PER_QUERY)]
        checks.setdefault("personality", []).append(code + deny(EPERM))
    if enabled(settings, "MemoryDenyWriteExecute"):
        checks.setdefault("mmap", []).append(
            [(LD_ABS, 0, 0, 32), (AND_K, 0, 0, PROT_WRITE | PROT_EXEC),
             (JEQ_K, 0, 1, PROT_WRITE | PROT_EXEC)] + deny(EPERM))
        for call in ("mprotect", "pkey_mprotect"):
            checks.setdefault(call, []).append(mask_check(2, PROT_EXEC, EPERM))
        checks.setdefault("shmat", []).append(mask_check(2, SHM_EXEC, EPERM))
    if enabled(settings, "RestrictSUIDSGID"):
        for call, arg in (("chmod", 1), ("fchmod", 1), ("fchmodat", 2), ("mkdir", 1),
                          ("mkdirat", 2), ("mknod", 1), ("mknodat", 2), ("creat", 1)):
            checks.setdefault(call, []).append(mask_check(arg, S_ISUID_ISGID, EPERM))
        checks.setdefault("open", []).append(creation_check(1, 2))
        checks.setdefault("openat", []).append(creation_check(2, 3))
    found = families(settings)
    if found is not None:
        checks.setdefault("socket", []).append(family_check(*found))
    return fixed, checks


def stricter(a, b):
    """The action the kernel takes when two filters answer a and b."""
    rank = lambda action: {RET_KILL_PROCESS: 3, RET_ALLOW: 0}.get(action, 1)  # noqa: E731
    return a if rank(a) >= rank(b) else b


def build_filter(unit_text):
    """The seccomp program (bytes of struct sock_filter) for the unit."""
    settings = service_settings(unit_text)
    allow_list, calls, default, denied = syscall_filter(settings)
    fixed, checks = protections(settings)
    numbers = syscall_numbers()
    final = default if allow_list else RET_ALLOW
    code = []
    if values(settings, "SystemCallArchitectures") == ["native"]:
        code += [(LD_ABS, 0, 0, 4), (JEQ_K, 1, 0, AUDIT_ARCH_X86_64), (RET_K, 0, 0, RET_KILL_PROCESS),
                 (LD_ABS, 0, 0, 0), (JGE_K, 0, 1, X32_SYSCALL_BIT),
                 (RET_K, 0, 0, RET_KILL_PROCESS)]
    code.append((LD_ABS, 0, 0, 0))
    for name, nr in sorted(numbers.items(), key=lambda item: item[1]):
        if allow_list is None:
            base = RET_ALLOW
        elif allow_list:
            base = RET_ALLOW if name in calls else default
        else:
            base = denied.get(name, default) if name in calls else RET_ALLOW
        action = stricter(base, fixed.get(name, RET_ALLOW))
        if action == RET_ALLOW and name in checks:
            # Every path through the block returns: the comparisons after
            # it still find the call's number loaded.
            block = [insn for check in checks[name] for insn in check] + [(RET_K, 0, 0, RET_ALLOW)]
            code += [(JEQ_K, 0, len(block), nr)] + block
            continue
        if action != final:
            code += [(JEQ_K, 0, 1, nr), (RET_K, 0, 0, action)]
    code.append((RET_K, 0, 0, final))
    if len(code) > 4096:
        raise ValueError("the filter has %d instructions, more than 4096" % len(code))
    return b"".join(struct.pack("=HBBI", *insn) for insn in code)


def sandbox_prefix(unit_text, filter_path, loader, user=65534):
    """The command prefix that runs a program inside the unit's sandbox;
    writes the filter to `filter_path`. Every step execs the next, so the
    program keeps the prefix's process (and takes its signals)."""
    settings = service_settings(unit_text)
    with open(filter_path, "wb") as f:
        f.write(build_filter(unit_text))
    prefix = [loader, filter_path]
    if enabled(settings, "DynamicUser"):
        def caps(key):
            return "".join(",+" + c.lower().removeprefix("cap_")
                           for v in values(settings, key) for c in v.split())
        prefix = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups",
                  "--inh-caps=-all" + caps("AmbientCapabilities"),
                  "--ambient-caps=-all" + caps("AmbientCapabilities"),
                  "--bounding-set=-all" + caps("CapabilityBoundingSet"), *prefix]
    options = []
    protect_proc = values(settings, "ProtectProc")
    if protect_proc and protect_proc[-1] != "default":
        options.append("hidepid=" + protect_proc[-1])
    if values(settings, "ProcSubset")[-1:] == ["pid"]:
        options.append("subset=pid")
    if options:
        mount = "mount -t proc -o %s proc /proc && exec \"$@\"" % ",".join(options)
        prefix = ["unshare", "-m", "--propagation", "private", "sh", "-c", mount, "sh", *prefix]
    return prefix


def exec_start(unit_text, environment):
    """The unit's ExecStart= as systemd splits it, with ${NAME} from
    `environment` (an unset one is one empty argument)."""
    line = values(service_settings(unit_text), "ExecStart")[-1]
    return [re.sub(r"\$\{(\w+)\}", lambda m: environment.get(m.group(1), ""), word)
            for word in shlex.split(line)]
