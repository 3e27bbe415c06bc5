#!/bin/bash
# The main job: installs what is missing, builds the native preset and runs
# vantro-sim without arguments, which shows a cursor in each loop of the
# bundled example (examples/loops.c) with the module's painting.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset native
cmake --build --preset native -j"$(nproc)" --target vantro-sim colorize_loops loops_example loops_aarch64_example
exec build/native/sim/app/vantro-sim
