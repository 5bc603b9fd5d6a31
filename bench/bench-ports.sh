# Sourced by the benchmark scripts: TCP ports for the programs they start.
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
