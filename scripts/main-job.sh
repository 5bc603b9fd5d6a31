#!/usr/bin/env bash
# The main job: two qorhost.exe processes under Wine, one listening, one connecting with a framed
# connection. The sender sends a file of a few MB, at once a second file, then an instruction that
# the listener's instructions configuration recognises; every received file must be identical
# (MD5) to the one sent. Builds only what it runs (the two DLLs and qorhost) and removes its work
# folder at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BUILD_DIR:-$root/build}
jobs=${QOR_JOBS:-$(nproc)}

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build/win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build/win" -j"$jobs" --target QORtrans QORutil qorhost -- --no-print-directory
# shellcheck source=wine-env.sh
source "$root/scripts/wine-env.sh"
QOR_RUN_ID=$(qor_new_run_id)
export QOR_RUN_ID # for the two qorhost processes, which qor_wine_stop ends whatever happens
work=$(mktemp -d "${TMPDIR:-/tmp}/qor-main-job.XXXXXX")
listener_pid=""
cleanup() {
  [ -n "$listener_pid" ] && kill "$listener_pid" 2>/dev/null || true
  qor_wine_stop
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
qor_wine_start "$build/wineprefix"

mkdir -p "$work/inbox" "$work/outbox"
head -c 3000000 /dev/urandom >"$work/outbox/first.bin"
head -c 700000 /dev/urandom >"$work/outbox/second.bin"
# The listener reads its instructions configuration from its current directory.
printf 'ORDER%%s 1001 0\n' >"$work/QORtransInstructions.cfg"
bin="$build/win/bin"

# Should another program take the free port before the listener does, the listener fails and
# the next port is tried.
start_listener() {
  local attempt
  for attempt in $(seq 1 20); do
    port=$(qor_free_port)
    # Output to a file: Wine may start helper processes that keep a pipe open after qorhost ends.
    (cd "$work" && exec wine "$bin/qorhost.exe" listen --port "$port" --dir "$(qor_winpath "$work/inbox")" \
      --count 3 --seconds 120 </dev/null >"$work/listener.log" 2>&1) &
    listener_pid=$!
    for _ in $(seq 1 300); do
      grep -q "listening on port" "$work/listener.log" 2>/dev/null && return 0
      kill -0 "$listener_pid" 2>/dev/null || break
      sleep 0.1
    done
    wait "$listener_pid" 2>/dev/null || true
    listener_pid=""
    cat "$work/listener.log"
  done
  echo "main job: the listener did not start"
  return 1
}

start_listener
echo "== listener on port $port"

echo "== sender"
sender_rc=0
wine "$bin/qorhost.exe" send --host 127.0.0.1 --port "$port" \
  --file "$(qor_winpath "$work/outbox/first.bin")" --file "$(qor_winpath "$work/outbox/second.bin")" \
  --instruction "ORDER 4711" </dev/null >"$work/sender.log" 2>&1 || sender_rc=$?
cat "$work/sender.log"
[ "$sender_rc" -eq 0 ] || { echo "main job: the sender failed (exit $sender_rc)"; exit 1; }
listener_rc=0
wait "$listener_pid" || listener_rc=$?
listener_pid=""
echo "== listener (exit $listener_rc)"
cat "$work/listener.log"
[ "$listener_rc" -eq 0 ] || exit 1

grep -q "instruction 1001 value 4711" "$work/listener.log" || { echo "instruction not recognised"; exit 1; }
status=0
for f in first second; do
  sent=$(md5sum <"$work/outbox/$f.bin" | cut -d' ' -f1)
  size=$(stat -c %s "$work/outbox/$f.bin")
  match=""
  for r in "$work"/inbox/incoming_*.tmp; do
    [ -f "$r" ] && [ "$(md5sum <"$r" | cut -d' ' -f1)" = "$sent" ] && match=$r
  done
  if [ -n "$match" ]; then
    echo "$f.bin ($size bytes, md5 $sent) arrived as $(basename "$match")"
  else
    echo "$f.bin did not arrive intact"; status=1
  fi
done
[ $status -eq 0 ] && echo "main job: 2 files and 1 instruction transferred, every byte identical"
exit $status
