#!/usr/bin/env python3
"""The include graph of the tree, by layer, and the rules it keeps.

    tools/layers.py            the arrows between layers, then the check
    tools/layers.py --check    the check alone (the tests run it)
    tools/layers.py --files    every include that crosses a layer

The layers, from the top: app/ the door; runtime/; console/, comm/ and
exec/; platform/'s composition root (platform/*.hpp, *.cpp); dos/ and host/;
pc/. An include may point down or stay in its layer, never up, and the
files' graph has no circle. host/ knows nothing of the PC: of pc/ it sees
only the interfaces pc/ owns for the outside (INTERFACES), which in turn
see nothing else of pc/. A door source (app/, runtime/, console/, comm/,
exec/) sees no host/ header and no header of the composition root, and no
system header for descriptors, sockets, terminals or polling, through any
include: only app/halvenor.cpp, which builds the machine, includes the root.
Nor does a door source read the machine's clock: the door learns the time
as a PC program does, from the BIOS tick count, DOS's date and time and the
BIOS's wait.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FOLDERS = ["app", "runtime", "console", "comm", "exec", "platform"]

# Layer of each folder: a larger number sits higher.
RANK = {
    "app": 6,
    "runtime": 5,
    "console": 4,
    "comm": 4,
    "exec": 4,
    "platform": 3,  # pc.hpp and the settings: the composition root
    "platform/dos": 2,
    "platform/host": 2,
    "platform/pc": 1,
}
# Within a layer, these arrows are allowed one way.
SIDEWAYS = {("exec", "comm")}
# What pc/ gives the outside to implement: no machine, no device in them.
INTERFACES = {
    "platform/pc/outside.hpp",
    "platform/pc/line.hpp",
    "platform/pc/keys.hpp",
    "platform/pc/picture.hpp",
    "platform/pc/codepage.hpp",
    "platform/pc/children.hpp",
    "platform/pc/trace_sink.hpp",
}
DOOR = {"app", "runtime", "console", "comm", "exec"}
COMPOSERS = {"app/halvenor.cpp"}
LINUX = {"poll.h", "termios.h", "netdb.h", "fcntl.h", "sys/socket.h"}

CLOCK = re.compile(r"\bclock\(\)|\bClock::|\bLocalTime\b|\bnow_us\b|std::chrono|<ctime>|<time\.h>")
QUOTED = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SYSTEM = re.compile(r"^\s*#\s*include\s+<([^>]+)>", re.M)


def layer(path):
    parts = path.split("/")
    if parts[0] == "platform" and len(parts) > 2:
        return "platform/" + parts[1]
    return parts[0]


def sources():
    out = []
    for folder in FOLDERS:
        for dirpath, _, names in os.walk(os.path.join(ROOT, folder)):
            for n in names:
                if n.endswith((".hpp", ".cpp")):
                    out.append(os.path.relpath(os.path.join(dirpath, n), ROOT))
    return sorted(out)


def read_includes(files):
    quoted, system, clock = {}, {}, {}
    for f in files:
        with open(os.path.join(ROOT, f), encoding="utf-8") as fh:
            text = fh.read()
        quoted[f] = [i for i in QUOTED.findall(text) if layer(i) in RANK]
        system[f] = SYSTEM.findall(text)
        code = re.sub(r"//.*", "", text)
        clock[f] = [n + 1 for n, line in enumerate(code.split("\n")) if CLOCK.search(line)]
    return quoted, system, clock


def seen(f, quoted, memo):
    """Every header of the tree f sees, itself included."""
    if f in memo:
        return memo[f]
    memo[f] = {f}
    for i in quoted.get(f, []):
        memo[f] |= seen(i, quoted, memo)
    return memo[f]


def circles(quoted):
    found, state = [], {}

    def visit(f, stack):
        state[f] = 1
        stack.append(f)
        for i in quoted.get(f, []):
            if state.get(i) == 1:
                found.append(stack[stack.index(i):] + [i])
            elif i not in state:
                visit(i, stack)
        stack.pop()
        state[f] = 2

    for f in quoted:
        if f not in state:
            visit(f, [])
    return found


def problems(files, quoted, system, clock):
    out = []
    for f in files:
        a = layer(f)
        for i in quoted[f]:
            b = layer(i)
            if a == b or (a, b) in SIDEWAYS:
                continue
            if RANK[b] >= RANK[a]:
                out.append(f"{f} includes {i}: {a} may not use {b}")
    for f in files:
        if layer(f) == "platform/host" or f in INTERFACES:
            for i in quoted[f]:
                if layer(i) == "platform/pc" and i not in INTERFACES:
                    out.append(f"{f} includes {i}: only pc/'s interfaces are for the outside")
    for c in circles(quoted):
        out.append("circle: " + " -> ".join(c))
    memo = {}
    for f in files:
        if layer(f) not in DOOR or f in COMPOSERS:
            continue
        for n in clock[f]:
            out.append(f"{f}:{n} reads the machine's clock")
        for h in sorted(seen(f, quoted, memo)):
            lh = layer(h)
            if lh in ("platform/host", "platform"):
                out.append(f"{f} sees {h}")
            for s in system.get(h, []):
                if s in LINUX:
                    via = "" if h == f else f" through {h}"
                    out.append(f"{f} sees <{s}>{via}")
    return out


def main():
    files = sources()
    quoted, system, clock = read_includes(files)
    if "--files" in sys.argv:
        for f in files:
            for i in quoted[f]:
                if layer(i) != layer(f):
                    print(f"{layer(f):14} -> {layer(i):14} {f} -> {i}")
    elif "--check" not in sys.argv:
        arrows = {}
        for f in files:
            for i in quoted[f]:
                if layer(i) != layer(f):
                    arrows[(layer(f), layer(i))] = arrows.get((layer(f), layer(i)), 0) + 1
        for (a, b), n in sorted(arrows.items(), key=lambda e: (-RANK[e[0][0]], e[0])):
            print(f"{a:14} -> {b:14} {n:3} includes")
    found = problems(files, quoted, system, clock)
    for p in found:
        print(p)
    if found:
        print(f"layers: {len(found)} arrows against the layers", file=sys.stderr)
        return 1
    if "--check" not in sys.argv:
        print("layers: every arrow points down; no circle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
