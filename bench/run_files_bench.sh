#!/usr/bin/env bash
# Many small files in one qorhost process: `qorhost md5 FILE...` over 100 files of 4 KiB beside
# `md5sum FILE...` on the same files in the same run, as a user runs both (the shipped i686
# QORutil.dll under Wine; the shell's clock from the start of each command to its exit, Wine's
# process start-up included). Rounds alternate which command goes first; the row shows the
# median seconds of each, the median of the per-round ratios (md5sum's time / qorhost's, above 1:
# qorhost faster) with their spread, and the goal: well under a second for the whole list. Every
# round's output is compared with md5sum's, line by line. For scale, one round of the same files
# one qorhost process each (what a script had to do before), unless QOR_BENCH_ONE_BY_ONE=0.
#
#   QOR_BENCH_ROUNDS=N    rounds (default 7)
#   QOR_BENCH_FILES=N     files (default 100), QOR_BENCH_FILE_BYTES=N their size (default 4096)
#   QOR_BENCH_TABLE=FILE  also append the row to FILE (bench/run_all.sh prints it)
#   QOR_BENCH_BUILD, QOR_BENCH_BIN, QOR_BENCH_PREFIX: as bench/run_util_bench.sh takes them
# Runs only on demand; no test calls it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BENCH_BUILD:-$root/build}
rounds=${QOR_BENCH_ROUNDS:-7}
count=${QOR_BENCH_FILES:-100}
bytes=${QOR_BENCH_FILE_BYTES:-4096}
prefix=${QOR_BENCH_PREFIX:-$build/bench-prefix}

# shellcheck source=bench/bench-setup.sh
source "$root/bench/bench-setup.sh"
qor_bench_setup "$prefix" "files-bench" QORutil.dll qorhost.exe
cleanup() { qor_wine_stop; rm -rf "$work"; }
trap cleanup EXIT

cd "$work"
for i in $(seq 1 "$count"); do head -c "$bytes" /dev/urandom >"f$i.bin"; done
files=(f*.bin)
cat "${files[@]}" >/dev/null # into the page cache
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", b - a }'; }
ours() {
  local t0 t1
  t0=$EPOCHREALTIME
  wine "$bin/qorhost.exe" md5 "${files[@]}" >ours.raw 2>ours.err || { cat ours.err >&2; exit 1; }
  t1=$EPOCHREALTIME
  ours_s=$(seconds "$t0" "$t1")
  tr -d '\r' <ours.raw >ours.out
}
tool() {
  local t0 t1
  t0=$EPOCHREALTIME
  md5sum "${files[@]}" >tool.out
  t1=$EPOCHREALTIME
  tool_s=$(seconds "$t0" "$t1")
}
ours # Wine's first start of a program is slower; it is not a round
: >times
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) = 1 ]; then ours; tool; else tool; ours; fi
  cmp -s ours.out tool.out || { echo "round $round: qorhost md5 differs from md5sum" >&2; diff ours.out tool.out >&2; exit 1; }
  echo "$ours_s $tool_s" >>times
done
one_by_one=-
if [ "${QOR_BENCH_ONE_BY_ONE:-1}" != 0 ]; then
  t0=$EPOCHREALTIME
  for f in "${files[@]}"; do wine "$bin/qorhost.exe" md5 --file "$f" >/dev/null; done
  one_by_one=$(seconds "$t0" "$EPOCHREALTIME")
fi
awk -v n_files="$count" -v kib="$((bytes / 1024))" -v table="${QOR_BENCH_TABLE:-}" -v single="$one_by_one" '
  function median(a, n,   i, j, t) {
    for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
  { n++; ours[n] = $1; tool[n] = $2; ratio[n] = $2 / $1 }
  END {
    o = median(ours, n); t = median(tool, n); r = median(ratio, n)
    spread = sprintf("%.2f-%.2f", ratio[1], ratio[n])
    verdict = o < 1 ? "met" : "below"
    input = n_files " x " kib " KiB"
    printf "%-40s %-14s %10s %10s %7s %11s  %s\n", "measure", "input", "qorhost", "md5sum", "ratio", "spread", "goal"
    printf "%-40s %-14s %9.3fs %9.3fs %7.3f %11s  < 1 s %s\n", "MD5 of many files, one qorhost process", input, o, t, r,
           spread, verdict
    if (single != "-")
      printf "%-40s %-14s %9.3fs %10s  (one round, for scale)\n", "  the same, one qorhost process per file", input, single, ""
    if (table != "")
      printf "MD5 of many files, qorhost md5 FILE... / md5sum|%s|%.3f s|%.3f s|%.3f|%s|< 1 s|%s\n", input, o, t, r, spread,
             verdict >>table
  }' times
