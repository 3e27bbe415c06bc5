#!/usr/bin/env python3
"""One listing in every form: for each range of the table, `show`'s text,
`show --json`, the viewer (in a private tmux server) and the page of
`show --html` hold the same rows: the same label lines (name, successors,
loop depth, cross references), the same items (address, every byte, text,
"unreached" and loop notes) and the same rows of an instruction's further
bytes. Each range starts at the cursor, so the loop notes are of the same
block in all four.

usage: one_listing_test.py VANTRO_SIM MODULE
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from terminal_view_test import Tmux, check, failures, rows_of  # noqa: E402

XHTML = "{http://www.w3.org/1999/xhtml}"
LIBC = "/usr/lib/x86_64-linux-gnu/libc.so.6"
CRYPT32 = "/usr/lib/i386-linux-gnu/wine/i386-windows/crypt32.dll"
ROWS = 40  # rows compared from each range's start
WIDTH, HEIGHT = 400, 90  # the viewer's screen: wide enough for every row whole

# name, binary, the range's first item (also the cursor); a range in a data
# segment is in no function, so show lists nothing there and the page's rows
# are the ones the viewer must hold.
DATA_CASES = [
    ("crypt32: strings in .rdata", CRYPT32, 0x68d28584),
    ("libc: strings and pointers in the data", LIBC, 0x195e70),
]
CASES = [
    ("libc: a block's end, then nops no block reached", LIBC, 0x6a92b),
    ("libc: an instruction of 9 bytes", LIBC, 0x6a675),
    ("libc: code behind a jump table", LIBC, 0x6ac8f),
    ("crypt32: unreached code after a return", CRYPT32, 0x68ce2844),
    ("crypt32: a loop whose header is an instruction of 10 bytes", CRYPT32, 0x68ccbe8d),
]

def byte_rows(hex_bytes):
    """ROW_BYTES (8) bytes to a row, as the listing wraps them."""
    parts = hex_bytes.split()
    return [" ".join(parts[i:i + 8]) for i in range(0, len(parts), 8)]


def label_row(text):
    """("label", name, comment) of "NAME:  ; COMMENT" or "NAME:"."""
    name, sep, comment = text.partition(":  ; ")
    return ("label", name if sep else text.removesuffix(":"), comment)


def item_rows(ea, hex_bytes, rest):
    rows = byte_rows(hex_bytes) or [""]
    out = [("item", ea, rows[0], rest)]
    for k, more in enumerate(rows[1:], 1):
        out.append(("more", ea + 8 * k, more))
    return out


def from_range(rows, start):
    """ROWS rows from the item at start on."""
    for i, row in enumerate(rows):
        if row[0] == "item" and row[1] == start:
            return rows[i:i + ROWS]
    return []


def show_text(vantro_sim, module, binary, cursor):
    out = subprocess.run([vantro_sim, "show", binary, "--module", module, "--cursor", "0x%x" % cursor,
                          "--color", "never"], check=True, capture_output=True, text=True, timeout=120).stdout
    rows = []
    for line in out.split("\n"):
        if line.startswith(" " * 10):
            rows.append(label_row(line.strip()))
        elif len(line) > 13 and line[3:5] == "0x" and line[13:15] == "  ":
            ea = int(line[5:13], 16)
            if line[:3] == "   " and len(line) <= 15 + 23:
                rows.append(("more", ea, line[15:].strip()))
            else:
                rows.append(("item", ea, line[15:39].strip(), line[41:].rstrip()))
    return rows


def show_json(vantro_sim, module, binary, cursor, page):
    out = subprocess.run([vantro_sim, "show", binary, "--module", module, "--cursor", "0x%x" % cursor,
                          "--json", "--html", page], check=True, capture_output=True, text=True,
                         timeout=120).stdout
    rows = []
    for line in json.loads(out)["cursors"][0].get("listing", []):
        if "label" in line:
            rows.append(("label", line["label"], line["label_comment"]))
        rest = line["text"] + ("  ; " + line["comment"] if "comment" in line else "")
        rows += item_rows(int(line["item_address"], 16), line["bytes"], rest)
    return rows


def page_rows(page):
    root = ET.parse(page).getroot()
    rows = []
    for tr in root.iter(XHTML + "tr"):
        kind = tr.get("class", "").split()
        cells = ["".join(td.itertext()) for td in tr.findall(XHTML + "td")]
        if "label" in kind:
            rows.append(("label", cells[1].removesuffix(":"),
                         cells[2].removeprefix("; ") if len(cells) > 2 else ""))
        elif "item" in kind:
            rest = cells[2] + ("  " + cells[3] if len(cells) > 3 else "")
            rows.append(("item", int(cells[0], 16), cells[1], rest))
        elif "more" in kind:
            rows.append(("more", int(cells[0], 16), cells[1]))
    return rows


def screen_rows(tmux):
    rows = []
    for text, _ in rows_of(tmux.capture()):
        text = text.rstrip()
        if len(text) < 10 or not all(c in "0123456789abcdef" for c in text[1:9]):
            continue
        ea = int(text[1:9], 16)
        if text[9:11] == "  " and len(text) <= 11 + 24:
            rows.append(("more", ea, text[11:].strip()))
        elif text[9:11] == "  ":
            rows.append(("item", ea, text[11:35].strip(), text[36:]))
        elif text[9] == " " and ":" in text:
            rows.append(label_row(text[10:]))
    return rows


def view_rows(vantro_sim, module, binary, cursor, workdir):
    tmux = Tmux(workdir)
    try:
        tmux.start([vantro_sim, "view", binary, "--module", module, "--cursor", "0x%x" % cursor],
                   WIDTH, HEIGHT, os.path.join(workdir, "status"))
        deadline = time.time() + 30
        settled = None
        while time.time() < deadline:
            rows = from_range(screen_rows(tmux), cursor)
            status = tmux.capture(escapes=False).rstrip().split("\n")[-1]
            # A screen counts once two captures in a row agree on it, and
            # once the cross references in its labels are complete.
            # Until the first key, a cursor in no function has its note there.
            if len(rows) == ROWS and "cross references" not in status and (
                    status.startswith("%08x " % cursor)
                    or status.startswith("0x%08x is in no function" % cursor)):
                if rows == settled:
                    return rows
                settled = rows
            time.sleep(0.1)
        check(False, "the viewer shows %d rows from %08x: screen:\n%s"
              % (ROWS, cursor, tmux.capture(escapes=False)))
        return settled or []
    finally:
        tmux.keys("q")
        tmux.close()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    vantro_sim, module = sys.argv[1:]
    if shutil.which("tmux") is None:
        print("tmux is not installed")
        return 77
    cases = [c for c in CASES if os.path.exists(c[1])]
    if not cases:
        print("neither the C library nor Wine's crypt32 is here")
        return 77
    workdir = tempfile.mkdtemp(prefix="one-listing-")
    kinds = {"unreached": 0, "more": 0, "label": 0, "loop note": 0}
    for name, binary, start in cases:
        page = os.path.join(workdir, "page.html")
        text = from_range(show_text(vantro_sim, module, binary, start), start)
        forms = {
            "show --json": from_range(show_json(vantro_sim, module, binary, start, page), start),
            "the page": from_range(page_rows(page), start),
            "view": view_rows(vantro_sim, module, binary, start, workdir),
        }
        check(len(text) == ROWS, "%s: show lists %d rows from %08x, not %d" % (name, len(text), start, ROWS))
        for form, rows in forms.items():
            for k, (want, got) in enumerate(zip(text, rows)):
                if not check(want == got, "%s: row %d: show has %r, %s %r" % (name, k, want, form, got)):
                    break
            check(len(rows) == len(text), "%s: %s lists %d rows, show %d" % (name, form, len(rows), len(text)))
        kinds["unreached"] += sum(1 for r in text if r[0] == "item" and "; unreached" in r[3])
        kinds["more"] += sum(1 for r in text if r[0] == "more")
        kinds["label"] += sum(1 for r in text if r[0] == "label")
        kinds["loop note"] += sum(1 for r in text if r[0] == "item" and "(depth " in r[3])
        print("%s: %d rows agree in all four forms" % (name, len(text)), flush=True)
    # The table must hold what it is there to compare.
    for kind, count in kinds.items():
        check(count > 0, "the ranges hold no %s row" % kind)
    for name, binary, start in [c for c in DATA_CASES if os.path.exists(c[1])]:
        page = os.path.join(workdir, "page.html")
        show_json(vantro_sim, module, binary, start, page)
        want = from_range(page_rows(page), start)
        got = view_rows(vantro_sim, module, binary, start, workdir)
        check(len(want) == ROWS, "%s: the page lists %d rows from %08x, not %d" % (name, len(want), start, ROWS))
        for k, (w, g) in enumerate(zip(want, got)):
            if not check(w == g, "%s: row %d: the page has %r, view %r" % (name, k, w, g)):
                break
        kinds["string"] = kinds.get("string", 0) + sum(1 for r in want if r[0] == "item" and r[3].startswith('db "'))
        print("%s: %d data rows agree in the page and the viewer" % (name, len(want)), flush=True)
    print("rows of each kind: %s" % kinds)
    shutil.rmtree(workdir, ignore_errors=True)
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
