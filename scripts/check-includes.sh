#!/usr/bin/env bash
# Checks the back end's includes (apps/desktop/src) against its rooms table (src/rooms.txt): every
# include of the program's own headers, in either spelling ("…" or <…>), must reach the including
# file's own room or one its line allows. Also fails when a file lies in no room, when the table names
# a room or header the tree lacks, when its arrows loop, and when the table and the map in
# docs/architecture.md ("Who includes whom") differ. Prints each fault and exits 1 when any is found.
#
#   bash scripts/check-includes.sh [--src DIR] [--map FILE|none] [--write-map]
#
# --src: the source tree (its rooms.txt with it); --map: the architecture page holding the map;
# --write-map: copy the table's lines into the map instead of comparing them. The build runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 - "$@" <<'EOF'
import argparse
import pathlib
import posixpath
import re
import sys

parser = argparse.ArgumentParser(prog="check-includes.sh")
parser.add_argument("--src", default="apps/desktop/src")
parser.add_argument("--map", default="docs/architecture.md")
parser.add_argument("--write-map", action="store_true")
options = parser.parse_args()

SRC = pathlib.Path(options.src)
TABLE = SRC / "rooms.txt"
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h")
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
RULE = re.compile(r"^(\S+)\s*->\s*(.*)$")
ENTRY = re.compile(r"^(\S+?)(?:\s*\(([^)]*)\))?$")
MAP_HEADING = "### Who includes whom"

faults = []

# The rooms: every folder directly in commands/ stands for `commands/*/`.
groups = sorted(p.name + "/" for p in (SRC / "commands").iterdir() if p.is_dir()) if (SRC / "commands").is_dir() else []


def expand(room):
    if room == "commands/*/":
        return ["commands/" + g for g in groups]
    return [room]


def split_entries(text):
    # Commas inside "( … )" separate header names, not entries.
    entries, depth, current = [], 0, ""
    for ch in text:
        depth += ch == "("
        depth -= ch == ")"
        if ch == "," and depth == 0:
            entries.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        entries.append(current.strip())
    return entries


table_lines = []  # the rule lines as written, for the map
rules = []        # (line number, rule), a rule's indented continuation lines joined to it
for number, line in enumerate(TABLE.read_text(encoding="utf-8").splitlines(), 1):
    if not line.strip() or line.lstrip().startswith("#"):
        continue
    table_lines.append(line.rstrip())
    if line[0].isspace() and rules:
        rules[-1] = (rules[-1][0], rules[-1][1] + " " + line.strip())
    else:
        rules.append((number, line))

allowed = {}      # room -> {room it may include: None (all of it) or a set of header stems}
for number, line in rules:
    where = f"{TABLE}:{number}"
    m = RULE.match(line.strip())
    if not m:
        faults.append(f"{where}: not a line of the table: {line.strip()}")
        continue
    left, right = m.group(1), m.group(2).strip()
    rooms_here = expand(left)
    for room in rooms_here:
        allowed.setdefault(room, {})
    if right == "nothing":
        continue
    for entry in split_entries(right):
        e = ENTRY.match(entry)
        if not e:
            faults.append(f"{where}: not an entry: {entry}")
            continue
        stems = None if e.group(2) is None else {s.strip() for s in e.group(2).split(",") if s.strip()}
        for target in expand(e.group(1)):
            for room in rooms_here:
                if target == room:
                    continue
                have = allowed[room].get(target, set())
                if have is None or stems is None:
                    allowed[room][target] = None
                else:
                    allowed[room][target] = have | stems

ROOMS = sorted(allowed)
TOP = {p.name for p in SRC.iterdir()} if SRC.is_dir() else set()


def room_of(rel):
    best = None
    for room in ROOMS:
        if rel == room or (room.endswith("/") and rel.startswith(room)):
            if best is None or len(room) > len(best):
                best = room
    return best


def stem_in(room, rel):
    return posixpath.splitext(rel[len(room):])[0]


# The table against the tree: each room and each named header exists, and the arrows never loop.
for room in ROOMS:
    if not (SRC / room).exists():
        faults.append(f"{TABLE}: names {room}, which {SRC} does not hold")
    for target, stems in allowed[room].items():
        if target not in allowed:
            faults.append(f"{TABLE}: {room} may include {target}, which has no line of its own")
        for stem in sorted(stems or ()):
            if not any((SRC / target / (stem + s)).is_file() for s in (".hpp", ".h")):
                faults.append(f"{TABLE}: {room} may include {target}{stem}, which {SRC} does not hold")
        if target in ("core/posix/", "platform/linux/"):
            faults.append(f"{TABLE}: {room} may include {target}, which only its own files include")

state = {}


def visit(room, path):
    state[room] = "open"
    for target in allowed.get(room, {}):
        if state.get(target) == "open":
            faults.append(f"{TABLE}: the arrows loop: {' -> '.join(path + [room, target])}")
        elif target not in state:
            visit(target, path + [room])
    state[room] = "done"


for room in ROOMS:
    if room not in state:
        visit(room, [])


def resolve(rel, quoted, target):
    # As the compiler looks: a quoted name beside the including file first, then from src/.
    if quoted:
        beside = posixpath.normpath(posixpath.join(posixpath.dirname(rel), target))
        if not beside.startswith("../") and (SRC / beside).is_file():
            return beside
    name = posixpath.normpath(target)
    if name.split("/", 1)[0] in TOP:
        return name
    return None


checked = 0
for path in sorted(SRC.rglob("*")):
    if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
        continue
    rel = path.relative_to(SRC).as_posix()
    here = room_of(rel)
    if here is None:
        faults.append(f"{SRC / rel}: lies in no room; give its folder a line in {TABLE}")
        continue
    checked += 1
    for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
        m = INCLUDE.match(line)
        if not m:
            continue
        quoted = m.group(1) is not None
        target = resolve(rel, quoted, m.group(1) if quoted else m.group(2))
        if target is None:
            continue
        where = f"{SRC / rel}:{number}"
        there = room_of(target)
        if there == here:
            continue
        if there is None:
            faults.append(f"{where}: includes {target}, which lies in no room")
            continue
        if there not in allowed[here]:
            faults.append(f"{where}: includes {target}: {here} may not include {there}")
            continue
        stems = allowed[here][there]
        if stems is not None and stem_in(there, target) not in stems:
            faults.append(f"{where}: includes {target}: {here} may include only "
                          f"{', '.join(sorted(stems))} of {there}")

# The map: the first block after its heading holds the table's lines.
if options.map != "none":
    page = pathlib.Path(options.map)
    text = page.read_text(encoding="utf-8")
    block = re.search(re.escape(MAP_HEADING) + r"\n.*?^```\n(.*?)^```\n", text, re.S | re.M)
    wanted = "\n".join(table_lines) + "\n"
    if block is None:
        faults.append(f"{page}: has no block under \"{MAP_HEADING}\"")
    elif block.group(1) != wanted:
        if options.write_map:
            page.write_text(text[:block.start(1)] + wanted + text[block.end(1):], encoding="utf-8")
            print(f"check-includes: wrote the table into {page}")
        else:
            faults.append(f"{page}: \"{MAP_HEADING}\" differs from {TABLE}; "
                          "run bash scripts/check-includes.sh --write-map")

for fault in faults:
    print(fault)
if faults:
    print(f"check-includes: {len(faults)} fault(s)")
    sys.exit(1)
print(f"check-includes: {checked} files keep to their rooms' lines")
EOF
