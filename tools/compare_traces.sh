#!/usr/bin/env bash
# Compares two JSON-lines traces of zeltavo-sim (--trace json) the way an ARM run is compared
# with an x86-64 one: line by line, apart from the payload field of each request. That field,
# bytes 12 to 15 of the request (hex digits 25 to 32 of "bytes"), holds the address of the
# request's own payload on 32-bit ARM and the payload's offset, 16, on a 64-bit host; the rest
# of the trace is the same on both.
#
#   tools/compare_traces.sh TRACE_A TRACE_B
#
# Prints the differences that remain as a unified diff. Status 0 when there are none, 1 when
# there are, 2 for a usage error or a trace that cannot be read.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: tools/compare_traces.sh TRACE_A TRACE_B" >&2
  exit 2
fi
for trace in "$1" "$2"; do
  if [ ! -r "$trace" ]; then
    echo "compare_traces: cannot read the trace $trace" >&2
    exit 2
  fi
done

# The request's bytes with the payload field's eight hex digits written as dashes.
without_payload() {
  sed -E '/"kind":"request"/ s/("bytes":"[0-9a-f]{24})[0-9a-f]{8}/\1--------/' "$1"
}

diff -u --label "$1" --label "$2" <(without_payload "$1") <(without_payload "$2")
