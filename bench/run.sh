#!/usr/bin/env bash
# Benchmarks: builds a Release library in build-release/ (and, in its probes/, the probe library
# of bench/vkbench.cpp), measures each object against the tool doing the same work,
# prints the table and writes BENCHMARKS.md.
#   bench/run.sh [--rounds N] [--only 1,2,3] [--write PATH|'']
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-release
cd "$top"

"$top/bench/build.sh"

export VORBKIT_PORT_SLOT=${VORBKIT_PORT_SLOT:-7}
exec /usr/bin/python3 "$top/bench/bench.py" --build "$build" --command "bench/run.sh $*" "$@"
