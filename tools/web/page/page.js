// A caller's terminal: 80x25 in the door's 16 CGA colours, its bytes on a
// WebSocket to the board, and a Z-Modem receiver for files the sysop sends.
"use strict";

(function () {
  // The door's palette, in ANSI order: black, red, green, brown, blue,
  // magenta, cyan, light grey, then the bright eight.
  const CGA = [
    "#000000", "#aa0000", "#00aa00", "#aa5500", "#0000aa", "#aa00aa", "#00aaaa", "#aaaaaa",
    "#555555", "#ff5555", "#55ff55", "#ffff55", "#5555ff", "#ff55ff", "#55ffff", "#ffffff",
  ];
  const NAMES = ["black", "red", "green", "yellow", "blue", "magenta", "cyan", "white"];
  const theme = { background: CGA[0], foreground: CGA[7], cursor: CGA[7], cursorAccent: CGA[0] };
  NAMES.forEach((name, i) => {
    theme[name] = CGA[i];
    theme["bright" + name[0].toUpperCase() + name.slice(1)] = CGA[8 + i];
  });

  const status = document.getElementById("status");
  const say = (text) => { status.textContent = text; };
  // What a test reads: the state of the line and the files received.
  const board = { state: "connecting", files: [] };
  window.board = board;

  const term = new Terminal({
    cols: 80,
    rows: 25,
    fontFamily: '"Board Mono", monospace',
    fontSize: 16,
    theme: theme,
    scrollback: 0,
    drawBoldTextInBrightColors: true,
    minimumContrastRatio: 1,
  });

  // The screen as the door drew it: for each cell its first code point and
  // its colours 0-15 (bold folded into the bright half, as a PC shows it).
  board.cells = function () {
    const buf = term.buffer.active;
    const cell = buf.getNullCell();
    const colour = (isDefault, isPalette, value, dflt) =>
      isDefault ? dflt : isPalette ? value : 1000 + value;
    const rows = [];
    for (let y = 0; y < term.rows; y++) {
      const line = buf.getLine(buf.viewportY + y);
      const row = [];
      for (let x = 0; x < term.cols; x++) {
        line.getCell(x, cell);
        const chars = cell.getChars();
        let fg = colour(cell.isFgDefault(), cell.isFgPalette(), cell.getFgColor(), 7);
        let bg = colour(cell.isBgDefault(), cell.isBgPalette(), cell.getBgColor(), 0);
        if (cell.isBold() && fg < 8) fg += 8;
        if (cell.isInverse()) [fg, bg] = [bg, fg];
        row.push([chars ? chars.codePointAt(0) : 32, fg, bg]);
      }
      rows.push(row);
    }
    return rows;
  };
  board.text = function () {
    return board.cells().map((r) => String.fromCodePoint(...r.map((c) => c[0])).trimEnd()).join("\n");
  };

  const ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/line", "halvenor");
  ws.binaryType = "arraybuffer";
  const encoder = new TextEncoder();
  // Keys as a terminal sends them, in frames of at most 4 KB.
  const send = (bytes) => {
    if (ws.readyState !== WebSocket.OPEN) return;
    for (let at = 0; at < bytes.length; at += 4096) ws.send(bytes.subarray(at, at + 4096));
  };

  // A file from the sysop: kept, offered as a download, and saved at once.
  function offer(payloads, name) {
    const blob = new Blob(payloads, { type: "application/octet-stream" });
    const url = URL.createObjectURL(blob);
    board.files.push({ name: name, size: blob.size, url: url });
    status.textContent = "Received " + name + " (" + blob.size + " bytes): ";
    const link = document.createElement("a");
    link.href = url;
    link.download = name;
    link.textContent = "save it again";
    status.appendChild(link);
    link.click();
  }

  const sentry = new Zmodem.Sentry({
    to_terminal: (octets) => term.write(new Uint8Array(octets)),
    sender: (octets) => send(new Uint8Array(octets)),
    on_retract: () => {},
    on_detect: (detection) => {
      const session = detection.confirm();
      // The board sends; a caller's upload is not offered here.
      if (session.type !== "receive") {
        session.abort();
        return;
      }
      say("Receiving a file\u2026");
      session.on("offer", (xfer) => {
        const name = xfer.get_details().name || "download";
        xfer.accept().then((payloads) => offer(payloads, name));
      });
      session.start();
    },
  });

  ws.onopen = () => {
    board.state = "open";
    say("Connected.");
  };
  ws.onmessage = (e) => {
    try {
      sentry.consume(e.data);
    } catch (err) {
      say("File transfer failed: " + err);
    }
  };
  ws.onclose = () => {
    board.state = "closed";
    say("Disconnected.");
  };

  term.onData((s) => send(encoder.encode(s)));
  term.onBinary((s) => send(Uint8Array.from(s, (ch) => ch.charCodeAt(0) & 0xff)));

  // The cells are measured when the terminal opens: the font first.
  const ready = document.fonts ? document.fonts.load('16px "Board Mono"') : Promise.resolve();
  ready.catch(() => {}).then(() => {
    term.open(document.getElementById("terminal"));
    term.focus();
    board.opened = true;
  });
})();
