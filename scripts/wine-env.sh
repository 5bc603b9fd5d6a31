# Sourced by the test scripts: a Wine prefix of the tests' own, headless, code page 1252, crash
# dialogs off, and one wineserver kept alive for the whole run.
#   qor_wine_start PREFIX   creates the prefix on first use and starts the wineserver
#   qor_wine_stop           stops it again
qor_wine_start() {
  export WINEPREFIX="$1"
  export WINEARCH=win32
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  # LC_ALL pins the ANSI code page to 1252 even where the locale is not installed.
  export LC_ALL=en_US.UTF-8
  unset DISPLAY WAYLAND_DISPLAY
  if [ ! -f "$WINEPREFIX/.qor-ready" ]; then
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    wineboot --init >/dev/null 2>&1 || true
    wineserver -w
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
    wineserver -w
    touch "$WINEPREFIX/.qor-ready"
  fi
  wineserver -f -p >"$WINEPREFIX/wineserver.log" 2>&1 &
  QOR_WINESERVER_PID=$!
  export QOR_WINESERVER_PID
  # Start Wine's own background processes (services, device drivers) now, with no inherited
  # output: started by the first test instead, they would hold that test's output pipe open and
  # ctest would wait for them.
  wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
}

qor_wine_stop() {
  if [ -n "${QOR_WINESERVER_PID:-}" ]; then
    wineserver -k >/dev/null 2>&1 || true
    wait "$QOR_WINESERVER_PID" 2>/dev/null || true
    QOR_WINESERVER_PID=""
  fi
}
