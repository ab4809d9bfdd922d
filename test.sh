#!/usr/bin/env bash
# Builds one preset (default unless named: default, asan, tsan, arm32) and runs the whole suite
# with it.
set -euo pipefail
cd "$(dirname "$0")"
preset="${1:-default}"
tools/install_deps.sh "$preset"
jobs="$(nproc)"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs"
