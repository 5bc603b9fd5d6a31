#!/usr/bin/env bash
# Transfer benchmark under Wine: payload MB/s (10^6 bytes per second) of one framed file between two
# processes on 127.0.0.1, QORtrans (qorhost listen + qorhost send) side by side with plain_copy, a
# plain Winsock program with the same design (1024-byte overlapped writes waited for one by one,
# one recv of at most 1024 bytes per read notification, same frame header and DLE doubling).
# The two alternate, a few rounds each; every received copy must match the source (md5sum).
#
# The time of a run is taken at the receiver, from its first read (qorhost: notification 300,
# plain_copy: "receiving") to the end of the reception (qorhost: notification 310, plain_copy:
# "received"), both lines stamped by this script as they arrive;
# process start-up and the connect are not in it. The time from the sender's launch to the end
# is shown too ("wall s").
#
#   QOR_BENCH_MIB=N       size of the file (default 64)
#   QOR_BENCH_ROUNDS=N    rounds, each one library run and one plain run (default 3)
#   QOR_BENCH_BUILD=DIR   build tree whose win/bin holds the programs (default build)
#   QOR_BENCH_BIN=DIR     take QORtrans.dll, qorhost.exe and plain_copy.exe from DIR, build nothing
#   QOR_BENCH_PREFIX=DIR  Wine prefix (default <build>/bench-prefix)
# Runs only on demand; no test calls it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BENCH_BUILD:-$root/build}
mib=${QOR_BENCH_MIB:-64}
rounds=${QOR_BENCH_ROUNDS:-3}
prefix=${QOR_BENCH_PREFIX:-$build/bench-prefix}

# shellcheck source=bench/bench-binaries.sh
source "$root/bench/bench-binaries.sh"
qor_bench_binaries "$build" QORtrans.dll qorhost.exe plain_copy.exe

# shellcheck source=scripts/wine-env.sh
source "$root/scripts/wine-env.sh"
qor_wine_start "$prefix"
work=$(mktemp -d "${TMPDIR:-/tmp}/qor-transfer-bench.XXXXXX")
receiver_pid=""
cleanup() {
  # The receivers end by themselves (count reached or time-out); only a stuck one is stopped.
  if [ -n "$receiver_pid" ]; then kill "$receiver_pid" 2>/dev/null || true; fi
  qor_wine_stop
  rm -rf "$work"
}
trap cleanup EXIT

bytes=$((mib * 1024 * 1024))
head -c "$bytes" /dev/urandom >"$work/source.bin"
source_md5=$(md5sum <"$work/source.bin" | cut -d' ' -f1)
winpath() { winepath -w "$1" 2>/dev/null; }
# Every line of the receiver's output with the time it arrived here, without the CR of the
# Windows line end.
stamp() { while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "${line%$'\r'}"; done; }
first_stamp() { awk -v pattern="$2" '$0 ~ pattern { print $1; exit }' "$1"; }

# run_one KIND ROUND: one transfer; prints "seconds wall_seconds" or fails.
run_one() {
  local kind=$1 round=$2 port log out launched begin end rc=0
  port=$(qor_free_port)
  log=$work/$kind-$round.log
  rm -rf "$work/inbox" && mkdir -p "$work/inbox"
  out=$work/inbox/plain.bin
  if [ "$kind" = library ]; then
    (cd "$work" && wine "$bin/qorhost.exe" listen --port "$port" --dir "$(winpath "$work/inbox")" --count 1 \
      --seconds 900 2>"$log.err" | stamp >"$log"; exit "${PIPESTATUS[0]}") &
  else
    (cd "$work" && wine "$bin/plain_copy.exe" receive --port "$port" --out "$(winpath "$out")" --seconds 900 \
      2>"$log.err" | stamp >"$log"; exit "${PIPESTATUS[0]}") &
  fi
  receiver_pid=$!
  for _ in $(seq 1 300); do
    grep -q "listening on port" "$log" 2>/dev/null && break
    sleep 0.1
  done
  grep -q "listening on port" "$log" || { cat "$log" "$log.err" >&2; echo "$kind receiver did not start" >&2; return 1; }
  launched=$EPOCHREALTIME
  if [ "$kind" = library ]; then
    wine "$bin/qorhost.exe" send --host 127.0.0.1 --port "$port" --file "$(winpath "$work/source.bin")" --seconds 900 \
      >"$work/$kind-$round.send.log" 2>&1 || rc=$?
  else
    wine "$bin/plain_copy.exe" send --host 127.0.0.1 --port "$port" --file "$(winpath "$work/source.bin")" --seconds 900 \
      >"$work/$kind-$round.send.log" 2>&1 || rc=$?
  fi
  wait "$receiver_pid" || rc=$?
  receiver_pid=""
  if [ "$rc" -ne 0 ]; then
    cat "$log" "$log.err" "$work/$kind-$round.send.log" >&2
    echo "$kind run $round failed" >&2
    return 1
  fi
  if [ "$kind" = library ]; then
    begin=$(first_stamp "$log" " notification 300 ")
    end=$(first_stamp "$log" " notification 310 ")
    out=$(ls "$work"/inbox/incoming_*.tmp)
  else
    begin=$(first_stamp "$log" " receiving$")
    end=$(first_stamp "$log" " received [0-9]+ bytes")
  fi
  if [ -z "$begin" ] || [ -z "$end" ]; then
    cat "$log" >&2
    echo "$kind run $round: the start or the end of the reception is missing from the output" >&2
    return 1
  fi
  [ "$(md5sum <"$out" | cut -d' ' -f1)" = "$source_md5" ] || { echo "$kind run $round: copy differs" >&2; return 1; }
  awk -v b="$begin" -v e="$end" -v l="$launched" 'BEGIN { printf "%.3f %.3f\n", e - b, e - l }'
}

echo "transfer of $mib MiB ($bytes bytes), framed, 127.0.0.1, $rounds rounds; MB/s = 10^6 bytes/s"
printf '%-6s %-8s %9s %9s %11s\n' round kind seconds "MB/s" "wall s"
: >"$work/results"
for round in $(seq 1 "$rounds"); do
  # Alternate which one goes first, so neither always runs on a warmer machine.
  if [ $((round % 2)) -eq 1 ]; then order="library plain"; else order="plain library"; fi
  for kind in $order; do
    result=$(run_one "$kind" "$round") || exit 1
    read -r t wall <<<"$result"
    awk -v r="$round" -v k="$kind" -v t="$t" -v w="$wall" -v n="$bytes" \
      'BEGIN { printf "%-6s %-8s %9.3f %9.2f %11.3f\n", r, k, t, n / t / 1e6, w }'
    echo "$kind $t $round" >>"$work/results"
  done
done

# Medians of the per-run rates, and the ratio of the two medians.
median() { grep "^$1 " "$work/results" | awk -v n="$bytes" '{ print n / $2 / 1e6 }' | sort -g |
           awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
lib=$(median library)
plain=$(median plain)
awk -v l="$lib" -v p="$plain" 'BEGIN {
  printf "median: QORtrans %.2f MB/s, plain copy %.2f MB/s, ratio %.1f%% (goal: at least 80%%)\n", l, p, 100 * l / p }'
# The two runs of a round ran back to back, so their ratio is the least disturbed by other load.
awk '{ t[$3, $1] = $2; if ($3 > n) n = $3 }
  END { printf "per round (plain time / library time):"
        for (r = 1; r <= n; r++) printf " %.1f%%", 100 * t[r, "plain"] / t[r, "library"]
        print "" }' "$work/results"
echo "every copy verified by md5sum ($source_md5)"
