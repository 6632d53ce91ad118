#!/usr/bin/env bash
# streamplay~'s clock following measured (bench/drift.py): builds the Release library and the
# probes as bench/run.sh does, then prints a markdown section for BENCHMARKS.md.
#   bench/drift.sh [--pairs 64,80] [--pair-seconds 25]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-release
cd "$top"

"$top/bench/build.sh"

export VORBKIT_PORT_SLOT=${VORBKIT_PORT_SLOT:-7}
exec /usr/bin/python3 "$top/bench/drift.py" --build "$build" "$@"
