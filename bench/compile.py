#!/usr/bin/env python3
"""Compile cost of the image: the hex form, the string form and the
assembler form (--asm: filedata.S pulling filedata.bin in with .incbin).

Makes trees of mixed text and binary files (1, 8 and 32 MiB by default),
packs each with treepack in each form, and compiles the result with gcc and
clang (-O2 -c), measuring the compiler's wall time (median of --runs) and
peak memory with /usr/bin/time.  Also times treepack itself in each form
(median of --runs).

    python3 bench/compile.py [--treepack build/treepack] [--sizes 1,8,32]
                             [--compilers gcc,clang] [--runs 5]
                             [--forms hex,strings,asm]
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
WORDS = ("status device network value config update sensor firmware signal "
         "<div class=\"row\"> </div> function(x) { return x; } var let const "
         "{ \"id\": 12, \"name\": \"eth0\" }, color: #246; margin: 0 auto;").split(" ")


def make_tree(root, size, rng):
    """Half text (HTML/CSS/JS-like words), half random bytes, in files of
    4-256 KiB spread over a few directories."""
    made = 0
    n = 0
    while made < size:
        part = min(rng.randint(4 << 10, 256 << 10), size - made)
        d = os.path.join(root, "d%d" % (n % 7))
        os.makedirs(d, exist_ok=True)
        if n % 2 == 0:
            text = []
            length = 0
            while length < part:
                w = rng.choice(WORDS)
                text.append(w)
                length += len(w) + 1
            data = " ".join(text).encode()[:part]
            name = "page%d.html" % n
        else:
            data = rng.randbytes(part)
            name = "blob%d.bin" % n
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
        made += len(data)
        n += 1


def timed(argv, cwd):
    """(wall seconds, peak RSS in MiB) of one run of `argv`."""
    out = os.path.join(cwd, ".time")
    start = time.perf_counter()
    proc = subprocess.run(["/usr/bin/time", "-o", out, "-f", "%M"] + argv, cwd=cwd,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit("%s failed: %s" % (" ".join(argv), proc.stderr.decode()[-2000:]))
    with open(out) as f:
        rss = int(f.read().split()[-1]) / 1024
    os.unlink(out)
    return wall, rss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--treepack", default="build/treepack")
    ap.add_argument("--sizes", default="1,8,32")
    ap.add_argument("--compilers", default="gcc,clang")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--forms", default="hex,strings,asm")
    args = ap.parse_args()
    forms = args.forms.split(",")
    tool = os.path.abspath(args.treepack)
    rng = random.Random(1)
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for size in [int(s) for s in args.sizes.split(",")]:
            tree = os.path.join(tmp, "tree%d" % size)
            os.makedirs(tree)
            make_tree(tree, size * MIB, rng)
            for form, flags, source in (("hex", [], "filedata.c"),
                                        ("strings", ["--strings"], "filedata.c"),
                                        ("asm", ["--asm"], "filedata.S")):
                if form not in forms:
                    continue
                work = os.path.join(tmp, "%s%d" % (form, size))
                os.makedirs(work)
                runs = [timed([tool] + flags + ["-s", tree], work)[0] for _ in range(args.runs)]
                text = os.path.getsize(os.path.join(work, source))
                row = {"size": size, "form": form, "tool": statistics.median(runs), "text": text}
                for cc in args.compilers.split(","):
                    # The median of --runs compiles: the first one also finds
                    # the binary and the object file's blocks cold.
                    compiles = [timed([cc, "-O2", "-c", source, "-o", "filedata.o"], work)
                                for _ in range(args.runs)]
                    wall = statistics.median(w for w, _ in compiles)
                    rss = max(r for _, r in compiles)
                    row[cc] = (wall, rss)
                    print("%3d MiB %-7s %-5s %7.2f s %7.0f MiB" % (size, form, cc, wall, rss),
                          file=sys.stderr, flush=True)
                rows.append(row)
    compilers = args.compilers.split(",")
    print("| Tree | form | treepack | text | " +
          " | ".join("%s s/MiB | %s MiB peak" % (c, c) for c in compilers) + " |")
    print("|---|---|---|---|" + "---|---|" * len(compilers))
    for r in rows:
        cells = []
        for c in compilers:
            wall, rss = r[c]
            cells += ["%.3f" % (wall / r["size"]), "%.0f" % rss]
        print("| %d MiB | %s | %.3f s | %.1f MiB | %s |" % (
            r["size"], r["form"], r["tool"], r["text"] / MIB, " | ".join(cells)))
    by = {(r["size"], r["form"]): r for r in rows}
    for size in sorted({r["size"] for r in rows}):
        for slow, fast in (("hex", "strings"), ("strings", "asm")):
            if (size, slow) not in by or (size, fast) not in by:
                continue
            a, b = by[(size, slow)], by[(size, fast)]
            for c in compilers:
                print("%d MiB, %s: %s %.1fx faster to compile than %s, %.1fx less memory; "
                      "treepack %.3f s (%s) vs %.3f s (%s)" % (
                          size, c, fast, a[c][0] / b[c][0], slow, a[c][1] / b[c][1],
                          a["tool"], slow, b["tool"], fast))


if __name__ == "__main__":
    main()
