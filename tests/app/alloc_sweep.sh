#!/bin/bash
# The allocation-failure sweep: each allocation of the module fails once in
# turn over a replayed session, and the module must come through every time.
#
# SCRIPT is a replay script whose risky steps end with `fail-never`, followed
# by `colors` steps that check the painting. It is run
#   - as written, and with `fail-once I` put first, for I = 0, 1, ... until a
#     run fails no more allocations than the script as written does: then I is
#     past the module's last allocation before fail-never;
#   - for reference, without any fail-after, fail-once or fail-never step.
# Every run must exit 0 and print nothing on stderr but the command's clean
# heap report; every `heap` line (put them where no module is loaded; the
# final one is) must show no module block live, no double and no foreign free; and the colours printed after the last
# fail-never must be the reference's.
#
# Usage: alloc_sweep.sh [--wine WINE] VANTRO_SIM MODULE WORK_DIR SCRIPT [FIXTURE...]
# Each FIXTURE is copied beside the scripts that are run, for their image steps.
set -euo pipefail
runner=()
if [ "${1:-}" = --wine ]; then
  runner=("$2")
  shift 2
fi
if [ $# -lt 4 ]; then
  sed -n 's/^# Usage: //p' "$0" >&2
  exit 2
fi
sim=$1 module=$2 work=$3 script=$4
shift 4
runner+=("$sim")
name=$(basename "$script" .in)
# A count no session of these scripts comes near: a sweep that gets there has
# lost its way (a failure that never stops happening).
max_runs=100000

mkdir -p "$work"
cp "$@" "$work/"
grep -q '^fail-never' "$script" || { echo "$script: no fail-never step" >&2; exit 2; }

run() {  # SCRIPT_TEXT_FILE OUT: runs it, answers its exit status
  set +e
  "${runner[@]}" replay --module "$module" "$1" >"$2" 2>"$2.err"
  local status=$?
  set -e
  return $status
}

failed_count() {  # OUT: the final heap line's failed allocations
  tail -n 1 "$1" | sed -n 's/^heap: .*failed allocations \([0-9]*\),.*/\1/p'
}

# The colours printed after the last fail-never step.
checked_colors() {  # OUT
  awk '/^> fail-never$/ { n = 0; delete lines } /^colors / { lines[++n] = $0 }
       END { for (i = 1; i <= n; ++i) print lines[i] }' "$1"
}

problems=0
problem() {  # RUN_NAME OUT REASON
  echo "FAILED: $name, $1: $3"
  echo "  output kept in $2"
  problems=$((problems + 1))
}

check_run() {  # RUN_NAME OUT STATUS
  local label=$1 out=$2 status=$3
  [ "$status" -eq 0 ] || { problem "$label" "$out" "exit status $status"; sed 's/^/  stderr: /' "$out.err"; return; }
  # The command's own heap report ends stderr; it must be clean, and alone.
  local report='heap after unload: module blocks left 0 (0 bytes), double frees 0, foreign frees 0'
  if [ "$(cat "$out.err")" != "$report" ]; then
    problem "$label" "$out" "stderr: $(grep -v -x -F "$report" "$out.err" | head -n 1)"
    return
  fi
  [[ $(tail -n 1 "$out") == heap:* ]] || { problem "$label" "$out" "no final heap report"; return; }
  local bad
  bad=$(grep '^heap: ' "$out" | grep -v 'module blocks live 0, failed allocations [0-9]*, double frees 0, foreign frees 0$' || true)
  [ -z "$bad" ] || { problem "$label" "$out" "heap not clean: $bad"; return; }
  local want got
  got=$(checked_colors "$out")
  want=$(tail -n "$(printf '%s\n' "$got" | grep -c .)" <<<"$(grep '^colors ' "$work/reference.out")")
  [ -n "$got" ] || { problem "$label" "$out" "no colors after the last fail-never"; return; }
  [ "$got" = "$want" ] || {
    problem "$label" "$out" "colours differ from the run without failures"
    diff <(echo "$want") <(echo "$got") | sed 's/^/  /' | head -20
  }
}

grep -Ev '^[[:space:]]*fail-(after|once|never)([[:space:]#]|$)' "$script" >"$work/reference.in"
if ! run "$work/reference.in" "$work/reference.out"; then
  echo "FAILED: $name: the reference run fails"
  cat "$work/reference.out.err"
  exit 1
fi

cp "$script" "$work/as_written.in"
status=0
run "$work/as_written.in" "$work/as_written.out" || status=$?
check_run "as written" "$work/as_written.out" "$status"
own_failures=$(failed_count "$work/as_written.out")
[ -n "$own_failures" ] || own_failures=0

i=0
while :; do
  { echo "fail-once $i"; cat "$script"; } >"$work/once.in"
  status=0
  run "$work/once.in" "$work/once.out" || status=$?
  check_run "fail-once $i" "$work/once.out" "$status"
  if [ "$problems" -gt 0 ]; then
    echo "  reproduce: vantro-sim replay --module MODULE $work/once.in"
    break
  fi
  failures=$(failed_count "$work/once.out")
  [ "${failures:-0}" -gt "$own_failures" ] || break
  i=$((i + 1))
  if [ "$i" -ge "$max_runs" ]; then
    echo "FAILED: $name: still failing allocations after $max_runs runs"
    problems=$((problems + 1))
    break
  fi
done

if [ "$problems" -gt 0 ]; then
  exit 1
fi
echo "$name: $i allocations failed once each, every run came through: exit 0, heap clean," \
  "the colours after fail-never as without failures"
