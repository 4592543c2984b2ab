#!/usr/bin/env python3
"""Figures for serving a packed web interface.

- Image size of examples/site and of a UI-like tree (a few hundred KB of the
  HTML, CSS and JS found on this machine, and some PNG icons): plain against
  --gzip, with gzip -9 of the same files as the yardstick.
- treepack's time with and without --gzip on the UI-like tree (median), and
  its peak memory with --gzip on a 256 MiB file.
- The example server's requests per second on loopback for a small file and
  a 1 MiB file, sent gzipped and inflated (wrk, 1 thread, 8 connections).
- The example server with a pool of 4 threads beside nginx with 4 workers
  serving the same files from disk (gzip_static for the gzip case), wrk with
  4 threads and 8 connections on /index.html, gzip and plain, alternating,
  the best of 3 runs each, in one run (`--only-nginx` runs just this part).

    python3 bench/serve.py [--prefix DIR]  (an install of treepack; made
                                            from build/ when not given)
"""

import argparse
import gzip
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)


def ui_tree(dest, budget=400 << 10):
    """Copies text files of a web interface's kinds from /usr/share until
    `budget` bytes, and a few PNG icons, in sorted order."""
    found = []
    for base in ("/usr/share/doc", "/usr/share/javascript", "/usr/share/gitweb", "/usr/share/clang"):
        for d, _, files in os.walk(base):
            for f in files:
                if f.endswith((".html", ".css", ".js")):
                    found.append(os.path.join(d, f))
    found.sort()
    total = 0
    for i, path in enumerate(found):
        size = os.path.getsize(path)
        if size < 1000 or size > 60000 or total + size > budget:
            continue
        ext = path.rsplit(".", 1)[1]
        os.makedirs(os.path.join(dest, ext), exist_ok=True)
        shutil.copyfile(path, os.path.join(dest, ext, "f%d.%s" % (i, ext)))
        total += size
    icons = sorted(p for p in (os.path.join(d, f) for d, _, fs in os.walk("/usr/share/icons")
                               for f in fs if f.endswith(".png")) if os.path.getsize(p) > 500)[:20]
    os.makedirs(os.path.join(dest, "img"), exist_ok=True)
    for i, p in enumerate(icons):
        shutil.copyfile(p, os.path.join(dest, "img", "i%d.png" % i))


def image_length(cfile):
    """The image's length from filedata.c's comment lines and end pairs."""
    text = open(cfile, "rb").read().decode("latin-1")
    length = 2
    for name, size in re.findall(r"/\* File: (.*), size (\d+) \*/", text):
        length += 2 + len(name) + 1 + 4 + int(size)
    return length


def walk_sizes(tree):
    plain = gz = dirs = 0
    for d, subdirs, files in os.walk(tree):
        subdirs[:] = [s for s in subdirs if not s.startswith(".")]
        dirs += 1
        for f in files:
            data = open(os.path.join(d, f), "rb").read()
            plain += len(data)
            gz += len(gzip.compress(data, 9, mtime=0))
    return plain, gz, dirs


def run(argv, cwd):
    start = time.perf_counter()
    subprocess.run(argv, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def peak(argv, cwd):
    out = os.path.join(cwd, ".rss")
    subprocess.run(["/usr/bin/time", "-o", out, "-f", "%M"] + argv, cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL)
    return int(open(out).read().split()[-1]) / 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--prefix")
    ap.add_argument("--only-nginx", action="store_true")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        prefix = os.path.abspath(args.prefix) if args.prefix else os.path.join(tmp, "prefix")
        if not args.prefix:
            subprocess.run(["cmake", "--install", os.path.join(SRC, "build"), "--prefix", prefix],
                           check=True, stdout=subprocess.DEVNULL)
        tool = os.path.join(prefix, "bin", "treepack")
        if args.only_nginx:
            beside_nginx(prefix, tmp)
            return
        ui = os.path.join(tmp, "ui")
        ui_tree(ui)
        print("| Tree | files | image plain | image --gzip | gzip -9 of the files | files as they are |")
        print("|---|---|---|---|---|---|")
        for label, tree in (("examples/site", os.path.join(SRC, "examples", "site")),
                            ("UI-like tree", ui)):
            sizes = {}
            for form, flags in (("plain", []), ("gzip", ["--gzip"])):
                work = os.path.join(tmp, "%s-%s" % (form, label.replace("/", "-")))
                os.makedirs(work)
                subprocess.run([tool] + flags + ["-s", tree], cwd=work, check=True)
                sizes[form] = image_length(os.path.join(work, "filedata.c"))
            plain, gz, dirs = walk_sizes(tree)
            sizes = {k: v + 2 * dirs for k, v in sizes.items()}
            nfiles = sum(len(f) for d, s, f in os.walk(tree))
            print("| %s | %d | %d B | %d B (%.0f %%) | %d B | %d B |" % (
                label, nfiles, sizes["plain"], sizes["gzip"], 100.0 * sizes["gzip"] / sizes["plain"],
                gz, plain))
        work = os.path.join(tmp, "time")
        os.makedirs(work)
        for flags in ([], ["--gzip"]):
            times = [run([tool] + flags + ["-s", ui], work) for _ in range(7)]
            print("treepack %s on the UI-like tree: %.3f s (median of 7)" % (
                " ".join(flags) or "(plain)", statistics.median(times)))
        big = os.path.join(tmp, "big")
        os.makedirs(big)
        with open(os.path.join(big, "random.bin"), "wb") as f:
            f.write(os.urandom(256 << 20))
        for flags in ([], ["--gzip"]):
            print("peak RSS %s, one 256 MiB file: %.1f MiB" % (
                " ".join(flags) or "(plain)", peak([tool] + flags + ["-s", big], work)))
        os.unlink(os.path.join(big, "random.bin"))

        # The example server with a small page and a 1 MB text file.
        if not shutil.which("wrk"):
            print("wrk is not installed: no server figures")
            return
        site = os.path.join(tmp, "site")
        shutil.copytree(os.path.join(SRC, "examples", "site"), site)
        words = open(os.path.join(SRC, "examples", "site", "index.html")).read()
        with open(os.path.join(site, "big.html"), "w") as f:
            while f.tell() < 1 << 20:
                f.write(words)
        b = os.path.join(tmp, "server")
        subprocess.run(["cmake", "-S", os.path.join(SRC, "examples", "server"), "-B", b,
                        "-DCMAKE_PREFIX_PATH=" + prefix, "-DSERVER_SITE=" + site,
                        "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", b], check=True, stdout=subprocess.DEVNULL)
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        server = subprocess.Popen([os.path.join(b, "server"), str(port)], stdout=subprocess.DEVNULL)
        time.sleep(0.3)
        try:
            print("| Request | gzip | requests/s | transfer/s | errors |")
            print("|---|---|---|---|---|")
            for path in ("/index.html", "/big.html"):
                for gz in (False, True):
                    cmd = ["wrk", "-t1", "-c8", "-d5s", "http://127.0.0.1:%d%s" % (port, path)]
                    if gz:
                        cmd[1:1] = ["-H", "Accept-Encoding: gzip"]
                    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
                    rps = re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)
                    xfer = re.search(r"Transfer/sec:\s+(\S+)", out).group(1)
                    errors = re.search(r"Socket errors: (.*)", out)
                    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
                    err = (errors.group(1) if errors else "none") + (
                        ", %s non-2xx" % non2xx.group(1) if non2xx else "")
                    print("| %s | %s | %s | %s | %s |" % (path, "yes" if gz else "no", rps, xfer, err))
        finally:
            server.terminate()
            server.wait()
        beside_nginx(prefix, tmp)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wrk(port, path, gz, threads=4, connections=8, seconds=5):
    """Requests per second of one wrk run (and its error summary)."""
    cmd = ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds,
           "http://127.0.0.1:%d%s" % (port, path)]
    if gz:
        cmd[1:1] = ["-H", "Accept-Encoding: gzip"]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    errors = re.search(r"Socket errors: (.*)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors or non2xx:
        raise SystemExit("wrk on port %d: %s" % (port, out))
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def wait_for(port):
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("nothing listens on port %d" % port)


def beside_nginx(prefix, tmp):
    """The example server (4 threads) and nginx (4 workers) on the same
    files, side by side: wrk -t4 -c8 on /index.html, gzip and plain."""
    if not shutil.which("wrk") or not os.path.exists("/usr/sbin/nginx"):
        print("wrk or nginx is not installed: no comparison with nginx")
        return
    root = os.path.join(tmp, "nginx-root")
    shutil.copytree(os.path.join(SRC, "examples", "site"), root)
    for d, _, files in os.walk(root):
        for f in files:
            if f.endswith((".html", ".css", ".js", ".json", ".svg")):
                path = os.path.join(d, f)
                with open(path, "rb") as i, open(path + ".gz", "wb") as o:
                    o.write(gzip.compress(i.read(), 9, mtime=0))
    b = os.path.join(tmp, "server-pool")
    subprocess.run(["cmake", "-S", os.path.join(SRC, "examples", "server"), "-B", b,
                    "-DCMAKE_PREFIX_PATH=" + prefix, "-DSERVER_SITE=" + os.path.join(SRC, "examples", "site"),
                    "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", b], check=True, stdout=subprocess.DEVNULL)
    os.chmod(tmp, 0o755)  # nginx's workers run as nobody
    for d, dirs, files in os.walk(root):
        os.chmod(d, 0o755)
    nport, sport = free_port(), free_port()
    conf = os.path.join(tmp, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""worker_processes 4;
daemon off;
pid %(tmp)s/nginx.pid;
error_log %(tmp)s/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  types { text/html html; text/css css; text/javascript js; application/json json; image/png png; }
  client_body_temp_path %(tmp)s/nginx-body;
  proxy_temp_path %(tmp)s/nginx-proxy;
  fastcgi_temp_path %(tmp)s/nginx-fastcgi;
  uwsgi_temp_path %(tmp)s/nginx-uwsgi;
  scgi_temp_path %(tmp)s/nginx-scgi;
  server {
    listen 127.0.0.1:%(port)d;
    root %(root)s;
    gzip_static on;
    gzip_vary on;
  }
}
""" % {"tmp": tmp, "port": nport, "root": root})
    nginx = subprocess.Popen(["/usr/sbin/nginx", "-c", conf, "-p", tmp],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    server = subprocess.Popen([os.path.join(b, "server"), "--threads", "4", str(sport)],
                              stdout=subprocess.DEVNULL)
    try:
        wait_for(nport)
        wait_for(sport)
        for port in (nport, sport):  # both answer gzip where asked
            out = subprocess.run(["curl", "-s", "-D", "-", "-o", "/dev/null", "-H",
                                  "Accept-Encoding: gzip", "http://127.0.0.1:%d/index.html" % port],
                                 capture_output=True, text=True, check=True).stdout
            if "Content-Encoding: gzip" not in out:
                raise SystemExit("port %d sends no gzip: %s" % (port, out))
        best = {}
        for _ in range(3):
            for gz in (True, False):
                for name, port in (("example server, 4 threads", sport), ("nginx, 4 workers", nport)):
                    key = (name, gz)
                    best[key] = max(best.get(key, 0.0), wrk(port, "/index.html", gz))
        print("| wrk -t4 -c8 on /index.html | gzip | requests/s (best of 3) |")
        print("|---|---|---|")
        for (name, gz), rps in sorted(best.items(), key=lambda kv: (not kv[0][1], kv[0][0])):
            print("| %s | %s | %.0f |" % (name, "yes" if gz else "no", rps))
        for gz in (True, False):
            print("example server / nginx, %s: %.2f" % (
                "gzip" if gz else "plain",
                best[("example server, 4 threads", gz)] / best[("nginx, 4 workers", gz)]))
    finally:
        for p in (server, nginx):
            p.terminate()
            p.wait()


if __name__ == "__main__":
    main()
