#!/usr/bin/env python3
"""The terminal viewer as a user meets it: run inside a private tmux server,
driven with keys, read back with capture-pane's escape codes.

usage: terminal_view_test.py VANTRO_SIM BINARY MODULE -- VIEW_COMMAND...

VANTRO_SIM tells, headless (loops and show --json), which addresses the
module paints at each cursor; VIEW_COMMAND starts the viewer on BINARY.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

WAIT = 15.0  # seconds for the screen to show what a key asked for
PAINTED_BG = "48;5;229"  # 0xC0FFFF's nearest in the 256-colour palette

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message, flush=True)
    return condition


class Tmux:
    def __init__(self, workdir):
        self.socket = "view-test-%d" % os.getpid()
        self.conf = os.path.join(workdir, "tmux.conf")
        with open(self.conf, "w") as f:
            f.write("set -g remain-on-exit on\n"
                    "set -g default-terminal tmux-256color\n"
                    "set -g status off\n")

    def run(self, *args, check_status=True):
        return subprocess.run(["tmux", "-L", self.socket, "-f", self.conf] + list(args),
                              check=check_status, capture_output=True, text=True, timeout=30)

    def start(self, command, width, height, status_file):
        # More than one argument: tmux runs the command itself, not through a
        # shell. A wrapper waits for the viewer and writes its exit status: tmux
        # may leave a dead pane's process unreaped for a while.
        wrapper = ("import subprocess, sys\n"
                   "status = subprocess.call(sys.argv[2:])\n"
                   "open(sys.argv[1] + '.part', 'w').write(str(status))\n"
                   "import os; os.replace(sys.argv[1] + '.part', sys.argv[1])\n")
        self.run("new-session", "-d", "-s", "view", "-x", str(width), "-y", str(height),
                 "-e", "TERM=tmux-256color", "--", sys.executable, "-c", wrapper, status_file, *command)

    def keys(self, *keys):
        self.run("send-keys", "-t", "view", *keys)

    def text(self, text):
        self.run("send-keys", "-t", "view", "-l", text)

    def capture(self, escapes=True, joined=False):
        args = ["capture-pane", "-t", "view", "-p"] + (["-e"] if escapes else []) + (["-J", "-S", "-100"] if joined else [])
        return self.run(*args).stdout

    def pane(self, what):
        return self.run("display-message", "-p", "-t", "view", what).stdout.strip()

    def close(self):
        self.run("kill-server", check_status=False)


SGR = re.compile(r"\x1b\[([0-9;]*)m")


def rows_of(capture):
    """Each screen line as (text, background at the address column)."""
    background = None
    rows = []
    for line in capture.split("\n"):
        text = ""
        at_column = {}
        pos = 0
        for match in SGR.finditer(line):
            for ch in line[pos:match.start()]:
                at_column[len(text)] = background
                text += ch
            params = [p for p in match.group(1).split(";")] if match.group(1) else ["0"]
            i = 0
            while i < len(params):
                p = params[i]
                if p in ("0", ""):
                    background = None
                elif p == "49":
                    background = None
                elif p == "48" and i + 1 < len(params):
                    count = 2 if params[i + 1] == "5" else 4
                    background = ";".join(params[i:i + 1 + count])
                    i += count
                elif p.isdigit() and 40 <= int(p) <= 47 or p.isdigit() and 100 <= int(p) <= 107:
                    background = p
                i += 1
            pos = match.end()
        for ch in line[pos:]:
            at_column[len(text)] = background
            text += ch
        rows.append((text, at_column.get(1)))
    return rows


ITEM = re.compile(r"^([> ])([0-9a-f]{8})  ((?:[0-9a-f]{2}[ +]){1,6})")


def screen(tmux):
    """Item rows as {address: (painted, cursor)}, and the status line."""
    # One capture for both: the screen may change between two.
    rows = rows_of(tmux.capture())
    items = {}
    for text, background in rows:
        m = ITEM.match(text)
        if m:
            items[int(m.group(2), 16)] = (background == PAINTED_BG, m.group(1) == ">")
    plain = [text.rstrip() for text, _ in rows]
    while plain and not plain[-1]:
        plain.pop()
    return items, plain[-1] if plain else "", plain


def wait_for(tmux, predicate, what):
    deadline = time.time() + WAIT
    last = None
    settled = None
    while time.time() < deadline:
        last = screen(tmux)
        # The terminal may show half of an update: take a screen only when
        # two captures in a row agree on it.
        if predicate(*last):
            if settled == last:
                return last
            settled = last
        else:
            settled = None
        time.sleep(0.05)
    check(False, "timed out waiting for " + what + "; screen:\n" + "\n".join(last[2] if last else []))
    return last


def go_to(tmux, target, cursor):
    tmux.keys("g")
    tmux.text(target)
    tmux.keys("Enter")
    return wait_for(tmux, lambda items, status, _: status.startswith("%08x " % cursor),
                    "the cursor at %08x after g %s" % (cursor, target))


def check_painting(where, items, painted):
    shown_painted = {ea for ea, (p, _) in items.items() if p}
    want = {ea for ea in items if ea in painted}
    check(shown_painted == want,
          "%s: painted rows %s, want %s" % (where, sorted(map(hex, shown_painted)), sorted(map(hex, want))))


def main():
    if "--" not in sys.argv:
        sys.exit(__doc__)
    split = sys.argv.index("--")
    vantro_sim, binary, module = sys.argv[1:split]
    view_command = sys.argv[split + 1:]
    if shutil.which("tmux") is None:
        print("tmux is not installed")
        return 77

    def surveyed_loops(function):
        out = subprocess.run([vantro_sim, "loops", binary, "--function", function, "--module", module,
                              "--json"], check=True, capture_output=True, text=True, timeout=60).stdout
        return json.loads(out)["loops"]

    def painted_loops(function):
        return [loop["painted"] for loop in surveyed_loops(function)]

    def painted_at(cursors):
        """[(cursor, painted)] for each cursor, as a headless run reports it."""
        args = [vantro_sim, "show", binary, "--module", module, "--json"]
        for cursor in cursors:
            args += ["--cursor", cursor]
        out = subprocess.run(args, check=True, capture_output=True, text=True, timeout=120).stdout
        return [(c["cursor"], {p["address"] for p in c["painted"]}) for c in json.loads(out)["cursors"]]

    def listing_of(function):
        """[(address, instruction text, bytes)] of a function's listing, as show --json gives it."""
        out = subprocess.run([vantro_sim, "show", binary, "--module", module, "--json", "--cursor", function],
                             check=True, capture_output=True, text=True, timeout=60).stdout
        return [(int(line["item_address"], 16), line["text"], line["bytes"])
                for line in json.loads(out)["cursors"][0]["listing"]]

    workdir = tempfile.mkdtemp(prefix="view-test-")
    nested = max(painted_loops("nested"), key=len)
    self_loop = max(painted_loops("string_length"), key=len)
    oracle = painted_at(["0x%x" % nested[0], "0x%x" % nested[-1], "0x%x" % self_loop[0],
                         "main", "string_length", "nested", "_fini"])
    main_start, string_length, nested_start = oracle[3][0], oracle[4][0], oracle[5][0]
    fini_start = oracle[6][0]  # .fini's routine, the last function
    check(oracle[0][1] == set(nested), "a headless run paints the loop that the survey found")
    check(not oracle[3][1], "main's first instruction is in no loop")

    tmux = Tmux(workdir)
    try:
        # A build whose nested loop needs more rows (clang's for AArch64) asks
        # for them; the later steps resize the window as they need.
        rows = int(os.environ.get("VIEW_TEST_ROWS", "30"))
        tmux.start(view_command, 100, rows, os.path.join(workdir, "status"))
        items, status, _ = wait_for(tmux, lambda items, status, _: "painted" in status, "the first screen")
        # The cross references are found behind the first screen: the status
        # line stops saying so once they are, with no key pressed.
        wait_for(tmux, lambda items, status, _: "painted" in status and "cross references" not in status,
                 "the status line once the cross references are found")

        # Table of steps: what the user types, where the cursor goes, what is
        # painted, and whether the whole loop must be on screen.
        steps = [
            ("g to the nested loop", "%x" % nested[0], nested[0], oracle[0][1], True),
            ("g to its last instruction", "%x" % nested[-1], nested[-1], oracle[1][1], False),
            ("g to the self-loop by name+offset", "string_length+0x%x" % (self_loop[0] - string_length),
             self_loop[0], oracle[2][1], True),
            ("g to main: out of every loop", "main", main_start, set(), False),
            ("g back with 0x and eight digits", "0x%08x" % nested[0], nested[0], oracle[0][1], True),
        ]
        for name, typed, cursor, painted, whole in steps:
            items, status, _ = go_to(tmux, typed, cursor)
            check(items.get(cursor, (False, False))[1], name + ": the cursor row is marked")
            check_painting(name, items, painted)
            if painted:
                check(any(p for p, _ in items.values()), name + ": some painted row is on screen")
            if whole:
                check(painted <= set(items), name + ": the whole loop is on screen")
            check(("painted %d " % len(painted)) in status, name + ": status counts the painted items: " + status)

        # The status line names the loop around the cursor; h goes to its
        # header, e to the next instruction that leaves it.
        nest = max(surveyed_loops("nested"), key=lambda loop: len(loop["painted"]))["forest"]
        outer, inner = nest[0], [loop for loop in nest if loop["depth"] == 2][0]
        irreducible = surveyed_loops("two_entries")[0]["forest"][0]
        loop_steps = [
            ("the inner loop's header", inner["header"], "loop depth 2 header %08x" % inner["header"]),
            ("the outer loop's header", outer["header"], "loop depth 1 header %08x" % outer["header"]),
            ("the irreducible loop", irreducible["header"],
             "loop depth 1 header %08x irreducible" % irreducible["header"]),
            ("main", main_start, "painted 0  no loop"),
        ]
        for name, cursor, text in loop_steps:
            _, status, _ = go_to(tmux, "%x" % cursor, cursor)
            check(text in status, "%s: the status line says %r: %s" % (name, text, status))
        # And what the loop does, as loops --json says it: its induction or
        # trip count, then the condition of its first exit.
        _, status, _ = go_to(tmux, "%x" % outer["header"], outer["header"])
        condition = outer["exits"][0]["condition"] if outer["exits"] else None
        if condition is not None and outer["induction"] is not None:
            first = ("%d iterations" % outer["trip_count"] if outer["trip_count"] is not None
                     else "steps %s by" % outer["induction"]["location"])
            said = "loop depth 1 header %08x: %s" % (outer["header"], first)
            check(said in status, "the status line says what the loop does, %r: %s" % (said, status))
        go_to(tmux, "main", main_start)
        tmux.keys("h")
        wait_for(tmux, lambda items, status, _: "the cursor is in no loop" in status, "h outside every loop")
        go_to(tmux, "%x" % nested[-1], nested[-1])
        tmux.keys("h")
        wait_for(tmux, lambda items, status, _: status.startswith("%08x " % outer["header"]),
                 "h to the outer loop's header from its last instruction")
        exits = sorted({e["at"] for e in outer["exits"]})
        want = min([at for at in exits if at > outer["header"]] or exits)
        tmux.keys("e")
        wait_for(tmux, lambda items, status, _: status.startswith("%08x " % want),
                 "e to the outer loop's next exit at %08x" % want)

        # Out of the loop by arrows, within one screen: only the module's
        # redraw requests can clear the rows.
        go_to(tmux, "%x" % nested[-1], nested[-1])
        tmux.keys("Down")
        items, status, _ = wait_for(tmux, lambda items, status, _: not status.startswith("%08x " % nested[-1]),
                                    "the cursor to leave the loop")
        check_painting("one Down out of the loop", items, set())
        check("painted 0" in status, "after leaving the loop nothing is painted: " + status)
        tmux.keys("Up")
        items, status, _ = wait_for(tmux, lambda items, status, _: status.startswith("%08x " % nested[-1]),
                                    "the cursor back in the loop")
        check_painting("one Up back into the loop", items, set(nested))

        items, status, _ = go_to(tmux, "main", main_start)
        check_painting("g to main", items, set())

        tmux.keys("g")
        tmux.text("no_such_function")
        tmux.keys("Enter")
        wait_for(tmux, lambda items, status, _: "no function or address 'no_such_function'" in status,
                 "the error line for a bad name")

        tmux.keys("r")
        wait_for(tmux, lambda i, s, lines: any("The colorizer plugin is fully automatic" in l for l in lines),
                 "the run entry's message box")
        tmux.keys("Space")
        wait_for(tmux, lambda i, s, lines: not any("fully automatic" in l for l in lines) and "painted" in s,
                 "the message box to close")

        # ] and [ walk the functions in address order: string_length follows nested.
        go_to(tmux, "0x%x" % nested[0], nested[0])
        tmux.keys("]")
        wait_for(tmux, lambda items, status, _: status.startswith("%08x  string_length  " % string_length),
                 "] to string_length")
        tmux.keys("[")
        wait_for(tmux, lambda items, status, _: status.startswith("%08x  nested  " % nested_start), "[ back to nested")
        go_to(tmux, "_fini", fini_start)
        tmux.keys("]")
        wait_for(tmux, lambda items, status, _: "no function after this one" in status, "] past the last function")

        # The terminal shrinks to 80x24: the status line follows, the painting stays.
        go_to(tmux, "%x" % nested[0], nested[0])
        tmux.run("resize-window", "-t", "view", "-x", "80", "-y", "24")
        items, status, lines = wait_for(tmux, lambda items, status, lines: len(lines) <= 24 and "painted" in status,
                                        "the screen at 80x24")
        check(len(lines) == 24 and "painted" in lines[-1], "the status line is the 24th line")
        check(all(len(l) <= 80 for l in lines), "no line is wider than 80 columns")
        check("? keys" in status, "the status line inside a loop keeps its key hint at 80 columns: " + status)
        check_painting("after the resize", items, set(nested))

        def cursor_after(key, moved_from):
            tmux.keys(key)
            _, status, _ = wait_for(tmux, lambda items, status, _: "painted" in status
                                    and not status.startswith("%08x " % moved_from), "the cursor to move on " + key)
            return int(status.split()[0], 16)

        down = cursor_after("PageDown", nested[0])
        check(down > nested[0], "PageDown moves forward")
        check(cursor_after("PageUp", down) < down, "PageUp moves back")
        end = cursor_after("End", nested[0])
        check(end > main_start, "End goes past main: %x" % end)
        check(cursor_after("Home", end) < nested[0], "Home goes to the first item")

        # The keys that take the user places, at 100x30 again.
        tmux.run("resize-window", "-t", "view", "-x", "100", "-y", "30")
        wait_for(tmux, lambda items, status, lines: len(lines) > 24 and "painted" in status, "the screen at 100x30")
        at = lambda cursor: (lambda items, status, _: status.startswith("%08x " % cursor))
        main_lines = listing_of("main")
        calls = {text.split()[1]: ea for ea, text, _ in main_lines if text.startswith(("call ", "bl "))}
        count_up_call, string_length_call = calls["count_up"], calls["string_length"]
        count_up_start = painted_at(["count_up"])[0][0]

        # Enter follows a call; Escape and Backspace come back the way they went.
        go_to(tmux, "%x" % count_up_call, count_up_call)
        tmux.keys("Enter")
        wait_for(tmux, at(count_up_start), "Enter to count_up from main's call")
        tmux.keys("Escape")
        wait_for(tmux, at(count_up_call), "Escape back to the call")
        tmux.keys("Enter")
        wait_for(tmux, at(count_up_start), "Enter to count_up again")
        tmux.keys("BSpace")
        wait_for(tmux, at(count_up_call), "Backspace back to the call")
        go_to(tmux, "main", main_start)
        tmux.keys("Enter")
        wait_for(tmux, lambda items, status, _: "no operand here names" in status,
                 "Enter on an instruction that names no address")

        # Enter follows an operand's address, code or data: a string's address
        # to its data row (`db "vantro", 0`), _start's `mov rdi, main` to main.
        start_lines = listing_of("_start")
        follows = [
            ("a string's address", next((a for a, t, _ in main_lines if re.match(r'mov edi, 0x[0-9a-f]+  ; "', t)), None),
             lambda t: int(t.split(",")[1].split()[0], 16), 'db "'),
            ("a function's address", next((a for a, t, _ in start_lines if re.match(r"mov rdi, main\b", t)), None),
             lambda t: main_start, "push"),
        ]
        # (x86: AArch64 builds an address in two instructions, adrp and add.)
        fixed_width = all(len(line[2].split()) == 4 for line in main_lines)
        for what, from_ea, target_of, row_text in follows:
            if fixed_width and from_ea is None:
                continue
            if not check(from_ea is not None, "the example has an instruction that loads " + what):
                continue
            text = next(t for a, t, _ in main_lines + start_lines if a == from_ea)
            to_ea = target_of(text)
            go_to(tmux, "%x" % from_ea, from_ea)
            tmux.keys("Enter")
            _, _, lines = wait_for(tmux, at(to_ea), "Enter on %s (%s) to %08x" % (what, text, to_ea))
            row = next((l for l in lines if l[1:9] == "%08x" % to_ea and l[9:11] == "  "), "")
            check(row_text in row, "Enter on %s lands on its row: %r" % (what, row))
            tmux.keys("Escape")
            wait_for(tmux, at(from_ea), "Escape back from " + what)

        # / finds a name, then the text of an instruction; n and N step through the matches.
        go_to(tmux, "nested", nested_start)
        tmux.keys("/")
        tmux.text("string_length")
        tmux.keys("Enter")
        wait_for(tmux, at(string_length), "/string_length to the function's label")
        tmux.keys("n")
        wait_for(tmux, at(string_length_call), "n to main's call of string_length")
        tmux.keys("N")
        wait_for(tmux, at(string_length), "N back to the function")
        tmux.keys("/")
        tmux.text("no-such-text")
        tmux.keys("Enter")
        wait_for(tmux, lambda items, status, _: "'no-such-text' is nowhere else" in status, "a search that finds nothing")

        # l lists the loops of the function; choosing one moves there, and the
        # painting follows the cursor as after any move.
        go_to(tmux, "nested", nested_start)
        tmux.keys("l")
        wait_for(tmux, lambda items, status, lines: any("loops of nested" in l for l in lines), "the loop list")
        tmux.keys("Down")
        tmux.keys("Enter")
        items, status, _ = wait_for(tmux, at(inner["header"]), "the inner loop chosen from the list")
        check("loop depth 2" in status, "the status line names the inner loop: " + status)
        check_painting("a loop chosen from the list", items, set(nested))
        # L lists every loop of the image, filtered by what is typed.
        tmux.keys("L")
        wait_for(tmux, lambda items, status, lines: any("loops of the image" in l for l in lines), "the image's loops")
        tmux.text("two_entries")
        wait_for(tmux, lambda items, status, lines: any("1 of " in l for l in lines), "the filter to leave one loop")
        tmux.keys("Enter")
        items, status, _ = wait_for(tmux, at(irreducible["header"]), "the irreducible loop chosen from L")
        check("irreducible" in status, "the status line says irreducible: " + status)
        # f: the functions, filtered.
        tmux.keys("f")
        wait_for(tmux, lambda items, status, lines: any("functions (type to filter)" in l for l in lines),
                 "the function list")
        tmux.text("string_len")
        tmux.keys("Enter")
        wait_for(tmux, at(string_length), "string_length chosen from f")

        # ? shows every key; any key closes it.
        tmux.keys("?")
        help_open = lambda lines: any("follow the branch, call or address" in l for l in lines)
        _, _, lines = wait_for(tmux, lambda items, status, lines: help_open(lines), "the help page")
        for key in ("Enter", "Esc Backspace", "/", "n N", "l ", "L ", "f ", "x ", "mouse"):
            check(any(l.lstrip("│| ").startswith(key) or ("  " + key) in l for l in lines),
                  "the help page lists %r" % key)
        tmux.keys("Space")
        wait_for(tmux, lambda items, status, lines: not help_open(lines) and "painted" in status,
                 "the help page to close")

        # A click on a line moves the cursor there (the terminal reports the
        # press as X10 mouse bytes).
        items, status, lines = go_to(tmux, "nested", nested_start)
        target_row = next(y for y, line in enumerate(lines)
                          if ITEM.match(line) and int(ITEM.match(line).group(2), 16) == nested[0])
        press = [0x1b, 0x5b, 0x4d, 32, 32 + 5 + 1, 32 + target_row + 1]
        release = [0x1b, 0x5b, 0x4d, 32 + 3, 32 + 5 + 1, 32 + target_row + 1]
        tmux.run("send-keys", "-t", "view", "-H", *["%02x" % b for b in press + release])
        items, _, _ = wait_for(tmux, at(nested[0]), "a click on the loop's first line")
        check_painting("after a click", items, set(nested))

        # The wheel scrolls: the first line and the cursor move on together.
        items, status, lines = go_to(tmux, "main", main_start)
        first_line = lines[0]
        wheel_down = [0x1b, 0x5b, 0x4d, 32 + 65, 32 + 5 + 1, 32 + 5 + 1]
        tmux.run("send-keys", "-t", "view", "-H", *["%02x" % b for b in wheel_down])
        _, status, lines = wait_for(tmux, lambda items, status, lines: lines[0] != first_line
                                    and not status.startswith("%08x " % main_start), "the wheel to scroll down")
        check(int(status.split()[0], 16) > main_start, "the wheel moves the cursor on: " + status)

        # An instruction's bytes are never cut, whatever the width: eight of
        # them whole at 100 columns and at 80 (x86: AArch64's are four).
        long_line = next((line for line in main_lines if len(line[2].split()) == 8), None)
        check(long_line is not None or all(len(line[2].split()) == 4 for line in main_lines),
              "main has an instruction of 8 bytes, or is of fixed-width instructions")
        def bytes_row(width):
            tmux.run("resize-window", "-t", "view", "-x", str(width), "-y", "30")
            wait_for(tmux, lambda items, status, lines: all(len(l) <= width for l in lines) and "painted" in status,
                     "the screen at %d columns" % width)
            _, _, lines = go_to(tmux, "%x" % long_ea, long_ea)
            return next(l for l in lines if l[1:9] == "%08x" % long_ea)
        if long_line:
            long_ea, _, long_bytes = long_line
            check(long_bytes + " " in bytes_row(100), "all 8 bytes at 100 columns: " + bytes_row(100))
            check(long_bytes + " " in bytes_row(80), "all 8 bytes at 80 columns: " + bytes_row(80))
            bytes_row(100)

        # x lists who refers to the cursor's item and goes to the one chosen.
        go_to(tmux, "count_up", count_up_start)
        tmux.keys("x")
        _, _, lines = wait_for(tmux, lambda items, status, lines: any("references to count_up" in l for l in lines),
                               "the references to count_up")
        check(any("call  from %08x  main+" % count_up_call in l for l in lines),
              "main's call is among the references:\n" + "\n".join(lines))
        tmux.keys("Enter")
        wait_for(tmux, at(count_up_call), "x to main's call of count_up")

        tmux.keys("q")
        status_file = os.path.join(workdir, "status")
        deadline = time.time() + WAIT
        while time.time() < deadline and not os.path.exists(status_file):
            time.sleep(0.05)
        if check(os.path.exists(status_file), "q ends the viewer; screen:\n" + tmux.capture(escapes=False)):
            with open(status_file) as f:
                status = f.read()
            check(status == "0", "exit status %s, want 0" % status)
        # The report is printed on the normal screen after the viewer's own.
        report = re.compile(r"heap after unload: module blocks left 0 \(0 bytes\), double frees 0, foreign frees 0")
        deadline = time.time() + WAIT
        after = tmux.capture(escapes=False, joined=True)
        while time.time() < deadline and not report.search(after):
            time.sleep(0.05)
            after = tmux.capture(escapes=False, joined=True)
        check(report.search(after) is not None, "a clean heap report on the normal screen:\n" + after)
    finally:
        tmux.close()
        shutil.rmtree(workdir, ignore_errors=True)
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("terminal view: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
