#!/bin/bash
# One replay scenario run by vantro-sim.exe under Wine.
#
# Every scenario must run to its end: a succeeding one ends with the final heap
# report, a fault ends the process with a non-zero status (vantro-sim.exe sees
# to that; Wine alone could exit with 0). Then, as asked:
#   --linux SIM     stdout, stderr and exit status are the bytes that the Linux
#                   host SIM gives for the same scenario;
#   --heap-differs  ... except the last line, the heap report, whose counts
#                   may differ by design (the caller says why);
#   --golden        the scenario's .out file holds what the Windows host prints
#                   (checked by vantro-sim itself, replay --check);
#   --status N --expect REGEX
#                   the exit status is N and stdout or stderr match REGEX.
#
# Usage: replay_case.sh WORK_DIR WINE VANTRO_SIM_EXE MODULE SCRIPT [checks...]
set -euo pipefail
work=$1 wine=$2 sim=$3 module=$4 script=$5
shift 5
linux='' heap_differs=0 golden=0 want_status=0 expect=''
while [ $# -gt 0 ]; do
  case $1 in
    --linux) linux=$2; shift 2 ;;
    --heap-differs) heap_differs=1; shift ;;
    --golden) golden=1; shift ;;
    --status) want_status=$2; shift 2 ;;
    --expect) expect=$2; shift 2 ;;
    *) echo "replay_case.sh: unknown check $1" >&2; exit 2 ;;
  esac
done

mkdir -p "$work"
status=0
fail() { echo "FAILED: $*"; status=1; }

set +e
"$wine" "$sim" replay --module "$module" "$script" >"$work/windows.out" 2>"$work/windows.err"
windows_status=$?
set -e
echo "windows: exit status $windows_status, $(wc -l <"$work/windows.out") lines"
[ -s "$work/windows.err" ] && sed 's/^/  stderr: /' "$work/windows.err"

last=$(tail -n 1 "$work/windows.out")
if [ "$windows_status" -eq 0 ] && [[ $last != heap:* ]]; then
  fail "exit status 0, but the last line is not the final heap report: $last"
fi
if [ -n "$expect" ]; then
  [ "$windows_status" -eq "$want_status" ] || fail "exit status $windows_status, expected $want_status"
  grep -Eq -- "$expect" "$work/windows.out" "$work/windows.err" || fail "no line matches: $expect"
elif [ "$windows_status" -gt 1 ]; then
  fail "exit status $windows_status: the host faulted or refused its command line"
fi

if [ -n "$linux" ]; then
  set +e
  "$linux" replay "$script" >"$work/linux.out" 2>"$work/linux.err"
  linux_status=$?
  set -e
  [ "$windows_status" -eq "$linux_status" ] ||
    fail "exit status $windows_status under Wine, $linux_status on Linux"
  cmp -s "$work/linux.err" "$work/windows.err" || {
    fail "stderr differs from Linux"
    diff "$work/linux.err" "$work/windows.err" | head -20 || true
  }
  if [ "$heap_differs" -eq 1 ]; then
    tail -n 1 "$work/linux.out" | grep -q '^heap:' || fail "the Linux trace does not end in a heap report"
    cmp -s <(sed '$d' "$work/linux.out") <(sed '$d' "$work/windows.out") || {
      fail "trace before the heap report differs from Linux"
      diff <(sed '$d' "$work/linux.out") <(sed '$d' "$work/windows.out") | head -40 || true
    }
    echo "heap report: Linux: $(tail -n 1 "$work/linux.out")"
    echo "             Wine:  $last"
  else
    cmp -s "$work/linux.out" "$work/windows.out" || {
      fail "trace differs from Linux"
      diff "$work/linux.out" "$work/windows.out" | head -40 || true
    }
  fi
fi

if [ "$golden" -eq 1 ]; then
  "$wine" "$sim" replay --module "$module" --check "$script" >"$work/check.out" 2>&1 || {
    fail "differs from the golden file"
    cat "$work/check.out"
  }
fi
[ "$status" -eq 0 ] && echo "ok"
exit $status
