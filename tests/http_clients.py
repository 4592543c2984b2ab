#!/usr/bin/env python3
"""Real HTTP clients for the server tests, on loopback only, each bounded in
count and time:

  http_clients.py raw PORT          hostile raw requests, each refused cleanly
  http_clients.py heads PORT        a table of raw requests: the exact status
                                    line, fields that must and must not be in
                                    the head, the body, and whether the
                                    connection was closed
  http_clients.py head PORT PATH... HEAD of each path has a head and no body
  http_clients.py slow PORT         20 clients sending a byte a second for 5 s
                                    must not delay a normal request by more
                                    than 200 ms; a silent one is dropped; 200
                                    clients sending a header line every 0.7 s
                                    must not delay a normal request by more
                                    than 200 ms, and are ended at the head's
                                    deadline
  http_clients.py memory PORT PID PATH LENGTH
                                    200 clients ask for PATH (LENGTH zero
                                    bytes, stored compressed) without gzip and
                                    read nothing: the server's peak RSS stays
                                    within 64 MiB; then one client reads it
                                    whole and every byte is checked
  http_clients.py load PORT TREE    20 keep-alive connections of 200 requests
                                    each, every body byte for byte the file
  http_clients.py inflight PORT PATH FILE COMMAND...
                                    starts a GET of PATH, reads a part, runs
                                    COMMAND (which replaces the image), reads
                                    the rest slowly: the body is FILE exactly
  http_clients.py blank PNG         fails if the screenshot is one colour

Exits 1 with a line saying what went wrong.
"""

import http.client
import os
import socket
import struct
import subprocess
import sys
import threading
import time
import zlib


def fail(message):
    sys.exit("FAIL: " + message)


def exchange(port, data, wait=5.0, whole=False):
    """Sends raw bytes, returns what the server answered: up to the end of
    its status line, or with `whole` everything until it closes."""
    s = socket.create_connection(("127.0.0.1", port), timeout=wait)
    s.sendall(data)
    reply = b""
    try:
        while whole or b"\r\n" not in reply:
            part = s.recv(65536)
            if not part:
                break
            reply += part
    except socket.timeout:
        pass
    s.close()
    return reply


def ask(port, data, wait=5.0):
    """The status line of the answer to raw bytes (b"" if the server closed
    without one)."""
    return exchange(port, data, wait).split(b"\r\n", 1)[0]


def exchange_closed(port, data, wait=1.0):
    """Sends raw bytes; returns (everything the server sent, whether it
    closed the connection within `wait` seconds after its answer)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=wait)
    s.sendall(data)
    reply, closed = b"", False
    try:
        while True:
            part = s.recv(65536)
            if not part:
                closed = True
                break
            reply += part
    except socket.timeout:
        pass
    except ConnectionResetError:
        closed = True
    s.close()
    return reply, closed


def heads(port):
    """Each row: the request, the exact status line, fields the head must
    hold (name: value, or name alone for any value), fields it must not
    hold, the exact body, and whether the server closes the connection."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    c.request("GET", "/index.html", headers={"Accept-Encoding": "gzip"})
    r = c.getresponse()
    gzip_tag = r.getheader("ETag")
    r.read()
    c.request("GET", "/index.html")
    r = c.getresponse()
    plain_tag = r.getheader("ETag")
    plain_length = len(r.read())
    c.close()
    ok400 = b"HTTP/1.1 400 Bad Request"
    host = b"Host: x\r\n"
    rows = [
        ("304 for the gzip tag",
         b"GET /index.html HTTP/1.1\r\n" + host + b"Accept-Encoding: gzip\r\nIf-None-Match: " +
         gzip_tag.encode() + b"\r\n\r\n",
         b"HTTP/1.1 304 Not Modified", [b"ETag: " + gzip_tag.encode(), b"Vary: Accept-Encoding"],
         [b"Content-Length", b"Transfer-Encoding", b"Content-Type"], b"", True),
        ("304 for the inflated tag",
         b"GET /index.html HTTP/1.1\r\n" + host + b"If-None-Match: " + plain_tag.encode() +
         b"\r\n\r\n",
         b"HTTP/1.1 304 Not Modified", [b"ETag: " + plain_tag.encode()],
         [b"Content-Length", b"Transfer-Encoding"], b"", True),
        ("HEAD of a record sent inflated",
         b"HEAD /index.html HTTP/1.1\r\n" + host + b"\r\n",
         b"HTTP/1.1 200 OK", [b"Content-Length: %d" % plain_length, b"ETag: " + plain_tag.encode()],
         [b"Content-Encoding", b"Transfer-Encoding"], b"", False),
        ("no Host, one head",
         b"GET /index.html HTTP/1.1\r\n\r\n", ok400, [b"Connection: close"], [], b"Bad request\n",
         True),
        ("two Host fields",
         b"GET /index.html HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", ok400, [], [], b"Bad request\n",
         True),
        ("two Host fields alike",
         b"GET /index.html HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", ok400, [], [], b"Bad request\n",
         True),
        ("conflicting Content-Length",
         b"GET /index.html HTTP/1.1\r\n" + host + b"Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         ok400, [], [], b"Bad request\n", True),
        ("doubled Content-Length",
         b"GET /index.html HTTP/1.1\r\n" + host + b"Content-Length: 1\r\nContent-Length: 1\r\n\r\na",
         ok400, [], [], b"Bad request\n", True),
        # libmicrohttpd 0.9.75 refuses a Content-Length that is no number
        # itself, before the server sees the request, and writes its head
        # twice there (its body is not checked).
        ("doubled Content-Length in one field",
         b"GET /index.html HTTP/1.1\r\n" + host + b"Content-Length: 1, 1\r\n\r\na",
         ok400, [], [], None, True),
        ("Content-Length with Transfer-Encoding",
         b"GET /index.html HTTP/1.1\r\n" + host +
         b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         ok400, [], [], b"Bad request\n", True),
        ("a raw NUL in the target",
         b"GET /index.html\x00.txt HTTP/1.1\r\n" + host + b"\r\n", ok400, [], [], b"Bad request\n",
         True),
        ("a control byte in the target",
         b"GET /index\x01.html HTTP/1.1\r\n" + host + b"\r\n", ok400, [], [], b"Bad request\n", True),
        ("a control byte in the query",
         b"GET /index.html?a=\x7f HTTP/1.1\r\n" + host + b"\r\n", ok400, [], [], b"Bad request\n",
         True),
        ("a query is no NUL",
         b"GET /index.html?v=2&a=b HTTP/1.1\r\n" + host + b"Connection: close\r\n\r\n",
         b"HTTP/1.1 200 OK", [b"Content-Length: %d" % plain_length], [], None, True),
    ]
    for what, data, status, must, must_not, body, closes in rows:
        reply, closed = exchange_closed(port, data)
        head, _, rest = reply.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        fields = [l.lower() for l in lines[1:]]
        problems = []
        if lines[0] != status:
            problems.append("status line %r" % lines[0])
        for f in must:
            if (f.lower() not in fields if b": " in f else
                    not any(l.startswith(f.lower() + b":") for l in fields)):
                problems.append("no %r" % f)
        for f in must_not:
            if any(l.startswith(f.lower() + b":") for l in fields):
                problems.append("a %r field" % f)
        if body is not None and rest != body:
            problems.append("body %r" % rest[:80])
        if closed != closes:
            problems.append("connection %s" % ("closed" if closed else "kept open"))
        if problems:
            fail("%s: %s (head %r)" % (what, ", ".join(problems), head[:300]))
    print("heads: %d raw requests, each head exact" % len(rows))


def head(port, paths):
    for path in paths:
        reply = exchange(port, b"HEAD " + path.encode() + b" HTTP/1.1\r\nHost: x\r\n"
                         b"Connection: close\r\n\r\n", whole=True)
        status, _, body = reply.partition(b"\r\n\r\n")
        if not status.startswith(b"HTTP/1.1 ") or body:
            fail("HEAD %s: %r with %d bytes of body" % (path, status[:40], len(body)))


def raw(port):
    checks = [
        (b"GET /" + b"a" * 10000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", [b"414"]),
        (b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"p" * 9000 + b"\r\n\r\n", [b"431"]),
        (b"GET / HTTP/1.1\r\n\r\n", [b"400"]),
        (b"GARBAGE\r\n\r\n", [b"400", b""]),
        (b"GET /index.html HTTP/1.0\r\n\r\n", [b"200"]),
        (b"POST /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", [b"405"]),
    ]
    for data, wanted in checks:
        got = ask(port, data)
        code = got.split(b" ")[1] if got.count(b" ") >= 2 else b""
        if code not in wanted:
            fail("%r... gave %r, not %s" % (data[:40], got, b" or ".join(wanted)))
    # A client that goes away mid-request; the server answers the next one.
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /index.html HT")
    s.close()
    if b"200" not in ask(port, b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"):
        fail("no answer after a client went away")


def timed_get(port, path="/index.html"):
    start = time.monotonic()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    c.request("GET", path)
    r = c.getresponse()
    r.read()
    c.close()
    if r.status != 200:
        fail("GET %s gave %d" % (path, r.status))
    return time.monotonic() - start


def slow(port):
    baseline = min(timed_get(port) for _ in range(5))
    stop = time.monotonic() + 5
    clients = []
    for _ in range(20):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        clients.append(s)
    request = b"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n"
    sent = 0
    worst = 0.0
    while time.monotonic() < stop and sent < len(request) - 4:
        for s in clients:
            try:
                s.sendall(request[sent:sent + 1])
            except (BrokenPipeError, ConnectionResetError):
                pass  # ended at the head's deadline
        sent += 1
        for _ in range(3):
            worst = max(worst, timed_get(port))
        time.sleep(max(0.0, 1.0 - 3 * worst))
    for s in clients:
        s.close()
    if worst - baseline > 0.2:
        fail("behind 20 slow clients a request took %.3f s (alone %.3f s)" % (worst, baseline))
    # A client that sends nothing is dropped within the server's timeout.
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    start = time.monotonic()
    try:
        data = s.recv(1)
    except (socket.timeout, ConnectionResetError):
        data = None
    waited = time.monotonic() - start
    s.close()
    if data != b"" or waited > 5:
        fail("a silent client was not dropped (%r after %.1f s)" % (data, waited))
    print("slow clients: worst request %.1f ms (alone %.1f ms); a silent client dropped after %.1f s"
          % (worst * 1000, baseline * 1000, waited))
    trickle(port, baseline)


def trickle(port, baseline, count=200, every=0.7, deadline=5.0):
    """`count` clients each send one header line every `every` seconds and
    never end the head: normal requests meanwhile are answered within 200 ms
    of the time alone, and every such client is ended at the deadline of the
    request's head (within a second after it), though it is never idle."""
    clients = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.setblocking(False)
        clients.append([s, time.monotonic(), None])
    for c in clients:
        c[0].send(b"GET /index.html HTTP/1.1\r\nHost: x\r\n")
    stop = time.monotonic() + deadline + 2.0
    worst = 0.0
    line = 0
    next_line = time.monotonic() + every
    while time.monotonic() < stop and any(c[2] is None for c in clients):
        worst = max(worst, timed_get(port))
        now = time.monotonic()
        if now >= next_line:
            line += 1
            next_line += every
            for c in clients:
                if c[2] is not None:
                    continue
                try:
                    c[0].send(b"X-Line-%d: %s\r\n" % (line, b"v" * 20))
                except (BrokenPipeError, ConnectionResetError, BlockingIOError):
                    c[2] = now - c[1]
        for c in clients:
            if c[2] is None:
                try:
                    if c[0].recv(1) == b"":
                        c[2] = time.monotonic() - c[1]
                except BlockingIOError:
                    pass
                except ConnectionResetError:
                    c[2] = time.monotonic() - c[1]
        time.sleep(0.05)
    for c in clients:
        c[0].close()
    open_ = [c for c in clients if c[2] is None]
    if open_:
        fail("%d of %d clients that never end their head were not ended after %.1f s"
             % (len(open_), count, deadline + 2.0))
    early = [c[2] for c in clients if c[2] < deadline - 0.5]
    if early:
        fail("%d clients were ended before the head's deadline (after %.2f s)" % (len(early), min(early)))
    if worst - baseline > 0.2:
        fail("behind %d clients sending a line every %.1f s a request took %.3f s (alone %.3f s)"
             % (count, every, worst, baseline))
    print("%d clients sending a header line every %.1f s: worst request %.1f ms (alone %.1f ms); "
          "ended after %.1f to %.1f s" % (count, every, worst * 1000, baseline * 1000,
                                          min(c[2] for c in clients), max(c[2] for c in clients)))


def peak_rss(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
    fail("no VmHWM for process %d" % pid)


def memory(port, pid, path, length, count=200, limit=64 << 20):
    before = peak_rss(pid)
    request = b"GET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n"
    clients = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(request)
        clients.append(s)
    # Each client takes the head and leaves the body unread.
    started = 0
    for s in clients:
        if s.recv(256).startswith(b"HTTP/1.1 200"):
            started += 1
    time.sleep(0.5)
    during = peak_rss(pid)
    for s in clients:
        s.close()
    if started != count:
        fail("%d of %d clients got no 200" % (count - started, count))
    if during > limit:
        fail("peak RSS %.1f MiB with %d clients reading nothing (before them %.1f MiB)"
             % (during / 2**20, count, before / 2**20))
    # One client reads it all: every byte must be zero, and all of them there.
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("GET", path)
    r = c.getresponse()
    got = 0
    while True:
        part = r.read(1 << 20)
        if not part:
            break
        if part.count(0) != len(part):
            fail("%s: a byte that is not zero near offset %d" % (path, got))
        got += len(part)
    c.close()
    if r.status != 200 or got != length:
        fail("%s: status %d, %d bytes of %d" % (path, r.status, got, length))
    print("memory: peak RSS %.1f MiB with %d clients reading nothing of %d MiB each (%.1f MiB before); "
          "the body whole and exact" % (during / 2**20, count, length >> 20, before / 2**20))


def load(port, tree):
    files = []
    for dirpath, dirnames, filenames in os.walk(tree):
        dirnames[:] = [d for d in dirnames if not d.startswith(".")]
        for name in filenames:
            path = os.path.join(dirpath, name)
            with open(path, "rb") as f:
                files.append(("/" + os.path.relpath(path, tree), f.read()))
    errors = []
    deadline = time.monotonic() + 60

    def connection(n):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        for i in range(200):
            if time.monotonic() > deadline:
                errors.append("out of time")
                return
            path, data = files[(n + i) % len(files)]
            headers = {"Accept-Encoding": "gzip"} if i % 2 else {}
            c.request("GET", path, headers=headers)
            r = c.getresponse()
            body = r.read()
            if r.getheader("Content-Encoding") == "gzip":
                body = zlib.decompress(body, 16 + zlib.MAX_WBITS)
            if r.status != 200 or body != data:
                errors.append("%s: status %d, %d bytes" % (path, r.status, len(body)))
                return
        c.close()

    start = time.monotonic()
    threads = [threading.Thread(target=connection, args=(n,)) for n in range(20)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        fail("under load: " + errors[0])
    print("load: 4000 requests on 20 keep-alive connections in %.2f s, every body exact"
          % (time.monotonic() - start))


def inflight(port, path, expected, command):
    want = open(expected, "rb").read()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request("GET", path)
    r = c.getresponse()
    got = r.read(4096)
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    # A request on another connection now gets the new image.
    other = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    other.request("GET", path)
    fresh = other.getresponse().read()
    other.close()
    while True:
        part = r.read(65536)
        if not part:
            break
        got += part
        time.sleep(0.01)
    c.close()
    if r.status != 200 or got != want:
        fail("%s: an answer in flight changed when the image was replaced (%d of %d bytes, %s)"
             % (path, len(got), len(want), "equal" if got == want else "other bytes"))
    if fresh == want:
        fail("%s: a new request after the replacement still got the old body" % path)
    print("in flight: %d bytes from the old image, a new request got the new one" % len(got))


def blank(png):
    """Decodes the PNG (8-bit RGB or RGBA) and fails if every pixel is alike."""
    data = open(png, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("not a PNG")
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            if depth != 8 or colour not in (2, 6):
                fail("a PNG of another kind (depth %d, colour %d)" % (depth, colour))
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    previous = bytearray(stride)
    colours = set()
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, row = line[0], bytearray(line[1:])
        for i in range(stride):
            left = row[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                row[i] = (row[i] + left) & 255
            elif kind == 2:
                row[i] = (row[i] + up) & 255
            elif kind == 3:
                row[i] = (row[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                row[i] = (row[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        for x in range(0, stride, channels * 7):
            colours.add(bytes(row[x:x + 3]))
        previous = row
    if len(colours) < 3:
        fail("the screenshot is blank (%d colours)" % len(colours))
    print("screenshot: %dx%d, %d colours sampled" % (width, height, len(colours)))


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "raw":
        raw(int(sys.argv[2]))
    elif command == "heads":
        heads(int(sys.argv[2]))
    elif command == "memory":
        memory(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5]))
    elif command == "head":
        head(int(sys.argv[2]), sys.argv[3:])
    elif command == "slow":
        slow(int(sys.argv[2]))
    elif command == "load":
        load(int(sys.argv[2]), sys.argv[3])
    elif command == "inflight":
        inflight(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5:])
    elif command == "blank":
        blank(sys.argv[2])
    else:
        fail("no such command " + command)
