#!/usr/bin/env python3
"""Draws the pictures in README.md and docs/user-guide.md from the built door.

    tools/pictures.py BUILD_DIR PICTURES_DIR      (make pictures)
    tools/pictures.py --check BUILD_DIR PICTURES_DIR

--check draws the pictures that come out the same each time (the page and
the status bar) and fails when the committed ones differ.

page.png is the page as a remote caller sees it: the bytes the door sends
him (code page 437 ANSI) until it waits for his key. status-bar.png and
transfer-window.png are the sysop's screen (the door's own terminal, in
tmux) during a remote call: with F1 pressed, and two seconds into a Z-Modem
send (Alt-Z) to lrzsz's rz on a line paced at 19200 bps. Each is an 80x25
screen drawn by ansilove, with the door's clock fixed.
"""
import filecmp
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

TIME = "2026-03-14T15:09:26"
PROMPT = b"Please press <REtURN!>"
ROWS, COLS = 25, 80


def host_copy(build, tmp, local):
    host = os.path.join(tmp, "host")
    shutil.copytree(os.path.join(os.path.dirname(__file__), "..", "data", "host"), host)
    fields = ["local_call=1"] if local else [
        "local_call=0", "ansi=1", "comm_port=1", "comm_driver=0", "node=1"]
    subprocess.run([os.path.join(build, "hostfile"), "set", "drop",
                    os.path.join(host, "PCEDOOR.DA1")] + fields,
                   check=True, stdout=subprocess.DEVNULL)
    return host


def door_env(host, screen):
    env = {"PATH": "/usr/bin:/bin", "HOME": host, "PCEXPRESS": host,
           "VORLIX_SCREEN": screen, "VORLIX_TIME": TIME}
    return env


def until(cond, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.05)
    sys.exit(f"pictures: {what} did not come within {seconds} s")


def caller_page(build, tmp):
    """The bytes the door sends a remote caller until it waits for his key."""
    host = host_copy(build, tmp, local=False)
    ours, theirs = socket.socketpair()
    env = door_env(host, "headless")
    env["VORLIX_COM1"] = f"fd:{theirs.fileno()}"
    door = subprocess.Popen([os.path.join(build, "halvenor"), "-N1"], cwd=build, env=env,
                            stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            pass_fds=[theirs.fileno()])
    theirs.close()
    # The page is drawn once; then the door waits for his key.
    got = b""
    ours.settimeout(0.5)
    end = time.monotonic() + 20
    while time.monotonic() < end:
        try:
            chunk = ours.recv(65536)
        except socket.timeout:
            if got:
                break
            continue
        if not chunk:
            break
        got += chunk
    if b"Marta Lindqvist" not in got:
        door.kill()
        sys.exit("pictures: the door did not show its page to the caller")
    page = got
    ours.sendall(b"\r")
    door.wait(timeout=20)
    return page


class Tmux:
    """The sysop's 80x25 terminal, in tmux, during a remote call whose caller
    is a connection of ours that reads what he is sent and says nothing."""

    def __init__(self, build, tmp, line_options=""):
        os.makedirs(tmp)
        self.sock = os.path.join(tmp, "tmux.sock")
        host = host_copy(build, tmp, local=False)
        listener = socket.create_server(("127.0.0.1", 0))
        env = door_env(host, "tty")
        env["VORLIX_COM1"] = f"tcp:127.0.0.1:{listener.getsockname()[1]}{line_options}"
        script = os.path.join(tmp, "run.sh")
        with open(script, "w") as f:
            f.write(f"cd '{build}'\n")
            for k, v in env.items():
                f.write(f"export {k}='{v}'\n")
            f.write("./halvenor -N1 2>/dev/null\nsleep 60\n")
        conf = os.path.join(tmp, "tmux.conf")
        with open(conf, "w") as f:
            f.write("set -g status off\n")
        self.run("-f", conf, "new-session", "-d", "-s", "door", "-x", str(COLS),
                 "-y", str(ROWS), "bash " + script)
        listener.settimeout(20)
        self.caller, _ = listener.accept()
        listener.close()
        self.receiver = None
        self.receiving = False
        self.drainer = threading.Thread(target=self.drain, daemon=True)
        self.drainer.start()

    def receive(self, directory):
        """From here on lrzsz's rz is the caller: it takes what is sent."""
        self.receiving = True
        self.drainer.join()
        self.receiver = subprocess.Popen(["rz", "-y"], cwd=directory, stdin=self.caller,
                                         stdout=self.caller, stderr=subprocess.DEVNULL)

    def drain(self):
        try:
            while not self.receiving:
                ready, _, _ = select.select([self.caller], [], [], 0.1)
                if ready and not self.receiving and not self.caller.recv(65536):
                    return
        except OSError:
            pass

    def run(self, *args):
        return subprocess.run(["tmux", "-u", "-S", self.sock] + list(args), check=True,
                              capture_output=True, env={**os.environ, "LANG": "C.UTF-8"}
                              ).stdout.decode("utf-8")

    def text(self):
        return self.run("capture-pane", "-t", "door", "-p")

    def keys(self, *keys):
        self.run("send-keys", "-t", "door", *keys)

    def screen(self):
        return self.run("capture-pane", "-t", "door", "-p", "-e", "-N")

    def close(self):
        subprocess.run(["tmux", "-S", self.sock, "kill-server"], capture_output=True)
        if self.receiver:
            self.receiver.kill()
            self.receiver.wait()
        self.caller.close()


SGR = re.compile(r"\x1b\[([0-9;:]*)m")
# The 16 colours as xterm draws them, for a colour given as RGB.
PALETTE = [(0, 0, 0), (205, 0, 0), (0, 205, 0), (205, 205, 0), (0, 0, 238), (205, 0, 205),
           (0, 205, 205), (229, 229, 229), (127, 127, 127), (255, 0, 0), (0, 255, 0),
           (255, 255, 0), (92, 92, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]


def nearest(r, g, b):
    return min(range(16), key=lambda i: sum((x - y) ** 2 for x, y in zip(PALETTE[i], (r, g, b))))


def colour(params, i):
    """A 38/48 colour at params[i]: (index of 16 or None, parameters used)."""
    if params[i + 1:i + 2] == [5]:
        n = params[i + 2] if i + 2 < len(params) else 0
        if n < 16:
            return n, 3
        if n >= 232:
            v = 8 + (n - 232) * 10
            return nearest(v, v, v), 3
        n -= 16
        steps = [0, 95, 135, 175, 215, 255]
        return nearest(steps[n // 36], steps[n // 6 % 6], steps[n % 6]), 3
    if params[i + 1:i + 2] == [2]:
        r, g, b = (params[i + 2:i + 5] + [0, 0, 0])[:3]
        return nearest(r, g, b), 5
    return None, 1


def terminal_to_ansi(captured):
    """tmux's capture (UTF-8 with SGR) as code page 437 ANSI, cell by cell."""
    out = bytearray(b"\x1b[0m\x1b[2J\x1b[H")
    lines = captured.split("\n")[:ROWS]
    lines += [""] * (ROWS - len(lines))
    # tmux names only the changes, from cell to cell and across rows.
    fg, bg, bold, reverse = 7, 0, False, False
    for row, line in enumerate(lines):
        cells = []
        at = 0
        while at < len(line):
            m = SGR.match(line, at)
            if m:
                params = [int(p) if p else 0 for p in re.split("[;:]", m.group(1))] or [0]
                i = 0
                while i < len(params):
                    p = params[i]
                    used = 1
                    if p == 0:
                        fg, bg, bold, reverse = 7, 0, False, False
                    elif p == 1:
                        bold = True
                    elif p == 22:
                        bold = False
                    elif p == 7:
                        reverse = True
                    elif p == 27:
                        reverse = False
                    elif 30 <= p <= 37:
                        fg = p - 30
                    elif p == 39:
                        fg = 7
                    elif 40 <= p <= 47:
                        bg = p - 40
                    elif p == 49:
                        bg = 0
                    elif 90 <= p <= 97:
                        fg = p - 90 + 8
                    elif 100 <= p <= 107:
                        bg = p - 100 + 8
                    elif p in (38, 48):
                        n, used = colour(params, i)
                        if n is not None:
                            if p == 38:
                                fg = n
                            else:
                                bg = n
                    i += used
                at = m.end()
                continue
            if line[at] == "\x1b":  # another sequence: not a cell
                m = re.match(r"\x1b\[[0-9;?]*[A-Za-z]", line[at:])
                at += m.end() if m else 1
                continue
            f, b = (bg, fg) if reverse else (fg, bg)
            if bold and f < 8:
                f += 8
            cells.append((line[at], f, b))
            at += 1
        cells = (cells + [(" ", 7, 0)] * COLS)[:COLS]
        out += f"\x1b[{row + 1};1H".encode()
        for ch, f, b in cells:
            # Bright backgrounds as iCE colours (ansilove -i).
            out += f"\x1b[0;{'1;' if f >= 8 else ''}{'5;' if b >= 8 else ''}3{f & 7};4{b & 7}m".encode()
            try:
                out += ch.encode("cp437")
            except UnicodeEncodeError:
                out += b"?"
    return bytes(out)


def draw(ansi, png):
    with tempfile.NamedTemporaryFile(suffix=".ans") as f:
        f.write(ansi)
        f.flush()
        subprocess.run(["ansilove", "-q", "-i", "-c", str(COLS), "-o", png, f.name], check=True,
                       stdout=subprocess.DEVNULL)


def draw_all(build, out, with_transfer):
    with tempfile.TemporaryDirectory() as tmp:
        page = caller_page(build, os.path.join(tmp, "caller"))
        # Row 25 as the caller's screen has it, so the picture is 25 rows.
        draw(page + b"\x1b[0m\x1b[25;80H ", os.path.join(out, "page.png"))

        # At 19200 bps, so the window is caught with the file under way.
        tmux = Tmux(build, os.path.join(tmp, "local"), ",baud=19200,pace")
        try:
            until(lambda: PROMPT.decode() in tmux.text(), 20, "the local page")
            tmux.keys("F1")
            until(lambda: "Marta Lindqvist" in tmux.text().split("\n")[0], 10, "the status bar")
            draw(terminal_to_ansi(tmux.screen()), os.path.join(out, "status-bar.png"))
            tmux.keys("F10")
            if not with_transfer:
                return
            files = os.path.join(tmp, "files")
            os.makedirs(os.path.join(files, "in"))
            sample = os.path.join(files, "Demo.Zip")
            with open(sample, "wb") as f:
                f.write(bytes(range(256)) * 400)
            tmux.keys("M-z")
            until(lambda: "file to send" in tmux.text().split("\n")[0], 10, "the file name prompt")
            tmux.receive(os.path.join(files, "in"))
            tmux.keys("-l", sample)
            tmux.keys("C-m")
            until(lambda: "demo.zip" in tmux.text().lower(), 10, "the transfer window")
            time.sleep(2)
            draw(terminal_to_ansi(tmux.screen()), os.path.join(out, "transfer-window.png"))
            tmux.keys("Escape")
        finally:
            tmux.close()


# The pictures the same door draws the same each time: the transfer
# window's figures depend on the moment it is caught.
STEADY = ("page.png", "status-bar.png")


def main():
    args = sys.argv[1:]
    check = args[:1] == ["--check"]
    if check:
        args = args[1:]
    if len(args) != 2:
        sys.exit("usage: tools/pictures.py [--check] BUILD_DIR PICTURES_DIR")
    build, pictures = os.path.abspath(args[0]), os.path.abspath(args[1])
    for tool in ("ansilove", "tmux", "rz"):
        if not shutil.which(tool):
            package = "lrzsz" if tool == "rz" else tool
            sys.exit(f"pictures: {tool} is needed (apt-get install {package})")
    if not check:
        os.makedirs(pictures, exist_ok=True)
        draw_all(build, pictures, True)
        return
    # --check: the committed pictures are the door's of today.
    with tempfile.TemporaryDirectory() as fresh:
        draw_all(build, fresh, False)
        stale = [name for name in STEADY
                 if not filecmp.cmp(os.path.join(fresh, name), os.path.join(pictures, name),
                                    shallow=False)]
    if stale:
        sys.exit(f"pictures: the door now draws otherwise than {', '.join(stale)} in {args[1]}; "
                 "make pictures draws them anew")


if __name__ == "__main__":
    main()
