#!/usr/bin/env bash
# Builds the simulator command with the default preset and runs the camera viewer on the
# simulated device: the built-in demo, or whatever the arguments ask zeltavo-sim for
# (./run.sh --scenario scenarios/rotation.scn, ./run.sh --interactive, ./run.sh --help).
# It first installs the Debian packages the build needs, if any is missing.
#
# When nothing has changed since its last build, it runs the command at once: no install check,
# no configure, no build. Two stamps in the build folder say what "changed" means:
#   - the build stamp: every file of the source tree (outside build/ and .git/) with its time and
#     size, the time of the package database, and the built command's own time. Any edit, new,
#     removed or renamed file, package change or rebuild elsewhere makes the next run build.
#   - the configure stamp: the list of files, the times of the CMake files, the presets and
#     tools/install_deps.sh, and the package database. Only when it changed (or nothing is
#     configured yet) are the install check and the configure run again; otherwise the build alone
#     brings the command up to date.
set -euo pipefail
case "$0" in
  */*) cd "${0%/*}" ;;
esac
build=build/default
binary=$build/tools/zeltavo-sim
build_stamp=$build/.run-build-stamp
configure_stamp=$build/.run-configure-stamp

# What the build stamp records, in one pass: every file of the source tree, the package database
# where there is one, and then whatever else is named (the built command).
packages=()
[ ! -e /var/lib/dpkg/status ] || packages=(/var/lib/dpkg/status)
state() {
  find . "${packages[@]}" "$@" \( -path ./build -o -path ./.git \) -prune -o -printf '%p %T@ %s\n'
}

if [ -x "$binary" ] && [ -f "$build_stamp" ] && [ "$(state "$binary")" == "$(<"$build_stamp")" ]; then
  exec "$binary" "$@"
fi

# Taken before the build, so that a file changed while it runs is built by the next run.
sources="$(state)"
configuration="$(
  find . \( -path ./build -o -path ./.git \) -prune -o -printf '%p\n'
  find . \( -path ./build -o -path ./.git \) -prune -o \
    \( -name CMakeLists.txt -o -name '*.cmake' -o -name '*.cmake.in' -o -name CMakePresets.json \
    -o -path ./tools/install_deps.sh \) -printf '%p %T@ %s\n'
  [ ${#packages[@]} -eq 0 ] || find "${packages[@]}" -printf '%p %T@\n'
)"
rm -f "$build_stamp"

log="$(mktemp)"
trap 'rm -f "$log"' EXIT
# The build is quiet when it works and shows everything when it does not.
if [ ! -f "$build/build.ninja" ] || [ ! -f "$configure_stamp" ] ||
  [ "$configuration" != "$(<"$configure_stamp")" ]; then
  rm -f "$configure_stamp"
  tools/install_deps.sh run
  if ! cmake --preset default >"$log" 2>&1; then
    cat "$log" >&2
    echo "run.sh: the configure failed" >&2
    exit 1
  fi
  printf '%s\n' "$configuration" >"$configure_stamp"
fi
if ! cmake --build --preset default -j "$(nproc)" --target zeltavo-sim >"$log" 2>&1; then
  cat "$log" >&2
  echo "run.sh: the build failed" >&2
  exit 1
fi
printf '%s\n%s\n' "$sources" "$(find "$binary" -printf '%p %T@ %s\n')" >"$build_stamp"
rm -f "$log"
trap - EXIT
exec "$binary" "$@"
