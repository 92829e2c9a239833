#!/usr/bin/env bash
# The Windows part of the test command: cross-builds the Windows tree (plugin DLL,
# preview host, tests) with MinGW-w64 in build/windows, checks the DLL artefact and
# runs the tests under Wine on Xvfb, with Mesa pinned to OpenGL 4.1 behind Wine's WGL.
# Usage: scripts/test-windows.sh [extra ctest arguments, e.g. -R gl_tests -L windows]
# Environment: QEV_WINDOWS_BUILD_DIR (default build/windows), QEV_JOBS (default 2),
#   QEV_LINUX_BUILD_DIR (a Linux tree to compare the rendering with; default
#   build/windows-linux, configured and built here when missing).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${QEV_WINDOWS_BUILD_DIR:-$here/build/windows}
jobs=${QEV_JOBS:-2}
start=$(date +%s)

# Both sets: the cross build also needs GoogleTest's sources, stb and the build
# tools, and the rendering comparison a Linux build.
"$here/scripts/setup.sh" all
"$here/scripts/fetch-glew-source.sh"
mkdir -p "$build"

# The Linux library that the DLL's rendering is compared with: a Linux tree of the
# same sources (QEV_LINUX_BUILD_DIR, e.g. the test command's build/release), or one
# of our own next to the Windows tree. Only the two targets the comparison runs.
linux=${QEV_LINUX_BUILD_DIR:-$build-linux}
if [ ! -f "$linux/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$linux" -DCMAKE_BUILD_TYPE=Release -DQEV_BUILD_BENCH=OFF >"$linux.configure.log" 2>&1 ||
    { cat "$linux.configure.log" >&2; echo "test-windows: Linux configure failed" >&2; exit 1; }
fi
# build_tree DIR LOG [cmake --build arguments]: quiet unless it fails; warnings shown.
build_tree() {
  local dir=$1 log=$2
  shift 2
  if ! cmake --build "$dir" -j"$jobs" "$@" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "test-windows: build of $dir failed" >&2
    exit 1
  fi
  grep -E 'warning:' "$log" | grep -v '^/usr/' | head -n 20 || true
}
build_tree "$linux" "$linux.build.log" --target render-dump QevFXDrumprintTest

cmake -S "$here" -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-mingw64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DQEV_BUILD_BENCH=OFF -DQEV_BUILD_TESTS=ON \
  -DQEV_LINUX_REFERENCE_BUILD="$linux" >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log" >&2; echo "test-windows: configure failed" >&2; exit 1; }
build_tree "$build" "$build.build.log"
built=$(date +%s)

# One Wine prefix per build tree, created once and reused by every test process.
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export MESA_GL_VERSION_OVERRIDE=4.1
export MESA_GLSL_VERSION_OVERRIDE=410

# Wine's WGL runs over GLX: a 24-bit Xvfb screen. wineserver -w lets the Wine
# session end before Xvfb goes away. A step of the set-up that fails is named, and
# the session ends before any test, without a test log.
export QEV_JOBS=$jobs
log="$build/ctest.log"
xvfb_log="$build/xvfb.log"
session() {
  xvfb-run -a -e "$xvfb_log" -s "-screen 0 1280x1024x24" bash -c '
    build=$1 repo=$2 log=$3
    shift 3
    setup_failed() { echo "test-windows: $1" >&2; exit 1; }
    [ -S "/tmp/.X11-unix/X${DISPLAY#:}" ] || setup_failed "Xvfb is not running on display $DISPLAY"
    "$repo/scripts/wine-run.sh" "$WINEPREFIX" cmd /c exit 0 ||  # creates the prefix once
      setup_failed "Wine does not start in $WINEPREFIX"
    # One wineserver for the whole run: one that shuts down between two tests can
    # reset the connection of a test starting just then ("recvmsg: Connection reset").
    # -p cannot make a running server persistent (it refuses to start a second one),
    # so the server that created the prefix is let go first.
    wineserver -w
    wineserver -p || setup_failed "cannot start a persistent wineserver"
    # The first program of a new server starts the Wine session (services, devices);
    # done here, not inside the first test or test listing with its time limit.
    "$repo/scripts/wine-run.sh" "$WINEPREFIX" cmd /c exit 0 ||
      setup_failed "Wine does not start under the persistent wineserver"
    run_tests() {
      local out=$1 jobs=$2
      shift 2
      ctest --test-dir "$build" -j"$jobs" --output-on-failure "$@" 2>&1 | tee "$out" |
        grep -vE "^ *Start |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed"
      return ${PIPESTATUS[0]}
    }
    # The names of the tests that failed in the last run, one a line.
    failed_names() {
      sed -n "s/^[0-9]*://p" "$build/Testing/Temporary/LastTestsFailed.log" 2>/dev/null || true
    }
    # A run without failures leaves the list of the run before it in place.
    rm -f "$build/Testing/Temporary/LastTestsFailed.log"
    run_tests "$log" "$QEV_JOBS" "$@"
    rc=$?
    failed_names >"$build/failed.first"
    # Wine itself fails now and then: a process that starts and ends with no output
    # at all, a reset server connection, one that prints everything and then never
    # exits. The same code runs natively in the other trees, so the tests that failed
    # run once more, one after the other; one that passes then is named as flaky,
    # one that fails twice fails the run.
    : >"$build/failed.twice"
    if [ $rc -ne 0 ] && [ -s "$build/failed.first" ]; then
      echo "test-windows: $(wc -l <"$build/failed.first") failed; running them once more:" $(cat "$build/failed.first")
      run_tests "$build/ctest.rerun.log" 1 "$@" --rerun-failed
      rc=$?
      [ $rc -eq 0 ] || failed_names >"$build/failed.twice"
    fi
    wineserver -k
    wineserver -w
    exit $rc
  ' test-windows "$build" "$here" "$log" "$@"
}

# A session that could not set up Xvfb or Wine (it has happened once on a fresh
# CI machine, silently, within a second) shows what Xvfb printed and gets one
# more try from a new prefix.
rm -f "$log" "$xvfb_log" "$build/failed.first" "$build/failed.twice" "$build/ctest.rerun.log"
rc=0
session "$@" || rc=$?
if [ ! -f "$log" ]; then
  echo "test-windows: setting up Xvfb and Wine failed (exit $rc); Xvfb and xauth printed:" >&2
  cat "$xvfb_log" >&2 2>/dev/null || true
  df -h "$build" /tmp >&2 || true
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX" "$WINEPREFIX.lock"
  echo "test-windows: trying once more from a new Wine prefix" >&2
  rc=0
  session "$@" || rc=$?
fi

# The first run's closing line "NN% tests passed, F tests failed out of T", with
# the tests that failed again on the rerun as the failures and the others named
# as flaky.
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" 2>/dev/null | tail -n1 || true)
if [ -n "$summary" ]; then
  t=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$summary")
  f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$summary")
  if [ "$f" != 0 ] && [ -s "$build/failed.first" ]; then
    f=$(grep -c . "$build/failed.twice" 2>/dev/null || true)
  fi
  flaky=$(grep -vxF -f "$build/failed.twice" "$build/failed.first" 2>/dev/null | tr '\n' ' ' | sed 's/ $//' || true)
  echo "windows: $((t - f)) passed, $f failed${flaky:+, flaky (failed once, passed when run again): $flaky}"
  if [ "$f" != 0 ]; then
    echo "windows: failed twice: $(tr '\n' ' ' <"$build/failed.twice" | sed 's/ $//')"
  fi
else
  echo "windows: no test summary" >&2
  [ $rc -ne 0 ] || rc=1
fi

end=$(date +%s)
dll=$(find "$build" -maxdepth 3 -name QevFXDrumprint.dll | head -n1)
if [ -n "$dll" ]; then
  echo "test-windows: $(basename "$dll") $(stat -c %s "$dll") bytes"
fi
echo "test-windows: build $((built - start)) s, tests $((end - built)) s, total $((end - start)) s"
if [ $rc -ne 0 ]; then
  echo "test-windows: FAILED" >&2
fi
exit $rc
