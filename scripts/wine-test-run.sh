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
run_once() {
  timeout -k 10 "$limit" wine "$@" </dev/null >>"$log" 2>&1 &
  child=$!
  wait "$child"
  rc=$?
  child=""
}
run_once "$@"
# A fault of the program itself ends it through Wine's exception handling, with an exit code of
# its own. The Wine process dying of a Unix signal is Wine failing (seen once in about 500 runs,
# as a program exited after all its tests had passed): shown, and the program run once more.
if [ "$rc" -eq 139 ] || [ "$rc" -eq 134 ]; then
  echo "wine-test-run: the Wine process of $1 died of signal $((rc - 128)); running it once more" >>"$log"
  # test.sh lists these at the end of the run, also when the second run passed.
  [ -n "${QOR_RETRY_LOG:-}" ] && echo "$(date +%T) $1: the Wine process died of signal $((rc - 128)); run once more" >>"$QOR_RETRY_LOG"
  run_once "$@"
fi
[ "$rc" -eq 124 ] && echo "wine-test-run: $1 ran longer than $limit s and was ended" >>"$log"
finish "$rc"
