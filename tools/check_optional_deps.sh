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

# check NAME VTERM(yes|no) LEFT_OUT CMAKE_FLAGS...: one machine, built in
# $build with the compiler $CXX names (the default when unset).
check() {
  local name=$1 vterm=$2 want=$3
  shift 3
  local log=$scratch/$name.log
  local env=()
  [ "$vterm" = no ] && env=(PKG_CONFIG_LIBDIR="$no_pkgs")
  # A fresh configure over the same objects: nothing found before is kept.
  rm -f "$build/CMakeCache.txt"
  [ -n "${CXX:-}" ] && env+=(CXX="$CXX")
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

vt="ansi_bench, local_bench, remote_bench, zmodem_bench (no libvterm)"
check bench+gtest no "left out: console_tests, e2e_tests, $vt"
check gtest no "left out: console_tests, e2e_tests (no libvterm); the benchmarks (no Google Benchmark)" "$hide_bench"
check vterm+bench yes "left out: the tests (no GoogleTest with GoogleMock)" "$hide_gtest"
check vterm yes "left out: the tests (no GoogleTest with GoogleMock); the benchmarks (no Google Benchmark)" "$hide_gtest" "$hide_bench"
check bench no "left out: the tests (no GoogleTest with GoogleMock); $vt" "$hide_gtest"
check none no "left out: the tests (no GoogleTest with GoogleMock); the benchmarks (no Google Benchmark)" "$hide_gtest" "$hide_bench"
# The fuzz targets asked for of a compiler without libFuzzer: the default
# one when it has none (gcc), and clang with its runtime libraries but
# libFuzzer's hidden, as on a machine without libclang-rt-dev.
cxx=$(cmake -LA -N "$build" | sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p')
has_libfuzzer() {
  "$@" -x c++ -fsanitize=fuzzer -o /dev/null - 2>/dev/null <<'EOF'
extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }
EOF
}
if has_libfuzzer "$cxx"; then
  echo "skip fuzz: $cxx has libFuzzer"
else
  check fuzz yes "left out: the fuzz targets (no libFuzzer in $cxx)" -DVORLIX_FUZZ=ON
fi
if command -v clang++ >/dev/null; then
  resources=$(clang++ -print-resource-dir)
  hidden=$scratch/clang-without-libfuzzer
  rm -rf "$hidden"
  mkdir -p "$hidden/resources"
  for entry in "$resources"/*; do ln -s "$entry" "$hidden/resources/"; done
  rm "$hidden/resources/lib"
  cp -rs "$resources/lib" "$hidden/resources/lib"
  find "$hidden/resources/lib" -name '*fuzzer*' -delete
  printf '#!/bin/sh\nexec clang++ -resource-dir=%s "$@"\n' "$hidden/resources" >"$hidden/clang++"
  chmod +x "$hidden/clang++"
  if has_libfuzzer "$hidden/clang++"; then
    echo "FAIL clang: libFuzzer could not be hidden"
    failed=1
  else
    build=$scratch/build-clang
    CXX=$hidden/clang++ check clang yes \
      "left out: the fuzz targets (no libFuzzer in $hidden/clang++)" -DVORLIX_FUZZ=ON
  fi
fi
exit $failed
