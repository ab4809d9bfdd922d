#!/usr/bin/env bash
# Installs the build into a prefix of its own and runs every installed scenario with the installed
# command from another folder, as someone who installed it would: each must pass its checks, and
# every shipped scenario must have been installed.
#
#   install_test.sh CMAKE BUILD_DIR SCENARIOS_DIR
set -euo pipefail
cmake="$1"
build="$2"
shipped="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
mkdir "$work/elsewhere"

if ! "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  echo "install test: cmake --install failed" >&2
  exit 1
fi
sim="$prefix/bin/zeltavo-sim"
installed="$prefix/share/zeltavo/scenarios"

failed=0
for scenario in "$shipped"/*.scn; do
  name="${scenario##*/}"
  if [ ! -f "$installed/$name" ]; then
    echo "install test: $name is shipped but not installed" >&2
    failed=1
  fi
done
count=0
for scenario in "$installed"/*.scn; do
  count=$((count + 1))
  if ! (cd "$work/elsewhere" && "$sim" --scenario "$scenario" >"$work/out.txt" 2>"$work/err.txt"); then
    echo "install test: the installed ${scenario#"$prefix"/} failed:" >&2
    tail -n 20 "$work/out.txt" "$work/err.txt" >&2
    failed=1
  fi
done
if [ "$count" -eq 0 ]; then
  echo "install test: no scenario was installed in $installed" >&2
  failed=1
fi
# Nothing a run writes may land in the folder it was started from unasked.
if [ -n "$(ls -A "$work/elsewhere")" ]; then
  echo "install test: the runs left files in the folder they ran in: $(ls -A "$work/elsewhere")" >&2
  failed=1
fi
[ "$failed" -eq 0 ] && echo "install test: $count installed scenarios pass from another folder"
exit "$failed"
