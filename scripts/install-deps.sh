#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine: the MinGW-w64 i686 cross
# compiler, 32-bit Wine, socat for serial pty pairs, cmake with make, clang with its sanitizer and
# fuzzer runtimes, llvm-dlltool and lld-link, pkg-config, and the GoogleTest sources. Does nothing
# when everything is there.
set -euo pipefail

need=()
command -v i686-w64-mingw32-g++-posix >/dev/null 2>&1 || need+=(g++-mingw-w64-i686)
command -v cmake >/dev/null 2>&1 || need+=(cmake)
# cmake without its recommends brings no build program.
command -v make >/dev/null 2>&1 || need+=(make)
command -v socat >/dev/null 2>&1 || need+=(socat)
command -v ps >/dev/null 2>&1 || need+=(procps)
if ! command -v clang++ >/dev/null 2>&1; then
  need+=(clang libclang-rt-dev)
elif [ ! -f "$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a 2>/dev/null)" ]; then
  # clang without its recommends brings no sanitizer or fuzzer runtimes.
  need+=(libclang-rt-dev)
fi
# The MSVC import libraries (llvm-dlltool) and the package test's MSVC link (lld-link) and
# pkg-config host.
command -v llvm-dlltool >/dev/null 2>&1 || need+=(llvm)
command -v lld-link >/dev/null 2>&1 || need+=(lld)
command -v pkg-config >/dev/null 2>&1 || need+=(pkgconf)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
if ! command -v wine >/dev/null 2>&1 || ! dpkg -s wine32:i386 >/dev/null 2>&1; then
  need+=(wine wine32:i386)
fi
[ ${#need[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${need[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
