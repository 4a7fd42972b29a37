#!/usr/bin/env python3
"""A campaign against the built door, as a board and its callers would wage
it: random hang-ups, floods, signals and bad settings. Each trial runs the
door on a fresh copy of the sample host directory (node 1, a remote ANSI
caller on COM1) and checks how it ended; the counts are printed at the end.

    bench/campaign.py [--build build] [--hangups 60] [--floods 10]
                      [--signals 24] [--settings 40] [--seed 1] [--jobs 6]

Everything talks to loopback only, and every wait has a deadline.
"""
import argparse
import concurrent.futures
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OLD = 946684800  # 2000-01-01: a write-back shows in the drop file's date
MINUTES = 47
PROMPT = b"REtURN"


def hostfile(build, *args):
    subprocess.run([os.path.join(build, "hostfile"), *args], check=True,
                   stdout=subprocess.DEVNULL)


def host_dir(build):
    d = tempfile.mkdtemp(prefix="vorlix-campaign.")
    shutil.copytree(os.path.join(SOURCE, "data", "host"), d, dirs_exist_ok=True)
    drop = os.path.join(d, "PCEDOOR.DA1")
    hostfile(build, "set", "drop", drop, "local_call=0", "ansi=1", "comm_port=1",
             "comm_driver=0", "node=1", "minutes_left=%d" % MINUTES)
    os.utime(drop, (OLD, OLD))
    return d


def written_back(d):
    drop = os.path.join(d, "PCEDOOR.DA1")
    return os.stat(drop).st_mtime > OLD


def minutes_left(build, d):
    out = subprocess.run([os.path.join(build, "hostfile"), "show", "drop",
                          os.path.join(d, "PCEDOOR.DA1")], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith("minutes_left"):
            return int(line.split("=")[-1].split()[-1])
    return None


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_door(build, d, com1, extra_env=None, args=("-N1",), stdin=subprocess.DEVNULL):
    env = {"PATH": "/usr/bin:/bin", "HOME": d, "PCEXPRESS": d, "VORLIX_COM1": com1,
           "VORLIX_SCREEN": "dump", "VORLIX_TIME": "2026-03-14T15:09:26",
           "VORLIX_TIME_RATE": "50"}
    env.update(extra_env or {})
    return subprocess.Popen([os.path.join(build, "halvenor"), *args], cwd=build, env=env,
                            stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def dial(build, d, options=""):
    """The door dials the campaign on a tcp: line; answers (door, caller)."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    srv.settimeout(5)
    door = start_door(build, d, "tcp:127.0.0.1:%d%s" % (srv.getsockname()[1], options))
    try:
        caller, _ = srv.accept()
    finally:
        srv.close()
    return door, caller


def connect(port, limit=5.0):
    end = time.monotonic() + limit
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=limit)
        except OSError:
            if time.monotonic() > end:
                raise
            time.sleep(0.02)


def read_until(sock, want, limit):
    sock.settimeout(0.05)
    got = b""
    end = time.monotonic() + limit
    while want not in got and time.monotonic() < end:
        try:
            b = sock.recv(65536)
            if not b:
                break
            got += b
        except socket.timeout:
            pass
    return got


def finish(door, limit=10.0):
    try:
        rc = door.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        door.kill()
        door.wait()
        return None, door.stderr.read().decode("latin-1")
    return rc, door.stderr.read().decode("latin-1")


def peak_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


# --- the trials: each answers (passed, what was seen) ---------------------------

def hangup(build, rng):
    """The caller hangs up at a random moment: before, during or after the page."""
    kind = rng.choice(["tcp", "listen", "listen,telnet", "tcp,telnet", "tcp,pace,baud=2400"])
    d = host_dir(build)
    try:
        if kind.startswith("tcp"):
            door, caller = dial(build, d, kind[3:])
        else:
            port = free_port()
            door = start_door(build, d, "listen:127.0.0.1:%d%s" % (port, kind[6:]))
            caller = connect(port)
        read_until(caller, PROMPT, rng.uniform(0, 2.5))
        caller.close()
        rc, err = finish(door)
        left = minutes_left(build, d)
        ok = rc == 99 and written_back(d) and left is not None and MINUTES - 3 <= left <= MINUTES
        return ok, "%s rc=%s left=%s" % (kind, rc, left)
    finally:
        shutil.rmtree(d, ignore_errors=True)


def flood(build, rng):
    """A caller floods telnet requests or raw bytes and never reads."""
    what = rng.choice(["iac-do", "iac-will", "bytes"])
    d = host_dir(build)
    try:
        door, caller = dial(build, d, ",telnet")
        read_until(caller, PROMPT, 10)
        chunk = {"iac-do": b"\xff\xfd\x63", "iac-will": b"\xff\xfb\x63",
                 "bytes": bytes(rng.randrange(256) for _ in range(3))} [what] * 21845
        caller.setblocking(False)
        sent, last = 0, time.monotonic()
        while sent < (100 << 20) and time.monotonic() - last < 1.5:
            try:
                n = caller.send(chunk)
                sent += n
                last = time.monotonic()
            except BlockingIOError:
                time.sleep(0.005)
            except OSError:
                break
        peak = peak_kb(door.pid)
        caller.close()
        rc, err = finish(door)
        ok = rc in (0, 99) and 0 < peak < 16 * 1024 and written_back(d)
        return ok, "%s sent=%d peak=%dKB rc=%s" % (what, sent, peak, rc)
    finally:
        shutil.rmtree(d, ignore_errors=True)


def signalled(build, rng):
    """The board or the system sends a signal at a random moment."""
    sig = rng.choice([signal.SIGTERM, signal.SIGINT, signal.SIGQUIT, signal.SIGHUP])
    d = host_dir(build)
    try:
        door, caller = dial(build, d)
        read_until(caller, PROMPT, rng.uniform(0, 2.5))
        door.send_signal(sig)
        rc, err = finish(door)
        caller.close()
        ok = rc == -sig and written_back(d) and "Sanitizer" not in err
        return ok, "%s rc=%s" % (signal.Signals(sig).name, rc)
    finally:
        shutil.rmtree(d, ignore_errors=True)


BAD_SETTINGS = [
    ("VORLIX_COM2", ["modem:1", "listen:0", "listen:70000", "tcp:nohost", "tcp::23", "fd:-1",
                     "stdio,telnet,loud", "pty:x", "tty:", "listen:2323,irq=1", "listen:2323,irq=x",
                     "listen:2323,base=0x3F9", "listen:2323,base=zz", "listen:2323,uart=",
                     "listen:2323,baud=1", "tty:/nonexistent/ttyS7", ",", "\x01\x02"]),
    ("VORLIX_FOSSIL", ["yes", "2", "on", "-1"]),
    ("VORLIX_SCREEN", ["vga", "TTY", "x" * 300]),
    ("VORLIX_VIDEO", ["hercules", "VGA", "mda"]),
    ("VORLIX_DRIVE_D", ["/nonexistent/d", "/etc/passwd"]),
    ("VORLIX_EMS", ["lots", "-1", "70000", "1e3"]),
    ("VORLIX_XMS", ["", "12k", "99999999999999999999"]),
    ("VORLIX_TIME", ["yesterday", "2026-02-30T00:00:00", "2026-12-22", "9" * 40]),
    ("VORLIX_TIME_RATE", ["1e6", "0", "-5", "nan", "inf", "fast", "1001"]),
    ("VORLIX_CHARSET", ["ebcdic", "latin1"]),
    ("VORLIX_SYSOP", ["tcp:localhost:1", "unix:", "socket"]),
]


def bad_setting(build, rng):
    """The sysop writes one setting wrong; a local run ended by Enter."""
    name, values = rng.choice(BAD_SETTINGS)
    value = rng.choice(values)
    d = host_dir(build)
    try:
        r, w = os.pipe()
        os.write(w, b"\r")
        env = {name: value}
        door = start_door(build, d, "", env, ("-N1", "-L"), stdin=r)
        os.close(r)
        rc, err = finish(door, 20)
        os.close(w)
        told = [l for l in err.splitlines() if l.startswith("vorlix:")]
        # An empty value counts as unset for the sizes: nothing to tell.
        want = 0 if value == "" else 1
        ok = rc == 0 and len(told) == want and "Sanitizer" not in err and \
            "runtime error:" not in err
        return ok, "%s=%r rc=%s told=%s" % (name, value, rc, told)
    finally:
        shutil.rmtree(d, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(SOURCE, "build"))
    ap.add_argument("--hangups", type=int, default=60)
    ap.add_argument("--floods", type=int, default=10)
    ap.add_argument("--signals", type=int, default=24)
    ap.add_argument("--settings", type=int, default=40)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=6)
    ap.add_argument("--verbose", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    rng = random.Random(a.seed)
    plan = [("hang-ups", hangup)] * a.hangups + [("floods", flood)] * a.floods + \
        [("signals", signalled)] * a.signals + [("bad settings", bad_setting)] * a.settings
    rng.shuffle(plan)
    seeds = [rng.randrange(1 << 30) for _ in plan]
    counts = {}
    failures = []
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        futures = [(kind, pool.submit(fn, build, random.Random(s))) for (kind, fn), s in
                   zip(plan, seeds)]
        for kind, f in futures:
            try:
                ok, seen = f.result()
            except Exception as e:  # a trial that broke is a failure too
                ok, seen = False, "error: %r" % e
            c = counts.setdefault(kind, [0, 0])
            c[0] += ok
            c[1] += 1
            if not ok:
                failures.append("%s: %s" % (kind, seen))
            if a.verbose:
                print("%s %s: %s" % ("ok  " if ok else "FAIL", kind, seen), flush=True)
    for kind, (ok, n) in counts.items():
        print("%-13s %d of %d as they should" % (kind, ok, n))
    for f in failures:
        print("FAIL " + f)
    passed = sum(c[0] for c in counts.values())
    total = sum(c[1] for c in counts.values())
    print("%d passed, %d failed" % (passed, total - passed))
    return 0 if passed == total else 1


if __name__ == "__main__":
    sys.exit(main())
