#!/usr/bin/env bash
# Builds the fuzz targets with the "fuzz" preset and runs them side by side for a bounded time,
# each starting from its seed corpus in fuzz/corpus/<target>/.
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
read -r -a targets <<<"${FUZZ_TARGETS:-scenario_fuzzer power_record_fuzzer message_fuzzer scenario_parser_fuzzer console_fuzzer png_reader_fuzzer options_fuzzer}"
read -r -a flags <<<"${FUZZ_FLAGS:-}"

tools/install_deps.sh fuzz

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# The targets run side by side, each in a process of its own, for the same time: the whole run
# takes one target's time instead of the sum.
echo "fuzz: ${targets[*]} side by side for ${seconds}s"
pids=()
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  findings="$build/findings/$target"
  log="$build/$target.log"
  mkdir -p "$corpus" "$findings"
  "$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$findings/" "${flags[@]}" "$corpus" "fuzz/corpus/$target" >"$log" 2>&1 &
  pids+=("$!")
done

summary=()
failed=0
for i in "${!targets[@]}"; do
  target="${targets[$i]}"
  log="$build/$target.log"
  status=0
  wait "${pids[$i]}" || status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ "$status" -ne 0 ]; then
    failed=1
    echo "fuzz: $target found a fault; the end of its log:"
    tail -n 40 "$log"
    summary+=("$target: FAULT FOUND (exit $status) after ${executions:-?} executions; see $log and $build/findings/$target/")
  else
    summary+=("$target: ${executions:-?} executions in ${seconds}s, no fault")
  fi
done

echo "fuzz: summary"
printf '  %s\n' "${summary[@]}"
exit "$failed"
