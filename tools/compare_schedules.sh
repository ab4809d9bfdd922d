#!/usr/bin/env bash
# Compares the schedules of two builds of zeltavo-sim: every shipped scenario under a few
# scheduler seeds, two scenarios under many, and the soak under many input seeds, each run's JSON
# trace hashed and the two builds' hashes compared. A change to how the scheduler switches
# threads (not to which thread it picks) must leave every one of them byte-identical.
#
#   tools/compare_schedules.sh OLD_SIM NEW_SIM
#
# SCENARIO_SEEDS (default 0..20) are the seeds of every scenario; MANY_SEEDS (default 1..2000)
# those of MANY_SCENARIOS (default: the demo and a race); SOAK_SEEDS (default 1..200) with
# SOAK_EVENTS (default 1000) the soak's; JOBS (default 6) the runs at a time.
# Prints each differing run and a count per group. Status 0 when every trace is the same, 1 when
# one differs or a run could not be made, 2 for a usage error.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -ne 2 ]; then
  echo "usage: tools/compare_schedules.sh OLD_SIM NEW_SIM" >&2
  exit 2
fi
old="$(realpath "$1")"
new="$(realpath "$2")"
for tool in "$old" "$new"; do
  if [ ! -x "$tool" ]; then
    echo "compare_schedules: $tool is not an executable" >&2
    exit 2
  fi
done

range() {
  local from="${1%..*}" to="${1#*..}"
  seq "$from" "$to"
}

scenario_seeds="${SCENARIO_SEEDS:-0..20}"
many_seeds="${MANY_SEEDS:-1..2000}"
many_scenarios="${MANY_SCENARIOS:-scenarios/demo.scn scenarios/regression_power_key_while_hiding_taskbar.scn}"
soak_seeds="${SOAK_SEEDS:-1..200}"
soak_events="${SOAK_EVENTS:-1000}"
jobs="${JOBS:-6}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# One run per line of the job list: "scenario FILE SEED" or "soak SEED". Each tool prints
# "JOB HASH" per run; a run whose trace cannot be made hashes as "failed:STATUS".
{
  for scenario in scenarios/*.scn; do
    for seed in $(range "$scenario_seeds"); do
      echo "scenario $scenario $seed"
    done
  done
  for scenario in $many_scenarios; do
    for seed in $(range "$many_seeds"); do
      echo "scenario $scenario $seed"
    done
  done
  for seed in $(range "$soak_seeds"); do
    echo "soak $seed"
  done
} | sort -u >"$work/jobs"

run_one() {
  local tool="$1" kind="$2" a="$3" b="${4:-}" out status=0
  out="$(mktemp -p "$WORK")"
  if [ "$kind" = scenario ]; then
    "$tool" --scenario "$a" --seed "$b" --trace json --out "$out" >/dev/null 2>&1 || status=$?
  else
    "$tool" soak --seed "$a" --events "$SOAK_EVENTS" --trace json --out "$out" >/dev/null 2>&1 ||
      status=$?
  fi
  # A scenario's exit status is part of what it shows (an expect that fails gives 1); only a
  # run that wrote no trace is a failure of the comparison.
  if [ -s "$out" ]; then
    echo "$kind $a $b status=$status $(sha256sum <"$out" | cut -c1-64)"
  else
    echo "$kind $a $b failed:$status"
  fi
  rm -f "$out"
}
export -f run_one
export WORK="$work" SOAK_EVENTS="$soak_events"

for side in old new; do
  tool="$old"
  [ "$side" = new ] && tool="$new"
  # shellcheck disable=SC2016
  xargs -P "$jobs" -L 1 bash -c 'run_one "$0" "$@"' "$tool" <"$work/jobs" | sort >"$work/$side"
done

total="$(wc -l <"$work/jobs")"
failed="$(cat "$work/old" "$work/new" | grep -c ' failed:' || true)"
diff "$work/old" "$work/new" >"$work/diff" || true
differing="$(grep -c '^>' "$work/diff" || true)"
sed -n 's/^> /differs (new): /p' "$work/diff" >"$work/differing"
head -n 50 "$work/differing"
for group in scenario soak; do
  runs="$(grep -c "^$group " "$work/jobs" || true)"
  same="$(comm -12 "$work/old" "$work/new" | grep -c "^$group " || true)"
  echo "$group runs: $runs, byte-identical traces: $same"
done
echo "compared $total runs: $differing differ, $failed could not be made"
[ "$differing" -eq 0 ] && [ "$failed" -eq 0 ]
