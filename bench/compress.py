#!/usr/bin/env python3
"""--gzip on every core, with and without the cache, beside gzip -9.

A tree shaped like a code editor's web distribution is made, the same on
every run (about 2,000 files and 100 MB; most bytes in JavaScript-like text
files between 64 KiB and 4 MiB, the largest 13 MB; text that compresses as
real scripts do, made from a fixed seed).  Side by side, the minimum of
--runs runs each (hyperfine):

- the plain pack: treepack --const --strings --sorted;
- the same with --index (no --gzip): the index's cost beside the plain pack,
  the two run by turns (--rounds rounds; minimum and median of each), as
  the machine's load moves both alike; each run replaces the last one's
  output, as a rebuild does, and again with the old output removed before
  each run (untimed), which leaves out what the file system takes to give
  the old file's blocks back;
- gzip -9 over the same files one after another (one process, xargs);
- treepack --gzip --index with a cold cache (emptied before each run);
- the same after one 1 MiB script's edit, with a warm cache (each run edits
  the script anew, so it is compressed again and the rest found), beside the
  plain pack once more;
- peak memory (/usr/bin/time -v's maximum resident set size) with --gzip
  --index on the tree, and on one 1 GiB text file;
- system calls per file of the default run on 10,000 small files
  (strace -c -f, where strace is installed).

    python3 bench/compress.py [--treepack build/treepack] [--runs 5] [--rounds 30] [--no-huge]
"""

import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import walk  # noqa: E402  bench/walk.py: its runs by turns

WORDS = ("function return const let var this null undefined true false if else for while "
         "new typeof instanceof switch case break default class extends super import export "
         "from async await yield try catch finally throw delete void in of").split()


def vocabulary(rng):
    """Identifiers as a bundler leaves them: a few thousand, short and long."""
    names = set()
    while len(names) < 3000:
        n = rng.choice([1, 2, 2, 3, 5, 8, 12])
        names.add("".join(rng.choice("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_$")
                          for _ in range(n)))
    return sorted(names)


def statements(rng, names, count):
    """Distinct lines of script-like text to draw files from."""
    out = []
    for _ in range(count):
        a, b, c = rng.choice(names), rng.choice(names), rng.choice(names)
        form = rng.randrange(8)
        if form == 0:
            s = "%s %s(%s,%s){return %s.%s(%s)}" % (rng.choice(WORDS), a, b, c, b, a, c)
        elif form == 1:
            s = "const %s=%s.%s||{};%s.%s=%d;" % (a, b, c, a, c, rng.randrange(100000))
        elif form == 2:
            s = 'if(%s===%s){%s("%s %s")}else{%s+=%d}' % (a, b, c, rng.choice(WORDS), b, a,
                                                       rng.randrange(1000))
        elif form == 3:
            s = "%s.prototype.%s=function(%s){this.%s=%s;return this};" % (a, b, c, b, c)
        elif form == 4:
            s = '"%s":{"%s":%d,"%s":"%s"},' % (a, b, rng.randrange(10**6), c, rng.choice(names))
        elif form == 5:
            s = "for(let %s=0;%s<%s.length;%s++){%s[%s]=%s(%s[%s])}" % (a, a, b, a, c, a, b, c, a)
        elif form == 6:
            s = "/* %s */" % " ".join(rng.choice(names + WORDS) for _ in range(rng.randrange(3, 12)))
        else:
            s = "export{%s as %s,%s};" % (a, b, c)
        out.append(s)
    return out


def text(rng, lines, size):
    parts, n = [], 0
    while n < size:
        line = rng.choice(lines)
        parts.append(line)
        n += len(line) + 1
    return ("\n".join(parts) + "\n").encode()[:size]


def make_tree(root):
    """About 2,000 files and 100 MB, the same every time."""
    rng = random.Random(2026)
    names = vocabulary(rng)
    lines = statements(rng, names, 20000)
    sizes = [13 << 20]  # the largest
    sizes += [rng.randint(1 << 20, 4 << 20) for _ in range(12)]
    sizes += [rng.randint(64 << 10, 1 << 20) for _ in range(90)]
    sizes += [int(rng.paretovariate(1.2) * 1500) % (64 << 10) + 100 for _ in range(1800)]
    folders = ["out", "out/vs", "out/vs/editor", "out/vs/workbench", "out/vs/base", "out/media",
               "out/nls", "extensions", "extensions/theme", "extensions/markdown"]
    for i, size in enumerate(sizes):
        folder = folders[rng.randrange(len(folders))]
        ext = rng.choice([".js", ".js", ".js", ".css", ".json", ".html", ".svg"])
        if size > 64 << 10:
            ext = ".js"
        path = os.path.join(root, folder, "f%04d%s" % (i, ext))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(text(rng, lines, size))
    # The 1 MiB script edited for the warm runs.
    with open(os.path.join(root, "out", "edited.js"), "wb") as f:
        f.write(text(rng, lines, 1 << 20))


def hyperfine(commands, runs, cwd, prepare=None):
    """The minimum of `runs` runs of each command, in seconds."""
    export = os.path.join(cwd, "hyperfine.json")
    args = ["hyperfine", "--style", "none", "--runs", str(runs), "--export-json", export]
    if prepare:
        args += ["--prepare", prepare]
    subprocess.run(args + commands, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
    import json
    with open(export) as f:
        return [min(r["times"]) for r in json.load(f)["results"]]


def peak_rss(command, cwd, elapsed=False):
    """/usr/bin/time -v's maximum resident set size, in MiB (and the wall time)."""
    r = subprocess.run(["/usr/bin/time", "-v"] + command, cwd=cwd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True, check=True)
    kb = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr).group(1))
    if not elapsed:
        return kb / 1024
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (.*)", r.stderr).group(1)
    seconds = sum(float(part) * 60 ** i for i, part in enumerate(reversed(wall.split(":"))))
    return kb / 1024, seconds


def syscalls_per_file(tool, work):
    """System calls of the default run per file of a tree of 10,000 small files."""
    small = os.path.join(work, "small")
    for d in range(100):
        os.makedirs(os.path.join(small, "d%02d" % d))
        for f in range(100):
            with open(os.path.join(small, "d%02d" % d, "f%03d.txt" % f), "wb") as out:
                out.write(b"x" * (100 + f))
    counts = os.path.join(work, "strace.txt")
    subprocess.run(["strace", "-c", "-f", "-o", counts, tool, "-s", small], cwd=work,
                   check=True, stdout=subprocess.DEVNULL)
    calls = {}
    for line in open(counts):
        fields = line.split()
        if len(fields) >= 5 and fields[3].isdigit():
            calls[fields[-1]] = int(fields[3])
    return calls


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--treepack", default=os.path.join(SOURCE, "build", "treepack"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=30,
                        help="rounds of the plain pack and --index by turns")
    parser.add_argument("--no-huge", action="store_true", help="skip the 1 GiB file")
    args = parser.parse_args()
    tool = os.path.abspath(args.treepack)
    for needed in ("hyperfine", "gzip", "xargs"):
        if shutil.which(needed) is None:
            sys.exit("bench/compress.py needs %s" % needed)
    work = tempfile.mkdtemp(prefix="treepack-gzip-bench-")
    try:
        tree = os.path.join(work, "tree")
        make_tree(tree)
        os.sync()  # the tree's writing back out of the way of the timings
        files = sum(len(f) for _, _, f in os.walk(tree))
        size = sum(os.path.getsize(os.path.join(d, n)) for d, _, f in os.walk(tree) for n in f)
        print("tree: %d files, %.1f MB, largest 13.0 MB; %d cores usable" %
              (files, size / 1e6, len(os.sched_getaffinity(0))))
        cache = os.path.join(work, "cache")
        edited = os.path.join(tree, "out", "edited.js")
        edit = ("%s -c 'import os,random; p=\"%s\"; b=bytearray(open(p,\"rb\").read()); "
                "b[:32]=(\"/*%%030d*/\" %% random.randrange(10**29)).encode(); "
                "open(p,\"wb\").write(b)'" % (sys.executable, edited))
        plain = "%s --const --strings --sorted -s %s" % (tool, tree)
        indexed = "%s --index --const --strings --sorted -s %s" % (tool, tree)
        gzip9 = "cd %s && find . -type f -print0 | sort -z | xargs -0 gzip -9 -c > /dev/null" % tree
        packed = "%s --gzip --index --const --strings --sorted --cache %s -s %s" % (tool, cache, tree)
        # The comparators in the same hyperfine run as what they are held
        # against (the preparation, harmless to them, runs before each).
        t_plain, t_gzip9, t_cold = hyperfine([plain, gzip9, packed], args.runs, work,
                                             prepare="rm -rf %s" % cache)
        pair = {"plain": plain, "indexed": indexed}
        turns = walk.timings(pair, work, args.rounds, "true")
        fresh = walk.timings(pair, work, args.rounds, "rm -f filedata.c")
        subprocess.run(packed, shell=True, cwd=work, check=True)  # warm the cache
        t_plain2, t_warm = hyperfine([plain, packed], args.runs, work, prepare=edit)
        (t_one,) = hyperfine([packed + " --jobs 1"], 1, work, prepare="rm -rf %s" % cache)
        rss_tree = peak_rss(["sh", "-c", "rm -rf %s && %s" % (cache, packed)], work)
        print("plain pack (--const --strings --sorted)      %7.3f s" % t_plain)
        for what, timed in (("", turns), (", no old output", fresh)):
            base, indexed_t = timed["plain"], timed["indexed"]
            print("--index, no --gzip, by turns with the plain pack%s %7.3f s  (%.2fx its %.3f s);"
                  " medians %.3f s, %.3f s (%.2fx)" %
                  (what, indexed_t.min, indexed_t.min / base.min, base.min, indexed_t.median,
                   base.median, indexed_t.median / base.median))
        print("gzip -9, the files one after another          %7.3f s" % t_gzip9)
        print("--gzip --index, cold cache                    %7.3f s  (%.2fx gzip -9)" %
              (t_cold, t_cold / t_gzip9))
        print("--gzip --index, cold cache, --jobs 1          %7.3f s" % t_one)
        print("--gzip --index, warm cache, one 1 MiB edit    %7.3f s  (%.2fx the plain pack's"
              " %.3f s beside it)" % (t_warm, t_warm / t_plain2, t_plain2))
        print("peak RSS, --gzip --index on the tree          %7.1f MiB" % rss_tree)
        if not args.no_huge:
            huge = os.path.join(work, "huge")
            os.makedirs(huge)
            rng = random.Random(1)
            lines = statements(rng, vocabulary(rng), 20000)
            with open(os.path.join(huge, "huge.js"), "wb") as f:
                block = text(rng, lines, 64 << 20)
                for i in range(16):
                    f.write(block[i:] + block[:i])
            rss_huge, seconds = peak_rss([tool, "--gzip", "-s", huge], work, elapsed=True)
            print("peak RSS, --gzip on one 1 GiB file            %7.1f MiB  (%.1f s)" %
                  (rss_huge, seconds))
        if shutil.which("strace"):
            calls = syscalls_per_file(tool, work)
            per = {k: v / 10000 for k, v in calls.items() if k != "total"}
            print("system calls per file, default run, 10,000 small files: %.2f (%s)" %
                  (sum(per.values()), ", ".join("%s %.2f" % (k, v) for k, v in
                                               sorted(per.items(), key=lambda kv: -kv[1])[:5])))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
