#!/usr/bin/env bash
# Wineserver requests per back-to-back instruction, on both sides, for the library and for the
# plain pair of bench/win/instruction_latency (its --burst runs, as bench/run_latency_bench.sh makes
# them). Both processes share one wineserver, which serves one request at a time, so the sum over
# both processes is what bounds the rate; the table says where each request comes from.
#
# Each kind runs twice under a wineserver that logs every request (wineserver -d1): once with
# QOR_COUNT_SMALL instructions and once with QOR_COUNT_LARGE; the difference of the two logs over
# the difference of the counts is the cost of one instruction, without what starting, connecting
# and closing cost. Requests are attributed to the process (client: the sender; peer: the receiver)
# and to its thread: "host" is the thread that calls the exports and pumps the host window's
# messages, the others are numbered in the order they were made (for the library the first one is
# its control thread). The log slows the server down; the counts, not the times, are the result.
#
#   QOR_COUNT_SMALL=N   instructions of the short run (default 100)
#   QOR_COUNT_LARGE=N   instructions of the long run (default 2100)
#   QOR_COUNT_KINDS     "library plain" (default both)
#   QOR_COUNT_KEEP=DIR  keep the request logs in DIR
#   QOR_BENCH_BUILD, QOR_BENCH_BIN, QOR_BENCH_PREFIX: as in bench/run_latency_bench.sh
# Runs only on demand; no test calls it. About a minute.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BENCH_BUILD:-$root/build}
small=${QOR_COUNT_SMALL:-100}
large=${QOR_COUNT_LARGE:-2100}
kinds=${QOR_COUNT_KINDS:-library plain}
prefix=${QOR_BENCH_PREFIX:-$build/bench-prefix}
[ "$large" -gt "$small" ] || { echo "QOR_COUNT_LARGE must be above QOR_COUNT_SMALL" >&2; exit 4; }

# shellcheck source=bench/bench-setup.sh
source "$root/bench/bench-setup.sh"
qor_bench_setup "$prefix" "request-count" QORtrans.dll instruction_latency.exe
peer_pid=""
cleanup() {
  if [ -n "$peer_pid" ]; then kill "$peer_pid" 2>/dev/null || true; fi
  qor_wine_stop
  rm -rf "$work"
}
trap cleanup EXIT
printf 'PING%%s 1001 0\nRPLY%%s 1002 0\nBRST%%s 1003 0\n' >"$work/QORtransInstructions.cfg"

# logged_server LOG: replaces the prefix's wineserver by one that writes its request log to LOG.
logged_server() {
  timeout 20 wineserver -k >/dev/null 2>&1 || true
  timeout 20 wineserver -w >/dev/null 2>&1 || true
  wait "$QOR_WINESERVER_PID" 2>/dev/null || true
  QOR_RUN_ID=$QOR_RUN_ID wineserver -f -p -d1 </dev/null >"$1" 2>&1 &
  QOR_WINESERVER_PID=$!
  sleep 0.3
  QOR_RUN_ID=$QOR_RUN_ID wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
  qor_wine_alive || { echo "the logging wineserver did not start" >&2; return 1; }
}

# run_kind KIND N: one back-to-back run; its request log is $work/KIND-N.log and the unix pids of
# its two processes are in $work/KIND-N.pids ("peer PID", "client PID").
run_kind() {
  local kind=$1 n=$2 plain=() rc=0 run=$1-$2 port attempt
  [ "$kind" = plain ] && plain=(--plain)
  logged_server "$work/$run.log"
  for attempt in 1 2 3; do
    qor_bench_port port
    (cd "$work" && exec wine "$bin/instruction_latency.exe" peer --port "$port" --log "$(qor_winpath "$work/$run.peer.txt")" \
       "${plain[@]}" >"$work/$run.peer.out" 2>&1) &
    peer_pid=$!
    rc=0
    qor_bench_await_listening "$peer_pid" "$work/$run.peer.out" "$work/$run.peer.out" "$kind peer" || rc=$?
    [ "$rc" -eq 2 ] && continue
    [ "$rc" -eq 0 ] && break
    return 1
  done
  [ "$rc" -eq 0 ] || { echo "$kind peer could not listen" >&2; return 1; }
  (cd "$work" && exec wine "$bin/instruction_latency.exe" client --port "$port" --count "$n" --warmup 20 --burst \
     --log "$(qor_winpath "$work/$run.client.txt")" "${plain[@]}" >"$work/$run.client.out" 2>&1) &
  local client_pid=$!
  rc=0
  wait "$client_pid" || rc=$?
  wait "$peer_pid" || rc=$?
  if [ "$rc" -ne 0 ]; then
    cat "$work/$run.client.out" "$work/$run.peer.out" >&2
    echo "$kind run of $n failed (exit code $rc)" >&2
    return 1
  fi
  peer_pid_done=$peer_pid
  peer_pid=""
  printf 'peer %s\nclient %s\n' "$peer_pid_done" "$client_pid" >"$work/$run.pids"
  [ "$(tr -d '\r' <"$work/$run.peer.txt" | wc -l)" -eq $((n + 20)) ] ||
    { echo "$kind run of $n: not every instruction arrived" >&2; return 1; }
}

# count RUN: "role thread request count" lines of one run's log. A process is known by the unix
# pid of its first thread (init_first_thread), a thread made later by the new_thread reply to a
# thread of its process.
count() {
  awk -v pids="$work/$1.pids" '
    BEGIN { while ((getline l < pids) > 0) { split(l, f, " "); role[f[2]] = f[1] } }
    /^[0-9a-f][0-9a-f][0-9a-f][0-9a-f]: init_first_thread\( unix_pid=/ {
      match($0, /unix_pid=[0-9]+/); upid = substr($0, RSTART + 9, RLENGTH - 9)
      if (upid in role) { owner[$1] = role[upid]; thread[$1] = "host" }
      next }
    /^[0-9a-f][0-9a-f][0-9a-f][0-9a-f]: new_thread\( process=ffffffff/ { making[$1] = 1; next }
    /^[0-9a-f][0-9a-f][0-9a-f][0-9a-f]: new_thread\(\) = 0 / {
      if (making[$1] && ($1 in owner)) {
        match($0, /tid=[0-9a-f]+/); t = substr($0, RSTART + 4, RLENGTH - 4) ":"
        owner[t] = owner[$1]; thread[t] = "thread " (++made[owner[$1]])
      }
      making[$1] = 0; next }
    /^[0-9a-f][0-9a-f][0-9a-f][0-9a-f]: [a-z_0-9]+\( / {
      if (!($1 in owner)) next
      name = $2; sub(/\(.*/, "", name)
      n[owner[$1] "|" thread[$1] "|" name]++ }
    END { for (k in n) { split(k, f, "|"); print f[1] "|" f[2] "|" f[3] "|" n[k] } }' "$work/$1.log"
}

for kind in $kinds; do
  run_kind "$kind" "$small"
  run_kind "$kind" "$large"
  if [ -n "${QOR_COUNT_KEEP:-}" ]; then mkdir -p "$QOR_COUNT_KEEP"; cp "$work/$kind-"*.log "$work/$kind-"*.pids "$QOR_COUNT_KEEP/"; fi
  count "$kind-$small" >"$work/$kind.small"
  count "$kind-$large" >"$work/$kind.large"
  echo "$kind: wineserver requests per back-to-back instruction ($large - $small instructions)"
  # Lines come out with a sort key (role, thread, then the larger counts first) that is cut off.
  awk -F'|' -v d=$((large - small)) '
    NR == FNR { s[$1 "|" $2 "|" $3] = $4; keys[$1 "|" $2 "|" $3] = 1; next }
    { l[$1 "|" $2 "|" $3] = $4; keys[$1 "|" $2 "|" $3] = 1 }
    END {
      for (k in keys) {
        v = (l[k] - s[k]) / d; split(k, f, "|")
        r = f[1] == "client" ? 1 : 2; t = f[2] == "host" ? 0 : substr(f[2], 8) + 0
        byThread[r "|" t] += v; name[r "|" t] = f[2]; byRole[r] += v; all += v
        if (v >= 0.005 || v <= -0.005) printf "%d %03d 2 %09.3f|      %-24s %6.2f\n", r, t, 1000 - v, f[3], v
      }
      for (k in byThread) {
        split(k, f, "|")
        if (byThread[k] >= 0.005 || byThread[k] <= -0.005) printf "%d %03d 1 0|    %-26s %6.2f\n", f[1], f[2], name[k], byThread[k]
      }
      printf "1 000 0 0|  %-28s %6.2f\n", "client (sender)", byRole[1]
      printf "2 000 0 0|  %-28s %6.2f\n", "peer (receiver)", byRole[2]
      printf "3 000 0 0|  %-28s %6.2f\n", "both", all
    }' "$work/$kind.small" "$work/$kind.large" | sort | cut -d'|' -f2-
done
