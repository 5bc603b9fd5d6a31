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

# One ctest run over both trees, so the output ends with one summary line.
printf 'subdirs("native")\nsubdirs("win")\n' >"$build/CTestTestfile.cmake"
retries="$build/wine-retries.log"
rm -f "$retries"
QOR_RUN_ID=$QOR_RUN_ID QOR_RETRY_LOG=$retries ctest --test-dir "$build" --output-on-failure -j"$jobs" "$@" &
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
if [ -s "$retries" ]; then
  echo "test.sh: Wine itself failed under these programs (each was run once more):"
  cat "$retries"
fi
exit $rc
