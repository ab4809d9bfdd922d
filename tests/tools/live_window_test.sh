#!/usr/bin/env bash
# The live window through a real display server: zeltavo-sim --window under Xvfb, a click from
# outside the process with the X test extension (xdotool), and screenshots of the window compared
# with snapshots of the same moments from a scenario run.
#
#   tests/tools/live_window_test.sh ZELTAVO_SIM
#
# Exits 77 (skipped) when the display server or the X tools are not installed.
set -euo pipefail

sim="$1"
for tool in xvfb-run xauth xdotool import compare; do
  if ! command -v "$tool" >/dev/null; then
    echo "live window test skipped: $tool is not installed (tools/install_deps.sh window)"
    exit 77
  fi
done
if [ -z "${ZELTAVO_UNDER_XVFB:-}" ]; then
  ZELTAVO_UNDER_XVFB=1 exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
fi

work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "live window test: $*" >&2
  if [ -f "$work/trace.txt" ]; then
    echo "--- the trace so far:" >&2
    tail -n 30 "$work/trace.txt" >&2
  fi
  exit 1
}

# Waits up to 20 s, in steps of a tenth, for a command to succeed.
wait_for() {
  local what="$1"
  shift
  for _ in $(seq 200); do
    if "$@"; then
      return 0
    fi
    sleep 0.1
  done
  fail "timed out waiting for $what"
}

# The same moments as a scenario run composes them.
cat >"$work/expected.scn" <<'SCN'
plug-in
image
snapshot picture.png
tap 300 100
snapshot turned.png
SCN
"$sim" --scenario "$work/expected.scn" >/dev/null || fail "the scenario run failed"

cat >"$work/setup.scn" <<'SCN'
plug-in
image
SCN
"$sim" --window --scale 1 --scenario "$work/setup.scn" --out "$work/trace.txt" \
  2>"$work/stderr.txt" &
pid=$!

window_id() { xdotool search --name '^zeltavo-sim$' 2>/dev/null | head -n 1 || true; }
has_window() { [ -n "$(window_id)" ]; }
wait_for "the window" has_window
wid="$(window_id)"

# The device's screen fills the top of the window, pixel for pixel at scale 1.
shows() {
  import -window "$wid" -crop 480x272+0+0 +repage "$work/shot.png" 2>/dev/null &&
    [ "$(compare -metric AE "$work/shot.png" "$work/$1" null: 2>&1)" = "0" ]
}
wait_for "the picture on the screen" shows picture.png

# A real pointer event from outside the process: the finger on the device.
xdotool mousemove --window "$wid" 300 100 click 1
wait_for "the tap in the trace" grep -q "input *tap 300 100" "$work/trace.txt"
wait_for "the turn in the trace" grep -q "Do Clockwise rotate of 90 degree" "$work/trace.txt"
wait_for "the turned picture on the screen" shows turned.png

# The quit key ends the run cleanly: the trace's summary is written and the status is 0.
xdotool windowfocus --sync "$wid" key q
for _ in $(seq 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  fail "the quit key did not end the run"
fi
status=0
wait "$pid" || status=$?
pid=""
[ "$status" -eq 0 ] || fail "zeltavo-sim --window ended with status $status: $(cat "$work/stderr.txt")"
grep -q "^summary$" "$work/trace.txt" || fail "the trace has no summary"
echo "live window test: the click turned the picture and the window showed it"
