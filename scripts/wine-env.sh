# Sourced by the test scripts: a Wine prefix of the tests' own, headless, code page 1252, crash
# dialogs off, and one wineserver kept alive for the whole run.
#   qor_wine_start PREFIX   creates the prefix on first use and starts its wineserver
#   qor_wine_alive          true while that wineserver runs
#   qor_wine_stop           ends the wineserver and every process of the run (see below)
#   qor_winpath PATH        the Windows name of an absolute Unix path (Z:\... , drive Z: being /
#                           in every Wine prefix), without starting a Wine process as winepath does
#
# A prefix is only ever created in a directory that does not exist yet (or is empty); the marker
# ".qor-created" says that these scripts made it, and only such a prefix is ever removed (when
# its set-up did not finish). Any other directory, a user's own ~/.wine say, is refused.
#
# QOR_RUN_ID names the run (qor_wine_start picks one unless the caller has). The wineserver and
# Wine's own background processes get it in their environment, and so does what a script starts
# with it (test.sh passes it to ctest, main-job.sh to its qorhost processes): every Wine process,
# test program and helper (socat for the serial pairs, qorhost) started within carries it, and
# qor_wine_stop ends each of them by its pid, also when a test crashed or the wineserver died.
# It is not exported to the caller's other children.

# The locale decides Wine's code pages and how it reaches file names. Any UTF-8 locale gives the
# ANSI code page 1252 and OEM 437; a locale that is not installed leaves Wine unable to open
# files with non-ASCII names (and makes bash warn). C.UTF-8 is always installed.
qor_wine_locale() {
  if locale -a 2>/dev/null | grep -qix 'en_US.utf-\?8'; then
    echo en_US.UTF-8
  else
    echo C.UTF-8
  fi
}

qor_wine_start() {
  local prefix=$1
  export WINEPREFIX="$prefix"
  export WINEARCH=win32
  # QOR_WINEDEBUG replaces Wine's silence for a run that is being traced (err+all shows a crash).
  export WINEDEBUG=${QOR_WINEDEBUG:--all}
  export WINEDLLOVERRIDES="mscoree,mshtml="
  LC_ALL=$(qor_wine_locale)
  export LC_ALL
  unset DISPLAY WAYLAND_DISPLAY
  QOR_RUN_ID=${QOR_RUN_ID:-$(qor_new_run_id)}
  if [ ! -f "$WINEPREFIX/.qor-ready" ]; then
    if [ -f "$WINEPREFIX/.qor-created" ]; then
      rm -rf "$WINEPREFIX" # a set-up of ours that did not finish
    elif [ -e "$WINEPREFIX" ] && [ -n "$(ls -A "$WINEPREFIX" 2>/dev/null)" ]; then
      echo "qor_wine_start: $WINEPREFIX exists and was not made by these scripts; not touched" >&2
      return 1
    fi
    mkdir -p "$WINEPREFIX" && touch "$WINEPREFIX/.qor-created" || return 1
    wineboot --init </dev/null >/dev/null 2>&1 || true
    wineserver -w
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1
    wineserver -w
    touch "$WINEPREFIX/.qor-ready"
  fi
  # A server left over in this prefix (from a run that was killed, or one still shutting down)
  # would keep ours from starting: it is ended first, and the start is tried again if it lost.
  local attempt
  for attempt in 1 2 3; do
    timeout 20 wineserver -k >/dev/null 2>&1 || true
    timeout 20 wineserver -w >/dev/null 2>&1 || true
    QOR_RUN_ID=$QOR_RUN_ID wineserver -f -p </dev/null >"$WINEPREFIX/wineserver.log" 2>&1 &
    QOR_WINESERVER_PID=$!
    export QOR_WINESERVER_PID
    sleep 0.3
    qor_wine_alive && break
    wait "$QOR_WINESERVER_PID" 2>/dev/null || true
  done
  # Start Wine's own background processes (services, device drivers) now, with no inherited
  # output: started by the first test instead, they would hold that test's output open.
  QOR_RUN_ID=$QOR_RUN_ID wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
  if ! qor_wine_alive; then
    echo "qor_wine_start: the wineserver of $WINEPREFIX did not start:" >&2
    cat "$WINEPREFIX/wineserver.log" >&2
    return 1
  fi
}

qor_winpath() {
  local path=$1
  printf 'Z:%s' "${path//\//\\}"
}

qor_wine_alive() {
  [ -n "${QOR_WINESERVER_PID:-}" ] && kill -0 "$QOR_WINESERVER_PID" 2>/dev/null
}

# A name for a run, for QOR_RUN_ID.
qor_new_run_id() { echo "qor-$$-$(date +%s%N)"; }

# The pids of every process that carries the run's QOR_RUN_ID, except this shell and its
# ancestors.
qor_run_processes() {
  [ -n "${QOR_RUN_ID:-}" ] || return 0
  local keep=" $$ " p=$$ pid
  while [ "$p" -gt 1 ] 2>/dev/null; do
    p=$(awk '/^PPid:/{print $2}' "/proc/$p/status" 2>/dev/null) || break
    [ -n "$p" ] || break
    keep+="$p "
  done
  for pid in /proc/[0-9]*; do
    pid=${pid#/proc/}
    case "$keep" in *" $pid "*) continue ;; esac
    [ "$pid" = "$BASHPID" ] && continue
    if tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qx "QOR_RUN_ID=$QOR_RUN_ID"; then
      echo "$pid"
    fi
  done
}

qor_wine_stop() {
  if [ -n "${QOR_WINESERVER_PID:-}" ]; then
    # Every Wine process of this prefix ends with its server.
    qor_wine_alive && { timeout 20 wineserver -k >/dev/null 2>&1 || true; }
    local pids i
    pids=$(qor_run_processes)
    # shellcheck disable=SC2086
    [ -n "$pids" ] && kill -9 $pids 2>/dev/null
    for i in $(seq 1 50); do qor_wine_alive || break; sleep 0.1; done
    qor_wine_alive && kill -9 "$QOR_WINESERVER_PID" 2>/dev/null
    wait "$QOR_WINESERVER_PID" 2>/dev/null || true
    QOR_WINESERVER_PID=""
  fi
}

# A TCP port in 20000-59999 that no socket of this machine uses now (read from the kernel's
# tables, no other tool needed). Another program may still take it first: callers retry.
qor_free_port() {
  local port hex _
  for _ in $(seq 1 100); do
    port=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    hex=$(printf ':%04X ' "$port")
    grep -qi "$hex" /proc/net/tcp /proc/net/tcp6 2>/dev/null || { echo "$port"; return 0; }
  done
  return 1
}
