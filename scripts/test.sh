#!/usr/bin/env bash
# The one test command: installs what is missing, builds both trees and runs every test (native
# unit tests and fuzz targets, then the Windows programs under Wine) in one ctest run.
#
# The run owns what it starts: ctest and everything below it carry the run's QOR_RUN_ID and are
# ended by pid when the run ends, whatever way it ends, together with the prefix's wineserver. A
# wineserver that dies during the run fails it within seconds, with its log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BUILD_DIR:-$root/build}
jobs=${QOR_JOBS:-$(nproc)}

bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"

# shellcheck source=wine-env.sh
source "$root/scripts/wine-env.sh"
QOR_RUN_ID=$(qor_new_run_id)
ctest_pid=""
cleanup() {
  [ -n "$ctest_pid" ] && kill "$ctest_pid" 2>/dev/null
  qor_wine_stop
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
qor_wine_start "$build/wineprefix"

# A program that the Windows tests' wrapper ran once more without its first run's output showing
# every test passed (see wine-test-run.sh): a line of its log that says "run once more" without
# "after every test passed". The wrapper never does that; this check keeps it so.
retry_without_proof() {
  grep 'run once more' "$1" 2>/dev/null | grep -qv 'after every test passed'
}

# One ctest run over both trees, so the output ends with one summary line.
printf 'subdirs("native")\nsubdirs("win")\n' >"$build/CTestTestfile.cmake"
retries="$build/wine-retries.log"
skips="$build/wine-skips.log"
rm -f "$retries" "$skips"
QOR_RUN_ID=$QOR_RUN_ID QOR_RETRY_LOG=$retries QOR_SKIP_LOG=$skips ctest --test-dir "$build" --output-on-failure -j"$jobs" "$@" &
ctest_pid=$!
while kill -0 "$ctest_pid" 2>/dev/null; do
  if ! qor_wine_alive; then
    echo "test.sh: the wineserver (pid $QOR_WINESERVER_PID) has died; the run is stopped." >&2
    echo "test.sh: its log ($WINEPREFIX/wineserver.log):" >&2
    tail -n 20 "$WINEPREFIX/wineserver.log" >&2 || true
    exit 1
  fi
  sleep 1
done
set +e
wait "$ctest_pid"
rc=$?
set -e
ctest_pid=""
if [ -s "$skips" ]; then
  echo "test.sh: skipped tests (shown by ctest as not run):"
  cat "$skips"
fi
if [ -s "$retries" ]; then
  echo "test.sh: Wine processes that died of a signal:"
  cat "$retries"
  if retry_without_proof "$retries"; then
    echo "test.sh: a program was run once more without proof that its first run had passed; the run fails." >&2
    [ "$rc" -eq 0 ] && rc=1
  fi
fi
exit $rc
