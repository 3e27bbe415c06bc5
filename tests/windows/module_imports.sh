#!/bin/bash
# The Windows module as the host's loader sees it, from its import and export
# tables: one export, ordinal 1 without a name; imports from vantro.dll only
# what the host library exports, and otherwise only system DLLs (the C++
# runtime is linked in). vantro.dll in turn exports every host operation.
#
# Usage: module_imports.sh OBJDUMP MODULE.plw VANTRO.DLL vantro.def
set -euo pipefail
objdump=$1 module=$2 host_dll=$3 def=$4
status=0
fail() { echo "FAILED: $*" >&2; status=1; }

listing=$("$objdump" -p "$module")

# Lines of the export address table: "[   0] +base[   1] 2e0a0 Export RVA".
entries=$(sed -n '/^Export Address Table -- Ordinal Base/,/^$/p' <<<"$listing" | grep -E '^\s+\[' || true)
names=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$listing" | grep -E '^\s+\[' || true)
echo "exports:"; echo "${entries:-  (none)}"
[ "$(grep -c . <<<"$entries")" -eq 1 ] || fail "expected exactly one export entry"
grep -Eq '\+base\[\s*1\]' <<<"$entries" || fail "the export is not ordinal 1"
[ -z "$names" ] || fail "exports carry names: $names"

dlls=$(sed -n 's/^\s*DLL Name: //p' <<<"$listing")
echo "imported DLLs:" $dlls
grep -qx 'vantro.dll' <<<"$dlls" || fail "host operations are not imported from vantro.dll"
for dll in $dlls; do
  case $dll in
    vantro.dll | KERNEL32.dll | msvcrt.dll) ;;
    *) fail "unexpected import of $dll" ;;
  esac
done

# "	443a0	    1  _callui" under "DLL Name: vantro.dll", up to the blank line.
from_host=$(sed -n '/DLL Name: vantro.dll/,/^$/p' <<<"$listing" | awk 'NF == 3 && $1 ~ /^[0-9a-f]+$/ {print $3}')
echo "from vantro.dll:" $from_host
host_ops=$(awk 'f && NF {print $1} /^EXPORTS/ {f = 1}' "$def")
for op in $from_host; do
  grep -qx "$op" <<<"$host_ops" || fail "imports $op, which vantro.dll does not define"
done
grep -qx '_callui' <<<"$from_host" || fail "_callui is not imported"

host_exports=$("$objdump" -p "$host_dll" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^\s*\[\s*[0-9]*\] //p')
for op in $host_ops; do
  grep -qx "$op" <<<"$host_exports" || fail "vantro.dll does not export $op"
done
exit $status
