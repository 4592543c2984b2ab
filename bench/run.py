#!/usr/bin/env python3
"""Benchmark of treepack against the machine's limit and against xxd -i.

The limit for a tree is the time to write N bytes (N = the size of the
filedata.c that treepack produces) from a ready buffer in 1 MiB writes into a
new file on the same disk, plus the time to read the input (cat FILE for one
file, tar -cf - TREE | cat for many).  Runs alternate between treepack and
the limit so that drift of the machine's speed hits both alike; medians are
printed, with the ratio of the medians and the median of the paired ratios.

    python3 bench/run.py [--treepack build/treepack] [--runs 11] [--dir DIR]

DIR (default: a new directory under /tmp) must be on the disk to measure.
It exits 0 whether or not the bounds are met.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20


def settle():
    """Writes back what earlier runs left dirty, so that a run does not pay
    for the write-back of the one before it."""
    os.sync()


def run(argv, cwd, stdout=subprocess.DEVNULL):
    """Runs a command under /usr/bin/time once the disk has settled; returns
    (wall seconds, peak RSS in KiB).  The RSS comes from time, which starts
    the command from its own small process."""
    settle()
    rss_file = os.path.join(cwd, ".rss")
    start = time.perf_counter()
    proc = subprocess.run(["/usr/bin/time", "-o", rss_file, "-f", "%M"] + argv, cwd=cwd,
                          stdout=stdout, stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit(f"{argv[0]} failed with status {proc.returncode}")
    with open(rss_file) as f:
        rss = int(f.read().split()[-1])
    os.unlink(rss_file)
    return wall, rss


def write_limit(path, size):
    """Seconds to write `size` bytes from a ready buffer in 1 MiB writes."""
    buf = memoryview(bytes(MIB))
    settle()
    start = time.perf_counter()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    left = size
    while left > 0:
        left -= os.write(fd, buf[: min(left, MIB)])
    os.close(fd)
    wall = time.perf_counter() - start
    os.unlink(path)
    return wall


def read_limit(tree, work):
    """Seconds to read the input tree."""
    entries = os.listdir(tree)
    if len(entries) == 1 and os.path.isfile(os.path.join(tree, entries[0])):
        cmd = f"cat '{os.path.join(tree, entries[0])}' > /dev/null"
    else:
        cmd = f"tar -cf - -C '{tree}' . | cat > /dev/null"
    settle()
    start = time.perf_counter()
    subprocess.run(["sh", "-c", cmd], cwd=work, check=True)
    return time.perf_counter() - start


def make_one_file(root, size, seed):
    os.makedirs(root)
    rng = random.Random(seed)
    with open(os.path.join(root, "big.bin"), "wb") as f:
        left = size
        while left > 0:
            n = min(left, 4 * MIB)
            f.write(rng.randbytes(n))
            left -= n


def make_many_files(root, dirs, files, seed):
    rng = random.Random(seed)
    for d in range(dirs):
        os.makedirs(os.path.join(root, f"dir{d:03d}"))
    for i in range(files):
        path = os.path.join(root, f"dir{i % dirs:03d}", f"asset{i:05d}.dat")
        with open(path, "wb") as f:
            f.write(rng.randbytes(rng.randint(1000, 8000)))


def median(xs):
    return statistics.median(xs)


def compare(name, treepack, tree, work, runs, limit_of_pack, bound, aim):
    """Alternates treepack and the limit; prints them and returns the ratio
    of the medians and treepack's median."""
    out = os.path.join(work, "filedata.c")
    run([treepack, "-s", tree], work)  # warm-up: caches, and the output size
    size = os.path.getsize(out)
    tp, lim, ratios, rss = [], [], [], []
    for _ in range(runs):
        os.unlink(out)  # both write a new file
        t, r = run([treepack, "-s", tree], work)
        l = limit_of_pack(size)
        tp.append(t)
        lim.append(l)
        rss.append(r)
        ratios.append(t / l)
    ratio = median(tp) / median(lim)
    print(f"{name}: output {size / MIB:.1f} MiB")
    print(f"  treepack  median {median(tp):.3f} s (min {min(tp):.3f}, max {max(tp):.3f}), "
          f"peak RSS {max(rss) / 1024:.1f} MiB")
    print(f"  limit     median {median(lim):.3f} s (min {min(lim):.3f}, max {max(lim):.3f})")
    print(f"  ratio     {ratio:.2f}x of the limit (paired median {median(ratios):.2f}x, "
          f"best against best {min(tp) / min(lim):.2f}x); bound {bound}x, aim {aim}x")
    return ratio, median(tp)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--treepack", default=os.path.join(here, "..", "build", "treepack"))
    ap.add_argument("--runs", type=int, default=11)
    ap.add_argument("--dir", default=None, help="work directory on the disk to measure")
    ap.add_argument("--no-xxd", action="store_true", help="skip the slow xxd comparison")
    args = ap.parse_args()
    treepack = os.path.abspath(args.treepack)
    if not os.access(treepack, os.X_OK):
        sys.exit(f"no treepack at {treepack}: build it first (see README)")

    # Absolute, as the runs take it from inside it.
    work = tempfile.mkdtemp(prefix="treepack-bench-", dir=os.path.abspath(args.dir) if args.dir else None)
    try:
        one = os.path.join(work, "one")
        many = os.path.join(work, "many")
        huge = os.path.join(work, "huge")
        print("making the trees ...", flush=True)
        make_one_file(one, 64 * MIB, 1)
        make_many_files(many, 100, 10000, 2)
        make_one_file(huge, 256 * MIB, 3)
        limit_file = os.path.join(work, "limit.out")

        def limit_for(tree):
            return lambda size: write_limit(limit_file, size) + read_limit(tree, work)

        ok = True
        r1, t1 = compare("one 64 MiB file", treepack, one, work, args.runs, limit_for(one), 1.5, 1.2)
        ok &= r1 <= 1.5
        r2, _ = compare("10,000 files of 1-8 KB in 100 directories", treepack, many, work, args.runs,
                     limit_for(many), 1.25, 1.0)
        ok &= r2 <= 1.25

        if not args.no_xxd and shutil.which("xxd"):
            # treepack's side is its median from the first comparison, on the
            # same file: a writer timed right after xxd pays for the disk's
            # after-effects of xxd's own 400 MB output (seen here on the
            # limit writer too).
            big = os.path.join(one, "big.bin")
            xs = []
            for _ in range(3):
                out = os.path.join(work, "xxd.out")
                if os.path.exists(out):
                    os.unlink(out)
                with open(out, "wb") as f:
                    xs.append(run(["xxd", "-i", big], work, stdout=f)[0])
            os.unlink(out)
            speedup = median(xs) / t1
            print(f"xxd -i on the 64 MiB file: median {median(xs):.2f} s (min {min(xs):.2f}, "
                  f"max {max(xs):.2f}); treepack {t1:.3f} s: {speedup:.0f}x faster (bound 25x)")
            ok &= speedup >= 25
        # Peak memory does not depend on where the output goes: send this
        # one to /dev/null rather than 1.5 GiB to the disk.
        null_dir = os.path.join(work, "null")
        os.makedirs(null_dir)
        os.symlink("/dev/null", os.path.join(null_dir, "filedata.c"))
        _, rss = run([treepack, "-s", huge], null_dir)
        print(f"one 256 MiB file: peak RSS {rss / 1024:.1f} MiB (bound 16 MiB)")
        ok &= rss <= 16 * 1024

        # A benchmark, not a test: the figures are the machine's as much as
        # the tool's, so a missed bound is said, not failed on.
        print("all bounds met" if ok else "SOME BOUNDS MISSED")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
