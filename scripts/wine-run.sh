#!/usr/bin/env bash
# Runs a Windows executable under Wine: the cross build's test launcher
# (CMAKE_CROSSCOMPILING_EMULATOR), also handy by hand.
# Usage: scripts/wine-run.sh <wineprefix> <program.exe> [args...]
# Needs an X display (Wine's WGL runs over GLX): run under `xvfb-run -a`, as
# scripts/test-windows.sh does. An exported WINEPREFIX wins over the argument.
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: $0 <wineprefix> <program.exe> [args...]" >&2
  exit 2
fi
export WINEPREFIX=${WINEPREFIX:-$1}
shift
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEARCH=win64
# Mesa (behind Wine's WGL) reads the Unix environment, which a Windows process
# cannot change for itself: pin OpenGL 4.1 / GLSL 4.10 here, like a host that has
# exactly that.
export MESA_GL_VERSION_OVERRIDE=${MESA_GL_VERSION_OVERRIDE:-4.1}
export MESA_GLSL_VERSION_OVERRIDE=${MESA_GLSL_VERSION_OVERRIDE:-410}
if [ -z "${DISPLAY:-}" ]; then
  echo "wine-run: no X display; run under xvfb-run -a (see scripts/test-windows.sh)" >&2
  exit 2
fi
# The first run creates the prefix (about 13 s); parallel tests wait for it.
# wineboot's output, with Wine's error messages on, is kept beside the prefix
# and shown when it fails.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      boot_log="$WINEPREFIX.boot.log"
      rc=0
      WINEDEBUG=err+all wineboot --init >"$boot_log" 2>&1 || rc=$?
      wineserver -w || true
      if [ $rc -ne 0 ] || [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "wine-run: creating the Wine prefix $WINEPREFIX failed (wineboot exit $rc); the end of $boot_log:" >&2
        tail -n 20 "$boot_log" >&2
        exit 1
      fi
    fi
  ) 9>"$WINEPREFIX.lock"
fi
# A program that fails is named with its exit status: a Windows process that Wine
# could not start prints nothing itself (WINEDEBUG=-all silences Wine's own
# messages), and this line is then the only sign of it in a test's output.
status=0
wine "$@" || status=$?
[ $status -eq 0 ] || echo "wine-run: $(basename "$1") exited with status $status" >&2
exit $status
