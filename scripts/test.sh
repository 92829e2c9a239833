#!/usr/bin/env bash
# Builds everything and runs every test:
#   build/release  all targets (benchmarks included) and every test
#   build/asan     every test under AddressSanitizer + UndefinedBehaviorSanitizer
#   build/tsan     the threaded tests (label "tsan") under ThreadSanitizer
#   build/fuzz     the libFuzzer targets (clang, ASan + UBSan): seeds and regressions
#                  replayed, then each target fuzzed for QEV_FUZZ_SECONDS (default 30)
#   build/windows  the Windows DLL, its artefact checks and host tests under Wine
# Installs missing Debian packages first (as root). Exits non-zero when anything fails.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" all || exit 1

jobs=$(nproc)
# Behave like a host that has exactly OpenGL 4.1 / GLSL 4.10.
export MESA_GL_VERSION_OVERRIDE=4.1 MESA_GLSL_VERSION_OVERRIDE=410
# Sanitizer findings inside Mesa and EGL may be suppressed by name; never ours.
export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="suppressions=$root/tests/sanitizers/tsan.supp:halt_on_error=1:second_deadlock_stack=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# intercept_tls_get_addr=0: GCC 12's sanitizer runtime takes a block of dynamic TLS
# for one with a pre-2.25 glibc header whenever malloc happens to place it at a
# certain offset in its page, reads a bogus range from it, and LeakSanitizer's
# tracer then dies at exit ("Tracer caught signal 11") after a test that passed,
# checking nothing; the whole suite finds the same leaks (none) without it.
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:intercept_tls_get_addr=0"

passed=0
failed=0
problems=()
notes=()
start=$(date +%s)

# ctest's closing line: "NN% tests passed, F tests failed out of T"
count_ctest() {
  local log=$1 name=$2 line f t
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$line" ]; then
    problems+=("$name: no test summary")
    return
  fi
  f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  t=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
  passed=$((passed + t - f))
  failed=$((failed + f))
  [ "$f" = 0 ] || problems+=("$name: $f of $t tests failed")
}

# run_tree NAME BUILD_TARGET CTEST_ARGS... -- CMAKE_ARGS...
run_tree() {
  local name=$1 target=$2
  shift 2
  local ctest_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do ctest_args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  local dir="$root/build/$name" t0
  t0=$(date +%s)
  echo "=== $name: configure and build"
  if ! cmake -S "$root" -B "$dir" "$@" >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"
    problems+=("$name: configure failed")
    return
  fi
  if ! cmake --build "$dir" -j"$jobs" --target "$target" >"$dir.build.log" 2>&1; then
    tail -n 60 "$dir.build.log"
    problems+=("$name: build failed")
    return
  fi
  # Our code builds without warnings; show any that crept in.
  grep -E 'warning:' "$dir.build.log" | grep -v '^/usr/' | head -n 20 || true
  echo "=== $name: test"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" "${ctest_args[@]}") 2>&1 | tee "$dir.ctest.log" | grep -vE '^ *Start |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed'
  count_ctest "$dir.ctest.log" "$name"
  echo "=== $name: $(( $(date +%s) - t0 )) s"
}

mkdir -p "$root/build"
run_tree release all -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEV_BUILD_BENCH=ON
run_tree asan all -- -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DQEV_SANITIZE=address,undefined -DQEV_BUILD_BENCH=OFF
run_tree tsan tsan_tests -L tsan -- -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DQEV_SANITIZE=thread -DQEV_BUILD_BENCH=OFF
# Every library carries libFuzzer's coverage hooks; the plugin module leaves the
# sanitizer and coverage runtimes to the fuzzer executable that loads it, so it may
# link with undefined symbols (the last -z option on the link line wins).
run_tree fuzz fuzz_targets -L fuzz -- -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  -DCMAKE_CXX_STANDARD_LIBRARIES=-Wl,-z,undefs -DQEV_SANITIZE=address,undefined -DQEV_BUILD_BENCH=OFF \
  -DQEV_BUILD_FUZZ=ON -DQEV_FUZZ_SECONDS="${QEV_FUZZ_SECONDS:-30}"
# Executions and coverage per fuzz target.
grep -hE '^fuzz_[a-z]+: [0-9?]+ executions' "$root/build/fuzz/Testing/Temporary/LastTest.log" 2>/dev/null || true

if [ -f "$root/scripts/test-windows.sh" ]; then
  t0=$(date +%s)
  echo "=== windows: build, check and test under Wine"
  bash "$root/scripts/test-windows.sh" 2>&1 | tee "$root/build/windows.log"
  status=${PIPESTATUS[0]}
  line=$(grep -E '^windows: [0-9]+ passed, [0-9]+ failed' "$root/build/windows.log" | tail -n 1)
  if [ -n "$line" ]; then
    p=$(sed -E 's/^windows: ([0-9]+) passed, ([0-9]+) failed.*/\1/' <<<"$line")
    f=$(sed -E 's/^windows: ([0-9]+) passed, ([0-9]+) failed.*/\2/' <<<"$line")
    passed=$((passed + p))
    failed=$((failed + f))
    [ "$f" = 0 ] || problems+=("windows: $f failed")
    flaky=$(sed -nE 's/^windows: .*, flaky \(failed once, passed when run again\): //p' <<<"$line")
    [ -z "$flaky" ] || notes+=("windows: flaky (failed once, passed when run again): $flaky")
  fi
  [ "$status" = 0 ] || problems+=("windows: test-windows.sh exited with $status")
  echo "=== windows: $(( $(date +%s) - t0 )) s"
fi

echo
echo "total time: $(( $(date +%s) - start )) s"
for n in "${notes[@]}"; do echo "NOTE: $n"; done
for p in "${problems[@]}"; do echo "FAILED: $p"; done
echo "$passed passed, $failed failed"
[ ${#problems[@]} -eq 0 ]
