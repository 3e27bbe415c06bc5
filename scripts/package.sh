#!/bin/bash
# Builds the release packages into build/packages/, each with NAME.sha256
# beside it:
#   colorize-loops_VERSION_ARCH.deb   vantro-sim, the Linux module, the bundled
#                                     example and the manual page (preset native)
#   colorize_loops-VERSION-win32.zip  the Windows module, its install note, the
#                                     licence and SHA256SUMS (preset windows)
# The builds are the presets' own, build/native and build/windows, configured
# and brought up to date here; NATIVE_BUILD, WINDOWS_BUILD and PACKAGES name
# other folders. tests/package/check.sh checks what this makes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
native=${NATIVE_BUILD:-$root/build/native}
windows=${WINDOWS_BUILD:-$root/build/windows}
packages=${PACKAGES:-$root/build/packages}
jobs=${JOBS:-$(nproc)}

bash scripts/deps.sh

echo "== native ($native)"
cmake --preset native -B "$native" >/dev/null
cmake --build "$native" -j"$jobs"
echo "== windows ($windows)"
cmake --preset windows -B "$windows" >/dev/null
cmake --build "$windows" -j"$jobs"

mkdir -p "$packages"
rm -rf "$packages"/*.deb "$packages"/*.zip "$packages"/*.sha256 "$packages/_CPack_Packages"
for build in "$native" "$windows"; do
  echo "== cpack ($build)"
  (cd "$build" && cpack -B "$packages")
done
rm -rf "$packages/_CPack_Packages"
echo "== packages in $packages"
ls -l "$packages"
