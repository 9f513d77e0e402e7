# Sourced by ./run: the Wine session the Windows trees' tests run in. One prefix for both trees
# (a 64-bit prefix runs 32-bit programs too), made once, outside the timed test run; a virtual
# display for the windows and dialogs; a wineserver kept up for the whole run, started detached
# from the test runner's output so that Wine's helper processes hold none of its pipes open.

wine_prefix_dir() { echo "$here/build-wine/prefix"; }

wine_session_env() {
  export WINEPREFIX
  WINEPREFIX=$(wine_prefix_dir)
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
}

wine_session_start() {
  wine_session_env
  mkdir -p "$here/build-wine"
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "== making the Wine prefix $WINEPREFIX"
    setsid wineboot -i </dev/null >"$here/build-wine/wineboot.log" 2>&1
    wineserver -w
  fi
  local n
  for n in $(seq 90 140); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    Xvfb ":$n" -nolisten tcp -screen 0 1024x768x24 </dev/null >"$here/build-wine/xvfb.log" 2>&1 &
    echo $! >"$here/build-wine/xvfb.pid"
    export DISPLAY=":$n"
    break
  done
  local waited=0
  while [ ! -e "/tmp/.X11-unix/X${DISPLAY#:}" ] && [ "$waited" -lt 100 ]; do sleep 0.1; waited=$((waited + 1)); done
  # A server already up for this prefix (a run before that was interrupted) is used as it is.
  setsid wineserver -p </dev/null >/dev/null 2>&1 || true
  setsid wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}

wine_session_stop() {
  wine_session_env
  wineserver -k 2>/dev/null || true
  if [ -f "$here/build-wine/xvfb.pid" ]; then
    kill "$(cat "$here/build-wine/xvfb.pid")" 2>/dev/null || true
    rm -f "$here/build-wine/xvfb.pid"
  fi
}
