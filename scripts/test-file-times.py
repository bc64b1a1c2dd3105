#!/usr/bin/env python3
"""Compiles each test file alone, as its test executable compiles it (same flags, same precompiled header), and
prints the slowest. Unity builds hide how heavy one file is; this is the figure to keep under a few seconds.

usage: scripts/test-file-times.py [build-folder] [how-many] [jobs]   (the folder must have been built once)
Run it pinned to as many cores as jobs (taskset -c 0,1 ... 10 2) for figures that compare between runs.
"""
import concurrent.futures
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
jobs = int(sys.argv[3]) if len(sys.argv) > 3 else 1
commands = json.load(open(os.path.join(build, "compile_commands.json")))


def sources_of(entry):
    """The files a compile entry compiles: the entry's own, or those a unity file includes."""
    path = entry["file"]
    if "/Unity/unity_" not in path:
        return [path]
    return re.findall(r'#include "([^"]+)"', open(path).read())


def compile_alone(entry, source, scratch):
    """Seconds to compile `source` alone with the flags of `entry`, or the compiler's complaint."""
    args = shlex.split(entry["command"])
    args[args.index("-o") + 1] = os.path.join(scratch, source.replace("/", "_") + ".o")
    args[args.index("-c") + 1] = source
    start = time.monotonic()
    done = subprocess.run(args, cwd=entry["directory"], capture_output=True)
    seconds = time.monotonic() - start
    return seconds, (done.stderr.decode()[:2000] if done.returncode else None)


work = [(entry, source) for entry in commands for source in sources_of(entry) if source.endswith("_test.cc")]
timings = []
failed = False
with tempfile.TemporaryDirectory() as scratch, concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    results = pool.map(lambda item: (item[1], *compile_alone(item[0], item[1], scratch)), work)
    for source, seconds, complaint in results:
        if complaint:
            print(f"{source} does not compile alone:\n{complaint}", file=sys.stderr)
            failed = True
            continue
        timings.append((seconds, os.path.relpath(source, os.path.dirname(build))))

timings.sort(reverse=True)
print(f"{len(timings)} test files; the {min(count, len(timings))} slowest compiled alone:")
for seconds, source in timings[:count]:
    print(f"  {seconds:6.1f} s  {source}")
sys.exit(1 if failed else 0)
