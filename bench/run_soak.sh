#!/usr/bin/env bash
# Transfer soak under Wine: several transfer_soak.exe processes at once, each a host of the shipped
# QORtrans.dll that listens on a port of its own and keeps framed connections to the next one's,
# sending files and instructions with random stops (both sides), closes right after a send and in
# the middle of one, resends, and peers that answer every instruction at once (see
# bench/win/transfer_soak.cpp). When the time is up every process drains (its sends end, the
# answers it waits for come), closes its connections and serves until every peer has closed; then
# `transfer_soak check` reads the logs and prints the summary. Fails (exit 1) when anything
# reported sent did not arrive intact and once, anything reported failed arrived, a listener closed
# a connection, or a process crashed, hung or did not end in order.
#
# Hostile mode (QOR_SOAK_HOSTILE=1): beside the legitimate connections every process also runs
# hostile peers against the next one's listener: peers that reset in the middle of a frame (a
# header announcing 100,000 bytes, 30,000 of them, a reset with linger 0), close with FIN in the
# middle of one, come and go at once on numbers the listener hands out again, and cut a header
# short (bench/win/hostile_peers.h). The verdict is the same: every file whose sender got 210
# arrives intact (its bytes checked), nothing of a hostile peer is delivered, every close is
# reported, no legitimate connection is closed by the listener.
#
#   QOR_SOAK_HOSTILE=1      hostile mode, QOR_SOAK_HOSTILE_PEERS hostile threads per process
#                           (default 2)
#   QOR_SOAK_QUICK=1        a short run: 20 s, 3 processes x 16 connections (unless set apart),
#                           a send not ended 45 s after the drain began counts as hung (else 120)
#   QOR_SOAK_REPEAT=N       N runs one after the other in one Wine start (default 1); prints
#                           how many failed and exits 1 when any did. The seed of run i is the
#                           seed + i - 1.
#   QOR_SOAK_SECONDS=N      how long the processes send (default 120)
#   QOR_SOAK_PROCESSES=N    processes (default 4)
#   QOR_SOAK_CONNECTIONS=N  connections each process keeps to the next (default 50)
#   QOR_SOAK_SEED=N         seed of the random choices (default: the time)
#   QOR_SOAK_SENDER_STOPS=PCT    files whose send is stopped at a random moment (default 12)
#   QOR_SOAK_RECEIVER_STOPS=PCT  receptions stopped by the receiving host (default 3)
#   QOR_BENCH_BUILD=DIR     build tree whose win/bin holds the programs (default build)
#   QOR_BENCH_BIN=DIR       take QORtrans.dll and transfer_soak.exe from DIR, build nothing
#   QOR_SOAK_CHECKED=1      run a checked build of QORtrans.dll (made in <build>/checked unless
#                           QOR_BENCH_BIN names one): it checks the queue of free connection
#                           numbers at every step (trans/core/number_queue_check.h), and a run
#                           in which a rule broke fails with its report
#   QOR_BENCH_PREFIX=DIR    Wine prefix (default <build>/bench-prefix)
#   QOR_WINEDEBUG=CHANNELS  Wine's debug channels for the run (default -all; err+all shows a
#                           crash or a lock that waits too long in the processes' output)
#   QOR_SOAK_KEEP=1         keep the work directory (logs) and print its path; =failed: only
#                           those of failed runs
# Whatever the channels, a process that crashes prints "CRASH" with the faulting address and the
# return addresses on its stack (module+offset, for addr2line on the .debug files beside the
# programs) and ends at once; one whose host thread stops for 10 s prints "STALL" with that
# thread's place and stack (bench/win/crash_report.h). A run in which a listening port was taken
# between its choice and the bind is made again on other ports (up to three times).
# Runs only on demand; no test calls it. For instance, the hostile mode twenty times:
#   QOR_SOAK_HOSTILE=1 QOR_SOAK_QUICK=1 QOR_SOAK_REPEAT=20 bash bench/run_soak.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BENCH_BUILD:-$root/build}
quick=${QOR_SOAK_QUICK:-0}
seconds=${QOR_SOAK_SECONDS:-$([ "$quick" = 1 ] && echo 20 || echo 120)}
processes=${QOR_SOAK_PROCESSES:-$([ "$quick" = 1 ] && echo 3 || echo 4)}
connections=${QOR_SOAK_CONNECTIONS:-$([ "$quick" = 1 ] && echo 16 || echo 50)}
seed=${QOR_SOAK_SEED:-$(( $(date +%s) % 100000 ))}
repeat=${QOR_SOAK_REPEAT:-1}
# A send that has not ended this long after the drain began hangs (the process gives up).
give_up=$([ "$quick" = 1 ] && echo 45 || echo 120)
hostile=0
[ "${QOR_SOAK_HOSTILE:-0}" = 1 ] && hostile=${QOR_SOAK_HOSTILE_PEERS:-2}
prefix=${QOR_BENCH_PREFIX:-$build/bench-prefix}

# shellcheck source=bench/bench-setup.sh
source "$root/bench/bench-setup.sh"
checked=${QOR_SOAK_CHECKED:-0}
if [ "$checked" = 1 ] && [ -z "${QOR_BENCH_BIN:-}" ]; then
  checked_log=$(mktemp)
  if ! { cmake -S "$root" -B "$build/checked" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
           -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_CHECK_NUMBER_QUEUE=ON -DQOR_TESTS=OFF &&
         cmake --build "$build/checked" -j"${QOR_JOBS:-8}" --target QORtrans transfer_soak; } >"$checked_log" 2>&1; then
    tail -n 40 "$checked_log" >&2
    echo "the checked build failed" >&2
    exit 1
  fi
  rm -f "$checked_log"
  export QOR_BENCH_BIN=$build/checked/bin
fi
qor_bench_setup "$prefix" "" QORtrans.dll transfer_soak.exe
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  qor_wine_stop
  if [ -n "$work" ]; then
    if [ "${QOR_SOAK_KEEP:-0}" = 1 ]; then echo "logs kept in $work" >&2; else rm -rf "$work"; fi
  fi
}
trap cleanup EXIT

# soak_once SEED: one soak in a work directory of its own; its status is the verdict, 2 when a
# process could not listen because its port was taken meanwhile (the run is then made again).
soak_once() {
  local run_seed=$1 ports="" port k rc failed=0 started
  work=$(mktemp -d "${TMPDIR:-/tmp}/qor-soak.XXXXXX")
  printf 'SOAK%%s 1001 0\nRPLY%%s 1002 0\n' >"$work/QORtransInstructions.cfg"
  for _ in $(seq 1 "$processes"); do
    qor_bench_port port
    ports+="${ports:+,}$port"
  done
  echo "soak: $processes processes x $connections connections, $seconds s, seed $run_seed, ports $ports," \
    "stops: ${QOR_SOAK_SENDER_STOPS:-12}% of the files by the sender, ${QOR_SOAK_RECEIVER_STOPS:-3}% of the receptions by the receiver" \
    "$([ "$hostile" -gt 0 ] && echo ", hostile mode: $hostile hostile peer threads per process")"
  started=$EPOCHREALTIME
  # The checked build's reports (one file for all processes of the run).
  export QOR_CHECK_FILE
  QOR_CHECK_FILE=$(qor_winpath "$work/number-checks.txt")
  for k in $(seq 0 $((processes - 1))); do
    # A process that is not done long after the drain counts as hung and is ended here.
    (cd "$work" && exec timeout -s KILL $((seconds + give_up + 120)) wine "$bin/transfer_soak.exe" run --index "$k" \
       --processes "$processes" --ports "$ports" --dir "$(qor_winpath "$work")" --seconds "$seconds" \
       --connections "$connections" --seed "$run_seed" --hostile "$hostile" --give-up "$give_up" \
       --sender-stops "${QOR_SOAK_SENDER_STOPS:-12}" --receiver-stops "${QOR_SOAK_RECEIVER_STOPS:-3}" >"$work/out$k.txt" 2>&1) &
    pids+=($!)
  done
  for k in $(seq 0 $((processes - 1))); do
    rc=0
    wait "${pids[$k]}" || rc=$?
    tr -d '\r' <"$work/out$k.txt"
    case $rc in
      0) ;;
      137) echo "process $k hung: ended after $((seconds + give_up + 120)) s"; failed=1 ;;
      *) echo "process $k exited with $rc"; failed=1 ;;
    esac
  done
  pids=()
  if grep -q "cannot listen on port" "$work"/out*.txt; then
    echo "(a listening port was taken between its choice and the bind: the run is made again on other ports)"
    rm -rf "$work"
    work=""
    return 2
  fi
  awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "all processes done after %.1f s\n", b - a }'
  wine "$bin/transfer_soak.exe" check --dir "$(qor_winpath "$work")" --processes "$processes" | tr -d '\r' || failed=1
  if [ -s "$work/number-checks.txt" ]; then
    echo "FAULT the checked build reports (trans/core/number_queue_check.h):"
    sed 's/^/  /' "$work/number-checks.txt"
    failed=1
  fi
  if [ "${QOR_SOAK_KEEP:-0}" = 1 ] || { [ "${QOR_SOAK_KEEP:-0}" = failed ] && [ "$failed" = 1 ]; }; then
    echo "logs kept in $work"
  else
    rm -rf "$work"
  fi
  work=""
  return "$failed"
}

failures=0
for i in $(seq 1 "$repeat"); do
  [ "$repeat" -gt 1 ] && echo "=== run $i of $repeat"
  for attempt in 1 2 3; do
    rc=0
    soak_once $((seed + i - 1)) || rc=$?
    [ "$rc" -eq 2 ] || break
  done
  [ "$rc" -eq 0 ] || failures=$((failures + 1))
done
[ "$repeat" -gt 1 ] && echo "soak: $failures of $repeat runs failed$([ "$hostile" -gt 0 ] && echo " (hostile mode)")"
[ "$failures" -eq 0 ]
