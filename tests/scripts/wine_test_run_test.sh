#!/usr/bin/env bash
# The decisions of scripts/wine-test-run.sh, against a stand-in for "wine" on PATH that prints
# what a GoogleTest program under Wine prints (CR LF line ends) and ends as told: with an exit
# code, or by killing itself with a signal as a dying Wine process does.
#
# Each case gives the runs the stand-in plays, one after another ("output-kind:end"), and what the
# wrapper must make of them: its exit code, how many runs it started and what QOR_RETRY_LOG got.
set -u
wrapper=${1:?usage: wine_test_run_test.sh path/to/wine-test-run.sh}
work=$(mktemp -d "${TMPDIR:-/tmp}/qor-wrapper-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir "$work/bin"
cat >"$work/bin/wine" <<'FAKE'
#!/usr/bin/env bash
# Plays run number N (counted in $FAKE_DIR/count) from the list in $FAKE_RUNS.
n=$(($(cat "$FAKE_DIR/count" 2>/dev/null || echo 0) + 1))
echo "$n" >"$FAKE_DIR/count"
read -r -a runs <<<"$FAKE_RUNS"
run=${runs[$((n - 1))]:-passed:exit0}
kind=${run%%:*} end=${run#*:}
crlf() { sed 's/$/\r/'; }
started() {
  printf '[==========] Running 3 tests from 1 test suite.\n[ RUN      ] S.A\n[       OK ] S.A (1 ms)\n'
}
echo "stand-in run $n"
case $kind in
passed) started; printf '[==========] 3 tests from 1 test suite ran. (5 ms total)\n[  PASSED  ] 3 tests.\n' ;;
lf) started; printf '[==========] 3 tests from 1 test suite ran. (5 ms total)\n[  PASSED  ] 3 tests.\n' ;;
skipped) started; printf '[ RUN      ] S.B\nx.cpp(1): Skipped\nno pair\n[  SKIPPED ] S.B (0 ms)\n'
         printf '[==========] 3 tests from 1 test suite ran. (5 ms total)\n[  PASSED  ] 2 tests.\n'
         printf '[  SKIPPED ] 1 test, listed below:\n[  SKIPPED ] S.B\n' ;;
failed) started; printf '[  FAILED  ] S.B (2 ms)\n[==========] 3 tests from 1 test suite ran. (5 ms total)\n'
        printf '[  PASSED  ] 2 tests.\n[  FAILED  ] 1 test, listed below:\n[  FAILED  ] S.B\n\n 1 FAILED TEST\n' ;;
short) started; printf '[==========] 3 tests from 1 test suite ran. (5 ms total)\n[  PASSED  ] 2 tests.\n' ;;
midway) started; printf '[ RUN      ] S.B\n' ;;
plain) printf 'host: all checks passed\n' ;;
nothing) ;;
esac | if [ "$kind" = lf ]; then cat; else crlf; fi
case $end in
exit*) exit "${end#exit}" ;;
segv) ulimit -c 0; kill -SEGV $$ ;;
abrt) ulimit -c 0; kill -ABRT $$ ;;
esac
FAKE
chmod +x "$work/bin/wine"

failures=0
# name | runs played | expected exit | expected runs | retry log must match (empty: stays empty)
cases=(
  "a pass|passed:exit0|0|1|"
  "a pass with LF line ends|lf:exit0|0|1|"
  "a failure|failed:exit1|1|1|"
  "a skip shows as skipped|skipped:exit0|77|1|"
  "exit 0 without the summary fails|midway:exit0|1|1|"
  "exit 0 with numbers that do not add up fails|short:exit0|1|1|"
  "the program's own exit 77 is no skip|passed:exit77|1|1|"
  "SIGSEGV after every test passed: run again, its pass counts|passed:segv passed:exit0|0|2|after every test passed; run once more: exit 0"
  "SIGABRT after every test passed: run again|passed:abrt passed:exit0|0|2|signal 6 after every test passed; run once more: exit 0"
  "SIGSEGV after passes and skips: run again, still a skip|skipped:segv skipped:exit0|77|2|run once more: exit 0"
  "the second run's failure is final|passed:segv failed:exit1|1|2|run once more: exit 1"
  "a second death is final|passed:segv passed:segv|139|2|run once more: exit 139"
  "SIGSEGV midway is the program's failure|midway:segv passed:exit0|139|1|before every test passed (summary: none); failed, not run again"
  "SIGSEGV before any output|nothing:segv passed:exit0|139|1|(summary: plain); failed, not run again"
  "a program without GoogleTest output passes by exit 0|plain:exit0|0|1|"
  "a program without GoogleTest output fails by its exit code|plain:exit3|3|1|"
  "a program without GoogleTest output is not run again after SIGSEGV|plain:segv passed:exit0|139|1|(summary: plain); failed, not run again"
  "SIGSEGV after a failed test|failed:segv passed:exit0|139|1|(summary: failed); failed, not run again"
  "SIGABRT with numbers that do not add up|short:abrt passed:exit0|134|1|not run again"
  "exit code 139 of the program itself midway|midway:exit139 passed:exit0|139|1|not run again"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name runs want_rc want_runs want_log <<<"$c"
  dir="$work/case"
  rm -rf "$dir" && mkdir "$dir"
  shown=$(env -u QOR_WINESERVER_PID PATH="$work/bin:$PATH" FAKE_DIR="$dir" FAKE_RUNS="$runs" \
            QOR_RETRY_LOG="$dir/retries" QOR_SKIP_LOG="$dir/skips" TMPDIR="$dir" \
            bash "$wrapper" "$dir/program.exe" 2>&1)
  rc=$?
  got_runs=$(cat "$dir/count" 2>/dev/null || echo 0)
  log=$(cat "$dir/retries" 2>/dev/null)
  bad=""
  [ "$rc" = "$want_rc" ] || bad+=" exit $rc, not $want_rc;"
  [ "$got_runs" = "$want_runs" ] || bad+=" $got_runs runs, not $want_runs;"
  if [ -z "$want_log" ]; then
    [ -z "$log" ] || bad+=" retry log not empty: $log;"
  else
    case $log in *"$want_log"*) ;; *) bad+=" retry log \"$log\" lacks \"$want_log\";" ;; esac
  fi
  # What each run printed is shown, and nothing is left behind in the temporary directory.
  [ "$(grep -c '^stand-in run [0-9]' <<<"$shown")" = "$want_runs" ] || bad+=" the output of a run is missing;"
  [ -z "$(find "$dir" -name 'qor-test*')" ] || bad+=" temporary files left;"
  if [ "$want_rc" = 77 ]; then
    grep -q 'program.exe: S.B' "$dir/skips" 2>/dev/null || bad+=" skip log lacks the skipped test;"
  fi
  if [ -n "$bad" ]; then
    echo "FAIL: $name:$bad"
    echo "$shown" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
done

# test.sh's check of the retry log: a run once more without the proof fails the whole run.
check=$(sed -n '/^retry_without_proof()/,/^}/p' "$(dirname "$wrapper")/test.sh")
eval "$check"
printf '10:00:00 a.exe: the Wine process died of signal 11 after every test passed; run once more: exit 0\n' >"$work/ok.log"
printf '10:00:00 b.exe: the Wine process died of signal 11; run once more\n' >"$work/bad.log"
if [ -z "$check" ] || retry_without_proof "$work/ok.log" || ! retry_without_proof "$work/bad.log"; then
  echo "FAIL: test.sh's check of the retry log"
  failures=$((failures + 1))
else
  echo "ok: test.sh's check of the retry log"
fi
[ "$failures" -eq 0 ]
