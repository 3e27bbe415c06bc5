#!/bin/sh
# `vantro-sim view ARGS...` in a private tmux server: its status line (the
# last line of the screen) must match EXPECT before the first key; then q
# quits it. Usage: view_status_note.sh EXPECT VANTRO_SIM ARGS...
expect=$1
shift
command -v tmux > /dev/null || { echo "no tmux: skipped"; exit 77; }
server=vantro-note-$$
trap 'tmux -L "$server" kill-server 2> /dev/null' EXIT
quoted=""
for arg in "$@"; do quoted="$quoted '$arg'"; done
tmux -L "$server" -f /dev/null new-session -d -x 160 -y 30 "$quoted 2> /dev/null; sleep 5"
status=""
for _ in $(seq 50); do
  sleep 0.2
  status=$(tmux -L "$server" capture-pane -p | tail -n 1)
  case "$status" in *[![:space:]]*) echo "$status" | grep -Eq -- "$expect" && break ;; esac
done
tmux -L "$server" send-keys q
if ! echo "$status" | grep -Eq -- "$expect"; then
  echo "status line: '$status'"
  echo "expected:    '$expect'"
  exit 1
fi
echo "status line: $status"
