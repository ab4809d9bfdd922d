#!/usr/bin/env bash
# Builds the fuzz targets with the "fuzz" preset and runs each for a bounded time, starting from
# its seed corpus in fuzz/corpus/<target>/.
#
#   fuzz/run.sh [build-dir]        build-dir defaults to build/fuzz
#
# FUZZ_SECONDS (default 60) is each target's running time, FUZZ_TARGETS (default: all) the
# targets to run, and FUZZ_FLAGS more libFuzzer options. Inputs the fuzzer finds go to
# <build-dir>/corpus/<target>/ and findings to <build-dir>/findings/<target>/, never into the
# repository. Prints the executions of every target and fails if any target found a fault.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/fuzz}"
seconds="${FUZZ_SECONDS:-60}"
read -r -a targets <<<"${FUZZ_TARGETS:-power_record_fuzzer message_fuzzer scenario_parser_fuzzer}"
read -r -a flags <<<"${FUZZ_FLAGS:-}"

tools/install_deps.sh fuzz

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

summary=()
failed=0
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  findings="$build/findings/$target"
  log="$build/$target.log"
  mkdir -p "$corpus" "$findings"
  echo "fuzz: $target for ${seconds}s"
  status=0
  "$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$findings/" "${flags[@]}" "$corpus" "fuzz/corpus/$target" >"$log" 2>&1 ||
    status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ "$status" -ne 0 ]; then
    failed=1
    tail -n 40 "$log"
    summary+=("$target: FAULT FOUND (exit $status) after ${executions:-?} executions; see $log and $findings/")
  else
    summary+=("$target: ${executions:-?} executions in ${seconds}s, no fault")
  fi
done

echo "fuzz: summary"
printf '  %s\n' "${summary[@]}"
exit "$failed"
