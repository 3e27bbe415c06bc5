#!/bin/bash
# Checks the release packages that scripts/package.sh makes, as a user gets
# them.
#
# The ZIP: its checksum file, its listing, the SHA256SUMS inside, the licence
# and install note; the module in it passes the module's own export, import
# and descriptor checks (tests/windows), carries the project's version
# resource, and replays golden scenarios under Wine as the built one does.
#
# The .deb: its checksum file, control fields and contents, lintian without
# errors, and a life in a fresh root. `dpkg --root` installs it there, with
# the packages it depends on marked installed from this machine's own dpkg
# records, so that its dependencies are checked. The installed vantro-sim,
# found on that root's PATH, prints the version and runs the bundled example
# with the installed module, printing what the build tree's vantro-sim prints;
# the build tree is hidden meanwhile (a private mount namespace) where that
# can be had. `dpkg --root -r` then removes every file it installed.
#
# Usage: tests/package/check.sh
# PACKAGES, NATIVE_BUILD and WINDOWS_BUILD as for scripts/package.sh.
# Prints one line per check and ends with "package: N passed, N failed".
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
packages=${PACKAGES:-$source_dir/build/packages}
native=${NATIVE_BUILD:-$source_dir/build/native}
windows=${WINDOWS_BUILD:-$source_dir/build/windows}

cache_value() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }
version=$(cache_value "$native" CMAKE_PROJECT_VERSION)
objdump=$(cache_value "$windows" MINGW_OBJDUMP)
wine=$(cache_value "$windows" WINE_PROGRAM)
zip=$packages/colorize_loops-$version-win32.zip
deb=$packages/colorize-loops_${version}_$(dpkg --print-architecture).deb
sim_exe=$windows/bin/vantro-sim.exe

work=$(mktemp -d)
export WINEPREFIX=$windows/wineprefix WINEARCH=win32 WINEDEBUG=-all
unset DISPLAY
wine_started=0
finish() {
  [ "$wine_started" -eq 0 ] || wineserver -k </dev/null >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap finish EXIT

passed=0 failed=0
# check NAME FUNCTION: runs it in a subshell that stops at the first failing
# command (started apart, so that errexit holds in it), prints ok or FAILED
# with its time; its output is shown when it fails or when it says something
# worth keeping (SHOW=1).
check() {
  local name=$1 log=$work/$1.log start=$EPOCHREALTIME status=0
  (set -e; "$2") >"$log" 2>&1 &
  wait $! || status=$?
  local ms=$(((${EPOCHREALTIME/./} - ${start/./}) / 1000))
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
    echo "ok $name ($ms ms)"
    [ "${SHOW:-0}" -eq 0 ] || sed 's/^/  /' "$log"
  else
    failed=$((failed + 1))
    echo "FAILED $name ($ms ms)"
    sed 's/^/  /' "$log"
  fi
}
fail() {
  echo "$*"
  exit 1
}

# The ZIP.

zip_top=colorize_loops-$version-win32
zip_dir=$work/zip/$zip_top
plw=$zip_dir/colorize_loops.plw

zip_checksum() { (cd "$packages" && sha256sum --strict -c "$(basename "$zip").sha256"); }

zip_listing() {
  local want got
  want=$(printf "$zip_top/%s\n" INSTALL.txt LICENSE.txt SHA256SUMS colorize_loops.plw)
  got=$(unzip -Z1 "$zip" | grep -v '/$' | LC_ALL=C sort)
  [ "$got" = "$want" ] || fail "the ZIP holds:"$'\n'"$got"$'\n'"expected:"$'\n'"$want"
}

zip_sums() {
  local listed
  listed=$(awk '{print $2}' "$zip_dir/SHA256SUMS" | LC_ALL=C sort | tr '\n' ' ')
  [ "$listed" = "INSTALL.txt LICENSE.txt colorize_loops.plw " ] ||
    fail "SHA256SUMS lists: $listed"
  (cd "$zip_dir" && sha256sum --strict -c SHA256SUMS)
}

zip_texts() {
  cmp "$zip_dir/LICENSE.txt" "$source_dir/LICENSE" || fail "LICENSE.txt is not the licence"
  grep -q "^colorize_loops $version " "$zip_dir/INSTALL.txt" || fail "INSTALL.txt names no version $version"
  grep -q "^Installing" "$zip_dir/INSTALL.txt" && grep -q "^Removing" "$zip_dir/INSTALL.txt" ||
    fail "INSTALL.txt says nothing of installing or removing"
}

plw_tables() {
  bash "$source_dir/tests/windows/module_imports.sh" "$objdump" "$plw" "$windows/bin/vantro.dll" \
    "$source_dir/host/vantro.def"
}

# As scripts/test-windows.sh does: one server for every Wine run, its streams
# away from ours; -p fails when a server of this prefix runs already.
start_wine() {
  mkdir -p "$WINEPREFIX"
  wineserver -p </dev/null >/dev/null 2>&1 || true
  wine_started=1
  [ -f "$WINEPREFIX/system.reg" ] || wineboot -i </dev/null >/dev/null 2>&1
}

plw_descriptor() {
  "$wine" "$windows/tests/windows/descriptor_check.exe" "$plw"
}

plw_version() {
  local got want
  # Debian's own python3, the one that python3-pefile is installed for.
  got=$(/usr/bin/python3 "$source_dir/tests/package/version_resource.py" "$plw")
  echo "$got"
  want="FixedFileVersion=$version.0
FixedProductVersion=$version.0
FileDescription=Colorize loops
FileVersion=$version
OriginalFilename=colorize_loops.plw
ProductVersion=$version"
  local line
  while read -r line; do
    grep -qxF "$line" <<<"$got" || fail "no $line"
  done <<<"$want"
  true
}

# The shipped module, stripped, paints and erases as the golden traces say.
plw_replays() {
  local name status=0
  mkdir -p "$work/replay"
  for name in painting erasing address_events view_event run term; do
    bash "$source_dir/tests/windows/replay_case.sh" "$work/replay/$name" "$wine" "$sim_exe" "$plw" \
      "$source_dir/tests/cases/$name.in" --golden >"$work/replay/$name.log" 2>&1 ||
      { status=1; echo "$name:"; head -n 30 "$work/replay/$name.log"; }
  done
  return $status
}

# The .deb.

root=$work/root
deb_files=(
  usr/bin/vantro-sim
  usr/lib/colorize_loops/plugins/colorize_loops.so
  usr/lib/colorize_loops/loops
  usr/share/man/man1/vantro-sim.1.gz
  usr/share/doc/colorize-loops/copyright
  usr/share/doc/colorize-loops/changelog.gz
)

deb_checksum() { (cd "$packages" && sha256sum --strict -c "$(basename "$deb").sha256"); }

deb_control() {
  dpkg-deb -I "$deb"
  [ "$(dpkg-deb -f "$deb" Package)" = colorize-loops ] || fail "package name is not colorize-loops"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version is not $version"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "wrong architecture"
  local scripts
  scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -Ev '^(control|md5sums|)$' || true)
  [ -z "$scripts" ] || fail "maintainer scripts in the package: $scripts"
  local listing file
  listing=$(dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./||')
  for file in "${deb_files[@]}"; do
    grep -qxF "$file" <<<"$listing" || fail "no $file in the package"
  done
}

deb_lintian() {
  lintian --fail-on error --display-info "$deb" 2>&1 | { grep -v '^running with root' || true; }
}

# A dpkg database of its own, in which the packages that the .deb depends on
# are installed as far as dpkg knows: their records are this machine's.
deb_install() {
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
  touch "$root/var/lib/dpkg/available" "$root/var/lib/dpkg/status"
  local depends name arch
  arch=$(dpkg --print-architecture)
  depends=$(dpkg-deb -f "$deb" Depends | tr ',|' '\n\n' | sed 's/(.*)//; s/ //g' | sed '/^$/d')
  for name in $depends; do
    # A library installed for two architectures answers to NAME:ARCH only.
    dpkg-query -s "$name:$arch" >"$work/record" 2>/dev/null || dpkg-query -s "$name" >"$work/record" ||
      fail "$name, which the package depends on, is not installed here"
    { cat "$work/record"; echo; } >>"$root/var/lib/dpkg/status"
  done
  dpkg --root="$root" --log=/dev/null -i "$deb"
}

# COMMAND... with the root's bin/ first on PATH and, where a private mount
# namespace can be had, the native build tree (where vantro-sim would find
# its build-time module and example) hidden under an empty tmpfs.
hide_build=0
if unshare --mount -- sh -c 'mount -t tmpfs tmpfs "$0"' "$native" 2>/dev/null; then
  hide_build=1
fi
in_root() {
  if [ "$hide_build" -eq 1 ]; then
    unshare --mount -- sh -c 'mount -t tmpfs tmpfs "$0" && exec "$@"' "$native" \
      env PATH="$root/usr/bin:$PATH" "$@"
  else
    env PATH="$root/usr/bin:$PATH" "$@"
  fi
}

installed_version() {
  local found got
  found=$(in_root sh -c 'command -v vantro-sim')
  [ "$found" = "$root/usr/bin/vantro-sim" ] || fail "vantro-sim on the root's PATH is $found"
  got=$(in_root vantro-sim --version)
  [ "$got" = "vantro-sim $version" ] || fail "vantro-sim --version prints '$got'"
  echo "$got"
}

installed_main_job() {
  [ "$hide_build" -eq 1 ] && echo "the build tree $native is hidden" ||
    echo "no private mount namespace: the build tree stays visible"
  local status=0
  in_root env LD_DEBUG=files LD_DEBUG_OUTPUT="$work/ld" vantro-sim >"$work/main.out" 2>&1 || status=$?
  [ "$status" -eq 0 ] || { cat "$work/main.out"; fail "vantro-sim exits with $status"; }
  grep -q "file=$root/usr/lib/colorize_loops/plugins/colorize_loops.so .*dynamically loaded" \
    "$work"/ld.* || fail "the installed module was not the one loaded"
  "$native/sim/app/vantro-sim" >"$work/built.out" 2>&1
  diff "$work/built.out" "$work/main.out" || fail "the installed main job prints otherwise than the built one"
  grep -E '^==|^heap' "$work/main.out"
}

installed_module() { bash "$source_dir/tests/module_exports.sh" "$root/usr/lib/colorize_loops/plugins/colorize_loops.so"; }

installed_manual() {
  local text
  text=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/vantro-sim.1.gz" 2>"$work/man.err")
  [ ! -s "$work/man.err" ] || { cat "$work/man.err"; fail "man warns"; }
  grep -q "vantro-sim --version" <<<"$text" || fail "the manual page has no --version"
  grep -q "vantro-sim $version" <<<"$text" || fail "the manual page names no version $version"
}

deb_remove() {
  local installed left
  installed=$(dpkg --root="$root" -L colorize-loops)
  dpkg --root="$root" --log=/dev/null -r colorize-loops
  left=$(while read -r path; do
    if [ -e "$root$path" ] && [ ! -d "$root$path" ]; then echo "$path"; fi
  done <<<"$installed")
  [ -z "$left" ] || fail "left behind: $left"
  left=$(cd "$root" && find . ! -type d ! -path './var/lib/dpkg/*')
  [ -z "$left" ] || fail "left behind: $left"
  left=$(cd "$root" && find usr -type d 2>/dev/null || true)
  [ -z "$left" ] || fail "folders left behind: $left"
  [ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' colorize-loops 2>/dev/null)" != "install ok installed" ] ||
    fail "dpkg still counts the package as installed"
}

for f in "$zip" "$zip.sha256" "$deb" "$deb.sha256"; do
  [ -f "$f" ] || { echo "check.sh: $f: no such package (run scripts/package.sh)" >&2; exit 1; }
done
echo "packages of version $version in $packages"
unzip -q "$zip" -d "$work/zip"
start_wine
check zip_checksum zip_checksum
check zip_listing zip_listing
check zip_sums zip_sums
check zip_texts zip_texts
check plw_tables plw_tables
check plw_descriptor plw_descriptor
SHOW=1 check plw_version plw_version
check plw_replays plw_replays
check deb_checksum deb_checksum
check deb_control deb_control
SHOW=1 check deb_lintian deb_lintian
check deb_install deb_install
SHOW=1 check installed_version installed_version
SHOW=1 check installed_main_job installed_main_job
check installed_module installed_module
check installed_manual installed_manual
check deb_remove deb_remove
echo "package: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
