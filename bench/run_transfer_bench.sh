#!/usr/bin/env bash
# Transfer benchmark under Wine: payload MB/s (10^6 bytes per second) of one framed file between two
# processes on 127.0.0.1, QORtrans (qorhost listen + qorhost send) side by side with plain_copy, a
# plain Winsock program with the same design (overlapped writes of one piece waited for one by one,
# one recv of at most one piece per read notification, same frame header and DLE doubling), run
# with pieces of a fixed size: 64 KiB (what a plain program would choose; the goal is measured
# against this one), 256 KiB (the library's largest piece, for a comparison at equal size) and
# 1 KiB. The library is not held at 1 KiB: its first piece is 1 KiB and it doubles its pieces up
# to 256 KiB while writes go fast, so the 1 KiB row shows what that growth is worth against a
# program that stays small, not the library at a size of its own. The four take turns, each round
# in another order; every received copy must match the source (md5sum).
#
# The time of a run is taken at the receiver, from its first read (qorhost: notification 300,
# plain_copy: "receiving") to the end of the reception (qorhost: notification 310, plain_copy:
# "received"), both lines stamped by this script as they arrive;
# process start-up and the connect are not in it. The time from the sender's launch to the end
# is shown too ("wall s").
#
#   QOR_BENCH_MIB=N       size of the file (default 64)
#   QOR_BENCH_ROUNDS=N    rounds, each one library run and one run of each plain copy (default 7)
#   QOR_BENCH_TABLE=FILE  also append the summary rows to FILE (bench/run_all.sh prints them)
#   QOR_BENCH_BUILD=DIR   build tree whose win/bin holds the programs (default build)
#   QOR_BENCH_BIN=DIR     take QORtrans.dll, qorhost.exe and plain_copy.exe from DIR, build nothing
#   QOR_BENCH_PREFIX=DIR  Wine prefix (default <build>/bench-prefix)
# Runs only on demand; no test calls it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BENCH_BUILD:-$root/build}
mib=${QOR_BENCH_MIB:-64}
rounds=${QOR_BENCH_ROUNDS:-7}
prefix=${QOR_BENCH_PREFIX:-$build/bench-prefix}

# shellcheck source=bench/bench-setup.sh
source "$root/bench/bench-setup.sh"
qor_bench_setup "$prefix" "transfer-bench" QORtrans.dll qorhost.exe plain_copy.exe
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
# Every line of the receiver's output with the time it arrived here, without the CR of the
# Windows line end.
stamp() { while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "${line%$'\r'}"; done; }
first_stamp() { awk -v pattern="$2" '$0 ~ pattern { print $1; exit }' "$1"; }

piece_of() { case $1 in plain1k) echo 1024 ;; plain64k) echo 65536 ;; plain256k) echo 262144 ;; esac; }

# launch_receiver ATTEMPT KIND ROUND: starts the receiver on $port in the background (for
# qor_bench_start_listening).
launch_receiver() {
  local attempt=$1 kind=$2 round=$3
  qor_bench_log=$work/$kind-$round-$attempt.log
  qor_bench_err=$qor_bench_log.err
  if [ "$kind" = library ]; then
    (cd "$work" && wine "$bin/qorhost.exe" listen --port "$port" --dir "$(qor_winpath "$work/inbox")" --count 1 \
      --seconds 900 2>"$qor_bench_err" | stamp >"$qor_bench_log"; exit "${PIPESTATUS[0]}") &
  else
    (cd "$work" && wine "$bin/plain_copy.exe" receive --port "$port" --out "$(qor_winpath "$out")" --seconds 900 \
      --piece "$(piece_of "$kind")" 2>"$qor_bench_err" | stamp >"$qor_bench_log"; exit "${PIPESTATUS[0]}") &
  fi
  qor_bench_pid=$!
}

# start_receiver KIND ROUND: starts the receiver on a new port and waits until it listens; sets
# receiver_pid, port and log (any end before it listens, but a taken port, fails).
start_receiver() {
  qor_bench_start_listening receiver_pid "$1 receiver (round $2)" launch_receiver "$1" "$2" || return 1
  log=$qor_bench_log
}

# run_one KIND ROUND: one transfer; prints "seconds wall_seconds" or fails.
run_one() {
  local kind=$1 round=$2 port log out launched begin end rc=0 what
  rm -rf "$work/inbox" && mkdir -p "$work/inbox"
  out=$work/inbox/plain.bin
  start_receiver "$kind" "$round" || return 1
  launched=$EPOCHREALTIME
  if [ "$kind" = library ]; then
    wine "$bin/qorhost.exe" send --host 127.0.0.1 --port "$port" --file "$(qor_winpath "$work/source.bin")" --seconds 900 \
      >"$work/$kind-$round.send.log" 2>&1 || rc=$?
  else
    wine "$bin/plain_copy.exe" send --host 127.0.0.1 --port "$port" --file "$(qor_winpath "$work/source.bin")" --seconds 900 \
      --piece "$(piece_of "$kind")" >"$work/$kind-$round.send.log" 2>&1 || rc=$?
  fi
  # (after a failed send the receiver would wait out its 900 s: the run fails at once, and the
  # script's end stops it with every other Wine process)
  if [ "$rc" -eq 0 ]; then
    wait "$receiver_pid" || rc=$?
    [ "$rc" -eq 0 ] || what="the receiver exited with $rc"
  else
    what="the sender exited with $rc"
  fi
  receiver_pid=""
  if [ "$rc" -ne 0 ]; then
    cat "$log" "$log.err" "$work/$kind-$round.send.log" >&2
    echo "$kind run $round failed: $what" >&2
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
printf '%-6s %-9s %9s %9s %11s\n' round kind seconds "MB/s" "wall s"
: >"$work/results"
kinds=(library plain1k plain64k plain256k)
for round in $(seq 1 "$rounds"); do
  # Each round starts with another of the four, so none always runs on a warmer machine.
  order=()
  for i in 0 1 2 3; do order+=("${kinds[$(((round - 1 + i) % 4))]}"); done
  for kind in "${order[@]}"; do
    result=$(run_one "$kind" "$round") || exit 1
    read -r t wall <<<"$result"
    awk -v r="$round" -v k="$kind" -v t="$t" -v w="$wall" -v n="$bytes" \
      'BEGIN { printf "%-6s %-9s %9.3f %9.2f %11.3f\n", r, k, t, n / t / 1e6, w }'
    echo "$kind $t $round $wall" >>"$work/results"
  done
done

# Medians of the per-run rates, and the median of the per-round ratios (plain time / library time:
# the runs of one round ran back to back, so their ratio is the least disturbed by other load)
# with their spread (the lowest and the highest of the rounds).
summary() { # summary PLAIN_KIND GOAL LABEL [COLUMN: 2 receiver-timed (default), 4 whole processes]
  awk -v plain="$1" -v goal="$2" -v label="$3" -v col="${4:-2}" -v n="$bytes" -v mib="$mib" -v table="${QOR_BENCH_TABLE:-}" '
    function median(a, k,   i, j, t) {
      for (i = 2; i <= k; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
      return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2 }
    { t[$3, $1] = $col; if ($3 > rounds) rounds = $3 }
    END {
      for (r = 1; r <= rounds; r++) { lib[r] = n / t[r, "library"] / 1e6; pl[r] = n / t[r, plain] / 1e6
                                       ratio[r] = t[r, plain] / t[r, "library"] }
      lo = hi = ratio[1]
      for (r = 2; r <= rounds; r++) { if (ratio[r] < lo) lo = ratio[r]; if (ratio[r] > hi) hi = ratio[r] }
      l = median(lib, rounds); p = median(pl, rounds); q = median(ratio, rounds)
      verdict = goal == "" ? "" : (q >= goal ? "met" : "below")
      printf "%-44s QORtrans %7.2f MB/s, plain %7.2f MB/s, ratio %.2f (rounds %.2f-%.2f)%s\n", label, l, p, q,
             lo, hi, goal == "" ? "" : sprintf(" (goal >= %s: %s)", goal, verdict)
      if (table != "")
        printf "%s|%d MiB|%.1f MB/s|%.1f MB/s|%.2f|%.2f-%.2f|%s|%s\n", label, mib, l, p, q, lo, hi,
               goal == "" ? "" : ">= " goal, verdict >>table }' "$work/results"
}
summary plain64k 0.95 "Framed transfer / plain copy, 64 KiB pieces"
summary plain64k 0.9 "  the same, whole processes (sender's launch to the end)" 4
summary plain256k "" "Framed transfer / plain copy, 256 KiB pieces"
summary plain1k "" "Framed transfer / plain copy held at 1 KiB pieces"
echo "1 KiB row: the library starts at 1 KiB pieces and doubles them up to 256 KiB; the plain copy stays at 1 KiB"
echo "256 KiB row: the plain copy with the library's largest piece (the goal stays against 64 KiB, what a plain"
echo "program would choose)"
echo "every copy verified by md5sum ($source_md5)"
