#!/usr/bin/env bash
# Benchmarks: builds a Release library in build-release/ (and the probe library of
# bench/vkbench.cpp beside it), measures each object against the tool doing the same work,
# prints the table and writes BENCHMARKS.md.
#   bench/run.sh [--rounds N] [--only 1,2,3] [--write PATH|'']
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build-release
cd "$top"

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORBKIT_TESTS=OFF >/dev/null
cmake --build "$build" -j 6 >/dev/null
mkdir -p "$build/bench"
g++ -std=c++17 -O2 -Wall -Wextra -fPIC -shared -fvisibility=hidden \
    -I"$(dirname "$(find /usr/include -name m_pd.h -print -quit)")" \
    -o "$build/bench/vkbench.pd_linux" "$top/bench/vkbench.cpp"

exec /usr/bin/python3 "$top/bench/bench.py" --build "$build" --command "bench/run.sh $*" "$@"
