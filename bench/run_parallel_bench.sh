#!/usr/bin/env bash
# Parallel transfers into one listener under Wine: N sender processes at once, each with a file of
# its own, into one receiving process. QORtrans: N `qorhost send` into one `qorhost listen --count
# N`; beside it the plain yardstick of the same design in one process: N `plain_copy send` into one
# `plain_copy receive --connections N` (64 KiB pieces; bench/win/plain_copy.cpp). The aggregate is
# N x the file size over the time at the receiver from its first read (the first notification 300;
# plain: "receiving") to the end of the last reception (the N-th notification 310; plain:
# "received"), the lines stamped by this script as they arrive. The two take turns; every copy
# must match its source (md5sum). Goal: QORtrans / plain >= 0.95 for 16 and for 50 senders.
# The senders are started one after the other, and a qorhost process takes longer to start than a
# plain_copy one (two DLLs, a window, the registration): with small files the time at the
# receiver would measure how far apart the senders began (4 MiB each with 50 senders: 0.86),
# so each file is large enough that the transfers overlap for most of the run.
#
#   QOR_PARALLEL_COUNTS="16 50"  sender counts (default both)
#   QOR_PARALLEL_MIB=N           MiB per file (default 16)
#   QOR_BENCH_ROUNDS=N           rounds per count, each one run of either kind (default 3)
#   QOR_BENCH_TABLE=FILE         also append the summary rows to FILE (bench/run_all.sh prints them)
#   QOR_BENCH_BUILD, QOR_BENCH_BIN, QOR_BENCH_PREFIX: as the other parts take them
# Runs only on demand; no test calls it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BENCH_BUILD:-$root/build}
counts=${QOR_PARALLEL_COUNTS:-16 50}
mib=${QOR_PARALLEL_MIB:-16}
rounds=${QOR_BENCH_ROUNDS:-3}
prefix=${QOR_BENCH_PREFIX:-$build/bench-prefix}

# shellcheck source=bench/bench-setup.sh
source "$root/bench/bench-setup.sh"
qor_bench_setup "$prefix" "parallel-bench" QORtrans.dll qorhost.exe plain_copy.exe
receiver_pid=""
cleanup() {
  if [ -n "$receiver_pid" ]; then kill "$receiver_pid" 2>/dev/null || true; fi
  qor_wine_stop
  rm -rf "$work"
}
trap cleanup EXIT
stamp() { while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "${line%$'\r'}"; done; }

max=0
for n in $counts; do [ "$n" -gt "$max" ] && max=$n; done
for i in $(seq 1 "$max"); do head -c $((mib * 1024 * 1024)) /dev/urandom >"$work/source$i.bin"; done

# launch_receiver ATTEMPT KIND N ROUND: starts the receiver for N senders on $port in the
# background (for qor_bench_start_listening).
launch_receiver() {
  local attempt=$1 kind=$2 n=$3 round=$4
  qor_bench_log=$work/$kind-$n-$round-$attempt.log
  qor_bench_err=$qor_bench_log.err
  if [ "$kind" = library ]; then
    (cd "$work" && wine "$bin/qorhost.exe" listen --port "$port" --dir "$(qor_winpath "$work/inbox")" --count "$n" \
      --seconds 900 2>"$qor_bench_err" | stamp >"$qor_bench_log"; exit "${PIPESTATUS[0]}") &
  else
    (cd "$work" && wine "$bin/plain_copy.exe" receive --port "$port" --out "$(qor_winpath "$work/inbox/plain.bin")" \
      --connections "$n" --piece 65536 --seconds 900 2>"$qor_bench_err" | stamp >"$qor_bench_log"; exit "${PIPESTATUS[0]}") &
  fi
  qor_bench_pid=$!
}

# run_one KIND N ROUND: prints the aggregate MB/s of one run, or fails.
run_one() {
  local kind=$1 n=$2 round=$3 rc=0 log begin end i pids=()
  rm -rf "$work/inbox" && mkdir -p "$work/inbox"
  qor_bench_start_listening receiver_pid "$kind receiver ($n senders)" launch_receiver "$kind" "$n" "$round" || return 1
  log=$qor_bench_log
  for i in $(seq 1 "$n"); do
    if [ "$kind" = library ]; then
      wine "$bin/qorhost.exe" send --host 127.0.0.1 --port "$port" --file "$(qor_winpath "$work/source$i.bin")" --seconds 900 \
        >"$work/send$i.log" 2>&1 &
    else
      wine "$bin/plain_copy.exe" send --host 127.0.0.1 --port "$port" --file "$(qor_winpath "$work/source$i.bin")" \
        --piece 65536 --seconds 900 >"$work/send$i.log" 2>&1 &
    fi
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || rc=$?; done
  [ "$rc" -eq 0 ] && { wait "$receiver_pid" || rc=$?; }
  receiver_pid=""
  if [ "$rc" -ne 0 ]; then
    cat "$log" "$log.err" >&2
    echo "$kind run with $n senders failed (exit code $rc)" >&2
    return 1
  fi
  if [ "$kind" = library ]; then
    begin=$(awk '/ notification 300 / { print $1; exit }' "$log")
    end=$(awk '/ notification 310 / { t = $1 } END { print t }' "$log")
  else
    begin=$(awk '/ receiving$/ { print $1; exit }' "$log")
    end=$(awk '/ received [0-9]+ bytes/ { t = $1 } END { print t }' "$log")
  fi
  local got want
  got=$(md5sum "$work"/inbox/* | cut -d' ' -f1 | sort | tr '\n' ' ')
  want=$(for i in $(seq 1 "$n"); do md5sum <"$work/source$i.bin"; done | cut -d' ' -f1 | sort | tr '\n' ' ')
  if [ "$got" != "$want" ]; then
    echo "$kind run with $n senders: the received files differ from their sources" >&2
    return 1
  fi
  awk -v b="$begin" -v e="$end" -v n="$n" -v m="$mib" 'BEGIN { printf "%.2f\n", n * m * 1048576 / (e - b) / 1e6 }'
}

: >"$work/samples"
for n in $counts; do
  for round in $(seq 1 "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then order="library plain"; else order="plain library"; fi
    for kind in $order; do
      rate=$(run_one "$kind" "$n" "$round") || exit 1
      echo "$kind $n $round $rate" >>"$work/samples"
    done
  done
done

echo "parallel transfers into one listener, $mib MiB per sender, $rounds rounds (aggregate MB/s at the receiver)"
printf '%-10s %12s %12s %6s %11s  %s\n' senders QORtrans plain ratio spread goal
for n in $counts; do
  lib=$(awk -v n="$n" '$1 == "library" && $2 == n { print $4 }' "$work/samples" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  pl=$(awk -v n="$n" '$1 == "plain" && $2 == n { print $4 }' "$work/samples" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  read -r q s <<<"$(awk -v n="$n" '$2 == n { v[$3 " " $1] = $4; r[$3] = 1 } END { for (x in r) print v[x " library"] / v[x " plain"] }' "$work/samples" |
    sort -g | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f %.2f-%.2f", m, v[1], v[NR] }')"
  verdict=$(awk -v v="$q" 'BEGIN { print (v >= 0.95 ? "met" : "below") }')
  printf '%-10s %12s %12s %6s %11s  >= 0.95: %s\n' "$n" "$lib" "$pl" "$q" "$s" "$verdict"
  if [ -n "${QOR_BENCH_TABLE:-}" ]; then
    echo "Parallel transfers into one listener, $n senders / plain receiver|$mib MiB each|$lib MB/s|$pl MB/s|$q|$s|>= 0.95|$verdict" >>"$QOR_BENCH_TABLE"
  fi
done
