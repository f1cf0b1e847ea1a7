# SPDX-License-Identifier: MIT
"""Passes only if the shared object holds nothing but what it runs: every
function in its full symbol table (local ones included) is reached from the
ten exported ntp_ functions or from the loader's entry points, and no symbol
of the client-only objects (the decoded reply that ntpserve and the tests
read) is in it at all.

Usage: check_reachable.py --objdump OBJDUMP --nm NM --readelf READELF
           LIBRARY [--not-from OBJECT...]

Functions are the symbols with a size, the compiler's (the toolchain's
start-up stubs carry none). Reached means: a root, or named by a direct
call, jump or address (a `call`, `jmp` or `lea` whose target objdump
resolves) in the code of a function that is reached. Roots are the exported
functions, _init and _fini, and every function whose address the loader
writes into data (the relative relocations: the init and fini arrays,
vtables, function pointers), which counts a function that only an unused
vtable names as reached. A `NAME.cold` part belongs to NAME, since only its
unwind tables may name it, and names at one address (the complete and base
object constructors and destructors that the compiler emits as aliases) are
one function.
"""

import argparse
import bisect
import re
import subprocess
import sys


def run(*command):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"{' '.join(command)} failed: {result.stderr.strip()}")
    return result.stdout


def functions(nm, library):
    """{address: name} and sorted (start, end, name) of the defined functions."""
    spans = []
    for line in run(nm, "--defined-only", "-S", library).splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[2] in ("t", "T", "W", "w", "i"):
            start, size = int(parts[0], 16), int(parts[1], 16)
            if size > 0:
                spans.append((start, start + size, parts[3]))
    spans.sort()
    return spans


def containing(spans, starts, address):
    i = bisect.bisect_right(starts, address) - 1
    if i >= 0 and spans[i][0] <= address < spans[i][1]:
        return spans[i][2]
    return None


def demangled(symbols):
    try:
        return run("c++filt", *symbols).splitlines()
    except OSError:
        return symbols


LABEL = re.compile(r"^([0-9a-f]+) <(.+)>:$")
# A resolved target, as objdump prints it after a call, a jump or a
# rip-relative operand: "ADDRESS <SYMBOL+OFFSET>".
TARGET = re.compile(r"\b([0-9a-f]+) <[^>]+>")


def references(objdump, library, spans, starts):
    """{function: set of functions its code names}."""
    refs = {}
    current = None
    for line in run(objdump, "-d", "--no-show-raw-insn", library).splitlines():
        label = LABEL.match(line)
        if label:
            current = containing(spans, starts, int(label.group(1), 16))
            continue
        if current is None or not line.startswith(" "):
            continue
        _, _, instruction = line.partition(":")
        for match in TARGET.finditer(instruction):
            target = containing(spans, starts, int(match.group(1), 16))
            if target is not None and target != current:
                refs.setdefault(current, set()).add(target)
    return refs


def data_roots(readelf, library, spans, starts):
    """Functions whose addresses the loader writes into data."""
    roots = set()
    for line in run(readelf, "-rW", library).splitlines():
        parts = line.split()
        if len(parts) >= 4 and parts[2] == "R_X86_64_RELATIVE":
            target = containing(spans, starts, int(parts[3], 16))
            if target is not None:
                roots.add(target)
    return roots


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--nm", required=True)
    parser.add_argument("--readelf", required=True)
    parser.add_argument("library")
    parser.add_argument("--not-from", nargs="*", default=[])
    args = parser.parse_args()

    spans = functions(args.nm, args.library)
    if not spans:
        sys.exit(f"no functions found in {args.library}: is it the right file?")
    starts = [s[0] for s in spans]
    names = {s[2] for s in spans}
    exported = set(run(args.nm, "-D", "--defined-only", "--format=just-symbols",
                       args.library).split())
    roots = {n for n in names if n.split("@")[0] in exported or n in ("_init", "_fini")}
    roots |= data_roots(args.readelf, args.library, spans, starts)
    refs = references(args.objdump, args.library, spans, starts)

    aliases = {}
    for start, _, name in spans:
        aliases.setdefault(start, set()).add(name)
    start_of = {name: start for start, _, name in spans}

    reached = set()
    todo = list(roots)
    while todo:
        name = todo.pop()
        if name in reached:
            continue
        reached.add(name)
        todo.extend(refs.get(name, ()))
        todo.extend(aliases.get(start_of.get(name), ()))
        if name + ".cold" in names:
            todo.append(name + ".cold")

    failures = []
    unreached = sorted(names - reached)
    if unreached:
        failures.append("functions that nothing exported reaches:\n  " +
                        "\n  ".join(demangled(unreached)))

    # The client-only objects: their own symbols must not be in the library.
    # Own means defined there and nowhere else: not the weak ones that every
    # object may carry (inline functions of a shared header, the unwinder's
    # DW.ref.__gxx_personality_v0).
    symtab = set(run(args.nm, "--defined-only", "--format=just-symbols", args.library).split())
    # CMake hands a target's objects over as one ;-separated list.
    args.not_from = [obj for arg in args.not_from for obj in arg.split(";") if obj]
    for obj in args.not_from:
        own = set()
        for line in run(args.nm, "--defined-only", "--extern-only", obj).splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[1] in "TDBRGS":
                own.add(parts[2])
        if not own:
            failures.append(f"{obj} defines no symbols of its own: is it the right file?")
        intruders = sorted(own & symtab)
        if intruders:
            failures.append(f"symbols of {obj} in the library:\n  " +
                            "\n  ".join(demangled(intruders)))

    if failures:
        sys.exit("\n".join(failures))
    print(f"{len(names)} functions, all reached from {len(roots)} roots; "
          f"nothing of {len(args.not_from)} client-only object(s)")


if __name__ == "__main__":
    main()
