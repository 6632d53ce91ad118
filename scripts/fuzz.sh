#!/usr/bin/env bash
# Builds the libFuzzer targets (build-fuzz, clang) and runs each for SECONDS, all at once, on
# a scratch copy of its committed corpus (fuzz/corpus/<target>), after its regression inputs
# (fuzz/regressions/<target>) have run once as plain inputs.
#   scripts/fuzz.sh [SECONDS] [--merge]   SECONDS defaults to 60
# --merge adds the inputs that found new coverage to the committed corpus. Exits non-zero on
# any crash, leak, timeout or excess memory, and names the input that caused it (a leak found
# only when the target exits names no input: run the scratch corpus files one by one). A
# crash input goes to fuzz/regressions/<target>/ once the fault is mended.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=60
merge=0
for arg in "$@"; do
  case $arg in
    --merge) merge=1 ;;
    *[!0-9]* | '') echo "usage: scripts/fuzz.sh [SECONDS] [--merge]" >&2; exit 2 ;;
    *) seconds=$arg ;;
  esac
done

libfuzzer=$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a 2>/dev/null || true)
if ! command -v clang++ >/dev/null || [ ! -f "$libfuzzer" ]; then
  scripts/setup.sh build none
fi
build=$top/build-fuzz
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DVORBKIT_FUZZ=ON -DVORBKIT_TESTS=OFF >/dev/null
cmake --build "$build" --target vorbkit_fuzz -j "$(( $(nproc) > 6 ? 6 : $(nproc) ))" >/dev/null

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS=print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorbkit-fuzz.XXXXXX")

targets=()
for source in fuzz/*_fuzz.cpp; do
  targets+=("$(basename "$source" .cpp)")
done

max_len() {
  case $1 in
    url_fuzz) echo 1024 ;;
    *) echo 16384 ;;
  esac
}

run_target() {
  local target=$1 binary=$build/$1 dir=$scratch/$1
  mkdir -p "$dir/corpus"
  cp fuzz/corpus/"$target"/* "$dir/corpus/" 2>/dev/null || true
  local regressions=(fuzz/regressions/"$target"/*)
  if [ -e "${regressions[0]}" ]; then
    "$binary" -timeout=10 -rss_limit_mb=2048 "${regressions[@]}" >"$dir/regressions.log" 2>&1 || {
      echo "FAIL $target: a regression input fails again (see $dir/regressions.log)"
      return 1
    }
  fi
  "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$(max_len "$target")" \
    -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" >"$dir/fuzz.log" 2>&1 || {
    echo "FAIL $target: $(grep -h -o 'Test unit written to .*' "$dir/fuzz.log" || echo 'see the log') ($dir/fuzz.log)"
    return 1
  }
  if [ "$merge" = 1 ]; then
    "$binary" -merge=1 -timeout=10 -rss_limit_mb=2048 -max_len="$(max_len "$target")" \
      fuzz/corpus/"$target" "$dir/corpus" >"$dir/merge.log" 2>&1
  fi
}

echo "fuzzing ${targets[*]} for ${seconds} s each (scratch: $scratch)"
pids=()
for target in "${targets[@]}"; do
  run_target "$target" &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do
  wait "$pid" || failed=1
done

for target in "${targets[@]}"; do
  log=$scratch/$target/fuzz.log
  [ -f "$log" ] || continue
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1 || echo '?')
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1 || echo '?')
  cov=$(grep -o 'cov: [0-9]*' <<<"$done_line" | grep -o '[0-9]*$' || echo '?')
  ft=$(grep -o 'ft: [0-9]*' <<<"$done_line" | grep -o '[0-9]*$' || echo '?')
  corp=$(grep -o 'corp: [0-9]*/[0-9]*[a-zA-Z]*' <<<"$done_line" | sed 's/corp: //' || echo '?')
  echo "$target: $runs executions, $rate execs/s, coverage $cov edges, $ft features, corpus $corp"
done

if [ "$failed" = 0 ]; then
  rm -rf "$scratch"
  echo "fuzzing: no crash"
else
  echo "fuzzing: FAILED; inputs and logs kept in $scratch" >&2
  exit 1
fi
