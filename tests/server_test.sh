#!/usr/bin/env bash
# Builds examples/server against the installed package (examples/site packed
# with GZIP) and talks to it with real clients:
#   curl      every file byte for byte with and without --compressed, the
#             headers, HEAD, 304 on If-None-Match, 404, and hostile requests
#             (a long request line, "..", no Host, a client that goes away or
#             stalls mid-request), after which it must still answer;
#   chromium  headless Chromium loads the page, whose ES module fetches a
#             JSON file and writes it into the page: the dumped DOM shows it.
#   server_test.sh <source dir> <build dir> curl|chromium
# Exits 77 (skipped) where the client or libdeflate is missing.
set -euo pipefail
src=$1
build=$2
client=$3
command -v curl >/dev/null || { echo "SKIP: curl is not installed"; exit 77; }
pkg-config --exists libdeflate 2>/dev/null || { echo "SKIP: libdeflate is not installed"; exit 77; }
browser=""
if [ "$client" = chromium ]; then
  browser=$(command -v chromium || command -v chromium-browser || true)
  [ -n "$browser" ] || { echo "SKIP: chromium is not installed"; exit 77; }
fi
work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$src/examples/server" -B "$work/b" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
log=$(cmake --build "$work/b" 2>&1) || fail "the server does not build: $log"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$work/b/server" "$port" > "$work/server.log" 2>&1 &
server_pid=$!
url=http://127.0.0.1:$port
curl -s --retry 20 --retry-connrefused --retry-delay 0 -o /dev/null "$url/" || fail "the server does not answer"
alive() { kill -0 "$server_pid" 2>/dev/null || fail "the server died after $1"; }

if [ "$client" = chromium ]; then
  flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
         --disable-component-update --disable-sync --user-data-dir="$work/profile"
         --virtual-time-budget=3000 --dump-dom)
  [ "$(id -u)" = 0 ] && flags+=(--no-sandbox)  # Chromium will not start as root with its sandbox
  dom=$(timeout 60 "$browser" "${flags[@]}" "$url/" 2>"$work/chromium.log") ||
    fail "chromium failed: $(tail -5 "$work/chromium.log")"
  grep -q '<p id="status">sensor-7: all readings nominal</p>' <<<"$dom" ||
    fail "the module's text is not in the page: $dom"
  alive "the browser's requests"
  echo "server test with chromium passed"
  exit 0
fi

# Every file of the site, with and without gzip.
cd "$src/examples/site"
files=$(find . -type d -name '.*' -not -name . -prune -o -type f -print | sed 's|^\.||')
gzipped=0
for f in $files; do
  curl -sf --compressed "$url$f" -o "$work/got" || fail "$f: request failed"
  cmp -s "$work/got" ".$f" || fail "$f differs with --compressed"
  curl -sf "$url$f" -o "$work/got" || fail "$f: request failed without gzip"
  cmp -s "$work/got" ".$f" || fail "$f differs without --compressed"
  headers=$(curl -sf -D - -o /dev/null -H 'Accept-Encoding: gzip' "$url$f")
  grep -qi '^Content-Encoding: gzip' <<<"$headers" && gzipped=$((gzipped + 1))
  plain=$(curl -sf -D - -o /dev/null "$url$f")
  grep -qi '^Content-Encoding' <<<"$plain" && fail "$f: gzip sent to a client that did not ask"
  grep -qi "^Content-Length: $(wc -c < ".$f")"$'\r' <<<"$plain" || fail "$f: wrong Content-Length: $plain"
done
[ $gzipped -ge 2 ] || fail "only $gzipped files were sent compressed"
cd "$work"

header() { curl -sf -D - -o /dev/null "${@:2}" | tr -d '\r' | sed -n "s/^$1: //Ip"; }
[ "$(header Content-Type "$url/index.html")" = "text/html; charset=utf-8" ] || fail "type of index.html"
[ "$(header Content-Type "$url/style.css")" = "text/css; charset=utf-8" ] || fail "type of style.css"
[ "$(header Content-Type "$url/js/app.js")" = "text/javascript; charset=utf-8" ] || fail "type of app.js"
[ "$(header Content-Type "$url/status.json")" = "application/json" ] || fail "type of status.json"
[ "$(header Content-Type "$url/img/logo.png")" = "image/png" ] || fail "type of logo.png"
[ "$(header Content-Encoding "$url/img/logo.png" --compressed)" = "" ] || fail "png sent compressed"
[ "$(header Content-Encoding "$url/index.html" --compressed)" = gzip ] || fail "html not sent compressed"
curl -sf "$url/" | cmp -s - "$src/examples/site/index.html" || fail "/ is not index.html"
curl -sf "$url/docs/guide/" -o /dev/null && fail "a directory without index.html answered"

# HEAD: the headers, no body.
head=$(curl -sf -I "$url/index.html" | tr -d '\r')
grep -q "^Content-Length: $(wc -c < "$src/examples/site/index.html")$" <<<"$head" || fail "HEAD: $head"
[ "$(curl -sf -X HEAD --max-time 5 "$url/index.html" 2>/dev/null | wc -c)" = 0 ] ||
  fail "HEAD sent a body"

# Cache tags: the same tag again gets 304 with no body; plain and gzip differ.
tag=$(header ETag "$url/index.html")
[[ "$tag" =~ ^\"[0-9a-f]{16}\"$ ]] || fail "no strong ETag: $tag"
[ "$(header ETag "$url/index.html")" = "$tag" ] || fail "ETag not stable"
[ "$(header ETag "$url/index.html" --compressed)" != "$tag" ] || fail "gzip and plain share a tag"
code=$(curl -s -o "$work/body" -w '%{http_code}' -H "If-None-Match: $tag" "$url/index.html")
[ "$code" = 304 ] && [ ! -s "$work/body" ] || fail "If-None-Match gave $code"
code=$(curl -s -o /dev/null -w '%{http_code}' -H 'If-None-Match: "0000000000000000"' "$url/index.html")
[ "$code" = 200 ] || fail "a stale tag gave $code"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$url/missing.html")" = 404 ] || fail "no 404"

# Hostile requests: each refused cleanly, and the server answers after them.
code=$(curl -s -o /dev/null -w '%{http_code}' --path-as-is "$url/../etc/passwd")
[ "$code" = 400 ] || fail "a path with .. gave $code"
code=$(curl -s -o /dev/null -w '%{http_code}' --path-as-is "$url/img/..%2f..%2fsecret")
[ "$code" = 400 ] || fail "an encoded path gave $code"
code=$(curl -s -o /dev/null -w '%{http_code}' -X DELETE "$url/index.html")
[ "$code" = 405 ] || fail "DELETE gave $code"
python3 - "$port" <<'PY' || fail "hostile raw requests"
import socket, sys, time
port = int(sys.argv[1])
def ask(data, close_early=False, wait=5):
    s = socket.create_connection(("127.0.0.1", port), timeout=wait)
    s.sendall(data)
    if close_early:
        s.close()
        return b""
    reply = b""
    try:
        while True:
            part = s.recv(65536)
            if not part:
                break
            reply += part
    except socket.timeout:
        pass
    s.close()
    return reply
def status(reply):
    return reply.split(b"\r\n", 1)[0]
checks = [
    (b"GET /" + b"a" * 10000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", b"414"),
    (b"GET / HTTP/1.1\r\nHost: x\r\n" + b"X-Pad: " + b"p" * 9000 + b"\r\n\r\n", b"414"),
    (b"GET / HTTP/1.1\r\n\r\n", b"400"),
    (b"GARBAGE\r\n\r\n", b"400"),
    (b"GET /index.html HTTP/1.0\r\n\r\n", b"200"),
]
for data, want in checks:
    got = status(ask(data))
    if want not in got:
        sys.exit("%r... gave %r, not %s" % (data[:40], got, want.decode()))
# A client that goes away mid-request, and one that stalls: the server
# drops them and answers the next one.
ask(b"GET /index.html HT", close_early=True)
stalled = socket.create_connection(("127.0.0.1", port))
stalled.sendall(b"GET / HTTP/1.1\r\n")
start = time.time()
got = status(ask(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", wait=10))
stalled.close()
if b"200" not in got or time.time() - start > 8:
    sys.exit("after a stalled client: %r in %.1f s" % (got, time.time() - start))
PY
alive "the hostile requests"
curl -sf "$url/index.html" -o /dev/null || fail "no answer after the hostile requests"
echo "server test with curl passed"
