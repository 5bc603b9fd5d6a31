#!/usr/bin/env bash
# Instruction latency under Wine, between two processes on 127.0.0.1: bench/win/instruction_latency
# sends "PING <i>" through the shipped QORtrans.dll (fnSendDataW on a framed connection) to a peer
# process whose instructions file turns it into notification 1001 and that answers at once with
# "RPLY <i>" (notification 1002 at the client). Measured: from just before the send call to the
# peer's notification (one way, p50 and p99) and to the answer's notification at the client
# (request and reply, p50). Beside it the same exchange with plain Winsock (the same frames, Nagle
# off, asynchronous selection on both sides), for reference. And the library's exchange once more
# with a busy peer ("busy"): the same library instance also receives 20 MB text files with
# conversion from a sink that closes right behind each one, and hostile peers reset, close with FIN
# in the middle of frames and come and go on its port (bench/win/instruction_latency.cpp); the goal
# is an instruction within twice its idle latency. The three take turns, QOR_LATENCY_ROUNDS runs
# each, every run QOR_LATENCY_COUNT requests after a few unmeasured ones; percentiles are over all
# requests of a kind.
#
# Then back-to-back instructions: QOR_BURST_COUNT instructions on one connection, each sent as
# soon as the one before was sent (the library's 210; plain: send() returned), none answered; the
# rate is the count over the time from the first send call to the peer's notification of the last.
#
#   QOR_LATENCY_ROUNDS=N   runs of each kind (default 3)
#   QOR_BURST_COUNT=N      instructions per back-to-back run (default 2000)
#   QOR_LATENCY_COUNT=N    measured requests per run (default 300)
#   QOR_BENCH_TABLE=FILE   also append the summary rows to FILE (bench/run_all.sh prints them)
#   QOR_BENCH_BUILD=DIR    build tree whose win/bin holds the programs (default build)
#   QOR_BENCH_BIN=DIR      take QORtrans.dll and instruction_latency.exe from DIR, build nothing
#   QOR_BENCH_PREFIX=DIR   Wine prefix (default <build>/bench-prefix)
# Runs only on demand; no test calls it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BENCH_BUILD:-$root/build}
rounds=${QOR_LATENCY_ROUNDS:-3}
count=${QOR_LATENCY_COUNT:-300}
burst=${QOR_BURST_COUNT:-2000}
prefix=${QOR_BENCH_PREFIX:-$build/bench-prefix}

# shellcheck source=bench/bench-setup.sh
source "$root/bench/bench-setup.sh"
qor_bench_setup "$prefix" "latency-bench" QORtrans.dll instruction_latency.exe
peer_pid=""
cleanup() {
  if [ -n "$peer_pid" ]; then kill "$peer_pid" 2>/dev/null || true; fi
  qor_wine_stop
  rm -rf "$work"
}
trap cleanup EXIT
# One instructions file serves both sides: the peer recognises the requests, the client the answers.
printf 'PING%%s 1001 0\nRPLY%%s 1002 0\nBRST%%s 1003 0\n' >"$work/QORtransInstructions.cfg"

# launch_peer ATTEMPT KIND RUN: starts a latency peer on $port in the background (for
# qor_bench_start_listening). Each start has its own output file: a file of an earlier start could
# show its "listening".
launch_peer() {
  local attempt=$1 kind=$2 run=$3 plain=()
  [ "$kind" = plain ] && plain=(--plain)
  [ "$kind" = busy ] && plain=(--busy)
  qor_bench_log=$work/$run.peer$attempt.out
  (cd "$work" && exec wine "$bin/instruction_latency.exe" peer --port "$port" --log "$(qor_winpath "$work/$run.peer.txt")" \
     "${plain[@]}" >"$qor_bench_log" 2>&1) &
  qor_bench_pid=$!
  ln -sf "$qor_bench_log" "$work/$run.peer.out"
}

# start_peer KIND RUN: starts a peer on a new port and waits until it listens; sets peer_pid and
# port (any end of the peer before it listens, but a taken port, fails the run).
start_peer() { qor_bench_start_listening peer_pid "$1 peer (run $2)" launch_peer "$1" "$2"; }

# run_one KIND ROUND: one client run against a fresh peer; appends "kind oneway_us roundtrip_us"
# lines to $work/samples.
run_one() {
  local kind=$1 round=$2 port plain=() rc=0 run=$1-$2
  [ "$kind" = plain ] && plain=(--plain)
  start_peer "$kind" "$run" || return 1
  (cd "$work" && wine "$bin/instruction_latency.exe" client --port "$port" --count "$count" --warmup 20 \
     --log "$(qor_winpath "$work/$run.client.txt")" "${plain[@]}" >"$work/$run.client.out" 2>&1) || rc=$?
  wait "$peer_pid" || rc=$?
  peer_pid=""
  if [ "$rc" -ne 0 ]; then
    cat "$work/$run.client.out" "$work/$run.peer.out" >&2
    echo "$kind run $round failed (exit code $rc)" >&2
    return 1
  fi
  # Join the client's "i t0 t2" with the peer's "i t1"; a peer stamp before its send is an error.
  # Columns: kind, one way, request and reply, send call to the 210, send call to the peer's 300,
  # the peer's 300 to its notification, the round, the time the peer's 300 waited in its host's
  # message queue (ms steps).
  awk -v kind="$kind" -v round="$round" 'NR == FNR { t1[$1] = $2; tb[$1] = $3; tq[$1] = $4; next }
    !($1 in t1) { print "request " $1 " has no stamp of the peer" > "/dev/stderr"; exit 1 }
    t1[$1] < $2 { print "request " $1 ": the peer stamp is before the send" > "/dev/stderr"; exit 1 }
    { printf "%s %.1f %.1f %.1f %.1f %.1f %d %.1f\n", kind, t1[$1] - $2, $3 - $2, $4 - $2, tb[$1] - $2, t1[$1] - tb[$1], round, tq[$1]; n++ }
    END { if (n == 0) exit 1 }' <(tr -d '\r' <"$work/$run.peer.txt") <(tr -d '\r' <"$work/$run.client.txt") >>"$work/samples"
}

: >"$work/samples"
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then order="library plain busy"; else order="busy plain library"; fi
  for kind in $order; do run_one "$kind" "$round" || exit 1; done
done

# percentile KIND COLUMN P [ROUND]: the P-th percentile (nearest rank) of a column, in ms (of one
# round's run only when ROUND is given).
percentile() {
  awk -v k="$1" -v c="$2" -v round="${4:-}" '$1 == k && (round == "" || $7 == round) { print $c }' "$work/samples" | sort -g |
    awk -v p="$3" '{ v[NR] = $1 } END { r = int((p / 100) * NR + 0.999999); if (r < 1) r = 1; printf "%.3f", v[r] / 1000 }'
}
# ratio COLUMN P [A B]: the median over rounds of A / B (default plain / library) of the P-th
# percentile of a column (the runs of a round ran back to back), and its spread: "median
# lowest-highest".
ratio() {
  local r a=${3:-plain} b=${4:-library}
  for r in $(seq 1 "$rounds"); do
    awk -v a="$(percentile "$a" "$1" "$2" "$r")" -v b="$(percentile "$b" "$1" "$2" "$r")" 'BEGIN { print a / b }'
  done | sort -g | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
                                             printf "%.2f %.2f-%.2f", m, v[1], v[NR] }'
}
# run_burst KIND ROUND: one back-to-back run against a fresh peer; appends "kind rate round" to
# $work/bursts (instructions per second).
run_burst() {
  local kind=$1 round=$2 port plain=() rc=0 run=$1-burst-$2
  [ "$kind" = plain ] && plain=(--plain)
  start_peer "$kind" "$run" || return 1
  (cd "$work" && wine "$bin/instruction_latency.exe" client --port "$port" --count "$burst" --warmup 20 --burst \
     --log "$(qor_winpath "$work/$run.client.txt")" "${plain[@]}" >"$work/$run.client.out" 2>&1) || rc=$?
  wait "$peer_pid" || rc=$?
  peer_pid=""
  if [ "$rc" -ne 0 ]; then
    cat "$work/$run.client.out" "$work/$run.peer.out" >&2
    echo "$kind back-to-back run $round failed (exit code $rc)" >&2
    return 1
  fi
  # From the first measured send call to the peer's notification of the last; every one arrived.
  awk -v kind="$kind" -v round="$round" -v n="$burst" 'NR == FNR { t1[$1] = $2; next }
    FNR == 1 { first = $2; from = $1 } { last = $1 }
    END { for (i = from; i <= last; i++) if (!(i in t1)) { print "instruction " i " never arrived" > "/dev/stderr"; exit 1 }
          printf "%s %.0f %d\n", kind, n / ((t1[last] - first) / 1e6), round }' \
    <(tr -d '\r' <"$work/$run.peer.txt") <(tr -d '\r' <"$work/$run.client.txt") >>"$work/bursts"
}
: >"$work/bursts"
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then order="library plain"; else order="plain library"; fi
  for kind in $order; do run_burst "$kind" "$round" || exit 1; done
done
rate() { awk -v k="$1" '$1 == k { print $2 }' "$work/bursts" | sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
burst_ratio() {
  local r
  for r in $(seq 1 "$rounds"); do
    awk -v r="$r" '$3 == r { v[$1] = $2 } END { print v["library"] / v["plain"] }' "$work/bursts"
  done | sort -g | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
                                             printf "%.2f %.2f-%.2f", m, v[1], v[NR] }'
}
librate=$(rate library); plainrate=$(rate plain)
read -r qb sb <<<"$(burst_ratio)"

lib50=$(percentile library 2 50); lib99=$(percentile library 2 99); plain50=$(percentile plain 2 50)
plain99=$(percentile plain 2 99); librr=$(percentile library 3 50); plainrr=$(percentile plain 3 50)
n=$(awk '$1 == "library"' "$work/samples" | wc -l)
read -r q50 s50 <<<"$(ratio 2 50)"; read -r q99 s99 <<<"$(ratio 2 99)"; read -r qrr srr <<<"$(ratio 3 50)"
busy50=$(percentile busy 2 50); busy99=$(percentile busy 2 99)
read -r b50 bs50 <<<"$(ratio 2 50 busy library)"; read -r b99 bs99 <<<"$(ratio 2 99 busy library)"
echo "instruction latency, 127.0.0.1, $n requests of each kind in $rounds runs (ms)"
printf '%-44s %10s %10s %6s %11s  %s\n' measure QORtrans plain ratio "by round" goal
verdict() { awk -v v="$1" -v g="$2" 'BEGIN { print (v <= g ? "met" : "below") }'; }
printf '%-44s %10s %10s %6s %11s  <= 1 ms: %s\n' "send call to the peer's notification, p50" "$lib50" "$plain50" "$q50" "$s50" "$(verdict "$lib50" 1)"
printf '%-44s %10s %10s %6s %11s  <= 5 ms: %s\n' "send call to the peer's notification, p99" "$lib99" "$plain99" "$q99" "$s99" "$(verdict "$lib99" 5)"
printf '%-44s %10s %10s %6s %11s  <= 3 ms: %s\n' "request and reply, p50" "$librr" "$plainrr" "$qrr" "$srr" "$(verdict "$librr" 3)"
printf '%-44s %10s %10s %6s %11s  <= 2x: %s\n' "beside converting, closing, resetting, p50" "$busy50" "$lib50" "$b50" "$bs50" "$(verdict "$b50" 2)"
printf '%-44s %10s %10s %6s %11s  <= 2x: %s\n' "beside converting, closing, resetting, p99" "$busy99" "$lib99" "$b99" "$bs99" "$(verdict "$b99" 2)"
atleast() { awk -v v="$1" -v g="$2" 'BEGIN { print (v >= g ? "met" : "below") }'; }
printf '%-44s %10s %10s %6s %11s  >= 0.6: %s\n' "back-to-back instructions per second" "$librate" "$plainrate" "$qb" "$sb" "$(atleast "$qb" 0.6)"
echo "ratio: median over rounds of plain / library of that round's percentile (above 1: the library is faster);"
echo "  back-to-back: library / plain of each round's rate"
echo "  the two rows beside busy neighbours: busy / idle library (the idle library in the plain column)"
grep -h "busy neighbours" "$work"/busy-*.peer.out 2>/dev/null | head -1 || true
echo "where the library's one way goes (p50, ms): send call to its 210 $(percentile library 4 50)," \
  "send call to the peer's 300 $(percentile library 5 50), the peer's 300 to its notification $(percentile library 6 50)"
echo "beside busy neighbours (p50 / p99, ms): send call to its 210 $(percentile busy 4 50) / $(percentile busy 4 99)," \
  "send call to the peer's 300 $(percentile busy 5 50) / $(percentile busy 5 99)," \
  "the peer's 300 to its notification $(percentile busy 6 50) / $(percentile busy 6 99);" \
  "the peer's 300 waited in its host's queue $(percentile busy 8 50) / $(percentile busy 8 99) (ms steps)"
if [ -n "${QOR_BENCH_TABLE:-}" ]; then
  {
    echo "Instruction, send call to peer's notification, p50|$n requests|$lib50 ms|$plain50 ms|$q50|$s50|<= 1 ms|$(verdict "$lib50" 1)"
    echo "Instruction, send call to peer's notification, p99|$n requests|$lib99 ms|$plain99 ms|$q99|$s99|<= 5 ms|$(verdict "$lib99" 5)"
    echo "Request and reply (instruction answered), p50|$n requests|$librr ms|$plainrr ms|$qrr|$srr|<= 3 ms|$(verdict "$librr" 3)"
    echo "Instruction beside converting, closing and resetting connections, p50 (vs idle library)|$n requests|$busy50 ms|$lib50 ms|$b50|$bs50|<= 2x|$(verdict "$b50" 2)"
    echo "Instruction beside converting, closing and resetting connections, p99 (vs idle library)|$n requests|$busy99 ms|$lib99 ms|$b99|$bs99|<= 2x|$(verdict "$b99" 2)"
    echo "Back-to-back instructions per second (library / plain)|$burst per run|$librate/s|$plainrate/s|$qb|$sb|>= 0.6|$(atleast "$qb" 0.6)"
    echo "  one way, send call to the sender's 210, p50|$n requests|$(percentile library 4 50) ms|||||"
    echo "  one way, send call to the peer's 300, p50|$n requests|$(percentile library 5 50) ms|||||"
    echo "  one way, the peer's 300 to its notification, p50|$n requests|$(percentile library 6 50) ms|||||"
  } >>"$QOR_BENCH_TABLE"
fi
