#!/usr/bin/env bash
# Installs what the tests need (and the build's own tools), only when
# something is missing: Debian's packages through apt-get, as root or else
# with sudo, then the web page's npm packages into the build tree given
# (default build). make test and CI call it; the door itself needs only a
# C++ compiler and CMake.
set -euo pipefail
build=${1:-build}

PACKAGES=(
  build-essential cmake ninja-build pkg-config   # the build
  libgtest-dev libgmock-dev googletest           # the tests
  libvterm-dev                                   # a terminal nobody here wrote
  libbenchmark-dev                               # make bench
  lrzsz socat telnet tmux python3                # the end-to-end peers
  systemd                                        # systemd-socket-activate, for the unit files
  ansilove                                       # the pictures in the documents
  clang libclang-rt-dev                          # make fuzz (libFuzzer)
  libboost-dev                                   # hostsim's web page (Boost.Beast)
  chromium fonts-dejavu-core                     # a browser to call with; the page's font
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js and npm (the page's packages, the browser's driver) may come from
# elsewhere than Debian: only a machine without them gets Debian's.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
web_page() { "$(dirname "$0")/web/install.sh" "$build"; }
if [ ${#missing[@]} -eq 0 ]; then
  web_page
  exit 0
fi

if ! command -v apt-get >/dev/null; then
  echo "install_test_deps: no apt-get here; install these (Debian's names): ${missing[*]}" >&2
  exit 1
fi
if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
else
  echo "install_test_deps: root or sudo is needed to install: ${missing[*]}" >&2
  exit 1
fi
echo "install_test_deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq || true
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
web_page
