# Sourced by the benchmark scripts: TCP ports for the programs they start, and the wait for them to listen.
#   qor_bench_port VAR   sets VAR to a port in 20000 up to the start of the kernel's ephemeral
#                        range (ip_local_port_range) that no socket of this machine uses now and
#                        that this shell has not handed out before (so it is called without $(...))
# A port in the ephemeral range can be taken between the choice and the bind by any outgoing
# connection of the machine (every test suite running beside a benchmark makes many), and the
# program then cannot listen; below the range only another listener can take it. Callers still
# start again on a new port when a program reports that it could not listen.
qor_bench_ports_given=" "
qor_bench_port() {
  local _qbp_low _qbp_high _qbp_port _qbp_hex _qbp_i _qbp_var=$1
  read -r _qbp_low _qbp_i </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || _qbp_low=32768
  _qbp_high=$((_qbp_low - 1))
  [ "$_qbp_high" -gt 21000 ] || _qbp_high=59999 # an unusual range: take the old span and rely on the retry
  for _qbp_i in $(seq 1 200); do
    _qbp_port=$((20000 + (RANDOM * 32768 + RANDOM) % (_qbp_high - 20000 + 1)))
    case $qor_bench_ports_given in *" $_qbp_port "*) continue ;; esac
    _qbp_hex=$(printf ':%04X ' "$_qbp_port")
    grep -qi "$_qbp_hex" /proc/net/tcp /proc/net/tcp6 2>/dev/null && continue
    qor_bench_ports_given+="$_qbp_port "
    printf -v "$_qbp_var" '%s' "$_qbp_port"
    return 0
  done
  echo "qor_bench_port: no free port found" >&2
  return 1
}

#   qor_bench_await_listening PID LOG ERRLOG WHAT
#                        waits up to 60 s for a program just started (PID) to write "listening on
#                        port" to LOG. Returns 0 when it does; 2 when it ended because its port was
#                        taken ("cannot listen on port" in ERRLOG, exit code 2): start it again on
#                        another; 1 for anything else. On 1 and 2 its output is shown on stderr
#                        under WHAT, and it has ended unless 1 says it still runs.
qor_bench_await_listening() {
  local _qba_pid=$1 _qba_log=$2 _qba_err=$3 _qba_what=$4 _qba_rc _qba_i
  for _qba_i in $(seq 1 600); do
    grep -q "listening on port" "$_qba_log" 2>/dev/null && return 0
    kill -0 "$_qba_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "listening on port" "$_qba_log" 2>/dev/null && return 0
  if [ "$_qba_err" = "$_qba_log" ]; then cat "$_qba_log" >&2; else cat "$_qba_log" "$_qba_err" >&2; fi
  if kill -0 "$_qba_pid" 2>/dev/null; then
    echo "$_qba_what did not say it listens within 60 s" >&2
    return 1
  fi
  _qba_rc=0
  wait "$_qba_pid" || _qba_rc=$?
  if [ "$_qba_rc" -eq 2 ] && grep -q "cannot listen on port" "$_qba_err"; then
    echo "($_qba_what: its port was taken; starting it again on another)" >&2
    return 2
  fi
  echo "$_qba_what ended with $_qba_rc before it listened" >&2
  return 1
}

#   qor_bench_start_listening PIDVAR WHAT START [ARGS...]
#                        starts a listening program on a fresh port and waits until it listens:
#                        sets $port with qor_bench_port, then calls START ATTEMPT ARGS..., which
#                        starts the program in the background of this shell and sets qor_bench_pid,
#                        qor_bench_log (where it says "listening on port") and qor_bench_err (its
#                        errors; empty: the log). PIDVAR is set to the program's PID while it runs.
#                        A program whose port was taken between the choice and its bind is started
#                        again on another port, twice at most. Returns 0 once it listens, 1 when it
#                        could not be made to (said on stderr under WHAT).
qor_bench_start_listening() {
  local _qbs_pidvar=$1 _qbs_what=$2 _qbs_start=$3 _qbs_attempt _qbs_rc
  shift 3
  for _qbs_attempt in 1 2 3; do
    qor_bench_port port || return 1
    qor_bench_pid="" qor_bench_log="" qor_bench_err=""
    "$_qbs_start" "$_qbs_attempt" "$@"
    printf -v "$_qbs_pidvar" '%s' "$qor_bench_pid"
    _qbs_rc=0
    qor_bench_await_listening "$qor_bench_pid" "$qor_bench_log" "${qor_bench_err:-$qor_bench_log}" \
      "$_qbs_what (port $port)" || _qbs_rc=$?
    [ "$_qbs_rc" -eq 0 ] && return 0
    kill -0 "$qor_bench_pid" 2>/dev/null || printf -v "$_qbs_pidvar" '%s' ""
    [ "$_qbs_rc" -eq 2 ] && continue
    return 1
  done
  echo "$_qbs_what could not listen on any of three ports" >&2
  return 1
}
