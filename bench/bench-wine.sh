# Sourced by the benchmark scripts: one benchmark run at a time per Wine prefix.
#   qor_bench_lock_prefix PREFIX   takes PREFIX for this run alone (waits, saying so, while another
#                                  run has it) and keeps it until this shell and what it started
#                                  have ended; the parts that bench/run_all.sh starts inherit it
#
# qor_wine_start ends any wineserver of its prefix before it starts its own, and with it every Wine
# process of that prefix: a second benchmark (or the soak) started on the same prefix while one
# runs kills the first one's programs in the middle of their work. They then die without a word
# (a util_bench export call with no output, a peer that never says it listens, a file cut short).
# The lock is a flock(1) on PREFIX.lock, held by a descriptor of this shell, which its children
# inherit; it ends with the last of them, also when a run is killed.
qor_bench_lock_prefix() {
  local lock=$1.lock
  [ "${QOR_BENCH_LOCK_HELD:-}" = "$lock" ] && return 0
  mkdir -p "$(dirname "$lock")"
  exec {qor_bench_lock_fd}>>"$lock"
  if ! flock -n "$qor_bench_lock_fd"; then
    echo "another benchmark run uses the Wine prefix $1; waiting until it ends" >&2
    flock "$qor_bench_lock_fd"
  fi
  export QOR_BENCH_LOCK_HELD=$lock
}
