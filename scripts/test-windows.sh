#!/bin/bash
# The Windows build: cross-builds the module, vantro.dll and vantro-sim.exe
# (preset windows), builds the Linux vantro-sim that their traces must match
# (build/windows-linux), and runs the Windows suite under Wine.
#
# Wine runs headless in its own prefix, build/windows/wineprefix, made on the
# first run. One persistent wineserver serves every test, so that a Wine start
# costs a few milliseconds instead of a second; it is stopped at the end, also
# when a step fails. Its standard streams go to /dev/null: a server holding
# ctest's pipes would keep ctest waiting after the last test.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}

export WINEPREFIX=$root/build/windows/wineprefix
export WINEARCH=win32
export WINEDEBUG=-all
unset DISPLAY

linux_dir=$root/build/windows-linux
echo "== Linux reference host ($linux_dir)"
cmake -S "$root" -B "$linux_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOLORIZE_TESTS=OFF >/dev/null
cmake --build "$linux_dir" -j"$jobs" --target vantro-sim colorize_loops

echo "== windows"
cmake --preset windows -DVANTRO_SIM_LINUX="$linux_dir/sim/app/vantro-sim"
cmake --build --preset windows -j"$jobs"

stop_wineserver() { wineserver -k </dev/null >/dev/null 2>&1 || true; }
trap stop_wineserver EXIT
mkdir -p "$WINEPREFIX"
# Fails when a server of this prefix runs already; that one serves as well.
wineserver -p </dev/null >/dev/null 2>&1 || true
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "making the Wine prefix $WINEPREFIX"
  wineboot -i </dev/null >/dev/null 2>&1
fi

ctest --preset windows -j"$jobs"
