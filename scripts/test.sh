#!/bin/bash
# Installs what is missing, builds every target and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT

bash scripts/deps.sh

# ctest's closing line, kept to add up the suites at the end.
count() {
  local log
  log=$(mktemp)
  tee "$log"
  grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" >>"$summary" || true
  # A script's closing line, "NAME: N passed, N failed", in ctest's words.
  sed -nE 's/^[a-z]+: ([0-9]+) passed, ([0-9]+) failed$/\1 \2/p' "$log" |
    while read -r p f; do echo "tests passed, $f tests failed out of $((p + f))"; done >>"$summary"
  rm -f "$log"
}

for preset in native sanitizers; do
  echo "== $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j"$jobs"
  ctest --preset "$preset" -j"$jobs" 2>&1 | count
done

echo "== windows"
bash scripts/test-windows.sh 2>&1 | count
echo "== packages"
bash scripts/package.sh
bash tests/package/check.sh 2>&1 | count
echo "== fuzzers"
bash scripts/test-fuzz.sh

total=$(awk '{ n += $NF } END { print n + 0 }' "$summary")
failed=$(awk '{ for (i = 1; i <= NF; ++i) if ($i == "failed") f += $(i - 2) } END { print f + 0 }' "$summary")
echo "all suites: $((total - failed)) passed, $failed failed"
