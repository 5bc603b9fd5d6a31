# Sourced by the benchmark scripts: the Windows programs to measure.
#   qor_bench_binaries BUILD FILE...   sets `bin` to $QOR_BENCH_BIN, or builds the Windows tree in
#                                      BUILD and takes BUILD/win/bin; fails unless every FILE is there
qor_bench_binaries() {
  local build=$1 f build_log
  shift
  if [ -n "${QOR_BENCH_BIN:-}" ]; then
    bin=$QOR_BENCH_BIN
  else
    build_log=$(mktemp)
    if ! QOR_SKIP_NATIVE=1 QOR_BUILD_DIR="$build" QOR_JOBS="${QOR_JOBS:-8}" bash "$root/scripts/build.sh" >"$build_log" 2>&1; then
      tail -n 40 "$build_log" >&2
      echo "the Windows build failed" >&2
      rm -f "$build_log"
      return 1
    fi
    rm -f "$build_log"
    bin=$build/win/bin
  fi
  for f in "$@"; do
    [ -f "$bin/$f" ] || { echo "missing $bin/$f" >&2; return 1; }
  done
}
