#!/usr/bin/env python3
"""Compiles each test file alone, as its test executable compiles it (same flags, same precompiled header), and
prints the slowest. Unity builds hide how heavy one file is; this is the figure to keep under a few seconds.

usage: scripts/test-file-times.py [build-folder] [how-many]   (the folder must have been built once)
"""
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
count = int(sys.argv[2]) if len(sys.argv) > 2 else 10
commands = json.load(open(os.path.join(build, "compile_commands.json")))


def sources_of(entry):
    """The files a compile entry compiles: the entry's own, or those a unity file includes."""
    path = entry["file"]
    if "/Unity/unity_" not in path:
        return [path]
    return re.findall(r'#include "([^"]+)"', open(path).read())


timings = []
failed = False
with tempfile.TemporaryDirectory() as scratch:
    output = os.path.join(scratch, "alone.o")
    for entry in commands:
        for source in sources_of(entry):
            if not source.endswith("_test.cc"):
                continue
            args = shlex.split(entry["command"])
            args[args.index("-o") + 1] = output
            args[args.index("-c") + 1] = source
            start = time.monotonic()
            done = subprocess.run(args, cwd=entry["directory"], capture_output=True)
            seconds = time.monotonic() - start
            if done.returncode != 0:
                print(f"{source} does not compile alone:\n{done.stderr.decode()[:2000]}", file=sys.stderr)
                failed = True
                continue
            timings.append((seconds, os.path.relpath(source, os.path.dirname(build))))

timings.sort(reverse=True)
print(f"{len(timings)} test files; the {min(count, len(timings))} slowest compiled alone:")
for seconds, source in timings[:count]:
    print(f"  {seconds:6.1f} s  {source}")
sys.exit(1 if failed else 0)
