#!/usr/bin/env bash
# Installs what hostsim's web page serves beside its own files, into a build
# tree (default build): xterm.js and zmodem.js from npm at the versions
# package-lock.json pins (with playwright-core, which the browser tests
# drive Chromium with), and a monospace font with the box-drawing
# characters from Debian's fonts-dejavu-core. Nothing of it is committed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
page=$build/web        # what hostsim serves
packages=$build/web-npm  # npm's tree, served from only through the copies below

font=/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf
if ! command -v npm >/dev/null; then
  echo "web page: npm is needed (Debian's npm)" >&2
  exit 1
fi
if [ ! -f "$font" ]; then
  echo "web page: $font is needed (Debian's fonts-dejavu-core)" >&2
  exit 1
fi

mkdir -p "$page" "$packages"
if [ ! -d "$packages/node_modules" ] || ! cmp -s "$here/package-lock.json" "$packages/package-lock.json"; then
  cp "$here/package.json" "$here/package-lock.json" "$packages/"
  (cd "$packages" && npm ci --no-audit --no-fund --loglevel=error)
fi
modules=$packages/node_modules
cp "$modules/@xterm/xterm/lib/xterm.js" "$modules/@xterm/xterm/css/xterm.css" \
   "$modules/zmodem.js/dist/zmodem.js" "$font" "$page/"
