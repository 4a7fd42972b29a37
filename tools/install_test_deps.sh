#!/usr/bin/env bash
# Installs what the tests need (and the build's own tools), only when
# something is missing: Debian's packages through apt-get, as root or else
# with sudo. make test and CI call it; the door itself needs only a C++
# compiler and CMake.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config   # the build
  libgtest-dev libgmock-dev googletest           # the tests
  libvterm-dev                                   # a terminal nobody here wrote
  libbenchmark-dev                               # make bench
  lrzsz socat telnet tmux python3                # the end-to-end peers
  ansilove                                       # the pictures in the documents
  clang libclang-rt-dev                          # make fuzz (libFuzzer)
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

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
