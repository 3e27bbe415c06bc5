#!/usr/bin/env python3
"""Checks of a survey database against what else says the same thing.

survey_check.py readme VANTRO_SIM DB README.md
    Every named query the README shows runs in the real sqlite3 client and
    gives what `vantro-sim query DB NAME --json` gives; the README shows
    every query that vantro-sim names, and only those.
survey_check.py loops-json VANTRO_SIM DB
    For every binary surveyed, its rows are what `vantro-sim loops --json`
    says of the same file.
"""
import json
import re
import sqlite3
import subprocess
import sys


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def readme_queries(readme):
    """The README's ```sql blocks that start with a `-- NAME: summary` line."""
    queries = {}
    for block in re.findall(r"```sql\n(.*?)```", open(readme, encoding="utf-8").read(), re.S):
        first, _, rest = block.partition("\n")
        named = re.match(r"-- ([a-z-]+): ", first)
        if named:
            queries[named.group(1)] = rest.strip()
    return queries


def check_readme(sim, db, readme):
    shown = readme_queries(readme)
    listing = subprocess.run([sim, "query", db], check=True, capture_output=True, text=True).stdout
    named = [line for line in listing.splitlines() if line and not line.startswith(" ")]
    if sorted(shown) != sorted(named):
        fail("the README shows %s, vantro-sim names %s" % (sorted(shown), sorted(named)))
    for name, sql in shown.items():
        client = subprocess.run(["sqlite3", "-readonly", "-json", db, sql], capture_output=True,
                                text=True)
        if client.returncode != 0 or client.stderr:
            fail("sqlite3 on the README's %s: %s" % (name, client.stderr.strip()))
        ours = subprocess.run([sim, "query", db, name, "--json"], check=True, capture_output=True,
                              text=True).stdout
        want = json.loads(client.stdout) if client.stdout.strip() else []
        if json.loads(ours) != want:
            fail("%s: sqlite3 gives %s, vantro-sim query gives %s" % (name, want, ours))
        print("ok %s (%d rows)" % (name, len(want)))


def check_loops_json(sim, db):
    con = sqlite3.connect("file:%s?mode=ro" % db, uri=True)
    binaries = con.execute("SELECT id, path, format, architecture, functions, loops, traits "
                           "FROM binaries WHERE failure IS NULL ORDER BY path").fetchall()
    if not binaries:
        fail("no binary surveyed")
    image_columns = {"schema", "binary", "kind", "function_count", "loop_count", "loops",
                     "unresolved_jumps", "heap", "heap_clean"}
    for binary_id, path, fmt, arch, functions, loops, traits in binaries:
        doc = json.loads(subprocess.run([sim, "loops", "--json", path], check=True,
                                        capture_output=True, text=True).stdout)
        kind = fmt + (" " + arch if arch else "")
        if (kind, functions, loops) != (doc["kind"], doc["function_count"], doc["loop_count"]):
            fail("%s: %s" % (path, ((kind, functions, loops),
                                    (doc["kind"], doc["function_count"], doc["loop_count"]))))
        if json.loads(traits) != {k: v for k, v in doc.items() if k not in image_columns}:
            fail("%s: traits %s" % (path, traits))
        rows = con.execute(
            "SELECT l.id, l.number, f.name, f.start, l.header, l.blocks, l.instructions, "
            "l.entries, l.ranges, l.traits FROM loops l JOIN functions f ON f.id = l.function_id "
            "WHERE l.binary_id = ? ORDER BY l.number", (binary_id,)).fetchall()
        if len(rows) != len(doc["loops"]):
            fail("%s: %d loop rows, loops --json has %d" % (path, len(rows), len(doc["loops"])))
        for row, loop in zip(rows, doc["loops"]):
            loop_id = row[0]
            known = {"id", "function", "function_start", "function_address", "header_address",
                     "entry_count", "blocks", "instructions", "ranges", "range_addresses",
                     "painted", "forest"}
            want = (loop["id"], loop["function"], loop["function_start"],
                    int(loop["header_address"], 16), len(loop["blocks"]), loop["instructions"],
                    loop["entry_count"], loop["ranges"],
                    {k: v for k, v in loop.items() if k not in known})
            got = row[1:8] + (json.loads(row[8]), json.loads(row[9]))
            if got != want:
                fail("%s: loop %d: %s, loops --json says %s" % (path, loop["id"], got, want))
            nests = con.execute(
                "SELECT n.id, position, depth, parent, header, header_block, reducible, entries, "
                "exits, blocks, instructions, traits FROM nests n WHERE loop_id = ? "
                "ORDER BY position", (loop_id,)).fetchall()
            if len(nests) != len(loop["forest"]):
                fail("%s: loop %d: %d forest rows, %d in loops --json" %
                     (path, loop["id"], len(nests), len(loop["forest"])))
            for k, (nest, element) in enumerate(zip(nests, loop["forest"])):
                tags = [t for (t,) in con.execute("SELECT tag FROM tags WHERE nest_id = ? "
                                                  "ORDER BY tag", (nest[0],))]
                columns = {"depth", "parent", "header", "header_block", "reducible", "entries",
                           "entry_blocks", "exits", "block_count", "instructions", "tags"}
                want = (k, element["depth"], element["parent"], element["header"],
                        element["header_block"], int(element["reducible"]), element["entries"],
                        element["exits"], element["block_count"], element["instructions"],
                        {key: v for key, v in element.items() if key not in columns},
                        sorted(set(element.get("tags", []))))
                got = nest[1:7] + (json.loads(nest[7]), json.loads(nest[8]), nest[9], nest[10],
                                   json.loads(nest[11]), tags)
                if got != want:
                    fail("%s: loop %d, forest %d: %s, loops --json says %s" %
                         (path, loop["id"], k, got, want))
        print("ok %s: %d loops" % (path, len(rows)))


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "readme":
        check_readme(*sys.argv[2:])
    elif len(sys.argv) == 4 and sys.argv[1] == "loops-json":
        check_loops_json(*sys.argv[2:])
    else:
        fail(__doc__)


main()
