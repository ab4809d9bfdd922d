#!/usr/bin/env bash
# Builds the simulator command with the default preset and runs the camera viewer on the
# simulated device: the built-in demo, or whatever the arguments ask zeltavo-sim for
# (./run.sh --scenario scenarios/rotation.scn, ./run.sh --interactive, ./run.sh --help).
# It first installs the Debian packages the build needs, if any is missing.
set -euo pipefail
cd "$(dirname "$0")"
tools/install_deps.sh run
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
# The build is quiet when it works and shows everything when it does not.
if ! { cmake --preset default && cmake --build --preset default -j "$(nproc)" --target zeltavo-sim; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "run.sh: the build failed" >&2
  exit 1
fi
exec build/default/tools/zeltavo-sim "$@"
