#!/bin/bash
# Fetches Debian's arm64 builds of the C library, libstdc++, SQLite and
# Python into DEST (default build/arm64-binaries), for the AArch64 rows of
# the real-binary tests and the bench:
#   DEST/root/lib/aarch64-linux-gnu/libc.so.6, .../libstdc++.so.6,
#   .../libsqlite3.so.0, DEST/root/usr/bin/python3.11
# Adds the arm64 architecture to dpkg and updates the package lists when it
# must (as root, or through sudo). Exits 0 when the archive cannot be
# reached, leaving DEST without the files: the rows are then skipped.
set -uo pipefail
dest=${1:-build/arm64-binaries}
packages=(libc6:arm64 libstdc++6:arm64 libsqlite3-0:arm64 python3.11-minimal:arm64)
mkdir -p "$dest/debs" "$dest/root"
if [ -f "$dest/root/usr/bin/python3.11" ] && [ -f "$dest/root/lib/aarch64-linux-gnu/libc.so.6" ]; then
  exit 0
fi

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; elif command -v sudo >/dev/null; then sudo -n "$@"; else return 1; fi
}

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  as_root dpkg --add-architecture arm64 || { echo "fetch-arm64-binaries: cannot add arm64 to dpkg"; exit 0; }
fi
if ! apt-cache show libc6:arm64 >/dev/null 2>&1; then
  as_root apt-get update -q >/dev/null || { echo "fetch-arm64-binaries: apt-get update failed"; exit 0; }
fi
cd "$dest/debs" || exit 0
if ! apt-get download -q "${packages[@]}" >/dev/null 2>&1; then
  echo "fetch-arm64-binaries: the archive cannot be reached; the arm64 rows are skipped"
  exit 0
fi
for deb in ./*.deb; do
  dpkg-deb -x "$deb" ../root
done
# Debian's merged /usr: the libraries are under usr/lib as well as lib.
if [ ! -e ../root/lib/aarch64-linux-gnu/libc.so.6 ] && [ -e ../root/usr/lib/aarch64-linux-gnu/libc.so.6 ]; then
  mkdir -p ../root/lib
  ln -sfn ../usr/lib/aarch64-linux-gnu ../root/lib/aarch64-linux-gnu
fi
exit 0
