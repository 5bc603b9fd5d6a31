#!/usr/bin/env bash
# The one test command: installs what is missing, builds both trees and runs every test (native
# unit tests and fuzz targets, then the Windows programs under Wine) in one ctest run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BUILD_DIR:-$root/build}
jobs=${QOR_JOBS:-$(nproc)}

bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"

# shellcheck source=wine-env.sh
source "$root/scripts/wine-env.sh"
qor_wine_start "$build/wineprefix"
trap qor_wine_stop EXIT

# One ctest run over both trees, so the output ends with one summary line.
printf 'subdirs("native")\nsubdirs("win")\n' >"$build/CTestTestfile.cmake"
set +e
ctest --test-dir "$build" --output-on-failure -j"$jobs" "$@"
rc=$?
set -e
qor_wine_stop
trap - EXIT
exit $rc
