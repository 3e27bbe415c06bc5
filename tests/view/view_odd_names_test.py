#!/usr/bin/env python3
"""The viewer on names that hold a terminal's escapes and control bytes: the
screen shows them in caret notation, as show and loops print them.

usage: view_odd_names_test.py VANTRO_SIM BINARY MODULE

BINARY (an x86-64 ELF) is copied with its symbols renamed as the page's
odd-names test renames them; the viewer starts on the renamed two_entries
inside a private tmux server.
"""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from html_report_test import ODD_NAMES, renamed_copy  # noqa: E402
from terminal_view_test import Tmux, check, failures, wait_for  # noqa: E402

SHOWN = "t^[[2JM-^[^G^Je^?"  # two_entries' new name, as a terminal may be sent it


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    vantro_sim, binary, module = sys.argv[1:]
    if shutil.which("tmux") is None:
        print("tmux is not installed")
        return 77
    workdir = tempfile.mkdtemp(prefix="view-odd-")
    odd = renamed_copy(binary, workdir)
    name = os.fsdecode(ODD_NAMES[b"two_entries"])
    tmux = Tmux(workdir)
    status_file = os.path.join(workdir, "status")
    try:
        tmux.start([vantro_sim, "view", odd, "--module", module, "--cursor", name + "+4"], 100, 30,
                   status_file)
        items, status, lines = wait_for(tmux, lambda items, status, _: SHOWN in status,
                                        "the status line naming " + SHOWN)
        check(any(line.endswith(SHOWN + ":") or (SHOWN + ":  ;") in line for line in lines),
              "the function's label row names it so: %r" % lines)
        check(len(lines) == 30 and all(len(line) <= 100 for line in lines),
              "no control byte moved the screen: %d lines" % len(lines))
        tmux.keys("q")
        deadline = time.time() + 15
        while time.time() < deadline and not os.path.exists(status_file):
            time.sleep(0.05)
        check(os.path.exists(status_file), "q ends the viewer")
    finally:
        tmux.close()
    if failures:
        return 1
    print("view-odd-names: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
