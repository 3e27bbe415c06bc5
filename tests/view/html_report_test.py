#!/usr/bin/env python3
"""The HTML page of a run, read as a browser and as a reader would.

usage: html_report_test.py page|chromium|odd-names|big-function VANTRO_SIM BINARY MODULE [CURSOR...]

A CURSOR is what `show --cursor` takes (NAME, NAME+OFFSET, 0xADDRESS) or
loop:FUNCTION, the first item of FUNCTION's largest loop.

page: the page parses as XML, reaches nothing outside itself (its links land on
its own rows), and its listings and graphs paint exactly what `show --json`
reports at each cursor; names in instructions link to the rows they name.
big-function: a fixture function too big to draw whole (BINARY is not read):
the page draws the loop around the cursor, the blocks that enter and leave it,
and nothing else, and passes the page checks.
chromium: headless Chromium renders it, and the picture has the loop's colour.
odd-names: BINARY (an x86-64 ELF) copied under a name that is not UTF-8, its
symbols renamed to bytes that are not UTF-8, control characters and XML's
specials: `show --json` and `loops --json` are UTF-8 JSON that name them with
U+FFFD in place of each bad sequence, and the page passes the page checks.
"""
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zlib

XHTML = "{http://www.w3.org/1999/xhtml}"
SVG = "{http://www.w3.org/2000/svg}"
LOOP_CSS = "#ffffc0"  # 0xC0FFFF
CURSOR_OUTLINE = "#c00000"

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message, flush=True)
    return condition


def resolve_loops(vantro_sim, binary, module, cursors):
    resolved = []
    for cursor in cursors:
        if cursor.startswith("loop:"):
            out = subprocess.run([vantro_sim, "loops", binary, "--function", cursor[5:], "--module", module,
                                  "--json"], check=True, capture_output=True, text=True, timeout=60).stdout
            loops = json.loads(out)["loops"]
            if not loops:
                sys.exit("%s has no loop" % cursor[5:])
            cursor = "0x%x" % max(loops, key=lambda l: len(l["painted"]))["painted"][0]
        resolved.append(cursor)
    return resolved


def render(vantro_sim, binary, module, cursors, workdir):
    """The page of `show --html`, beside what `show --json` reports for the same run."""
    cursors = resolve_loops(vantro_sim, binary, module, cursors)
    page = os.path.join(workdir, "run.html")
    args = [vantro_sim, "show", binary, "--module", module, "--json", "--html", page]
    for cursor in cursors:
        args += ["--cursor", cursor]
    run = subprocess.run(args, capture_output=True, text=True, timeout=120)
    if run.returncode != 0:
        sys.exit("vantro-sim show failed: " + run.stderr)
    shown = json.loads(run.stdout)["cursors"]
    return page, [(c["cursor"], {p["address"] for p in c["painted"]}) for c in shown]


def classes(element):
    return set(element.get("class", "").split())


def check_self_contained(root, page_text):
    for tag in ("script", "link", "img", "iframe", "object", "embed", "image", "use"):
        found = root.findall(".//" + XHTML + tag) + root.findall(".//" + SVG + tag)
        check(not found, "the page has no <%s> element" % tag)
    check(not root.findall(".//" + SVG + "a"), "the graph has no links")
    ids = {element.get("id") for element in root.iter() if element.get("id")}
    for element in root.iter():
        for name, value in element.attrib.items():
            check("http:" not in value and "https:" not in value and "url(" not in value,
                  "attribute %s=%r reaches outside the page" % (name, value))
            if element.tag == XHTML + "a" and name == "href":
                # A link within the page lands on an element of the page.
                check(value.startswith("#") and value[1:] in ids, "link %r lands on the page" % value)
                continue
            check(not name.endswith("href") and name != "src", "attribute %s links elsewhere" % name)
            check(not name.startswith("on"), "attribute %s is a script" % name)
    for a in root.iter(XHTML + "a"):
        check(a.get("href") is not None, "every <a> is a link")


def links(root):
    """Each link of the page: (the row it is in, its text, the element it lands on)."""
    by_id = {element.get("id"): element for element in root.iter() if element.get("id")}
    found = []
    for tr in root.iter(XHTML + "tr"):
        for a in tr.iter(XHTML + "a"):
            found.append((tr, a.text or "", by_id.get(a.get("href", "")[1:])))
    return found
    style = "".join(s.text or "" for s in root.iter(XHTML + "style"))
    for bad in ("url(", "@import", "@font-face"):
        check(bad not in style, "the style sheet has no %s" % bad)
    # Namespace declarations name w3.org; nothing else may.
    rest = page_text.replace('xmlns="http://www.w3.org/1999/xhtml"', "") \
                    .replace('xmlns="http://www.w3.org/2000/svg"', "") \
                    .replace('xmlns:xlink="http://www.w3.org/1999/xlink"', "")
    check("http" not in rest, "no address outside the namespace declarations")


def reaches(edges, start, goal):
    seen, todo = {start}, [start]
    while todo:
        node = todo.pop()
        if node == goal:
            return True
        for u, v in edges:
            if u == node and v not in seen:
                seen.add(v)
                todo.append(v)
    return False


def acyclic(nodes, edges):
    indegree = {n: 0 for n in nodes}
    for _, v in edges:
        indegree[v] += 1
    ready = [n for n in nodes if indegree[n] == 0]
    removed = 0
    while ready:
        node = ready.pop()
        removed += 1
        for u, v in edges:
            if u == node:
                indegree[v] -= 1
                if indegree[v] == 0:
                    ready.append(v)
    return removed == len(nodes)


def check_graph(where, svg, cursor, painted):
    nodes = {}  # name -> (start, fill, stroke, width)
    for g in svg.iter(SVG + "g"):
        if "node" not in classes(g):
            continue
        shape = g.find(SVG + "polygon")
        ident = g.get("id", "")
        if not check(ident.startswith("block_") and shape is not None, where + ": node %r has an id and a box" % ident):
            continue
        nodes[g.find(SVG + "title").text] = (int(ident[len("block_"):], 16), shape.get("fill"),
                                             shape.get("stroke"), shape.get("stroke-width"))
    check(nodes, where + ": the graph has blocks")
    for name, (start, fill, _, _) in nodes.items():
        want = LOOP_CSS if start in painted else "#ffffff"
        check(fill == want, "%s: block %s at %08x filled %s, want %s" % (where, name, start, fill, want))
    outlined = [(start, width) for start, _, stroke, width in nodes.values() if stroke == CURSOR_OUTLINE]
    check(len(outlined) == 1, where + ": one block is outlined, not %d" % len(outlined))
    if outlined:
        start = outlined[0][0]
        later = [s for s, *_ in nodes.values() if start < s <= cursor]
        check(start <= cursor and not later, where + ": the outlined block %08x holds the cursor" % start)

    edges, dashed = [], []
    for g in svg.iter(SVG + "g"):
        if "edge" not in classes(g):
            continue
        u, v = g.find(SVG + "title").text.split("->")
        edges.append((u, v))
        if g.find(SVG + "path").get("stroke-dasharray"):
            dashed.append((u, v))
    for u, v in dashed:
        check(reaches(edges, v, u), "%s: dashed edge %s->%s closes a cycle" % (where, u, v))
    solid = [e for e in edges if e not in dashed]
    check(acyclic(list(nodes), solid), where + ": without the dashed edges the graph has no cycle")
    if painted:
        check(dashed, where + ": a painted loop has a dashed edge")

    # The loops' edges in three styles: back edges dashed, entries and exits
    # solid; each loop a cluster.
    kinds = {}
    for g in svg.iter(SVG + "g"):
        if "edge" in classes(g):
            u, v = g.find(SVG + "title").text.split("->")
            kinds[(u, v)] = classes(g) & {"back", "entry", "exit"}
            check(len(kinds[(u, v)]) <= 1, "%s: edge %s->%s has one kind" % (where, u, v))
            check(("back" in kinds[(u, v)]) == ((u, v) in dashed),
                  "%s: edge %s->%s is dashed exactly when it is a back edge" % (where, u, v))
    if painted:
        marked = set().union(*kinds.values())
        check(marked == {"back", "entry", "exit"}, where + ": the loop's back, entry and exit edges are marked: %s"
              % sorted(marked))
        check(any("cluster" in classes(g) for g in svg.iter(SVG + "g")), where + ": the loop is a cluster")


def check_links(root, sections):
    """Every name linked in an instruction lands on the row of the address it names."""
    found = links(root)
    check(found, "the page links names and successors to their rows")
    for tr, text, target in found:
        check(target is not None and "item" in classes(target),
              "link %r in row %s lands on an item row" % (text, tr.get("data-ea")))
        if target is not None and text.startswith("loc_"):
            check(int(text[4:], 16) == int(target.get("data-ea"), 16),
                  "link %r lands on its own address, not %s" % (text, target.get("data-ea")))
    return found


def check_page(vantro_sim, binary, module, cursors, workdir):
    page, runs = render(vantro_sim, binary, module, cursors, workdir)
    with open(page, encoding="utf-8") as f:
        page_text = f.read()
    try:
        root = ET.fromstring(page_text)
    except ET.ParseError as e:
        check(False, "the page is well-formed XML: %s" % e)
        return
    check_self_contained(root, page_text)
    sections = [s for s in root.iter(XHTML + "section") if "cursor" in classes(s)]
    check_links(root, sections)
    check(len(sections) == len(runs), "one section per cursor: %d, want %d" % (len(sections), len(runs)))
    for section, (cursor, painted) in zip(sections, runs):
        where = "cursor %08x" % cursor
        check(int(section.get("data-cursor"), 16) == cursor, where + ": the section names its cursor")
        rows = [tr for tr in section.iter(XHTML + "tr") if "item" in classes(tr)]
        listed = {int(tr.get("data-ea"), 16) for tr in rows}
        shown = {int(tr.get("data-ea"), 16) for tr in rows if "painted" in classes(tr)}
        check(shown == painted, "%s: painted rows %s, want %s" % (where, sorted(map(hex, shown)),
                                                                sorted(map(hex, painted))))
        check(painted <= listed, where + ": every painted item is in the listing")
        for tr in rows:
            style = tr.get("style", "")
            check(("background:" + LOOP_CSS in style) == ("painted" in classes(tr)),
                  "%s: row %s has the loop colour exactly when painted" % (where, tr.get("data-ea")))
        notes = [td.text or "" for tr in rows for td in tr.iter(XHTML + "td") if "note" in classes(td)]
        if painted:
            check(any(n.startswith("; loop header (depth 1)") for n in notes),
                  where + ": the listing notes the painted loop's header: %r" % notes)
        else:
            check(not notes, where + ": no loop, no notes: %r" % notes)
        cursor_rows = [tr for tr in rows if "cursor" in classes(tr)]
        check(len(cursor_rows) == 1, where + ": one listing row holds the cursor")
        svgs = list(section.iter(SVG + "svg"))
        if check(len(svgs) == 1, where + ": one graph"):
            check_graph(where, svgs[0], cursor, painted)
    return runs


# Symbols of the example renamed, each to as many bytes, and the name that the
# JSON and the page must show: Python's decoder replaces each maximal bad
# subpart with U+FFFD, as Unicode recommends.
ODD_NAMES = {
    b"nested": b"n\xffst\xc3(",                         # a stray byte, a lead without its tail
    b"string_length": b"s\x01r\xe2\x82ng\xef\xbf\xbe\xed\xa0h",  # control, cut, U+FFFE, surrogate
    b"count_up": b"c<u&t>'\"",                         # XML's and JSON's specials
    b"two_entries": b"t\x1b[2J\xc2\x9b\x07\ne\x7f",      # a terminal's escapes, CSI, BEL, newline, DEL
}

# What a terminal obeys: C0 controls but the newline, DEL, and C1 as UTF-8.
TERMINAL_CONTROL = re.compile(b"[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]")


def shown_name(raw):
    return raw.decode("utf-8", "replace").replace("\ufffe", "\ufffd")


def renamed_copy(binary, workdir):
    """BINARY with the ODD_NAMES symbols renamed in its symbol table's strings."""
    with open(binary, "rb") as f:
        image = bytearray(f.read())
    if image[:5] != b"\x7fELF\x02" or image[5] != 1:
        sys.exit(binary + ": not a little-endian 64-bit ELF file")
    shoff, = struct.unpack_from("<Q", image, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", image, 0x3A)
    sections = [struct.unpack_from("<IIQQQQII", image, shoff + i * shentsize) for i in range(shnum)]
    renamed = set()
    for _, kind, _, _, _, _, link, _ in sections:
        if kind != 2:  # SHT_SYMTAB
            continue
        start, size = sections[link][4], sections[link][5]
        for old, new in ODD_NAMES.items():
            assert len(old) == len(new), old
            at = image.find(b"\0" + old + b"\0", start - 1, start + size)
            if at >= 0:
                image[at + 1:at + 1 + len(old)] = new
                renamed.add(old)
    if renamed != set(ODD_NAMES):
        sys.exit("%s: no symbol %s" % (binary, sorted(set(ODD_NAMES) - renamed)))
    path = os.path.join(workdir, os.fsdecode(b"odd-\xff\xfe-\x7f.elf"))
    with open(path, "wb") as f:
        f.write(image)
    os.chmod(path, 0o755)
    return path


def utf8_json(args, what):
    """The JSON that a vantro-sim run prints, or None after a failed check."""
    run = subprocess.run(args, capture_output=True, timeout=120)
    if not check(run.returncode == 0, what + " exits 0: " + run.stderr.decode("utf-8", "replace")):
        return None
    try:
        return json.loads(run.stdout.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        check(False, "%s prints UTF-8 JSON: %s" % (what, e))
        return None


def check_odd_names(vantro_sim, binary, module, workdir):
    odd = renamed_copy(binary, workdir)
    names = [os.fsdecode(new) for new in ODD_NAMES.values()]
    want = [shown_name(new) for new in ODD_NAMES.values()]
    loops = utf8_json([vantro_sim, "loops", odd, "--module", module, "--json"], "loops --json")
    if loops is not None:
        check(loops["binary"] == shown_name(os.fsencode(odd)), "loops --json names the binary: %r" % loops["binary"])
        found = {l["function"] for l in loops["loops"]}
        for name in want:
            check(name in found, "loops --json lists a loop of %r" % name)
    args = [vantro_sim, "show", odd, "--module", module, "--json"]
    for name in names:
        args += ["--cursor", name + "+4"]
    shown = utf8_json(args, "show --json")
    if shown is not None:
        check(shown["binary"] == shown_name(os.fsencode(odd)), "show --json names the binary: %r" % shown["binary"])
        got = [c["function"] for c in shown["cursors"]]
        check(got == want, "show --json names the functions %r, want %r" % (got, want))
    # Text for a terminal: every control byte in caret notation, one line per line.
    text_runs = [[vantro_sim, "loops", odd, "--module", module],
                 [vantro_sim, "functions", odd],
                 [vantro_sim, "show", odd, "--module", module, "--color", "never"] +
                 [a for name in names for a in ("--cursor", name + "+4")],
                 [vantro_sim, "show", odd, "--module", module, "--cursor", names[-1] + "+zz"]]
    for run in text_runs:
        done = subprocess.run(run, capture_output=True, timeout=120)
        for stream, text in (("stdout", done.stdout), ("stderr", done.stderr)):
            bad = TERMINAL_CONTROL.search(text)
            check(bad is None, "%s %s holds no raw control byte: %r" % (
                " ".join(os.fsdecode(a) for a in run[1:2]), stream,
                text[max(0, bad.start() - 20):bad.end() + 20] if bad else b""))
        check(b"t^[[2JM-^[^G^Je^?" in done.stdout + done.stderr,
              "%s names two_entries in caret notation" % os.fsdecode(run[1]))
    # Then the whole page: it parses, and paints what `show --json` says.
    try:
        check_page(vantro_sim, odd, module, ["loop:" + name for name in names] + ["main"], workdir)
    except UnicodeDecodeError as e:
        check(False, "vantro-sim prints UTF-8: %s" % e)
        return
    try:
        root = ET.parse(os.path.join(workdir, "run.html")).getroot()
    except (OSError, ET.ParseError):
        return  # check_page has said why
    headings = ["".join(h.itertext()) for h in root.iter(XHTML + "h2")]
    for name in want:
        # The page shows a control character, which XML refuses, as '?'.
        name = re.sub("[\x00-\x08\x0a-\x1f]", "?", name)
        check(any(" in " + name in h for h in headings), "a section is headed with %r" % name)


def check_big_function(vantro_sim, module, workdir):
    """A chain of 450 blocks with a three-block loop in it, 200 -> 201 -> 202 -> 200."""
    fixture = os.path.join(workdir, "big.fix")
    with open(fixture, "w") as f:
        f.write("function big 0x1000 0x%x\n" % (0x1000 + 450 * 8))
        for b in range(450):
            successors = [b + 1] if b + 1 < 450 else []
            if b == 202:
                successors.append(200)
            f.write("block 0x%x 0x%x%s\n" % (0x1000 + 8 * b, 0x1008 + 8 * b,
                                             " -> " + " ".join(map(str, successors)) if successors else ""))
    cursor = "0x%x" % (0x1000 + 8 * 201)
    check_page(vantro_sim, fixture, module, [cursor], workdir)
    root = ET.parse(os.path.join(workdir, "run.html")).getroot()
    svg = next(root.iter(SVG + "svg"), None)
    if not check(svg is not None, "the big function has a graph"):
        return
    starts = sorted(int(g.get("id")[len("block_"):], 16) for g in svg.iter(SVG + "g") if "node" in classes(g))
    want = [0x1000 + 8 * b for b in (199, 200, 201, 202, 203)]
    check(starts == want, "the graph holds the loop and its neighbours: %s" % [hex(s) for s in starts])
    notes = ["".join(p.itertext()) for p in root.iter(XHTML + "p") if "note" in classes(p)]
    check(any("too big to draw" in n and "(3 blocks)" in n for n in notes), "the page says why: %r" % notes)


def png_pixels(path):
    """Width, height and rows of (r, g, b) of an 8-bit RGB or RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(path + ": not a PNG file")
    pos, chunks = 8, {}
    idat = b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IDAT":
            idat += body
        else:
            chunks[kind] = body
        pos += 12 + length
    width, height, depth, color_type = struct.unpack(">IIBB", chunks[b"IHDR"][:10])
    if depth != 8 or color_type not in (2, 6):
        sys.exit("%s: unexpected PNG format (depth %d, colour type %d)" % (path, depth, color_type))
    step = 3 if color_type == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * step
    previous = bytearray(stride)
    rows = []
    at = 0
    for _ in range(height):
        kind = raw[at]
        line = bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = line[i - step] if i >= step else 0
            up = previous[i]
            upper_left = previous[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xff
            elif kind == 2:
                line[i] = (line[i] + up) & 0xff
            elif kind == 3:
                line[i] = (line[i] + ((left + up) >> 1)) & 0xff
            elif kind == 4:
                p = left + up - upper_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - upper_left)
                pred = left if pa <= pb and pa <= pc else up if pb <= pc else upper_left
                line[i] = (line[i] + pred) & 0xff
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, step)])
        previous = line
    return width, height, rows


def check_chromium(vantro_sim, binary, module, cursors, workdir, keep):
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium is None:
        print("chromium is not installed")
        return 77
    page, runs = render(vantro_sim, binary, module, cursors, workdir)
    png = keep or os.path.join(workdir, "page.png")
    profile = tempfile.mkdtemp(prefix="view-chromium-", dir=workdir)
    command = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--user-data-dir=" + profile, "--screenshot=" + png, "--window-size=1200,1600",
               "--hide-scrollbars", "file://" + os.path.abspath(page)]
    if os.geteuid() == 0:
        command.insert(1, "--no-sandbox")  # Chromium refuses its sandbox to root
    run = subprocess.run(command, capture_output=True, text=True, timeout=180)
    if not check(run.returncode == 0 and os.path.exists(png), "chromium renders the page: " + run.stderr[-2000:]):
        return 1
    size = os.path.getsize(png)
    check(size > 20000, "the screenshot is more than a blank page: %d bytes" % size)
    width, height, rows = png_pixels(png)
    check((width, height) == (1200, 1600), "the screenshot is 1200x1600, not %dx%d" % (width, height))
    colours = {}
    for row in rows:
        for pixel in row:
            colours[pixel] = colours.get(pixel, 0) + 1
    loop_pixels = colours.get((255, 255, 192), 0)
    dark = sum(n for (r, g, b), n in colours.items() if r + g + b < 150)
    check(loop_pixels > 2000, "the loop's colour covers painted rows and blocks: %d pixels" % loop_pixels)
    check(dark > 2000, "there is text: %d dark pixels" % dark)
    check(len(colours) > 50, "more than a few flat colours: %d" % len(colours))
    print("screenshot %s: %d bytes, %d loop-coloured pixels, %d dark pixels" % (png, size, loop_pixels, dark))
    return 0


def main():
    if len(sys.argv) < 5 or sys.argv[1] not in ("page", "chromium", "odd-names", "big-function"):
        sys.exit(__doc__)
    mode, vantro_sim, binary, module = sys.argv[1:5]
    cursors = sys.argv[5:]
    workdir = tempfile.mkdtemp(prefix="view-html-")
    try:
        if mode == "page":
            check_page(vantro_sim, binary, module, cursors, workdir)
            status = 0
        elif mode == "big-function":
            check_big_function(vantro_sim, module, workdir)
            status = 0
        elif mode == "odd-names":
            check_odd_names(vantro_sim, binary, module, workdir)
            status = 0
        else:
            status = check_chromium(vantro_sim, binary, module, cursors, workdir, os.environ.get("VIEW_PNG"))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    if status == 77:
        return 77
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print(mode + ": all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
