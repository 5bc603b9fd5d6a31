#!/usr/bin/env bash
# Transfer soak under Wine: several transfer_soak.exe processes at once, each a host of the shipped
# QORtrans.dll that listens on a port of its own and keeps framed connections to the next one's,
# sending files and instructions with random stops (both sides), closes right after a send and in
# the middle of one, resends, and peers that answer every instruction at once (see
# bench/win/transfer_soak.cpp). When the time is up every process drains (its sends end, the
# answers it waits for come), closes its connections and serves until every peer has closed; then
# `transfer_soak check` reads the logs and prints the summary. Fails (exit 1) when anything
# reported sent did not arrive intact and once, anything reported failed arrived, or a process
# crashed, hung or did not end in order.
#
#   QOR_SOAK_SECONDS=N      how long the processes send (default 120)
#   QOR_SOAK_PROCESSES=N    processes (default 4)
#   QOR_SOAK_CONNECTIONS=N  connections each process keeps to the next (default 50)
#   QOR_SOAK_SEED=N         seed of the random choices (default: the time)
#   QOR_SOAK_SENDER_STOPS=PCT    files whose send is stopped at a random moment (default 12)
#   QOR_SOAK_RECEIVER_STOPS=PCT  receptions stopped by the receiving host (default 3)
#   QOR_BENCH_BUILD=DIR     build tree whose win/bin holds the programs (default build)
#   QOR_BENCH_BIN=DIR       take QORtrans.dll and transfer_soak.exe from DIR, build nothing
#   QOR_BENCH_PREFIX=DIR    Wine prefix (default <build>/bench-prefix)
#   QOR_SOAK_KEEP=1         keep the work directory (logs) and print its path
# Runs only on demand; no test calls it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BENCH_BUILD:-$root/build}
seconds=${QOR_SOAK_SECONDS:-120}
processes=${QOR_SOAK_PROCESSES:-4}
connections=${QOR_SOAK_CONNECTIONS:-50}
seed=${QOR_SOAK_SEED:-$(( $(date +%s) % 100000 ))}
prefix=${QOR_BENCH_PREFIX:-$build/bench-prefix}

# shellcheck source=bench/bench-binaries.sh
source "$root/bench/bench-binaries.sh"
qor_bench_binaries "$build" QORtrans.dll transfer_soak.exe

# shellcheck source=scripts/wine-env.sh
source "$root/scripts/wine-env.sh"
qor_wine_start "$prefix"
work=$(mktemp -d "${TMPDIR:-/tmp}/qor-soak.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  qor_wine_stop
  if [ "${QOR_SOAK_KEEP:-0}" = 1 ]; then echo "logs kept in $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
winpath() { local p=$1; printf 'Z:%s' "${p//\//\\}"; }

printf 'SOAK%%s 1001 0\nRPLY%%s 1002 0\n' >"$work/QORtransInstructions.cfg"
ports=""
for _ in $(seq 1 "$processes"); do
  port=$(qor_free_port)
  case ",$ports," in *",$port,"*) port=$(qor_free_port) ;; esac
  ports+="${ports:+,}$port"
done

echo "soak: $processes processes x $connections connections, $seconds s, seed $seed, ports $ports," \
  "stops: ${QOR_SOAK_SENDER_STOPS:-12}% of the files by the sender, ${QOR_SOAK_RECEIVER_STOPS:-3}% of the receptions by the receiver"
started=$EPOCHREALTIME
for k in $(seq 0 $((processes - 1))); do
  # A process that is not done long after the drain counts as hung and is ended here.
  (cd "$work" && exec timeout -s KILL $((seconds + 240)) wine "$bin/transfer_soak.exe" run --index "$k" \
     --processes "$processes" --ports "$ports" --dir "$(winpath "$work")" --seconds "$seconds" \
     --connections "$connections" --seed "$seed" \
     --sender-stops "${QOR_SOAK_SENDER_STOPS:-12}" --receiver-stops "${QOR_SOAK_RECEIVER_STOPS:-3}" >"$work/out$k.txt" 2>&1) &
  pids+=($!)
done
failed=0
for k in $(seq 0 $((processes - 1))); do
  rc=0
  wait "${pids[$k]}" || rc=$?
  tr -d '\r' <"$work/out$k.txt"
  case $rc in
    0) ;;
    137) echo "process $k hung: ended after $((seconds + 240)) s"; failed=1 ;;
    *) echo "process $k exited with $rc"; failed=1 ;;
  esac
done
pids=()
awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "all processes done after %.1f s\n", b - a }'
wine "$bin/transfer_soak.exe" check --dir "$(winpath "$work")" --processes "$processes" | tr -d '\r' || failed=1
exit "$failed"
