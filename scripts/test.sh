#!/usr/bin/env bash
# The whole test suite: set up, build (plain, ASan+UBSan, TSan), unit tests, then the Pd
# tests against the ASan build, the threaded ones against TSan, and all against the plain build.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(( $(nproc) > 8 ? 8 : ($(nproc) < 4 ? 4 : $(nproc)) ))

scripts/setup.sh build none
scripts/setup.sh build-asan address
scripts/setup.sh build-tsan thread

echo "== unit tests"
ctest --test-dir build --output-on-failure -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"
ctest --test-dir build-tsan --output-on-failure -j "$jobs"

echo "== fuzzing"
scripts/fuzz.sh 60

pytest=(/usr/bin/python3 -m pytest -p no:cacheprovider -q -n "$jobs" "$@")
# A pass whose marker selects no test (exit 5) is not a failure.
run_pytest() { "${pytest[@]}" "$@" || { rc=$?; [ "$rc" = 5 ] || exit "$rc"; }; }

echo "== Pd tests, AddressSanitizer + UndefinedBehaviorSanitizer build"
VORBKIT_BUILD=build-asan VORBKIT_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" \
  run_pytest -m "not gui"

echo "== Pd tests of the worker threads, ThreadSanitizer build"
VORBKIT_BUILD=build-tsan VORBKIT_PRELOAD="$(gcc -print-file-name=libtsan.so)" \
  run_pytest -m "threaded and not gui"

echo "== Pd tests, plain build"
VORBKIT_BUILD=build run_pytest -m "not gui"

# The real GUI's canvas is sampled every 20 ms: run it on a machine not loaded by the others.
echo "== Pd tests in Pd's real GUI, plain build"
VORBKIT_BUILD=build run_pytest -m gui -n 0
