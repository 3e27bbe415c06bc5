#!/bin/sh
# A file that exists but cannot be read: "permission denied", not "no such
# file". Root reads any file, so as root the command runs as nobody.
# The same for a module the host cannot read.
# Usage: permission_denied.sh VANTRO_SIM DIR FIXTURE MODULE
sim=$1
dir=$2
fixture=$3
module=$4
mkdir -p "$dir" && chmod 755 "$dir"
file=$dir/unreadable.elf
: > "$file" && chmod 000 "$file"
run=""
if [ "$(id -u)" -eq 0 ]; then
  command -v setpriv > /dev/null || { echo "root without setpriv: skipped"; exit 77; }
  run="setpriv --reuid=65534 --regid=65534 --clear-groups"
fi
for command in show loops view functions; do
  err=$($run "$sim" $command "$file" 2>&1 > /dev/null)
  status=$?
  if [ "$status" -ne 1 ] || [ "$err" != "vantro-sim: $file: permission denied" ]; then
    echo "$command: status $status, stderr '$err'"
    exit 1
  fi
done
cp "$module" "$dir/unreadable.so" && chmod 000 "$dir/unreadable.so"
err=$($run "$sim" show "$fixture" --module "$dir/unreadable.so" 2>&1 > /dev/null)
status=$?
if [ "$status" -ne 1 ] || [ "$err" != "vantro-sim: $dir/unreadable.so: permission denied" ]; then
  echo "module: status $status, stderr '$err'"
  exit 1
fi
echo "permission denied, exit 1, in each command and for the module"
