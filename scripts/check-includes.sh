#!/usr/bin/env bash
# Checks the back end's rooms (apps/desktop/src) against their order: an #include "…" may only reach
# its own room or a lower one, and two command groups never include each other. Prints each offending
# include as file:line and exits 1 when any is found, or when an exception below is no longer needed.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 - "$@" <<'EOF'
import pathlib
import re
import sys

SRC = pathlib.Path("apps/desktop/src")

# Lowest first. A room is a path prefix under src/ (the longest matching one wins); rooms on one line
# share a rank, and an include between two rooms of one rank is refused as well.
ORDER = [
    ["core"],
    # The POSIX bodies of core's interfaces: nothing includes them, they include core's headers.
    ["core/posix"],
    ["platform"],
    ["platform/linux"],
    ["ipc"],
    # The media server and the local-file rules: core only; the shell starts them.
    ["serve"],
    ["app"],
    # The self-updater: the release feed, signatures, download and install, and the page's updater
    # operations, which the shell hands its calls to; app and core below it.
    ["update"],
    # Command groups: the ffmpeg and ffprobe runs and the notice sinks, then the sound, the recorder,
    # recording control with the recordings on disk, and the runs over recordings. The groups on the
    # first line stand alone.
    ["commands/tools", "commands/game", "commands/hotkeys", "commands/overlay", "commands/auth"],
    ["commands/audio"],
    ["commands/capture"],
    ["commands/record"],
    ["commands/media"],
    # settings.cpp and system.cpp.
    ["commands"],
    # Start-up (the composition root and the command table) is the one room that includes the command
    # groups as a whole; the GTK shell is the other half the program's main() joins, and neither
    # includes the other.
    ["startup", "shell"],
    ["main.cpp"],
]

# Rooms that nothing outside them includes, whatever their rank.
SEALED = ["platform/linux", "core/posix"]

# Upward includes the tree still has: (file, included prefix, why).
EXCEPTIONS = []

RANK = {room: rank for rank, rooms in enumerate(ORDER) for room in rooms}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def room_of(rel):
    best = None
    for room in RANK:
        if rel == room or rel.startswith(room + "/"):
            if best is None or len(room) > len(best):
                best = room
    return best


def group_of(room):
    return room if room.startswith("commands/") else None


faults = []
used = set()
group_uses = {}  # (from group, to group) -> first "file:line"
for path in sorted(SRC.rglob("*")):
    if path.suffix not in (".cpp", ".hpp", ".h") or not path.is_file():
        continue
    rel = path.relative_to(SRC).as_posix()
    here = room_of(rel)
    if here is None:
        faults.append(f"{SRC / rel}: lies in no room of the order; add its folder to scripts/check-includes.sh")
        continue
    for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
        m = INCLUDE.match(line)
        if not m:
            continue
        target = m.group(1)
        there = room_of(target)
        if there is None or there == here:
            continue
        where = f"{SRC / rel}:{number}"
        if group_of(here) and group_of(there):
            group_uses.setdefault((here, there), where)
        exception = next((e for e in EXCEPTIONS if e[0] == rel and target.startswith(e[1])), None)
        if exception:
            used.add(exception)
            continue
        if there in SEALED:
            faults.append(f"{where}: includes {target}: nothing outside {there}/ includes it")
        elif RANK[there] > RANK[here]:
            faults.append(f"{where}: includes {target}: {here}/ sits below {there}/")
        elif RANK[there] == RANK[here]:
            faults.append(f"{where}: includes {target}: {here}/ and {there}/ stand side by side")

for (a, b), where in sorted(group_uses.items()):
    if a < b and (b, a) in group_uses:
        faults.append(f"{where}: {a}/ and {b}/ include each other (and {group_uses[(b, a)]})")

for exception in EXCEPTIONS:
    if exception not in used:
        faults.append(f"exception no longer needed: {exception[0]} -> {exception[1]}; remove it from scripts/check-includes.sh")

for fault in faults:
    print(fault)
if faults:
    print(f"check-includes: {len(faults)} fault(s)")
    sys.exit(1)
print(f"check-includes: the rooms keep their order ({len(EXCEPTIONS)} exceptions)")
EOF
