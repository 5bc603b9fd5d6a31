#!/usr/bin/env bash
# The main job: two qorhost.exe processes under Wine, one listening, one connecting with a framed
# connection. The sender sends a file of a few MB, at once a second file, then an instruction that
# the listener's instructions configuration recognises; every received file must be identical
# (MD5) to the one sent.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BUILD_DIR:-$root/build}

bash "$root/scripts/install-deps.sh"
QOR_SKIP_NATIVE=1 bash "$root/scripts/build.sh"
# shellcheck source=wine-env.sh
source "$root/scripts/wine-env.sh"
qor_wine_start "$build/wineprefix"
work=$(mktemp -d "$build/main-job.XXXXXX")
listener_pid=""
cleanup() {
  [ -n "$listener_pid" ] && kill "$listener_pid" 2>/dev/null || true
  qor_wine_stop
}
trap cleanup EXIT

mkdir -p "$work/inbox" "$work/outbox"
head -c 3000000 /dev/urandom >"$work/outbox/first.bin"
head -c 700000 /dev/urandom >"$work/outbox/second.bin"
# The listener reads its instructions configuration from its current directory.
printf 'ORDER%%s 1001 0\n' >"$work/QORtransInstructions.cfg"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
bin="$build/win/bin"
winpath() { winepath -w "$1" 2>/dev/null; }

echo "== listener on port $port"
(cd "$work" && exec wine "$bin/qorhost.exe" listen --port "$port" --dir "$(winpath "$work/inbox")" --count 3 --seconds 120) \
  >"$work/listener.log" 2>&1 &
listener_pid=$!
for _ in $(seq 1 200); do
  grep -q "listening on port" "$work/listener.log" 2>/dev/null && break
  sleep 0.1
done
grep -q "listening on port" "$work/listener.log" || { cat "$work/listener.log"; echo "listener did not start"; exit 1; }

echo "== sender"
wine "$bin/qorhost.exe" send --host 127.0.0.1 --port "$port" \
  --file "$(winpath "$work/outbox/first.bin")" --file "$(winpath "$work/outbox/second.bin")" \
  --instruction "ORDER 4711"
wait "$listener_pid"
listener_rc=$?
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
    [ "$(md5sum <"$r" | cut -d' ' -f1)" = "$sent" ] && match=$r
  done
  if [ -n "$match" ]; then
    echo "$f.bin ($size bytes, md5 $sent) arrived as $(basename "$match")"
  else
    echo "$f.bin did not arrive intact"; status=1
  fi
done
[ $status -eq 0 ] && echo "main job: 2 files and 1 instruction transferred, every byte identical"
exit $status
