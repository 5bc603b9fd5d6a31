#!/usr/bin/env bash
# The main job: builds the Windows tree and runs the host program under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BUILD_DIR:-$root/build}

bash "$root/scripts/install-deps.sh"
QOR_SKIP_NATIVE=1 bash "$root/scripts/build.sh"
# shellcheck source=wine-env.sh
source "$root/scripts/wine-env.sh"
qor_wine_start "$build/wineprefix"
trap qor_wine_stop EXIT
cd "$build/win/bin"
wine qorhost.exe demo
