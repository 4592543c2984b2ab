#!/usr/bin/env python3
"""The walk at the disk's pace: treepack beside tar, the write limit and itself.

Three parts, side by side in one run, in a temporary folder on the disk under
test (--dir; the trees and every output in it):

1. --files small files (100-2,000 bytes of fixed pseudo-random contents) in
   --dirs folders: the default run (`treepack -s tree`) beside
   `tar -cf - tree | cat > /dev/null` (target: at most 0.8x tar's time), and
   the system calls of each, from one run under `strace -f -y`: those made on
   the regular files themselves per file (target for treepack: at most 5),
   all calls per file, and the calls by what they were made on (the files,
   the folders, the output, threads, the process's start, anything else);
   where perf can count the kernel's tracepoints, treepack's calls also
   untraced (strace slows the threads down, so they wait for each other far
   more often under it).  For scale, the time to write treepack's output
   from a ready buffer is given too.
2. One --big-mib MiB file of random bytes: the string form (--strings) and the
   hex form (the default) beside the write limit, `dd if=/dev/zero of=out
   bs=1M count=<the output's size> iflag=count_bytes` in the same folder (the
   output's bytes from a ready buffer in 1 MiB writes; /dev/zero rather than a
   ready file, which would have to stay in the page cache beside the 6 GiB of
   the hex form's output).  Targets: each form within 1.3x the write limit;
   the default run's peak RSS about 3.8 MiB.  Here each timed run follows
   an untimed run of the same command (a write of gigabytes is several
   times as slow right after other work as right after a write like it).
3. --index-files tiny files (the tree of bench/index.py's --tool-memory,
   made by its own make_tree): `--index` beside the run without it: the time
   ratio (target: at most 1.15x) and (peak RSS with - peak RSS without) /
   records (target: at most 100 bytes); and, counted by valgrind's callgrind
   (exact whatever the machine's load; left out without valgrind), the
   instructions a record that --index adds on a tree of --count-files of
   them (default: 100,000, or --index-files where that is fewer).

Times come from hyperfine (or, without it, from timing each command here):
--runs rounds, each running every command once in turn, each run after
`sync` and with the earlier output removed, so a run neither pays for the write-back of the one before nor for
freeing its output; the tables give the minimum (the machine is shared and
noisy) and the median.  Peak RSS comes from /usr/bin/time (%M), system calls
from strace -f -y (which, but for the threads' waits, do not depend on the
machine's noise; without strace they are left out).  It exits 0 whether or not the targets are met.

    python3 bench/walk.py [--treepack build/treepack] [--runs 5] [--parts 1,2,3]
                          [--files 100000] [--dirs 1000] [--big-mib 1024]
                          [--index-files 1000000] [--count-files N] [--dir DIR] [--keep]
                          [--baseline OTHER_TREEPACK]

With --baseline, part 1 also times another treepack (an earlier build) in the
same rounds and counts its calls, and prints the two side by side.

With --keep the folder stays (its path is printed) and a later run with
--dir <that folder> reuses the trees it holds.
"""

import argparse
import json
import os
import random
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
MIB = 1 << 20
sys.path.insert(0, HERE)
import index  # noqa: E402  bench/index.py: its make_tree for part 3


# --- trees ------------------------------------------------------------------

def cached_tree(work, name, make):
    """The tree `name` under `work`, made once by make(root): built under a
    temporary name and renamed when complete, so a half-made tree is never
    reused."""
    root = os.path.join(work, name)
    if os.path.isdir(root):
        print("reusing %s" % root, flush=True)
        return root
    partial = root + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    start = time.perf_counter()
    print("making %s ..." % name, end=" ", flush=True)
    make(partial)
    os.rename(partial, root)
    print("%.1f s" % (time.perf_counter() - start), flush=True)
    return root


def make_small_files(root, files, dirs, seed=22):
    """`files` files of 100-2,000 bytes in `dirs` folders; contents are
    slices of one pseudo-random pool, so they are the same at every run."""
    rng = random.Random(seed)
    pool = rng.randbytes(4 * MIB)
    os.makedirs(root)
    names = []
    for d in range(dirs):
        names.append(os.path.join(root, "dir%04d" % d))
        os.mkdir(names[-1])
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL
    for i in range(files):
        size = rng.randint(100, 2000)
        at = rng.randrange(len(pool) - size)
        fd = os.open(os.path.join(names[i % dirs], "file%06d.dat" % i), flags, 0o644)
        try:
            os.write(fd, pool[at:at + size])
        finally:
            os.close(fd)


def make_big_file(root, mib, seed=23):
    rng = random.Random(seed)
    os.makedirs(root)
    fd = os.open(os.path.join(root, "random.bin"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        for _ in range(mib):
            os.write(fd, rng.randbytes(MIB))
    finally:
        os.close(fd)


# --- measuring --------------------------------------------------------------

class Timing:
    def __init__(self, times, cpu):
        self.times = times
        self.min = min(times)
        self.median = statistics.median(times)
        # (user, system) seconds of the fastest run
        self.user, self.system = cpu[times.index(self.min)] if cpu else (None, None)

    def __str__(self):
        return "%.3f s (%.3f)" % (self.min, self.median)

    def cpu(self):
        return "%.2f + %.2f s" % (self.user, self.system)


def timings(commands, cwd, runs, prepare):
    """{label: Timing} for shell commands {label: command}: `runs` rounds,
    each running every command once (in turn, the order reversed every other
    round, so that drift of the machine's speed hits all alike), with
    `prepare` before every run."""
    times = {label: [] for label in commands}
    cpu = {label: [] for label in commands}
    for round_ in range(runs):
        order = list(commands.items())
        if round_ % 2:
            order.reverse()
        if shutil.which("hyperfine"):
            out = os.path.join(cwd, ".hyperfine.json")
            argv = ["hyperfine", "--runs", "1", "--warmup", "0", "--prepare", prepare,
                    "--style", "basic", "--export-json", out]
            for label, command in order:
                argv += ["--command-name", label, command]
            subprocess.run(argv, cwd=cwd, check=True, stdout=sys.stderr)
            with open(out) as f:
                for result in json.load(f)["results"]:
                    times[result["command"]] += result["times"]
                    cpu[result["command"]].append((result["user"], result["system"]))
            os.unlink(out)
            continue
        for label, command in order:
            subprocess.run(["sh", "-c", prepare], cwd=cwd, check=True)
            before = os.times()
            start = time.perf_counter()
            subprocess.run(["sh", "-c", command], cwd=cwd, check=True, stdout=subprocess.DEVNULL)
            times[label].append(time.perf_counter() - start)
            after = os.times()
            cpu[label].append((after.children_user - before.children_user,
                               after.children_system - before.children_system))
    return {label: Timing(t, cpu[label]) for label, t in times.items()}


def peak_rss_kib(argv, cwd):
    """Peak RSS of one run of argv, from /usr/bin/time (which starts it from
    its own small process)."""
    subprocess.run(["sync"], check=True)
    report = os.path.join(cwd, ".rss")
    subprocess.run(["/usr/bin/time", "-o", report, "-f", "%M"] + argv, cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL)
    with open(report) as f:
        kib = int(f.read().split()[-1])
    os.unlink(report)
    return kib


THREAD_CALLS = {"futex", "clone", "clone3", "set_robust_list", "rseq", "exit", "madvise",
                "sched_yield", "sched_getaffinity", "prlimit64"}
CALL = re.compile(r"^(\d+) +(\w+)\((.*)$")
FD = re.compile(r"^(-?\d+|AT_FDCWD)(?:<([^>]*)>)?(?:, \"((?:[^\"\\\\]|\\\\.)*)\")?")


def traced_calls(command, cwd, trace, tree, output_dir):
    """The system calls of one run under `strace -f -y` (each descriptor shown
    with its path), counted by what they were made on: {"files": ...,
    "folders": ..., "output": ..., "threads": ..., "start": ..., "other": ...},
    each {syscall: calls}.  Files and folders are the tree's (a call on a
    descriptor, or on a name in a folder, of the tree); the output is what
    lies in `output_dir`; threads are the calls that start, wait for and wake
    threads; the start is everything before the first call on the tree."""
    prefix = "strace -f -y -qq -o %s --" % shlex.quote(trace)
    subprocess.run(["sh", "-c", command.format(strace=prefix)], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL)
    tree = os.path.realpath(tree)
    output_dir = os.path.realpath(output_dir)
    kinds = {}
    calls = {k: {} for k in ("start", "folders", "files", "output", "threads", "other")}
    started = False

    def kind_of(path):
        if path not in kinds:
            try:
                kinds[path] = "folders" if os.path.isdir(path) and not os.path.islink(path) else "files"
            except OSError:
                kinds[path] = "files"
        return kinds[path]

    with open(trace) as f:
        for line in f:
            m = CALL.match(line)
            if not m:
                continue  # a call resumed, a signal, an exit
            name, args = m.group(2), m.group(3)
            a = FD.match(args)
            path = None
            if a:
                base, arg = a.group(2), a.group(3)
                if arg is not None and arg not in ("", "."):
                    path = arg if arg.startswith("/") else (base or cwd) + "/" + arg
                else:
                    path = base
            if path and (path == tree or path.startswith(tree + "/")):
                where = kind_of(path)
                started = True
            elif path and path.startswith(output_dir + "/"):
                where = "output"
            elif name in THREAD_CALLS and started:
                where = "threads"
            else:
                where = "other" if started else "start"
            calls[where][name] = calls[where].get(name, 0) + 1
    os.unlink(trace)
    return calls


def untraced_calls(command, cwd):
    """(all system calls, futex calls) of one run counted by `perf stat` from
    the kernel's tracepoints, without the slowing down of strace (under which
    threads wait for each other far more often); None where perf cannot."""
    if not shutil.which("perf"):
        return None
    report = os.path.join(cwd, ".perf-stat")
    prefix = "perf stat -x, -o %s -e raw_syscalls:sys_enter,syscalls:sys_enter_futex --" % shlex.quote(report)
    r = subprocess.run(["sh", "-c", command.format(strace=prefix)], cwd=cwd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    counts = {}
    if r.returncode == 0 and os.path.exists(report):
        with open(report) as f:
            for line in f:
                fields = line.strip().split(",")
                if len(fields) > 2 and fields[0].isdigit():
                    counts[fields[2]] = int(fields[0])
    if os.path.exists(report):
        os.unlink(report)
    if "raw_syscalls:sys_enter" not in counts:
        return None
    return counts["raw_syscalls:sys_enter"], counts.get("syscalls:sys_enter_futex", 0)


def count_folders(tree):
    return sum(1 for _ in os.walk(tree))


def described(counts):
    top = sorted(counts.items(), key=lambda kv: -kv[1])
    return ", ".join("%s %s" % (k, "{:,}".format(v)) for k, v in top)


def dd_write(path, size):
    return ("dd if=/dev/zero of=%s bs=1M count=%d iflag=count_bytes status=none"
            % (shlex.quote(path), size))


def yes(ok):
    return "yes" if ok else "**no**"


def q(path):
    return shlex.quote(path)


# --- the parts --------------------------------------------------------------

def part_small(args, work, tool):
    tree = cached_tree(work, "small", lambda root: make_small_files(root, args.files, args.dirs))
    out = os.path.join(work, "out-small")
    os.makedirs(out, exist_ok=True)
    output = os.path.join(out, "filedata.c")
    limit = os.path.join(work, "limit.out")
    pack = "cd %s && %s -s %s" % (q(out), q(tool), q(tree))
    subprocess.run(["sh", "-c", pack], check=True, stdout=subprocess.DEVNULL)  # warms the cache
    size = os.path.getsize(output)
    prepare = "rm -f %s %s; sync" % (q(output), q(limit))
    commands = {"treepack": pack,
                "tar": "tar -cf - small | cat > /dev/null",
                "write limit": dd_write(limit, size)}
    baseline = os.path.abspath(args.baseline) if args.baseline else None
    if baseline:
        commands["baseline"] = "cd %s && %s -s %s" % (q(out), q(baseline), q(tree))
    t = timings(commands, work, args.runs, prepare)
    traced = shutil.which("strace") is not None
    if traced:
        by_kind = {"treepack": traced_calls("cd %s && {strace} %s -s %s" % (q(out), q(tool), q(tree)),
                                            work, os.path.join(work, ".strace-treepack"), tree, out)}
        by_kind["tar"] = traced_calls("{strace} tar -cf - small | cat > /dev/null", work,
                                      os.path.join(work, ".strace-tar"), tree, out)
        if baseline:
            by_kind["baseline"] = traced_calls("cd %s && {strace} %s -s %s" % (q(out), q(baseline), q(tree)),
                                               work, os.path.join(work, ".strace-baseline"), tree, out)
        folders = count_folders(tree)
        totals = {name: sum(sum(c.values()) for c in k.values()) for name, k in by_kind.items()}
        on_files = {name: sum(k["files"].values()) for name, k in by_kind.items()}
        ours, ours_total = {}, totals["treepack"]
        for counts in by_kind["treepack"].values():
            for call, n in counts.items():
                ours[call] = ours.get(call, 0) + n
        theirs, theirs_total = {}, totals["tar"]
        for counts in by_kind["tar"].values():
            for call, n in counts.items():
                theirs[call] = theirs.get(call, 0) + n
        if baseline:
            base, base_total = {}, totals["baseline"]
            for counts in by_kind["baseline"].values():
                for call, n in counts.items():
                    base[call] = base.get(call, 0) + n
        plain = {"treepack": untraced_calls("cd %s && {strace} %s -s %s" % (q(out), q(tool), q(tree)), work)}
        if baseline:
            plain["baseline"] = untraced_calls("cd %s && {strace} %s -s %s" % (q(out), q(baseline), q(tree)),
                                               work)
        per_file = on_files["treepack"] / args.files
        tar_per_file = on_files["tar"] / args.files
    os.unlink(output)
    ratio = t["treepack"].min / t["tar"].min
    print()
    print("### %s small files (100-2,000 bytes) in %s folders, output %.0f MiB"
          % ("{:,}".format(args.files), "{:,}".format(args.dirs), size / MIB))
    print()
    print("| Figure (min of %d runs, median in brackets) | treepack -s tree | tar -cf - tree \\| cat "
          "| ratio | target | met |" % args.runs)
    print("|---|---|---|---|---|---|")
    print("| time | %s | %s | %.2fx (medians %.2fx) | at most 0.8x | %s |"
          % (t["treepack"], t["tar"], ratio, t["treepack"].median / t["tar"].median, yes(ratio <= 0.8)))
    if traced:
        print("| system calls on each regular file (strace -f -y) | %.2f | %.2f | %.2fx | at most 5 | %s |"
              % (per_file, tar_per_file, per_file / tar_per_file, yes(per_file <= 5)))
        print("| all system calls of the run per regular file (strace -f) | %.2f | %.2f | %.2fx | - | - |"
              % (ours_total / args.files, theirs_total / args.files, ours_total / theirs_total))
    else:
        print("| system calls per regular file | (no strace) | | | at most 5 | not measured |")
    print("| user + system time of the fastest run | %s | %s | | - | - |"
          % (t["treepack"].cpu(), t["tar"].cpu()))
    print("| write of treepack's output from a ready buffer (dd) | | %s | treepack %.1fx | - | - |"
          % (t["write limit"], t["treepack"].min / t["write limit"].min))
    if baseline:
        print()
        print("Beside the baseline %s in the same rounds:" % baseline)
        print()
        print("| Figure (min of %d runs, median in brackets) | treepack | baseline | ratio |" % args.runs)
        print("|---|---|---|---|")
        print("| time | %s | %s | %.2fx (medians %.2fx) |"
              % (t["treepack"], t["baseline"], t["treepack"].min / t["baseline"].min,
                 t["treepack"].median / t["baseline"].median))
        print("| against tar's | %.2fx (medians %.2fx) | %.2fx (medians %.2fx) | |"
              % (ratio, t["treepack"].median / t["tar"].median, t["baseline"].min / t["tar"].min,
                 t["baseline"].median / t["tar"].median))
        print("| user + system time of the fastest run | %s | %s | |" % (t["treepack"].cpu(), t["baseline"].cpu()))
        if traced:
            print("| system calls on each regular file | %.2f | %.2f | %.2fx |"
                  % (per_file, on_files["baseline"] / args.files, on_files["treepack"] / on_files["baseline"]))
            print("| all system calls of the run per regular file | %.2f | %.2f | %.2fx |"
                  % (ours_total / args.files, base_total / args.files, ours_total / base_total))
    if not traced:
        return [ratio <= 0.8]
    print()
    runs = [("treepack", ours, ours_total), ("tar", theirs, theirs_total)]
    if baseline:
        runs.append(("baseline", base, base_total))
    for name, counts, total in runs:
        top = sorted(counts.items(), key=lambda kv: -kv[1])[:8]
        print("%s, calls per file: %s (total %s)" % (name, ", ".join(
            "%s %.2f" % (k, v / args.files) for k, v in top), "{:,}".format(total)))
    print()
    print("By what they were made on (strace -f -y; %s regular files, %s folders):"
          % ("{:,}".format(args.files), "{:,}".format(folders)))
    print()
    print("| Calls on | %s |" % " | ".join(name for name, _, _ in runs))
    print("|---|" + "---|" * len(runs))
    for where, label in (("files", "the regular files"), ("folders", "the folders"),
                         ("output", "the output (its folder)"), ("threads", "threads (start, wait, wake)"),
                         ("start", "the process's start (before the tree)"), ("other", "anything else")):
        print("| %s | %s |" % (label, " | ".join(
            "%s: %s" % ("{:,}".format(sum(by_kind[name][where].values())), described(by_kind[name][where]) or "-")
            for name, _, _ in runs)))
    for name, counts in plain.items():
        if counts:
            print()
            print("%s untraced (perf stat): %s system calls in all, %.2f per regular file, of them futex %s"
                  % (name, "{:,}".format(counts[0]), counts[0] / args.files, "{:,}".format(counts[1])))
    return [ratio <= 0.8, per_file <= 5]


def settled_timings(commands, cwd, runs, clean):
    """As timings(), but each timed run follows an untimed run of the same
    command (then `clean` and `sync`): on this machine a write of gigabytes
    right after other work is several times as slow as the same write right
    after another like it (dd of 3.1 GiB: 0.8 s after dd, 2.8 to 8.8 s after
    a treepack run, even one that wrote to /dev/null), so each command is
    timed in the state its own run leaves."""
    times = {label: [] for label in commands}
    cpu = {label: [] for label in commands}
    for round_ in range(runs):
        order = list(commands)
        if round_ % 2:
            order.reverse()
        for label in order:
            prepare = "%s; sync; %s > /dev/null; %s; sync" % (clean, commands[label], clean)
            t = timings({label: commands[label]}, cwd, 1, prepare)[label]
            times[label] += t.times
            cpu[label].append((t.user, t.system))
    return {label: Timing(t, cpu[label]) for label, t in times.items()}


def part_big(args, work, tool):
    tree = cached_tree(work, "big-%d" % args.big_mib, lambda root: make_big_file(root, args.big_mib))
    limit = os.path.join(work, "limit.out")
    rows, oks = [], []
    for form, flags in (("strings", ["--strings"]), ("hex (default)", [])):
        out = os.path.join(work, "out-big")
        os.makedirs(out, exist_ok=True)
        output = os.path.join(out, "filedata.c")
        if os.path.exists(output):
            os.unlink(output)
        # The first run gives the output's size and its peak RSS, and brings
        # the input into the page cache.
        rss = peak_rss_kib([tool] + flags + ["-s", tree], out)
        size = os.path.getsize(output)
        t = settled_timings({"treepack": "cd %s && %s" % (q(out), " ".join(q(a) for a in [tool] + flags + ["-s", tree])),
                             "write limit": dd_write(limit, size)}, work, args.runs,
                            "rm -f %s %s" % (q(output), q(limit)))
        for path in (output, limit):
            if os.path.exists(path):
                os.unlink(path)
        ratio = t["treepack"].min / t["write limit"].min
        rows.append((form, size, t, ratio, rss))
        oks.append(ratio <= 1.3)
        if not flags:
            oks.append(rss <= 4.0 * 1024)
    print()
    print("### One %d MiB file of random bytes" % args.big_mib)
    print()
    print("| Form (min of %d runs, median in brackets) | output | treepack | write limit (dd from "
          "/dev/zero, 1 MiB writes) | ratio | target | met | treepack user + system | peak RSS | target | met |"
          % args.runs)
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for form, size, t, ratio, rss in rows:
        hex_form = form.startswith("hex")
        print("| %s | %.2f GiB | %s | %s | %.2fx (medians %.2fx) | within 1.3x | %s | %s | %.1f MiB | %s | %s |"
              % (form, size / (1024 * MIB), t["treepack"], t["write limit"], ratio,
                 t["treepack"].median / t["write limit"].median, yes(ratio <= 1.3), t["treepack"].cpu(),
                 rss / 1024,
                 "about 3.8 MiB (at most 4.0)" if hex_form else "-",
                 yes(rss <= 4.0 * 1024) if hex_form else "-"))
    return oks


def instructions(argv, cwd):
    """The instructions one run of argv executes, counted by callgrind."""
    r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + argv,
                       cwd=cwd, capture_output=True, text=True)
    m = re.search(r"Collected : (\d+)", r.stderr)
    if r.returncode != 0 or not m:
        sys.exit("callgrind failed: %s" % r.stderr[-500:])
    return int(m.group(1))


def part_index(args, work, tool):
    tree = cached_tree(work, "tiny-%d" % args.index_files, lambda root: index.make_tree(root, args.index_files))
    out = os.path.join(work, "out-tiny")
    os.makedirs(out, exist_ok=True)
    output = os.path.join(out, "filedata.c")
    plain = [tool, "-s", tree]
    indexed = [tool, "--index", "-s", tree]
    subprocess.run(plain, cwd=out, check=True, stdout=subprocess.DEVNULL)  # warms the cache
    rss = {"without": [], "with": []}
    for _ in range(min(args.runs, 3)):
        os.unlink(output)
        rss["without"].append(peak_rss_kib(plain, out))
        os.unlink(output)
        rss["with"].append(peak_rss_kib(indexed, out))
    os.unlink(output)
    t = timings({"without": "cd %s && %s" % (q(out), " ".join(q(a) for a in plain)),
                 "with": "cd %s && %s" % (q(out), " ".join(q(a) for a in indexed))}, work, args.runs,
                "rm -f %s; sync" % q(output))
    if os.path.exists(output):
        os.unlink(output)
    counted = None
    if shutil.which("valgrind"):
        files = args.count_files or min(100000, args.index_files)
        small = cached_tree(work, "tiny-%d" % files, lambda root: index.make_tree(root, files))
        counted = (files, instructions([tool, "-s", small], out), instructions([tool, "--index", "-s", small], out))
        os.unlink(output)
    ratio = t["with"].min / t["without"].min
    kib0, kib1 = min(rss["without"]), min(rss["with"])
    per_record = (kib1 - kib0) * 1024 / args.index_files
    print()
    print("### %s tiny files (8-50 bytes, 100 a folder: bench/index.py's tree)" % "{:,}".format(args.index_files))
    print()
    print("| Figure | without --index | with --index | figure | target | met |")
    print("|---|---|---|---|---|---|")
    print("| time, min of %d runs (median) | %s | %s | %.2fx (medians %.2fx) | at most 1.15x | %s |"
          % (args.runs, t["without"], t["with"], ratio, t["with"].median / t["without"].median,
             yes(ratio <= 1.15)))
    print("| user + system time of the fastest run | %s | %s | | - | - |" % (t["without"].cpu(), t["with"].cpu()))
    print("| peak RSS, min of %d runs | %.1f MiB | %.1f MiB | %.0f bytes a record | at most 100 | %s |"
          % (len(rss["with"]), kib0 / 1024, kib1 / 1024, per_record, yes(per_record <= 100)))
    if counted:
        files, i0, i1 = counted
        print("| instructions, callgrind, %s files | %s | %s | %s a record more | - | - |"
              % ("{:,}".format(files), "{:,}".format(i0), "{:,}".format(i1), "{:,.0f}".format((i1 - i0) / files)))
    return [ratio <= 1.15, per_record <= 100]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--treepack", default=os.path.join(SOURCE, "build", "treepack"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--parts", default="1,2,3")
    ap.add_argument("--files", type=int, default=100000)
    ap.add_argument("--dirs", type=int, default=1000)
    ap.add_argument("--big-mib", type=int, default=1024)
    ap.add_argument("--index-files", type=int, default=1000000)
    ap.add_argument("--count-files", type=int, help="tiny files of the callgrind count (default: 100,000)")
    ap.add_argument("--dir", help="folder on the disk to measure (default: a new one under the system's)")
    ap.add_argument("--keep", action="store_true", help="keep the folder and its trees")
    ap.add_argument("--baseline", help="part 1: another treepack to time and count beside it")
    args = ap.parse_args()
    tool = os.path.abspath(args.treepack)
    if not os.access(tool, os.X_OK):
        sys.exit("no treepack at %s: build it first (see README)" % tool)
    for program in ("/usr/bin/time", "tar", "dd"):
        if not shutil.which(program):
            sys.exit("%s is needed" % program)
    parts = [int(p) for p in args.parts.split(",")]
    if args.dir and os.path.isdir(args.dir) and args.keep:
        work = os.path.abspath(args.dir)
    else:
        work = os.path.abspath(tempfile.mkdtemp(prefix="treepack-walk-", dir=args.dir))
    print("folder %s; treepack %s; %s" % (work, tool, "hyperfine" if shutil.which("hyperfine")
                                            else "own timing"), flush=True)
    oks = []
    try:
        for part, run in ((1, part_small), (2, part_big), (3, part_index)):
            if part in parts:
                oks += run(args, work, tool)
                sys.stdout.flush()
    finally:
        if args.keep:
            print("kept %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    print()
    # A benchmark, not a test: it says which targets were met and fails only
    # when it could not measure.
    print("all targets met" if all(oks) else "%d of %d targets met" % (sum(oks), len(oks)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
