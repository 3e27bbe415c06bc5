#!/bin/bash
# Installs the Debian packages that building and testing need, only those that
# are missing. Runs as root (or through sudo when it is there).
set -euo pipefail

# gcc-12-multilib, not the gcc-multilib that names it: that one conflicts with
# every cross compiler, and the AArch64 example needs one.
packages=(
  build-essential gcc-12-multilib cmake pkg-config binutils file python3
  libgtest-dev libgmock-dev libbenchmark-dev
  libelf-dev libzydis-dev libboost-graph-dev
  libncurses-dev graphviz libgraphviz-dev tmux
  clang-14 libclang-rt-14-dev valgrind
  g++-mingw-w64-i686 wine wine32:i386
  g++-mingw-w64-x86-64 gcc-mingw-w64-x86-64 wine64
  gcc-aarch64-linux-gnu binutils-aarch64-linux-gnu libc6-dev-arm64-cross
  chromium
  help2man lintian python3-pefile unzip man-db
  llvm-14-dev lld-14
  tcl
  libsqlite3-dev sqlite3 nettle-dev nlohmann-json3-dev parallel
)
if [ -f "$(dirname "$0")/deps.local" ]; then
  # shellcheck disable=SC1091
  . "$(dirname "$0")/deps.local"
fi

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
if printf '%s\n' "${missing[@]}" | grep -q ':i386$' && ! dpkg --print-foreign-architectures | grep -qx i386; then
  as_root dpkg --add-architecture i386
fi
as_root apt-get update -q
as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
