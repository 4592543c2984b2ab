#!/usr/bin/env python3
"""Real HTTP clients for the server tests, on loopback only, each bounded in
count and time:

  http_clients.py raw PORT          hostile raw requests, each refused cleanly
  http_clients.py head PORT PATH... HEAD of each path has a head and no body
  http_clients.py slow PORT         20 clients sending a byte a second for 5 s
                                    must not delay a normal request by more
                                    than 200 ms; a silent one is dropped
  http_clients.py load PORT TREE    20 keep-alive connections of 200 requests
                                    each, every body byte for byte the file
  http_clients.py blank PNG         fails if the screenshot is one colour

Exits 1 with a line saying what went wrong.
"""

import http.client
import os
import socket
import struct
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
            s.sendall(request[sent:sent + 1])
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
    elif command == "head":
        head(int(sys.argv[2]), sys.argv[3:])
    elif command == "slow":
        slow(int(sys.argv[2]))
    elif command == "load":
        load(int(sys.argv[2]), sys.argv[3])
    elif command == "blank":
        blank(sys.argv[2])
    else:
        fail("no such command " + command)
