#!/usr/bin/env bash
# Every benchmark of the shipped DLLs under Wine, then one table of the figures that have a goal:
# the framed transfer beside the plain copy (bench/run_transfer_bench.sh), instruction latency
# (bench/run_latency_bench.sh), the utility exports in process and as whole qorhost commands
# beside the standard tools (bench/run_util_bench.sh), many files in one qorhost process
# (bench/run_files_bench.sh), parallel transfers into one listener (bench/run_parallel_bench.sh),
# the threads and memory of 255 connections (bench/run_footprint_bench.sh). Each part prints its own details first.
# Builds the Windows tree once (or takes QOR_BENCH_BIN), runs the parts one after the other, each
# with its own Wine start, in one Wine prefix that no other benchmark run may use meanwhile (a
# second run on it waits; see bench/bench-wine.sh). About 4 to 10 minutes with the defaults.
#
#   QOR_BENCH_QUICK=1     a quick look: 3 rounds, a 16 MiB transfer, 100 requests per latency run
#                         (the figures are less steady; the full run is the one to report)
#   QOR_BENCH_ROUNDS=N    rounds of the transfer and utility parts (default 7)
#   QOR_BENCH_PARTS=LIST  which parts, of "transfer parallel latency util files footprint" (default
#                         all six; files: bench/run_files_bench.sh, many small files in one qorhost
#                         process; parallel: bench/run_parallel_bench.sh, 16 and 50 senders at once)
#   QOR_BENCH_MIB, QOR_LATENCY_COUNT, QOR_LATENCY_ROUNDS, QOR_BENCH_ONLY, QOR_BENCH_QORHOST, QOR_BENCH_DIR,
#   QOR_BENCH_BUILD, QOR_BENCH_BIN, QOR_BENCH_PREFIX: as the parts take them
# Runs only on demand; no test calls it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BENCH_BUILD:-$root/build}
parts=${QOR_BENCH_PARTS:-transfer parallel latency util files footprint}
export QOR_BENCH_PREFIX=${QOR_BENCH_PREFIX:-$build/bench-prefix}

# shellcheck source=bench/bench-wine.sh
source "$root/bench/bench-wine.sh"
# (before the build: a run that waits must not rebuild the programs the other one measures)
qor_bench_lock_prefix "$QOR_BENCH_PREFIX"
# shellcheck source=bench/bench-binaries.sh
source "$root/bench/bench-binaries.sh"
qor_bench_binaries "$build" QORtrans.dll QORutil.dll qorhost.exe plain_copy.exe util_bench.exe instruction_latency.exe \
  connection_footprint.exe
export QOR_BENCH_BIN=$bin
if [ "${QOR_BENCH_QUICK:-0}" = 1 ]; then
  export QOR_BENCH_ROUNDS=${QOR_BENCH_ROUNDS:-3} QOR_BENCH_MIB=${QOR_BENCH_MIB:-16}
  export QOR_LATENCY_COUNT=${QOR_LATENCY_COUNT:-100}
fi
table=$(mktemp "${TMPDIR:-/tmp}/qor-bench-table.XXXXXX")
trap 'rm -f "$table"' EXIT
export QOR_BENCH_TABLE=$table

started=$EPOCHREALTIME
for part in $parts; do
  echo "=== $part"
  case $part in
    transfer) bash "$root/bench/run_transfer_bench.sh" ;;
    parallel) bash "$root/bench/run_parallel_bench.sh" ;;
    latency) bash "$root/bench/run_latency_bench.sh" ;;
    util) bash "$root/bench/run_util_bench.sh" ;;
    files) bash "$root/bench/run_files_bench.sh" ;;
    footprint) bash "$root/bench/run_footprint_bench.sh" ;;
    *) echo "unknown part $part" >&2; exit 4 ;;
  esac
  echo
done

echo "=== the table: the shipped i686 DLLs under Wine, $(date -u '+%Y-%m-%d %H:%M UTC'), $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')"
awk -F'|' 'BEGIN { printf "%-58s %-14s %12s %12s %6s %-11s  %-9s %s\n", "measure", "input", "QOR", "reference", "ratio", "spread", "goal", "";
                   printf "%-58s %-14s %12s %12s %6s %-11s  %-9s %s\n", "-------", "-----", "---", "---------", "-----", "------", "----", "" }
           { printf "%-58s %-14s %12s %12s %6s %-11s  %-9s %s\n", $1, $2, $3, $4, $5, $6, $7, $8 }' "$table"
echo "ratio: median over rounds of the paired ratios, reference time / QOR time (above 1: QOR faster);"
echo "spread: the lowest and the highest of those paired ratios. Latency: percentiles of all requests,"
echo "its ratio of each round's percentiles. Reference: plain Winsock (transfer, latency), the standard"
echo "tool (utilities). Sizes: compressed bytes (10^6), ratio reference size / QOR size (below 1: QOR larger)."
awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "all parts took %.0f s\n", b - a }'
