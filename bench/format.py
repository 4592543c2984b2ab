#!/usr/bin/env python3
"""Formatting speed of the text forms against the write limit.

Packs one file of random bytes (1 GiB by default, kept in /dev/shm so that
reading it costs next to nothing) in the hex form and in the string form,
writing filedata.c to --dir (a folder on the disk under test), and compares
each with two write limits: `cat` of a ready file of the output's size (the
output itself) into a new file in the same folder, and, as bench/run.py
takes it, writing as many bytes from a ready buffer in 1 MiB writes into a
new file there plus `cat` of the input.  Each command runs --runs times,
alternating with the others, after `sync` (so that each starts with no dirty
pages of the one before); the table gives the medians.  It also runs treepack with filedata.c
a link to /dev/null: the formatting alone.

    python3 bench/format.py [--treepack build/treepack] [--size-mib 1024]
                            [--dir build-bench] [--runs 3]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20


def timed(argv, cwd, stdout=subprocess.DEVNULL):
    """(wall, user, system) seconds of one run of `argv`, after sync."""
    subprocess.run(["sync"], check=True)
    before = os.times()
    start = time.perf_counter()
    proc = subprocess.run(argv, cwd=cwd, stdout=stdout, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    after = os.times()
    if proc.returncode != 0:
        sys.exit("%s failed: %s" % (" ".join(argv), proc.stderr.decode()[-2000:]))
    return (wall, after.children_user - before.children_user,
            after.children_system - before.children_system)


def write_limit(path, size):
    """Seconds to write `size` bytes from a ready buffer in 1 MiB writes."""
    buf = memoryview(bytes(MIB))
    subprocess.run(["sync"], check=True)
    start = time.perf_counter()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    left = size
    while left > 0:
        left -= os.write(fd, buf[: min(left, MIB)])
    os.close(fd)
    wall = time.perf_counter() - start
    os.unlink(path)
    return wall


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--treepack", default="build/treepack")
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--dir", default="build-bench")
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    tool = os.path.abspath(args.treepack)
    base = os.path.abspath(args.dir)
    os.makedirs(base, exist_ok=True)
    shm = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(dir=shm) as src, \
            tempfile.TemporaryDirectory(dir=base) as work:
        tree = os.path.join(src, "tree")
        os.makedirs(tree)
        with open(os.path.join(tree, "random.bin"), "wb") as f:
            for _ in range(args.size_mib):
                f.write(os.urandom(MIB))
        null = os.path.join(work, "null")
        os.makedirs(null)
        os.symlink("/dev/null", os.path.join(null, "filedata.c"))
        results = {}
        for form, flags in (("hex", []), ("strings", ["--strings"])):
            out = os.path.join(work, form)
            os.makedirs(out)
            pack = [tool] + flags + ["-s", tree]
            ready = os.path.join(work, "ready.c")
            copy = os.path.join(work, "copy.c")
            subprocess.run(pack, cwd=out, check=True, stdout=subprocess.DEVNULL)
            os.rename(os.path.join(out, "filedata.c"), ready)
            size = os.path.getsize(ready)
            rows = {"pack": [], "cat": [], "limit": [], "format only": []}
            for _ in range(args.runs):
                rows["pack"].append(timed(pack, out))
                os.unlink(os.path.join(out, "filedata.c"))
                with open(copy, "wb") as target:
                    rows["cat"].append(timed(["cat", ready], work, stdout=target))
                os.unlink(copy)
                read = timed(["cat", os.path.join(tree, "random.bin")], work)[0]
                rows["limit"].append((write_limit(os.path.join(work, "limit.out"), size) + read,
                                      0, 0))
                rows["format only"].append(timed(pack, null))
            os.unlink(ready)
            results[form] = (size, {k: [statistics.median(x[i] for x in v) for i in range(3)]
                                    for k, v in rows.items()})
            for k, (wall, user, system) in results[form][1].items():
                print("%-7s %-11s %6.2f s (user %.2f, system %.2f)" % (form, k, wall, user, system),
                      file=sys.stderr, flush=True)
        print("| Form | output | treepack | cat of the output | ratio | buffer write + read | "
              "ratio | formatting alone (to /dev/null), user |")
        print("|---|---|---|---|---|---|---|---|")
        for form, (size, r) in results.items():
            print("| %s | %.2f GiB | %.2f s | %.2f s | %.2fx | %.2f s | %.2fx | %.2f s |" % (
                form, size / (1024 * MIB), r["pack"][0], r["cat"][0], r["pack"][0] / r["cat"][0],
                r["limit"][0], r["pack"][0] / r["limit"][0], r["format only"][1]))


if __name__ == "__main__":
    main()
