#!/usr/bin/env bash
# Runs tools/install_deps.sh against stand-in package tools, one case per line of the table: the
# job, what the stand-in dpkg-query reports, whether apt-get is there, and the status and the part
# of standard error expected. Nothing is installed: apt-get, where present, only says it was run.
#
#   install_deps_test.sh PATH/TO/install_deps.sh
set -euo pipefail
script="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# dpkg-query's stand-in: every package is installed at version 99, but for those named in
# MISSING, and OLD, given as "name=version", which are older.
stub_dpkg_query() {
  cat >"$1/dpkg-query" <<'STUB'
#!/bin/sh
name="$3"
for missing in $MISSING; do [ "$missing" = "$name" ] && exit 1; done
for old in $OLD; do
  [ "${old%%=*}" = "$name" ] && { echo "install ok installed ${old#*=}"; exit 0; }
done
echo "install ok installed 9:99"
STUB
  chmod +x "$1/dpkg-query"
}

# A PATH with only what the script needs: the shell's tools, dpkg, and the stand-ins.
make_path() {
  local dir="$work/$1"
  mkdir -p "$dir"
  for tool in bash sed id; do ln -sf "$(command -v "$tool")" "$dir/$tool"; done
  if [ "$2" = yes ]; then
    ln -sf "$(command -v dpkg)" "$dir/dpkg"
    stub_dpkg_query "$dir"
  fi
  if [ "$3" = yes ]; then
    printf '#!/bin/sh\necho "apt-get $*" >&2\n' >"$dir/apt-get"
    chmod +x "$dir/apt-get"
  fi
  echo "$dir"
}

failed=0
case_number=0
# job | missing | old | dpkg | apt-get | status | part of standard error (empty: none at all)
while IFS='|' read -r job missing old dpkg apt status expected; do
  [ -n "$job" ] || continue
  case_number=$((case_number + 1))
  dir="$(make_path "case$case_number" "$dpkg" "$apt")"
  set +e
  err="$(MISSING="$missing" OLD="$old" PATH="$dir" "$dir/bash" "$script" $job 2>&1 >/dev/null)"
  got=$?
  set -e
  # An empty expectation means a silent run.
  if [ "$got" != "$status" ] || [[ "$err" != *"$expected"* ]] ||
    { [ -z "$expected" ] && [ -n "$err" ]; }; then
    echo "FAILED: job '$job' missing '$missing' old '$old': status $got (wanted $status)," \
      "standard error: $err (wanted: $expected)" >&2
    failed=1
  fi
done <<'CASES'
run|||yes|yes|0|
run|clang libclang-rt-14-dev||yes|no|0|
fuzz|clang||yes|no|1|apt-get is not here; install these by other means: clang
run|libedit-dev||yes|no|1|apt-get is not here; install these by other means: libedit-dev
test|googletest||yes|no|1|install these by other means: googletest
run|libsdl2-dev fonts-dejavu-core||yes|no|1|install these by other means: libsdl2-dev fonts-dejavu-core
window|xdotool||yes|no|1|install these by other means: xdotool
test|xvfb imagemagick python3||yes|no|1|install these by other means: python3 xvfb imagemagick
run|googletest||yes|no|1|install these by other means: googletest
ci|mmdebstrap||yes|no|1|install these by other means: mmdebstrap
ci|imagemagick||yes|no|1|install these by other means: imagemagick
run||cmake=3.18.0-1|yes|yes|1|too old: cmake 3.18.0-1 (needs 3.25 or newer)
run|||no|yes|1|needs dpkg and apt-get; install these by other means: cmake >= 3.25
bogus|||yes|yes|2|unknown job 'bogus'
|||yes|yes|2|usage: tools/install_deps.sh JOB...
CASES
exit "$failed"
