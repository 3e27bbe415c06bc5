#!/bin/bash
# Rewrites the expected output (NAME.out) of every replay case tests/cases/NAME.in
# from the current module and host. Review the diff before committing it.
#   bash scripts/regen-cases.sh [BUILD_DIR]     (default: build/native)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/native}
cmake --build "$build" --target vantro-sim colorize_loops -j"$(nproc)"
"$build/sim/app/vantro-sim" replay --module "$build/plugin/colorize_loops.so" --update tests/cases/*.in
git --no-pager diff --stat -- tests/cases || true
