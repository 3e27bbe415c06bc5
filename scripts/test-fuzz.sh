#!/bin/bash
# Builds the libFuzzer targets with clang-14 in build/fuzz and runs them all at
# once, each for FUZZ_SECONDS (60 by default), seeded from fuzz/corpus/<name>/
# (the fuzzer's name less "_fuzz").
# New inputs go to build/fuzz/corpus/<name>/, never into the source tree. Fails
# when any fuzzer finds a crash, a leak, a timeout or an out-of-memory input;
# the input is kept in build/fuzz/artifacts/<name>/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/fuzz"
seconds="${FUZZ_SECONDS:-60}"
jobs=$(( $(nproc) < 6 ? $(nproc) : 6 ))

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCOLORIZE_FUZZ=ON -DCOLORIZE_TESTS=OFF >/dev/null
cmake --build "$build" --target fuzzers -j"$jobs"

# Seconds one input may take under ASan + UBSan with coverage before libFuzzer
# calls it a hang. The fixture reader's limits (16 MiB mapped, 16 MiB marked,
# 1 Mi blocks) let a legal input of 40 bytes build a million blocks: that takes
# 12 s here alone, and 612 Ki blocks took up to 21 s with every fuzzer running
# four workers at once; a machine with fewer cores is slower still. A legal
# input must not be reported as a hang, and a real one still is.
timeout_of() {
  case $1 in
    fixture_fuzz) echo 60 ;;
    *) echo 10 ;;
  esac
}

declare -A pids
while read -r name binary; do
  [ -n "$name" ] || continue
  mkdir -p "$build/corpus/$name" "$build/artifacts/$name"
  seeds=()
  corpus="$root/fuzz/corpus/${name%_fuzz}"
  [ -d "$corpus" ] && seeds=("$corpus")
  "$binary" -max_total_time="$seconds" -timeout="$(timeout_of "$name")" -rss_limit_mb=2048 \
    -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$name/" "$build/corpus/$name" "${seeds[@]}" \
    >"$build/$name.log" 2>&1 &
  pids[$name]=$!
done <"$build/fuzzers.txt"

status=0
for name in $(printf '%s\n' "${!pids[@]}" | sort); do
  if wait "${pids[$name]}"; then
    result=ok
  else
    result=FAILED
    status=1
  fi
  echo "== $name: $result"
  grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|stat::new_units_added|stat::peak_rss_mb)|^#[0-9]+[[:space:]]+DONE' \
    "$build/$name.log" | sed 's/^/   /' || true
  if [ "$result" = FAILED ]; then
    grep -E 'ERROR|SUMMARY|_fuzz: |Test unit written' "$build/$name.log" | head -20 | sed 's/^/   /' || true
  fi
done
exit $status
