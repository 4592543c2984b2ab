#!/usr/bin/env python3
"""What a request costs with the index and without it, counted, not timed.

For trees of 10, 1,000 and 100,000 small files (and, in the 10-file tree, a
10-byte and a 1 MiB file for the tags):

- x86-64: instructions per lookup and per tag, indexed and by scanning,
  counted by valgrind's callgrind (bench/lookup_cost.c, gcc -O2; a run of 0
  calls is subtracted from a run of N, and divided by N);
- Cortex-M3: instructions per request (the whole head: lookup, tag and the
  rest), indexed and by scanning, on examples/firmware under qemu's
  mps2-an385 with -icount shift=0 (SysTick: 25 per 1,000 instructions, so
  lookup, tag and a scanned head are multiples of 40; an indexed head is
  the mean of 25 answers of it, so counted to 1.6), with the tree built into the program (10 and
  1,000 files; 100,000 do not fit its 4 MiB region); and, with one program
  for all trees, through a partition image of the tree in a slot of its
  external flash (or, where it is larger than a slot, in a host file read
  through semihosting): the instructions and what was read of the slot
  before the body (reads and bytes);
- index bytes per record;
- treepack's wall time with and without --index on 10,000 and 100,000
  small files (median of --runs runs, alternating);
- through a memory site (bench/site_cost.cpp, built against the tool's own
  index writer, g++ -O2): lookup plus tag and the whole 200 head, beside
  std::unordered_map<std::string_view> and <std::string> finds that return
  a stored tag, on names of 22-50 bytes, with --site or --site-only, at 10
  files (--site-files 10,1000000 for the 1,000,000 of doc/performance.md);
- with --tool-memory: treepack's peak memory (/usr/bin/time's maximum
  resident set), wall time and user time at 1,000,000 files, with and without
  --index.

    python3 bench/index.py [--treepack build/treepack] [--runs 5] [--no-board]
                           [--site | --site-only] [--site-files 10,1000000] [--tool-memory]

The board needs the arm-none-eabi toolchain, newlib, qemu and an installed
treepack package (--prefix, default: installed from --build into a
temporary folder).
"""

import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)


def make_tree(root, files, extra=False):
    rng = random.Random(files)
    per_dir = 100
    for i in range(files):
        d = os.path.join(root, "d%04d" % (i // per_dir))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%06d.txt" % i), "wb") as f:
            f.write(b"file %d %s\n" % (i, b"x" * rng.randint(0, 40)))
    if extra:
        with open(os.path.join(root, "small.txt"), "wb") as f:
            f.write(b"0123456789")
        with open(os.path.join(root, "big.bin"), "wb") as f:
            f.write(random.Random(7).randbytes(1 << 20))


def last_file(files):
    i = files - 1
    return "/d%04d/f%06d.txt" % (i // 100, i)


def collected(command):
    r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + command,
                       capture_output=True, text=True)
    m = re.search(r"Collected : (\d+)", r.stderr)
    if r.returncode != 0 or not m:
        sys.exit("callgrind failed: %s" % r.stderr[-500:])
    return int(m.group(1))


def per_call(program, mode, path, n):
    return (collected([program, mode, path, str(n)]) - collected([program, mode, path, "0"])) / n


def build_client(work, treepack, tree, name):
    d = os.path.join(work, name)
    os.makedirs(d)
    subprocess.run([treepack, "--strings", "--index", "--sorted", "-s", tree], cwd=d, check=True,
                   stdout=subprocess.DEVNULL)
    program = os.path.join(d, "lookup_cost")
    subprocess.run(["cc", "-O2", "-Wno-overlength-strings", "-I" + d, "-I" + os.path.join(SOURCE, "include"),
                    os.path.join(HERE, "lookup_cost.c"), "-o", program], check=True)
    size = subprocess.run([program, "size"], capture_output=True, text=True, check=True).stdout.split()
    return program, [int(x) for x in size]


def firmware(work, prefix, name, tree=None):
    """Builds examples/firmware (with `tree` built in); the ELF's path."""
    build = os.path.join(work, "fw-" + name)
    subprocess.run(["cmake", "-S", os.path.join(SOURCE, "examples", "firmware"), "-B", build,
                    "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(SOURCE, "examples", "firmware", "arm-none-eabi.cmake"),
                    "-Dtreepack_DIR=" + os.path.join(prefix, "lib", "cmake", "treepack")]
                   + (["-DFIRMWARE_SITE=" + tree] if tree else []), check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build, "firmware.elf")


def run_board(elf, run, paths, arguments):
    """The board's answers to a GET with gzip of each path; its output."""
    with open(os.path.join(run, "requests.txt"), "w") as f:
        for path in paths:
            f.write("GET\t%s\tAccept-Encoding: gzip\n" % path)
    return subprocess.run(["qemu-system-arm", "-M", "mps2-an385", "-nographic", "-semihosting",
                           "-icount", "shift=0", "-kernel", elf] + arguments,
                          cwd=run, capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL).stdout


def board(work, prefix, tree, name, paths):
    """Instructions per request on the board with the tree built in: the whole head
    (treepack_site_respond), indexed and scanned; the indexed lookup and tag alone."""
    run = os.path.join(work, "run-" + name)
    os.makedirs(run)
    out = run_board(firmware(work, prefix, name, tree), run, paths, ["-append", "builtin"])
    counts = [tuple(int(x) for x in m.groups()) for m in re.finditer(
        r"instructions (\d+) scan (\d+) \(lookup (\d+), tag (\d+)\)", out)]
    if len(counts) != len(paths):
        sys.exit("the board answered %d of %d requests" % (len(counts), len(paths)))
    return counts


def board_slot(work, elf, treepack, tree, name, paths):
    """Where the partition of the tree lay ("flash" or "file"), and for each
    request the instructions of its head and the reads and bytes of the slot
    before the body."""
    run = os.path.join(work, "slot-" + name)
    os.makedirs(run)
    subprocess.run([treepack, "--binary", os.path.join(run, "slot.bin"), "--generation", "1", "--gzip",
                    "-s", tree], check=True, stdout=subprocess.DEVNULL)
    symbols = dict((line.split()[2], int(line.split()[0], 16)) for line in subprocess.run(
        ["arm-none-eabi-nm", elf], capture_output=True, text=True, check=True).stdout.splitlines()
        if line.startswith(("2", "0")) and len(line.split()) == 3)
    if os.path.getsize(os.path.join(run, "slot.bin")) <= symbols["slot_length"]:
        way, arguments = "flash", ["-device", "loader,file=slot.bin,addr=0x%x" % symbols["slot_a_start"]]
    else:
        open(os.path.join(run, "empty.bin"), "wb").close()
        way, arguments = "file", ["-append", "file slot.bin empty.bin"]
    out = run_board(elf, run, paths, arguments)
    answers = []
    for block in out.split("request ")[1:]:
        instructions = re.search(r"^instructions (\d+)", block, re.M)
        reads = re.search(r"^reads (\d+) bytes (\d+)", block, re.M)
        answers.append((int(instructions.group(1)) if instructions else None,
                        (int(reads.group(1)), int(reads.group(2))) if reads else None))
    if len(answers) != len(paths) or None in [a[0] for a in answers]:
        sys.exit("the board answered %d of %d requests from a slot:\n%s" % (len(answers), len(paths), out))
    return way, answers
def site_costs(work, build, files_list):
    """Instructions per request through a memory site, and of the two maps."""
    program = os.path.join(work, "site_cost")
    subprocess.run(["g++", "-O2", "-std=c++17", "-I" + os.path.join(SOURCE, "src"),
                    "-I" + os.path.join(SOURCE, "include"), os.path.join(HERE, "site_cost.cpp"),
                    os.path.join(build, "libtreepack_parts.a"), "-lz", "-ldeflate", "-o", program],
                   check=True)
    print("x86-64 (callgrind, g++ -O2), instructions per request, names of 22-50 bytes:")
    print("| files | site lookup+tag | unordered_map<string_view> | unordered_map<string> | ratio to string_view | site 200 head | treepack_respond |")
    print("|---|---|---|---|---|---|---|")
    for files in files_list:
        n = 20000
        def cost(mode):
            return (collected([program, str(files), mode, str(n)]) -
                    collected([program, str(files), mode, "0"])) / n
        lookup, view, string, head, respond = (cost(m) for m in ("lookup", "map-view", "map-string", "head",
                                                                  "respond"))
        print("| %s | %s | %s | %s | %.2fx | %s | %s |" % ("{:,}".format(files), *["{:,.0f}".format(x) for x in
              (lookup, view, string)], lookup / view, "{:,.0f}".format(head), "{:,.0f}".format(respond)))
    print()


def tool_memory(work, treepack, files=1000000):
    """Peak memory and wall time of the tool at `files` files."""
    tree = os.path.join(work, "tree-memory")
    make_tree(tree, files)
    out = os.path.join(work, "out-memory")
    os.makedirs(out)
    def measure(extra):
        r = subprocess.run(["/usr/bin/time", "-f", "%M %e %U", treepack] + extra + ["-s", tree], cwd=out,
                           capture_output=True, text=True, check=True)
        kb, seconds, user = r.stderr.strip().split("\n")[-1].split()
        return int(kb), float(seconds), float(user)
    plain, indexed = [], []
    for _ in range(3):  # alternating, so that drift of the machine's load hits both alike
        plain.append(measure([]))
        indexed.append(measure(["--index"]))
    kb0 = statistics.median(x[0] for x in plain)
    kb1 = statistics.median(x[0] for x in indexed)
    t0 = statistics.median(x[1] for x in plain)
    t1 = statistics.median(x[1] for x in indexed)
    u0 = statistics.median(x[2] for x in plain)
    u1 = statistics.median(x[2] for x in indexed)
    print("treepack at %s files (median of 3): peak RSS %.1f MB without --index, %.1f MB with it: "
          "%.0f bytes a record; %.2f s and %.2f s: %.2fx; user time %.2f s and %.2f s"
          % ("{:,}".format(files), kb0 / 1024, kb1 / 1024, (kb1 - kb0) * 1024 / files, t0, t1, t1 / t0,
             u0, u1))


def wall(command, cwd):
    start = time.perf_counter()
    subprocess.run(command, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--treepack", default=os.path.join(SOURCE, "build", "treepack"))
    parser.add_argument("--build", default=os.path.join(SOURCE, "build"))
    parser.add_argument("--prefix")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--no-board", action="store_true")
    parser.add_argument("--site", action="store_true")
    parser.add_argument("--site-only", action="store_true")
    parser.add_argument("--site-files", default="10")
    parser.add_argument("--tool-memory", action="store_true")
    args = parser.parse_args()
    treepack = os.path.abspath(args.treepack)
    work = tempfile.mkdtemp(prefix="treepack-index-bench-")
    try:
        if args.site or args.site_only:
            site_costs(work, os.path.abspath(args.build), [int(x) for x in args.site_files.split(",")])
        if args.tool_memory:
            tool_memory(work, treepack)
        if args.site_only:
            return
        trees = {}
        for files in (10, 1000, 100000):
            trees[files] = os.path.join(work, "tree-%d" % files)
            make_tree(trees[files], files, extra=files == 10)

        print("x86-64 (callgrind, gcc -O2), instructions per call, for the last file:")
        print("| files | scan lookup | indexed lookup | scan lookup+tag | indexed lookup+tag | index bytes/record |")
        print("|---|---|---|---|---|---|")
        client10 = None
        for files, tree in trees.items():
            program, (image, index, records) = build_client(work, treepack, tree, "x86-%d" % files)
            if files == 10:
                client10 = program
            path = last_file(files)
            reps = 20 if files == 100000 else 1000
            row = [per_call(program, "scan", path, reps), per_call(program, "indexed", path, 1000),
                   per_call(program, "both-scan", path, reps), per_call(program, "both", path, 1000)]
            print("| %s | %s | %s | %s | %s | %.1f |" % (
                "{:,}".format(files), *["{:,.0f}".format(x) for x in row], index / records))
        print()
        print("x86-64, instructions per tag:")
        print("| file | treepack_etag | treepack_indexed_etag |")
        print("|---|---|---|")
        for path, label in (("/small.txt", "10 bytes"), ("/big.bin", "1 MiB")):
            reps = 5 if label == "1 MiB" else 1000
            print("| %s | %s | %s |" % (label, "{:,.0f}".format(per_call(client10, "etag", path, reps)),
                                       "{:,.0f}".format(per_call(client10, "indexed-etag", path, 1000))))
        print()

        if not args.no_board and shutil.which("qemu-system-arm") and shutil.which("arm-none-eabi-gcc"):
            prefix = args.prefix
            if prefix is None:
                prefix = os.path.join(work, "prefix")
                subprocess.run(["cmake", "--install", args.build, "--prefix", prefix], check=True,
                               stdout=subprocess.DEVNULL)
            print("Cortex-M3 (qemu mps2-an385, -icount shift=0), instructions, last file (and in the")
            print("10-file tree the 10-byte and the 1 MiB file), the tree built into the program:")
            print("| files | file | lookup | tag | head: scan | indexed |")
            print("|---|---|---|---|---|---|")
            paths_of = {}
            for files, tree in trees.items():
                paths_of[files] = [last_file(files)] + (["/small.txt", "/big.bin"] if files == 10 else [])
                if files > 1000:
                    continue
                for path, (head, head_scan, lookup, tag) in zip(
                        paths_of[files], board(work, prefix, tree, str(files), paths_of[files])):
                    print("| %s | %s | %s |" % ("{:,}".format(files), path, " | ".join(
                        "{:,}".format(x) for x in (lookup, tag, head_scan, head))))
            print()
            print("Cortex-M3, one program for every tree, the tree in a partition image in a slot:")
            print("the instructions of the whole head, and the slot's reads and bytes before the body:")
            print("| files | file | slot | head | reads | bytes |")
            print("|---|---|---|---|---|---|")
            elf = firmware(work, prefix, "slots")
            for files, tree in trees.items():
                way, answers = board_slot(work, elf, treepack, tree, str(files), paths_of[files])
                for path, (head, reads) in zip(paths_of[files], answers):
                    print("| %s | %s | %s | %s | %s | %s |" % (
                        "{:,}".format(files), path, way, "{:,}".format(head),
                        reads[0] if reads else "-", reads[1] if reads else "-"))
            print()

        print("treepack's wall time, median of %d (alternating runs):" % args.runs)
        print("| tree | without --index | with --index | ratio |")
        print("|---|---|---|---|")
        for files in (10000, 100000):
            tree = trees.get(files)
            if tree is None:
                tree = os.path.join(work, "tree-%d" % files)
                make_tree(tree, files)
            out = os.path.join(work, "out-%d" % files)
            os.makedirs(out)
            plain, indexed = [], []
            for _ in range(args.runs):
                plain.append(wall([treepack, "-s", tree], out))
                indexed.append(wall([treepack, "--index", "-s", tree], out))
            a, b = statistics.median(plain), statistics.median(indexed)
            print("| %s small files | %.3f s | %.3f s | %.2fx |" % ("{:,}".format(files), a, b, b / a))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
