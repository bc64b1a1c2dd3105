#!/usr/bin/env python3
"""Prints, for every area of src/ that has rooms (sub-folders), the include arrows between its rooms and how many
of them run back up: an arrow runs back up when it closes a cycle, that is when the room it points to also reaches
the room it comes from. Rooms on floors have none. Each file directly in the area's folder is a room of its own
(a header and its source count as one). A quoted include is resolved as the compiler does: beside the including
file first, then under src/.

    scripts/room-arrows.py            every area with rooms
    scripts/room-arrows.py browser    one area, with its back-up arrows listed
"""
import os
import re
import sys
from collections import defaultdict
from pathlib import Path

SRC = Path(__file__).resolve().parent.parent / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def room_of(area: str, relative: Path) -> str | None:
    parts = relative.parts
    if parts[0] != area:
        return None
    # A file directly in the area's folder is a room of its own (the area's face header, its command table...).
    return parts[1] if len(parts) > 2 else Path(parts[1]).stem + " (top)"


def resolved(path: Path, written: str) -> Path:
    """The file under src/ that `#include "written"` in `path` reads: beside it when it is there, else under src/."""
    beside = Path(os.path.normpath(path.parent / written))
    if beside.is_file() and beside.is_relative_to(SRC):
        return beside.relative_to(SRC)
    return Path(os.path.normpath(written))


def arrows_of(area: str) -> dict[tuple[str, str], list[str]]:
    arrows: dict[tuple[str, str], list[str]] = defaultdict(list)
    for path in sorted((SRC / area).rglob("*")):
        if path.suffix not in (".h", ".cc"):
            continue
        relative = path.relative_to(SRC)
        source = room_of(area, relative)
        for target_text in INCLUDE.findall(path.read_text(errors="replace")):
            target = resolved(path, target_text)
            if not target.parts or target.parts[0] != area:
                continue
            target_room = room_of(area, target)
            if target_room is not None and target_room != source:
                arrows[(source, target_room)].append(f"{relative} -> {target_text}")
    return arrows


def reaches(graph: dict[str, set[str]], start: str, goal: str) -> bool:
    seen, stack = set(), [start]
    while stack:
        room = stack.pop()
        if room == goal:
            return True
        if room in seen:
            continue
        seen.add(room)
        stack.extend(graph.get(room, ()))
    return False


def report(area: str, detail: bool) -> int:
    arrows = arrows_of(area)
    graph: dict[str, set[str]] = defaultdict(set)
    for source, target in arrows:
        graph[source].add(target)
    back_up = sorted(pair for pair in arrows if reaches(graph, pair[1], pair[0]))
    print(f"{area}: {len(arrows)} arrows between rooms, {len(back_up)} back up")
    if detail:
        for source, target in back_up:
            print(f"  {source} -> {target}")
            for include in arrows[(source, target)]:
                print(f"    {include}")
    return len(back_up)


def main() -> int:
    wanted = sys.argv[1:]
    areas = wanted or sorted(p.name for p in SRC.iterdir() if p.is_dir() and any(q.is_dir() for q in p.iterdir()))
    for area in areas:
        try:
            report(area, detail=bool(wanted))
        except BrokenPipeError:
            return 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
