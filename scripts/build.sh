#!/usr/bin/env bash
# Configures and builds both trees: build/native (pure logic, clang, sanitizers, fuzzers) and
# build/win (the DLLs, the host program and the Windows tests, MinGW-w64 i686).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BUILD_DIR:-$root/build}
jobs=${QOR_JOBS:-$(nproc)}

native_cc=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
command -v clang++ >/dev/null 2>&1 || native_cc=()

if [ "${QOR_SKIP_NATIVE:-0}" != 1 ]; then
  cmake -S "$root" -B "$build/native" -DCMAKE_BUILD_TYPE=Debug "${native_cc[@]}" >/dev/null
  cmake --build "$build/native" -j"$jobs" -- --no-print-directory
fi
cmake -S "$root" -B "$build/win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build/win" -j"$jobs" -- --no-print-directory
