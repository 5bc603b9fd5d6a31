# Sourced by the benchmark scripts that run the Windows programs: the helpers they share, and the
# start they share.
#   qor_bench_setup PREFIX NAME FILE...   takes the programs FILE... (qor_bench_binaries: sets
#                                         `bin`), the Wine prefix PREFIX for this run alone
#                                         (qor_bench_lock_prefix) and starts its wineserver
#                                         (qor_wine_start); sets `work` to a new temporary
#                                         directory qor-NAME.XXXXXX, or to "" for NAME ""
# The caller sets `root` and `build` first, and its cleanup calls qor_wine_stop.
# shellcheck source=bench/bench-binaries.sh
source "$root/bench/bench-binaries.sh"
# shellcheck source=bench/bench-ports.sh
source "$root/bench/bench-ports.sh"
# shellcheck source=bench/bench-wine.sh
source "$root/bench/bench-wine.sh"
# shellcheck source=scripts/wine-env.sh
source "$root/scripts/wine-env.sh"

qor_bench_setup() {
  local prefix=$1 name=$2
  shift 2
  qor_bench_binaries "$build" "$@"
  qor_bench_lock_prefix "$prefix"
  qor_wine_start "$prefix"
  work=""
  if [ -n "$name" ]; then work=$(mktemp -d "${TMPDIR:-/tmp}/qor-$name.XXXXXX"); fi
}
