#!/usr/bin/env bash
# The footprint of many connections under Wine: bench/win/connection_footprint serves as a host of
# the shipped QORtrans.dll that listens; a client process opens QOR_FOOTPRINT_CONNECTIONS framed
# connections to it at once and sends a file of QOR_FOOTPRINT_SIZE bytes on each, which the host
# sends back on the same connection (one transfer each way per connection). The host reports its
# threads, resident memory (the working set) and reserved address space before the first
# connection, right after the last echo, and after the connections were idle for 3 s. Goals (one
# transfer each way on 255 connections): at most 40 threads and at most 96 MB more resident memory
# than at the start, once idle. Median of QOR_FOOTPRINT_ROUNDS runs.
#
#   QOR_FOOTPRINT_ROUNDS=N       runs (default 3)
#   QOR_FOOTPRINT_CONNECTIONS=N  connections (default 255, the most a listener takes)
#   QOR_FOOTPRINT_SIZE=N         bytes of each file (default 100000)
#   QOR_BENCH_TABLE=FILE         also append the summary rows to FILE (bench/run_all.sh prints them)
#   QOR_BENCH_BUILD, QOR_BENCH_BIN, QOR_BENCH_PREFIX: as the other parts take them
# Runs only on demand; no test calls it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BENCH_BUILD:-$root/build}
rounds=${QOR_FOOTPRINT_ROUNDS:-3}
count=${QOR_FOOTPRINT_CONNECTIONS:-255}
size=${QOR_FOOTPRINT_SIZE:-100000}
prefix=${QOR_BENCH_PREFIX:-$build/bench-prefix}

# shellcheck source=bench/bench-setup.sh
source "$root/bench/bench-setup.sh"
qor_bench_setup "$prefix" "footprint-bench" QORtrans.dll connection_footprint.exe
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  qor_wine_stop
  rm -rf "$work"
}
trap cleanup EXIT

# launch_server ATTEMPT ROUND: starts the footprint server on $port in the background (for
# qor_bench_start_listening).
launch_server() {
  qor_bench_log=$work/server.$2.$1.out
  (cd "$work" && exec wine "$bin/connection_footprint.exe" serve --port "$port" --count "$count" >"$qor_bench_log" 2>&1) &
  qor_bench_pid=$!
}

: >"$work/samples"
for round in $(seq 1 "$rounds"); do
  qor_bench_start_listening server_pid "footprint server (run $round)" launch_server "$round" || exit 1
  out=$qor_bench_log
  rc=0
  (cd "$work" && wine "$bin/connection_footprint.exe" client --port "$port" --count "$count" --size "$size" \
     >"$work/client.$round.out" 2>&1) || rc=$?
  wait "$server_pid" || rc=$?
  server_pid=""
  if [ "$rc" -ne 0 ]; then
    cat "$out" "$work/client.$round.out" >&2
    echo "footprint run $round failed (exit code $rc)" >&2
    exit 1
  fi
  # "footprint <stage> threads T rss KB private KB reserved KB" -> "round stage T rss private reserved"
  tr -d '\r' <"$out" | awk -v r="$round" '$1 == "footprint" { print r, $2, $4, $6, $8, $10 }' >>"$work/samples"
done

# median STAGE COLUMN: over the runs (columns: 3 threads, 4 rss KB, 5 private KB, 6 reserved KB)
median() {
  awk -v s="$1" -v c="$2" '$2 == s { print $c }' "$work/samples" | sort -g |
    awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# growth STAGE COLUMN: the median over runs of (stage - start), in MB
growth() {
  awk -v s="$1" -v c="$2" '$2 == "start" { base[$1] = $c } $2 == s { d[$1] = $c } END { for (r in d) print (d[r] - base[r]) / 1024 }' \
    "$work/samples" | sort -g | awk '{ v[NR] = $1 } END { printf "%.1f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
verdict() { awk -v v="$1" -v g="$2" 'BEGIN { print (v <= g ? "met" : "below") }'; }
echo "footprint of $count connections, one transfer of $size bytes each way on each, $rounds runs (medians)"
printf '%-28s %10s %14s %12s %14s\n' stage threads "resident MB" "private MB" "reserved MB"
for stage in start after-transfers idle; do
  printf '%-28s %10s %14.1f %12.1f %14.1f\n' "$stage" "$(median "$stage" 3)" \
    "$(awk -v k="$(median "$stage" 4)" 'BEGIN { print k / 1024 }')" \
    "$(awk -v k="$(median "$stage" 5)" 'BEGIN { print k / 1024 }')" \
    "$(awk -v k="$(median "$stage" 6)" 'BEGIN { print k / 1024 }')"
done
idle_threads=$(median idle 3); idle_rss=$(growth idle 4); peak_threads=$(median after-transfers 3); peak_rss=$(growth after-transfers 4)
echo "idle: $idle_threads threads (goal <= 40: $(verdict "$idle_threads" 40)), resident +$idle_rss MB (goal <= 96: $(verdict "$idle_rss" 96))"
echo "right after the transfers: $peak_threads threads, resident +$peak_rss MB"
if [ -n "${QOR_BENCH_TABLE:-}" ]; then
  {
    echo "$count connections after one transfer each way, idle: threads|$size B each|$idle_threads||||<= 40|$(verdict "$idle_threads" 40)"
    echo "$count connections after one transfer each way, idle: resident memory growth|$size B each|$idle_rss MB||||<= 96 MB|$(verdict "$idle_rss" 96)"
    echo "  right after the last transfer: threads, resident growth|$size B each|$peak_threads, $peak_rss MB|||||"
  } >>"$QOR_BENCH_TABLE"
fi
