#!/usr/bin/env bash
# Builds the door on a machine that lacks some of the optional libraries,
# as make does, and runs it as make demo does: once for each partial set of
# GoogleTest, Google Benchmark and libvterm, and once with a compiler that
# has no libFuzzer asked for the fuzz targets. What is missing is hidden
# from CMake (CMAKE_DISABLE_FIND_PACKAGE_*, a pkg-config path without
# vterm), so a target that includes or links it without saying so fails
# to build here. Each build must succeed and name in its last line what it
# left out, and the door must wait for the caller's key and end with 0.
#
#   tools/check_optional_deps.sh SCRATCH_DIR [JOBS]
#
# The sets share one build directory, at -O0 and without debug
# information, so each compiles only what the sets before it did not.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
scratch=${1:?usage: check_optional_deps.sh SCRATCH_DIR [JOBS]}
jobs=${2:-$(nproc)}
mkdir -p "$scratch"
scratch=$(cd "$scratch" && pwd)
build=$scratch/build
no_pkgs=$scratch/no-pkgconfig
mkdir -p "$no_pkgs"
failed=0

hide_gtest=-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
hide_bench=-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
fast="-DCMAKE_BUILD_TYPE= -DCMAKE_CXX_FLAGS=-O0 -DVORLIX_WERROR=ON"

# check NAME VTERM(yes|no) LEFT_OUT CMAKE_FLAGS...: one machine.
check() {
  local name=$1 vterm=$2 want=$3
  shift 3
  local log=$scratch/$name.log
  local env=()
  [ "$vterm" = no ] && env=(PKG_CONFIG_LIBDIR="$no_pkgs")
  # A fresh configure over the same objects: nothing found before is kept.
  rm -f "$build/CMakeCache.txt"
  if ! (printf '\r' | env "${env[@]}" make -C "$src" --no-print-directory demo \
          BUILD="$build" JOBS="$jobs" CMAKE_FLAGS="$fast $*") >"$log" 2>&1; then
    echo "FAIL $name: make demo failed (log: $log)"
    tail -20 "$log"
    failed=1
    return
  fi
  local said
  said=$(grep -E '^left out: ' "$log" | tail -1 || true)
  if [ "$said" != "$want" ]; then
    echo "FAIL $name: said \"$said\", expected \"$want\""
    failed=1
  elif ! grep -q '^exit code 0;' "$log"; then
    echo "FAIL $name: the door did not end with 0 at the caller's Enter (log: $log)"
    tail -20 "$log"
    failed=1
  else
    echo "ok   $name: ${said:-nothing left out}"
  fi
}

vt="ansi_bench, remote_bench, zmodem_bench (no libvterm)"
check bench+gtest no "left out: console_tests, e2e_tests, $vt"
check gtest no "left out: console_tests, e2e_tests (no libvterm); the benchmarks (no Google Benchmark)" "$hide_bench"
check vterm+bench yes "left out: the tests (no GoogleTest with GoogleMock)" "$hide_gtest"
check vterm yes "left out: the tests (no GoogleTest with GoogleMock); the benchmarks (no Google Benchmark)" "$hide_gtest" "$hide_bench"
check bench no "left out: the tests (no GoogleTest with GoogleMock); $vt" "$hide_gtest"
check none no "left out: the tests (no GoogleTest with GoogleMock); the benchmarks (no Google Benchmark)" "$hide_gtest" "$hide_bench"
# The fuzz targets asked for of this compiler, which has no libFuzzer
# (gcc; clang has its own, so it is not the one here).
cxx=$(cmake -LA -N "$build" | sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p')
if "$cxx" -x c++ -fsanitize=fuzzer -o /dev/null - <<<'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' 2>/dev/null; then
  echo "skip fuzz: $cxx has libFuzzer"
else
  check fuzz yes "left out: the fuzz targets (no libFuzzer in $cxx)" -DVORLIX_FUZZ=ON
fi
exit $failed
