#!/usr/bin/env bash
# Runs one Windows test program under Wine for ctest (the emulator of the Windows tests).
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
#
# The result of a GoogleTest program (one whose output starts its tests with "[==========] Running")
# is read from its own summary (the "[==========] N tests from M test suites ran." block at its
# end), not from the exit code alone; other programs (the package test's host) pass by exit 0:
#   - exit 0 of a GoogleTest program is a pass only when the summary shows every test that ran
#     as passed or skipped;
#   - a program that skipped tests (GTEST_SKIP) and failed none exits here with 77, which the
#     tests' SKIP_RETURN_CODE makes ctest show as skipped (the reasons go to QOR_SKIP_LOG);
#     a program that itself exits with 77 fails, so that only this rule can make a skip;
#   - the Wine process dying of SIGSEGV or SIGABRT (139, 134) is run once more only when its
#     output had already shown every test passed: then the program had finished and Wine failed
#     while it exited (seen about once in 500 runs). A program's own fault can end it with the
#     same codes (a fault with a smashed stack pointer shows as 139), so without that proof the
#     death is the program's failure and it is not run again. Every such death is written to
#     QOR_RETRY_LOG, which test.sh lists and checks.
set -u
limit=${QOR_TEST_TIME_LIMIT:-240}
skip_code=77
log=$(mktemp "${TMPDIR:-/tmp}/qor-test.XXXXXX")
out=$(mktemp "${TMPDIR:-/tmp}/qor-test-run.XXXXXX")
program=$(basename "${1:-?}")
child=""
finish() {
  local rc=$1
  cat "$log"
  rm -f "$log" "$out"
  exit "$rc"
}
note() { echo "wine-test-run: $*" >>"$log"; }
on_signal() {
  [ -n "$child" ] && kill -9 "$child" 2>/dev/null
  cat "$out" >>"$log" 2>/dev/null
  note "stopped from outside (time-out?) while running $program"
  finish 124
}
trap on_signal TERM INT HUP
if [ "$#" -eq 0 ]; then
  note "no program given"
  finish 2
fi
if [ -n "${QOR_WINESERVER_PID:-}" ] && ! kill -0 "$QOR_WINESERVER_PID" 2>/dev/null; then
  note "the wineserver (pid $QOR_WINESERVER_PID) is not running; $program not started"
  finish 1
fi

# One run: its own output in $out (read by the summary below), then added to the shown log.
run_once() {
  : >"$out"
  timeout -k 10 "$limit" wine "$@" </dev/null >>"$out" 2>&1 &
  child=$!
  wait "$child"
  rc=$?
  child=""
  cat "$out" >>"$log"
}

# Reads GoogleTest's last summary in $out and prints one word: "passed" (every test that ran
# passed), "skipped" (none failed, some skipped), "failed" (a failure line, or numbers that do not
# add up), "none" (GoogleTest started but printed no summary: the program did not get to its end)
# or "plain" (no GoogleTest output at all). Output of Wine programs ends its lines with CR LF.
summary() {
  tr -d '\r' <"$out" | awk '
    /^\[==========\] Running [0-9]+ tests? from / { started = 1 }
    /^\[==========\] [0-9]+ tests? from [0-9]+ test (suite|case)s? ran\./ {
      seen = 1; ran = $2; passed = -1; skipped = 0; failed = 0; next }
    /^\[  PASSED  \] [0-9]+ tests?\.$/ { if (seen) passed = $4; next }
    /^\[  SKIPPED \] [0-9]+ tests?, listed below:$/ { if (seen) skipped = $4; next }
    /^\[  FAILED  \]/ { failed = 1 }
    END {
      if (!started) print "plain"
      else if (!seen) print "none"
      else if (failed || passed < 0 || passed + skipped != ran) print "failed"
      else if (skipped > 0) print "skipped"
      else print "passed"
    }'
}

# The skipped tests as GoogleTest lists them after its summary.
skipped_tests() {
  tr -d '\r' <"$out" | awk '
    /^\[  SKIPPED \] [0-9]+ tests?, listed below:$/ { listing = 1; next }
    listing && /^\[  SKIPPED \] / { sub(/^\[  SKIPPED \] /, ""); print; next }
    { listing = 0 }' | paste -sd ' ' -
}

record() { [ -n "${QOR_RETRY_LOG:-}" ] && echo "$(date +%T) $program: $*" >>"$QOR_RETRY_LOG"; }

run_once "$@"
if [ "$rc" -eq 139 ] || [ "$rc" -eq 134 ]; then
  signal=$((rc - 128))
  first=$(summary)
  if [ "$first" = passed ] || [ "$first" = skipped ]; then
    note "the Wine process of $program died of signal $signal after its output showed every test passed; running it once more"
    run_once "$@"
    # test.sh fails the run on a line that says "run once more" without "every test passed".
    record "the Wine process died of signal $signal after every test passed; run once more: exit $rc"
  else
    note "the Wine process of $program died of signal $signal before its output showed every test passed (summary: $first); failed, not run again"
    record "the Wine process died of signal $signal before every test passed (summary: $first); failed, not run again"
  fi
fi

if [ "$rc" -eq 124 ]; then
  note "$program ran longer than $limit s and was ended"
elif [ "$rc" -eq "$skip_code" ]; then
  note "$program exited with $skip_code, the code that marks a skip here; failed"
  rc=1
elif [ "$rc" -eq 0 ]; then
  case $(summary) in
  passed | plain) ;;
  skipped)
    note "$program skipped: $(skipped_tests)"
    [ -n "${QOR_SKIP_LOG:-}" ] && echo "$program: $(skipped_tests)" >>"$QOR_SKIP_LOG"
    rc=$skip_code
    ;;
  *)
    note "$program exited with 0 but its output does not show every test passed (summary: $(summary)); failed"
    rc=1
    ;;
  esac
fi
finish "$rc"
