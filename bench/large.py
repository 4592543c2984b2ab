#!/usr/bin/env python3
"""One large file (256 MiB of random bytes by default) in the default run and
in each output form: treepack's median wall time against the machine's limit
as bench/run.py takes it (writing as many bytes as the form writes, from a
ready buffer in 1 MiB writes into a new file on the same disk, plus `cat` of
the input), its peak RSS (from /usr/bin/time) and the output's size.  Runs
alternate between treepack and the limit; the table gives the medians.

    python3 bench/large.py [--treepack build/treepack] [--size-mib 256]
                           [--runs 5] [--dir DIR]
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import MIB, make_one_file, read_limit, run, write_limit  # noqa: E402

# (the form, its options, the files it writes)
FORMS = (
    ("default (hex)", [], ["filedata.c"]),
    ("`--strings`", ["--strings"], ["filedata.c"]),
    ("`--const --strings --sorted` (the string form as CMake ran it)",
     ["--const", "--strings", "--sorted"], ["filedata.c"]),
    ("`--const --asm --sorted` (CMake's default with GCC and Clang)",
     ["--const", "--asm", "--sorted"], ["filedata.S", "filedata.bin"]),
    ("`--binary part.bin` (a partition, with its index)", ["--binary", "part.bin"], ["part.bin"]),
)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--treepack", default=os.path.join(here, "..", "build", "treepack"))
    ap.add_argument("--size-mib", type=int, default=256)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--dir", default=None, help="work directory on the disk to measure")
    args = ap.parse_args()
    treepack = os.path.abspath(args.treepack)
    if not os.access(treepack, os.X_OK):
        sys.exit(f"no treepack at {treepack}: build it first (see README)")
    work = os.path.abspath(tempfile.mkdtemp(prefix="treepack-large-", dir=args.dir))
    try:
        tree = os.path.join(work, "huge")
        make_one_file(tree, args.size_mib * MIB, 3)
        limit_file = os.path.join(work, "limit.out")
        rows = []
        for name, options, outputs in FORMS:
            argv = [treepack] + options + ["-s", tree]
            paths = [os.path.join(work, f) for f in outputs]

            def clear():
                for path in paths:
                    if os.path.exists(path):
                        os.unlink(path)

            run(argv, work)  # warm-up, and the output's size
            size = sum(os.path.getsize(p) for p in paths)
            times, limits, rss = [], [], []
            for _ in range(args.runs):
                clear()
                t, r = run(argv, work)
                times.append(t)
                rss.append(r)
                limits.append(write_limit(limit_file, size) + read_limit(tree, work))
            clear()
            tp, lim = statistics.median(times), statistics.median(limits)
            rows.append((name, size, tp, lim, max(rss)))
            print(f"{name}: {tp:.3f} s (min {min(times):.3f}), limit {lim:.3f} s, "
                  f"peak RSS {max(rss) / 1024:.1f} MiB, output {size / MIB:.1f} MiB", flush=True)
        print()
        print(f"| one {args.size_mib} MiB file | output | treepack | limit | ratio | peak RSS |")
        print("|---|---|---|---|---|---|")
        for name, size, tp, lim, rss in rows:
            print(f"| {name} | {size / MIB:,.1f} MiB | {tp:.3f} s | {lim:.3f} s | {tp / lim:.2f}x | "
                  f"{rss / 1024:.1f} MiB |")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
