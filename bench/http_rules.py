#!/usr/bin/env python3
"""What the HTTP rules cost per call, counted, not timed.

Instructions per call on x86-64, counted by valgrind's callgrind
(bench/http_cost.c, cc -O2; a run of 0 calls is subtracted from a run of N,
and divided by N): the content type of a few names, against the lookup as it
was before the table grew (18 types compared one after another); a request
target decoded; a Range value read; the Cache-Control name rule; whether a
miss is a navigation.

    python3 bench/http_rules.py [--calls 1000]
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)

NAMES = ["/index.html", "/assets/app.js", "/fonts/inter.woff2", "/media/intro.webm", "/x.zzz"]
TARGETS = ["/index.html", "/settings/wifi?tab=2", "/my%20file.html", "/assets/index-Dviqz-Xs.css"]
RANGES = ["bytes=0-", "bytes=1000-1999", "bytes=-500"]
CACHE = ["/assets/index.3f2a9c1b.js", "/assets/index-Dviqz-Xs.css", "/index.html"]


def collected(command):
    r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + command,
                       capture_output=True, text=True)
    m = re.search(r"Collected : (\d+)", r.stderr)
    if r.returncode != 0 or not m:
        sys.exit("callgrind failed: %s" % r.stderr[-500:])
    return int(m.group(1))


def per_call(program, mode, arg, n):
    return (collected([program, mode, arg, str(n)]) - collected([program, mode, arg, "0"])) // n


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=1000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="treepack-http-bench-") as work:
        program = os.path.join(work, "http_cost")
        subprocess.run(["cc", "-O2", "-I" + os.path.join(SOURCE, "include"),
                        os.path.join(HERE, "http_cost.c"), "-o", program], check=True)
        n = args.calls
        print("x86-64 (callgrind, cc -O2), instructions per call:")
        print("| name | treepack_content_type | before (18 types, one after another) |")
        print("|---|---|---|")
        for name in NAMES:
            print("| `%s` | %d | %d |" % (name, per_call(program, "type", name, n),
                                        per_call(program, "type-before", name, n)))
        print()
        print("| call | argument | instructions |")
        print("|---|---|---|")
        for target in TARGETS:
            print("| treepack_target_path | `%s` | %d |" % (target, per_call(program, "target", target, n)))
        for value in RANGES:
            print("| treepack_range | `%s` | %d |" % (value, per_call(program, "range", value, n)))
        for name in CACHE:
            print("| treepack_cache_control | `%s` | %d |" % (name, per_call(program, "cache", name, n)))
        print("| treepack_is_navigation | `/settings/wifi` | %d |" %
              per_call(program, "navigation", "/settings/wifi", n))


if __name__ == "__main__":
    main()
