#!/usr/bin/env bash
# The long runs, apart from the test command: the soak (streamsend~ to Icecast2 to
# streamplay~ in real time, VORBKIT_SOAK_SECONDS long, default 600) on the plain build, then on
# the AddressSanitizer+UBSan build unless VORBKIT_SOAK_ASAN=0; the clock following of senders
# 0.3% off in both page shapes on the plain build (VORBKIT_DRIFT_SOAK_SECONDS, default 3600);
# then the long fuzzing run (scripts/fuzz.sh, VORBKIT_FUZZ_SECONDS per target, default 1800)
# if it is there.
# Every step is bounded in time; a short summary follows. Exit status 1 if a step failed.
#   scripts/longrun.sh
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
soak_seconds=${VORBKIT_SOAK_SECONDS:-600}
fuzz_seconds=${VORBKIT_FUZZ_SECONDS:-1800}
soak_asan=${VORBKIT_SOAK_ASAN:-1}
drift_seconds=${VORBKIT_DRIFT_SOAK_SECONDS:-3600}
report=$(mktemp /tmp/vorbkit-longrun.XXXXXX)
summary=()
failed=0

# step NAME LIMIT_SECONDS COMMAND...: runs COMMAND, killed after LIMIT_SECONDS.
step() {
  local name=$1 limit=$2 start rc
  shift 2
  echo "== $name (at most ${limit}s)"
  start=$(date +%s)
  timeout --kill-after=30 "$limit" "$@"
  rc=$?
  local took=$(( $(date +%s) - start ))
  if [ "$rc" = 0 ]; then
    summary+=("$name: passed in ${took}s")
  else
    [ "$rc" = 124 ] && summary+=("$name: FAILED, stopped at its time limit") \
                    || summary+=("$name: FAILED (exit $rc) after ${took}s")
    failed=1
  fi
}

soak=(env VORBKIT_SOAK=1 VORBKIT_SOAK_SECONDS="$soak_seconds" VORBKIT_SOAK_REPORT="$report")
pytest=(/usr/bin/python3 -m pytest -p no:cacheprovider -q -rs -m soak tests/pd -k "not for_an_hour")
hour=(/usr/bin/python3 -m pytest -p no:cacheprovider -q -rs -m soak tests/pd -k for_an_hour)

step "setup and plain build" 1800 scripts/setup.sh build none
soak_limit=$(( soak_seconds + 600 ))
step "soak, plain build" "$soak_limit" "${soak[@]}" VORBKIT_BUILD=build "${pytest[@]}"
step "clock following for ${drift_seconds}s, plain build" $(( drift_seconds + 600 )) \
  "${soak[@]}" VORBKIT_DRIFT_SOAK_SECONDS="$drift_seconds" VORBKIT_BUILD=build "${hour[@]}"
if [ "$soak_asan" != 0 ]; then
  step "AddressSanitizer+UBSan build" 1800 scripts/setup.sh build-asan address
  preload="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
  step "soak, AddressSanitizer+UBSan build" "$soak_limit" \
    "${soak[@]}" VORBKIT_BUILD=build-asan VORBKIT_PRELOAD="$preload" "${pytest[@]}"
fi
if [ -x scripts/fuzz.sh ]; then
  # fuzz.sh runs the targets side by side, each for the time given.
  step "fuzzing, ${fuzz_seconds}s per target" $(( fuzz_seconds * 8 + 1800 )) \
    scripts/fuzz.sh "$fuzz_seconds"
else
  summary+=("fuzzing: skipped (no scripts/fuzz.sh)")
fi

echo
echo "== long-run summary"
printf '%s\n' "${summary[@]}"
[ -s "$report" ] && cat "$report"
rm -f "$report"
exit "$failed"
