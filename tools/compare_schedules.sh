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
# Every scenario run is made under each rule of RULES (default "any device"), and its schedule
# log (every choice and the run's token) is compared with its trace. TOKEN_SEEDS (default 1..50)
# of MANY_SCENARIOS under each rule give the old build's tokens, and both builds replay each one
# (--schedule-token): a token must make the same run in both.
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
rules="${RULES:-any device}"
token_seeds="${TOKEN_SEEDS:-1..50}"
jobs="${JOBS:-6}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# One run per line of the job list: "scenario FILE SEED RULE" or "soak SEED". Each tool prints
# "JOB HASH" per run; a run whose trace cannot be made hashes as "failed:STATUS".
{
  for rule in $rules; do
    for scenario in scenarios/*.scn; do
      for seed in $(range "$scenario_seeds"); do
        echo "scenario $scenario $seed $rule"
      done
    done
    for scenario in $many_scenarios; do
      for seed in $(range "$many_seeds"); do
        echo "scenario $scenario $seed $rule"
      done
    done
  done
  for seed in $(range "$soak_seeds"); do
    echo "soak $seed"
  done
} | sort -u >"$work/jobs"

run_one() {
  local tool="$1" kind="$2" a="$3" b="${4:-}" rule="${5:-}" out log status=0
  out="$(mktemp -p "$WORK")"
  log="$(mktemp -p "$WORK")"
  if [ "$kind" = scenario ]; then
    # "any" is the default rule: its runs are made as every run was before the rules existed.
    local schedule=()
    [ "$rule" != any ] && schedule=(--schedule "$rule")
    "$tool" --scenario "$a" --seed "$b" "${schedule[@]}" --schedule-log "$log" --trace json \
      --out "$out" >/dev/null 2>&1 || status=$?
  elif [ "$kind" = token ]; then
    "$tool" --scenario "$a" --schedule-token "$b" --trace json --out "$out" >/dev/null 2>&1 ||
      status=$?
  else
    "$tool" soak --seed "$a" --events "$SOAK_EVENTS" --trace json --out "$out" >/dev/null 2>&1 ||
      status=$?
  fi
  # A scenario's exit status is part of what it shows (an expect that fails gives 1); only a
  # run that wrote no trace is a failure of the comparison.
  if [ -s "$out" ]; then
    echo "$kind $a $b $rule status=$status $(cat "$out" "$log" | sha256sum | cut -c1-64)"
  else
    echo "$kind $a $b $rule failed:$status"
  fi
  rm -f "$out" "$log"
}
export -f run_one
export WORK="$work" SOAK_EVENTS="$soak_events"

# The tokens to replay: those of the old build's runs of MANY_SCENARIOS, each rule, TOKEN_SEEDS.
# Made before the replays are listed, so that both builds replay the same tokens.
token_of() {
  local tool="$1" scenario="$2" seed="$3" rule="$4" log
  log="$(mktemp -p "$WORK")"
  "$tool" --scenario "$scenario" --seed "$seed" --schedule "$rule" --schedule-log "$log" \
    --trace json --out /dev/null >/dev/null 2>&1 || true
  sed -n 's/.*"token":"\([^"]*\)".*/\1/p' "$log"
  rm -f "$log"
}
export -f token_of
export OLD="$old"
for rule in $rules; do
  for scenario in $many_scenarios; do
    for seed in $(range "$token_seeds"); do
      echo "$scenario $seed $rule"
    done
  done
done >"$work/token_runs"
# shellcheck disable=SC2016
xargs -P "$jobs" -L 1 bash -c 'echo "token $0 $(token_of "$OLD" "$0" "$1" "$2")"' \
  <"$work/token_runs" | awk 'NF == 3' | sort -u >"$work/token_jobs"
cat "$work/token_jobs" >>"$work/jobs"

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
for group in scenario token soak; do
  runs="$(grep -c "^$group " "$work/jobs" || true)"
  same="$(comm -12 "$work/old" "$work/new" | grep -c "^$group " || true)"
  echo "$group runs: $runs, byte-identical traces: $same"
done
echo "compared $total runs: $differing differ, $failed could not be made"
[ "$differing" -eq 0 ] && [ "$failed" -eq 0 ]
