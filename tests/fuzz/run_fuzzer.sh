#!/usr/bin/env bash
# Runs one libFuzzer target for the tests.
#   run_fuzzer.sh replay FUZZER SEEDS REGRESSIONS -- [libFuzzer flags]
#       every seed and regression input once
#   run_fuzzer.sh fuzz FUZZER SEEDS REGRESSIONS WORKDIR SECONDS -- [libFuzzer flags]
#       fuzzes for SECONDS from the seeds and the regressions; a failing input is
#       saved in WORKDIR and belongs, once understood, in REGRESSIONS. The corpus
#       grown in WORKDIR/corpus starts empty each run: libFuzzer first runs every
#       corpus input, outside its time limit, so a kept corpus would make each run
#       longer than the last.
set -uo pipefail
mode=$1 fuzzer=$2 seeds=$3 regressions=$4
shift 4
name=$(basename "$fuzzer")
inputs=()
for dir in "$seeds" "$regressions"; do
  [ -d "$dir" ] && inputs+=("$dir")
done
if [ "$mode" = replay ]; then
  [ "$1" = -- ] && shift
  files=()
  for dir in "${inputs[@]}"; do
    while IFS= read -r -d '' f; do files+=("$f"); done < <(find "$dir" -type f ! -name '*.md' -print0 | sort -z)
  done
  if [ ${#files[@]} -eq 0 ]; then
    echo "$name: no seed or regression inputs"
    exit 1
  fi
  "$fuzzer" "$@" "${files[@]}"
  status=$?
  echo "$name: replayed ${#files[@]} inputs, exit $status"
  exit $status
fi

work=$1 seconds=$2
shift 2
[ "$1" = -- ] && shift
rm -rf "$work/corpus"
mkdir -p "$work/corpus"
log="$work/last-run.log"
: >"$work/.run-start"  # failing inputs of this run are newer
start=$(date +%s)
# New inputs go to the first directory; seeds and regressions are only read.
"$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/" "$@" \
  "$work/corpus" "${inputs[@]}" >"$log" 2>&1
status=$?
runs=$(grep -E '^stat::number_of_executed_units:' "$log" | awk '{print $2}')
rate=$(grep -E '^stat::average_exec_per_sec:' "$log" | awk '{print $2}')
cov=$(grep -E '#[0-9]+.*(DONE|pulse|NEW).*cov: ' "$log" | tail -n 1 | sed -E 's/.*cov: ([0-9]+).*/\1/')
echo "$name: ${runs:-?} executions in $(( $(date +%s) - start )) s (${rate:-?}/s), coverage ${cov:-?}, corpus $(find "$work/corpus" -type f | wc -l) inputs, exit $status"
if [ $status -ne 0 ]; then
  tail -n 80 "$log"
  echo "$name: failing input(s):"
  find "$work" -maxdepth 1 -type f -newer "$work/.run-start" \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' \) -print
  echo "$name: once fixed, keep the input in $regressions/"
fi
exit $status
