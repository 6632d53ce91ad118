#!/usr/bin/env bash
# The Release library and the probes (bench/vkbench.cpp, paced_ref) that the benchmarks run,
# in build-release/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$top" -B "$top/build-release" -DCMAKE_BUILD_TYPE=Release -DVORBKIT_TESTS=OFF \
  -DVORBKIT_PROBES=ON >/dev/null
cmake --build "$top/build-release" -j 6 >/dev/null
