// A browser for the end-to-end tests: Debian's Chromium, headless, driven
// through playwright-core. It reads one JSON command a line on stdin and
// answers each with one line: "ok ..." or "error ...". Pages are numbered
// from 0 in the order they were opened; "page": "all" runs a command on
// every open page at once.
"use strict";

const fs = require("fs");
const path = require("path");
const readline = require("readline");

function onPath(name) {
  for (const dir of (process.env.PATH || "").split(":")) {
    const p = path.join(dir || ".", name);
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return p;
    } catch (e) {}
  }
  return null;
}

const VIEWPORT = { width: 800, height: 560 };
let browser;
let context;
const pages = [];
const downloads = [];  // per page: the downloads seen, in order
const requests = [];   // per page: every URL it asked for

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(ms, probe) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) return null;
    await sleep(20);
  }
}

async function start() {
  let chromium;
  try {
    ({ chromium } = require("playwright-core"));
  } catch (e) {
    throw new Error("no playwright-core in NODE_PATH (make web installs it): " + e.message);
  }
  const exe = process.env.CHROMIUM || onPath("chromium");
  if (!exe) throw new Error("no chromium on PATH");
  browser = await chromium.launch({
    executablePath: exe,
    headless: true,
    args: [
      "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync",
      `--window-size=${VIEWPORT.width},${VIEWPORT.height}`,
    ],
  });
  context = await browser.newContext({ viewport: VIEWPORT, acceptDownloads: true });
}

// One command on one page; answers the text after "ok".
async function onPage(i, c) {
  const page = pages[i];
  if (!page) throw new Error("no page " + i);
  switch (c.op) {
    case "wait_text": {
      const got = await until(c.ms || 10000, async () => {
        const t = await page.evaluate(() => (window.board && window.board.opened ? window.board.text() : ""));
        return t.includes(c.text) ? t : null;
      });
      if (!got) {
        const t = await page.evaluate(() => (window.board ? window.board.text() : "(no board)"));
        throw new Error("no " + JSON.stringify(c.text) + " on page " + i + ": " + JSON.stringify(t));
      }
      return "";
    }
    case "wait_closed": {
      const got = await until(c.ms || 10000, () => page.evaluate(() => window.board.state === "closed"));
      if (!got) throw new Error("page " + i + " still connected");
      return "";
    }
    case "type":
      await page.keyboard.type(c.text);
      return "";
    case "press":
      await page.keyboard.press(c.key);
      return "";
    case "focused":
      return String(await page.evaluate(() => !!document.activeElement && document.activeElement.classList.contains("xterm-helper-textarea")));
    case "cells": {
      const rows = await page.evaluate(() => window.board.cells());
      return rows.map((r) => r.map((c) => c.join(",")).join(" ")).join("|");
    }
    case "screenshot":
      await page.screenshot({ path: c.path });
      return "";
    case "download": {
      const d = await until(c.ms || 30000, () => downloads[i].length > 0);
      if (!d) throw new Error("no download on page " + i);
      const dl = downloads[i].shift();
      await dl.saveAs(c.path);
      return dl.suggestedFilename();
    }
    case "metrics": {
      // The page's load, as the browser measured it: time to the load event
      // and the bytes of every response.
      const m = await page.evaluate(() => {
        const nav = performance.getEntriesByType("navigation")[0];
        let bytes = nav.transferSize;
        for (const r of performance.getEntriesByType("resource")) bytes += r.transferSize;
        return { load_ms: Math.round(nav.loadEventEnd - nav.startTime), bytes: bytes,
                 files: 1 + performance.getEntriesByType("resource").length };
      });
      const foreign = requests[i].filter((u) => new URL(u).host !== new URL(page.url()).host);
      return `load_ms=${m.load_ms} bytes=${m.bytes} files=${m.files} foreign=${foreign.length} ${foreign.join(" ")}`;
    }
    case "close":
      await page.close();
      pages[i] = null;
      return "";
    default:
      throw new Error("unknown command " + c.op);
  }
}

async function run(c) {
  if (c.op === "open") {
    const n = c.count || 1;
    const opened = [];
    for (let k = 0; k < n; k++) {
      const page = await context.newPage();
      const i = pages.length;
      pages.push(page);
      downloads.push([]);
      requests.push([]);
      page.on("download", (d) => downloads[i].push(d));
      page.on("request", (r) => requests[i].push(r.url()));
      opened.push(page.goto(c.url).then(() =>
        page.waitForFunction(() => window.board && window.board.opened, null, { timeout: 20000 })));
    }
    await Promise.all(opened);
    return "";
  }
  if (c.page === "all") {
    const live = pages.map((p, i) => (p ? i : -1)).filter((i) => i >= 0);
    const out = await Promise.all(live.map((i) => onPage(i, c)));
    return out.join(" ").trim();
  }
  return onPage(c.page || 0, c);
}

async function main() {
  await start();
  console.log("ok ready");
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    if (!line.trim()) continue;
    let reply;
    try {
      reply = "ok " + (await run(JSON.parse(line)));
    } catch (e) {
      reply = "error " + String(e && e.message ? e.message : e).replace(/\n/g, " ");
    }
    console.log(reply);
  }
  await browser.close();
}

main().catch((e) => {
  console.log("error " + String(e && e.message ? e.message : e).replace(/\n/g, " "));
  process.exit(1);
});
