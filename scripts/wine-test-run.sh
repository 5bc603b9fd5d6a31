#!/usr/bin/env bash
# Runs one Windows program under Wine for ctest (the emulator of the Windows tests).
#
# The program's output goes to a file first and is printed when it ends. Wine starts helper
# processes from inside a program that needs them (its desktop process, for one, when a test
# creates its first window) and they inherit the program's output: were that ctest's pipe, ctest
# would wait for them, minutes after the test itself ended.
#
# A wineserver that has died fails the program at once with a message, instead of every test
# waiting for its time-out. A program that runs longer than QOR_TEST_TIME_LIMIT seconds (240,
# below ctest's own limit, which would kill this wrapper without a word) is ended here, and what
# it printed until then is shown.
set -u
limit=${QOR_TEST_TIME_LIMIT:-240}
log=$(mktemp "${TMPDIR:-/tmp}/qor-test.XXXXXX")
child=""
finish() {
  local rc=$1
  cat "$log"
  rm -f "$log"
  exit "$rc"
}
on_signal() {
  [ -n "$child" ] && kill -9 "$child" 2>/dev/null
  echo "wine-test-run: stopped from outside (time-out?) while running $*" >>"$log"
  finish 124
}
trap 'on_signal "$@"' TERM INT HUP
if [ -n "${QOR_WINESERVER_PID:-}" ] && ! kill -0 "$QOR_WINESERVER_PID" 2>/dev/null; then
  echo "wine-test-run: the wineserver (pid $QOR_WINESERVER_PID) is not running; $1 not started" >>"$log"
  finish 1
fi
timeout -k 10 "$limit" wine "$@" </dev/null >"$log" 2>&1 &
child=$!
wait "$child"
rc=$?
child=""
[ "$rc" -eq 124 ] && echo "wine-test-run: $1 ran longer than $limit s and was ended" >>"$log"
finish "$rc"
