#!/usr/bin/env bash
# CI's probabilistic search of the soak's scenarios: a few seeds' generated scenarios, each
# searched by PCT under both scheduling rules for a bounded time. A run that crashes, deadlocks,
# livelocks or fails a check fails the stage, and the search prints its schedule token and the
# command that replays it.
#
#   tools/soak_pct.sh [SIMULATOR] [SECONDS]     SIMULATOR: a built zeltavo-sim (default: the
#                                               default preset's); SECONDS: the whole stage's
#                                               search time (default 90)
set -euo pipefail
cd "$(dirname "$0")/.."

sim="${1:-build/default/tools/zeltavo-sim}"
seconds="${2:-90}"
seeds=(1 2 3)
rules=(device any)
# Each seed and rule gets an equal share of the time, at least ten seconds.
share=$((seconds / (${#seeds[@]} * ${#rules[@]})))
if [ "$share" -lt 10 ]; then
  share=10
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/zeltavo-soak-pct.XXXXXX")"
trap 'rm -rf "$work"' EXIT

for seed in "${seeds[@]}"; do
  scenario="$work/soak_seed_$seed.scn"
  "$sim" soak --seed "$seed" --events 200 --print-scenario >"$scenario"
  for rule in "${rules[@]}"; do
    echo "soak_pct: seed $seed, rule $rule, PCT at depth 3 for $share s"
    "$sim" explore --scenario "$scenario" --search pct --depth 3 --runs 1000000 \
      --time-limit "$share" --schedule "$rule" --progress 0
  done
done
