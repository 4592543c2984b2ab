#!/usr/bin/env bash
# Builds examples/server (libmicrohttpd) against the installed package, with
# examples/site packed with GZIP and INDEX, and talks to it with real
# clients on 127.0.0.1:
#   curl      every file byte for byte with and without --compressed, the
#             heads (types, encodings, tags, Cache-Control, Vary), HEAD also
#             on 404, 304 on If-None-Match, the Accept-Encoding and
#             If-None-Match tables, ports and thread counts that are none,
#             hostile raw requests and a table of exact heads (304 without
#             Content-Length, refusals with 400 and a closed connection, each
#             logged), 20 slow clients, 200 clients that send a header line
#             every 0.7 s and a silent one, 20 keep-alive connections of 200
#             requests each, and in a second server ".gz" files of one and
#             two members and a broken one (whole, or the connection ends
#             before the promised length, never a short body that looks
#             whole; HEAD inflates nothing) and 200 clients that leave 64 MiB
#             of inflated zeros unread, within 64 MiB of peak RSS
#             (tests/http_clients.py);
#   chromium  headless Chromium loads the page (its ES module fetches a JSON
#             file and writes it into the page), takes a screenshot that must
#             not be blank, and loads it again from its cache: the hashed
#             assets are not asked for again and the page is revalidated (304).
#   app       an app shaped like a bundler's output (tests/app: hashed
#             assets under assets/, routes in the History API rendered by a
#             script, a dynamic import, a WAV made here), served with FALLBACK
#             and IMMUTABLE, in headless Chromium: /settings/wifi opened
#             directly renders that route (in the DOM); a second load from
#             the profile's cache asks for no hashed asset; the <audio>
#             element gets 206 answers.
#   server_test.sh <source dir> <build dir> curl|chromium|app
# Exits 77 (skipped) where the client, libmicrohttpd or zlib is missing.
set -euo pipefail
src=$1
build=$2
client=$3
command -v curl >/dev/null || { echo "SKIP: curl is not installed"; exit 77; }
for module in zlib libmicrohttpd; do
  pkg-config --exists $module 2>/dev/null || { echo "SKIP: $module is not installed"; exit 77; }
done
browser=""
if [ "$client" != curl ]; then
  browser=$(command -v chromium || command -v chromium-browser || true)
  [ -n "$browser" ] || { echo "SKIP: chromium is not installed"; exit 77; }
fi
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
clients=$src/tests/http_clients.py

cmake --install "$build" --prefix "$work/prefix" >/dev/null
# Builds the server carrying the tree $2 into $1 (more cache entries after).
build_server() {
  cmake -S "$src/examples/server" -B "$1" -DCMAKE_PREFIX_PATH="$work/prefix" -DSERVER_SITE="$2" \
    "${@:3}" >/dev/null
  log=$(cmake --build "$1" 2>&1) || fail "the server does not build: $log"
}
# Starts the server $1 on a free port; sets $port and $url.
start_server() {
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  $1 "$port" > "$2" 2>&1 &  # $1: the server and its options, split at spaces
  pids+=($!)
  server_pid=$!
  url=http://127.0.0.1:$port
  curl -s --retry 20 --retry-connrefused --retry-delay 0 -o /dev/null "$url/" || fail "the server does not answer"
}
alive() { kill -0 "$server_pid" 2>/dev/null || fail "the server died after $1"; }
# The value of the field $1 in the head of the answer to curl ${@:2}.
header() { curl -s -D - -o /dev/null "${@:2}" | tr -d '\r' | sed -n "s/^$1: //Ip"; }
flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --user-data-dir="$work/profile"
       --autoplay-policy=no-user-gesture-required --virtual-time-budget=3000)
[ "$(id -u)" = 0 ] && flags+=(--no-sandbox)  # Chromium will not start as root with its sandbox
# Chromium's DOM of the page at $1 once its scripts ran.
dom() {
  timeout 60 "$browser" "${flags[@]}" --dump-dom "$1" 2>>"$work/chromium.log" ||
    fail "chromium failed on $1: $(tail -5 "$work/chromium.log")"
}

if [ "$client" = app ]; then
  cp -r "$src/tests/app" "$work/app"
  # 2 s of noise, 8 kHz mono: like the media an app ships, it does not
  # shrink, so it is stored as it is and can be ranged (Chromium asks for
  # media with "Accept-Encoding: identity;q=1, *;q=0").
  python3 -c 'import os, sys, wave
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(8000); w.writeframes(os.urandom(32000))' \
    "$work/app/assets/tone-3f9a_c2Q.wav"
  build_server "$work/b" "$work/app" -DSERVER_OPTIONS="FALLBACK;/index.html;IMMUTABLE;assets/*"
  start_server "$work/b/server" "$work/server.log"
  page=$(dom "$url/settings/wifi")
  grep -q '<h1 id="route">Wi-Fi settings</h1>' <<<"$page" || fail "/settings/wifi not rendered: $page"
  grep -q '^GET /settings/wifi 200' "$work/server.log" || fail "the deep link was not answered 200"
  grep -q '^GET /assets/wifi-BwlEOz2h.js 200' "$work/server.log" || fail "the dynamic import was not fetched"
  # A missing asset stays 404 (no HTML for a script), a missing page gets the app.
  [ "$(curl -s -o /dev/null -w '%{http_code}' "$url/assets/gone-1234abcd.js")" = 404 ] ||
    fail "a missing asset was not 404"
  [ "$(curl -s -o /dev/null -w '%{http_code}' "$url/settings/none")" = 200 ] ||
    fail "a navigation that finds nothing did not get the app"
  [ "$(header Cache-Control "$url/assets/index-Dviqz-Xs.css")" = "public, max-age=31536000, immutable" ] ||
    fail "the bundler's hashed CSS is not immutable"
  [ "$(header Cache-Control "$url/settings/wifi")" = "no-cache" ] || fail "the fallback is not no-cache"
  # The second load, from the profile's cache: no hashed asset asked for.
  first=$(wc -l < "$work/server.log")
  page=$(dom "$url/settings/wifi")
  grep -q '<h1 id="route">Wi-Fi settings</h1>' <<<"$page" || fail "the second load did not render: $page"
  second=$(tail -n +$((first + 1)) "$work/server.log")
  grep -q ' /assets/' <<<"$second" && fail "hashed assets asked for again: $second"
  grep -q '^GET /settings/wifi' <<<"$second" || fail "the page was not revalidated: $second"
  # The audio element: its requests get 206 answers, and it reads the length.
  page=$(dom "$url/media")
  grep -q '<p id="duration">2.0 s</p>' <<<"$page" || fail "the audio's duration is not in the page: $page"
  grep -q '^GET /assets/tone-3f9a_c2Q.wav 206' "$work/server.log" ||
    fail "the audio element got no 206: $(grep wav "$work/server.log")"
  alive "the browser's requests"
  echo "server test with an app passed (second load: $(wc -l <<<"$second") requests)"
  exit 0
fi

build_server "$work/b" "$src/examples/site"
start_server "$work/b/server" "$work/server.log"
css=$(cd "$src/examples/site" && ls style.*.css)
js=$(cd "$src/examples/site/js" && ls app.*.js)

if [ "$client" = chromium ]; then
  dom=$(timeout 60 "$browser" "${flags[@]}" --dump-dom "$url/" 2>"$work/chromium.log") ||
    fail "chromium failed: $(tail -5 "$work/chromium.log")"
  grep -q '<p id="status">sensor-7: all readings nominal</p>' <<<"$dom" ||
    fail "the module's text is not in the page: $dom"
  grep -q "GET /$css 200" "$work/server.log" || fail "the first load did not fetch $css"
  grep -q "GET /js/$js 200" "$work/server.log" || fail "the first load did not fetch $js"
  # The second load, from the same profile's cache.
  first=$(wc -l < "$work/server.log")
  timeout 60 "$browser" "${flags[@]}" --screenshot="$work/page.png" --window-size=800,600 "$url/" \
    2>>"$work/chromium.log" >/dev/null || fail "chromium failed again: $(tail -5 "$work/chromium.log")"
  second=$(tail -n +$((first + 1)) "$work/server.log")
  grep -q "^GET / 304$" <<<"$second" || fail "the page was not revalidated with 304: $second"
  grep -q "$css\|$js" <<<"$second" && fail "hashed assets asked for again: $second"
  python3 "$clients" blank "$work/page.png"
  alive "the browser's requests"

  # server --image: a partition file (the build's site.bin) replaced while
  # the server runs: an edit and `cmake --build` give the browser the new text
  # on its next load, a corrupt file is refused and the old text served on,
  # and an answer in flight finishes from the image it started with.
  mkdir -p "$work/parted"
  # (with lines enough that it is stored compressed, and inflated for curl)
  { printf '<!DOCTYPE html>\n<html><body><p id="text">the first text</p>\n'
    for i in $(seq 40); do printf '<p>line %d of the page</p>\n' "$i"; done
    printf '</body></html>\n'; } > "$work/parted/index.html"
  head -c 1000000 /dev/urandom > "$work/parted/big.bin"
  build_server "$work/p" "$work/parted"
  part=$work/p/site.bin
  [ -f "$part" ] || fail "the build wrote no site.bin"
  start_server "$work/p/server --image $part" "$work/parted.log"
  grep -q '<p id="text">the first text</p>' <<<"$(dom "$url/")" || fail "the partition's page"
  sed -i 's/the first text/the second text/' "$work/parted/index.html"
  log=$(cmake --build "$work/p" 2>&1) || fail "the partition does not rebuild: $log"
  grep -q '<p id="text">the second text</p>' <<<"$(dom "$url/")" ||
    fail "the rebuilt partition is not served: $(cat "$work/parted.log")"
  curl -sf "$url/" | cmp -s - "$work/parted/index.html" || fail "the new page inflated is not the file"
  cp "$part" "$work/corrupt.bin"
  printf 'X' | dd of="$work/corrupt.bin" bs=1 seek=40 conv=notrunc 2>/dev/null
  mv "$work/corrupt.bin" "$part"
  grep -q '<p id="text">the second text</p>' <<<"$(dom "$url/")" || fail "a corrupt file replaced the text"
  grep -q "^refused: $part: slot 0: digest does not match; still serving generation 0$" \
    "$work/parted.log" ||
    fail "the corrupt file is not logged: $(cat "$work/parted.log")"
  cp "$work/parted/big.bin" "$work/old.bin"
  python3 "$clients" inflight "$port" /big.bin "$work/old.bin" bash -c \
    "head -c 1000000 /dev/urandom > '$work/parted/big.bin' && cmake --build '$work/p' >/dev/null"
  alive "the replaced images"
  echo "server test with chromium passed (second load: $(wc -l <<<"$second") requests)"
  exit 0
fi

# A port that is no port is refused with a message, not bound at random.
for bad in 0 65536 http 80x -1; do
  if out=$("$work/b/server" "$bad" 2>&1); then fail "port $bad accepted"; fi
  grep -q 'a port is a number from 1 to 65535' <<<"$out" || fail "port $bad: $out"
done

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

[ "$(header Content-Type "$url/index.html")" = "text/html; charset=utf-8" ] || fail "type of index.html"
[ "$(header Content-Type "$url/$css")" = "text/css; charset=utf-8" ] || fail "type of $css"
[ "$(header Content-Type "$url/js/$js")" = "text/javascript; charset=utf-8" ] || fail "type of $js"
[ "$(header Content-Type "$url/status.json")" = "application/json" ] || fail "type of status.json"
[ "$(header Content-Type "$url/img/logo.png")" = "image/png" ] || fail "type of logo.png"
[ "$(header Content-Encoding "$url/img/logo.png" --compressed)" = "" ] || fail "png sent compressed"
[ "$(header Content-Encoding "$url/index.html" --compressed)" = gzip ] || fail "html not sent compressed"
[ "$(header Cache-Control "$url/$css")" = "public, max-age=31536000, immutable" ] ||
  fail "the hashed $css is not immutable"
[ "$(header Cache-Control "$url/index.html")" = "no-cache" ] || fail "index.html is not no-cache"
[ "$(header Vary "$url/index.html")" = "Accept-Encoding" ] || fail "no Vary"
curl -sf "$url/" | cmp -s - "$src/examples/site/index.html" || fail "/ is not index.html"
curl -sf "$url/docs/guide/" -o /dev/null && fail "a directory without index.html answered"

# HEAD: the head, no body, also for a missing file.
head=$(curl -sf -I "$url/index.html" | tr -d '\r')
grep -q "^Content-Length: $(wc -c < "$src/examples/site/index.html")$" <<<"$head" || fail "HEAD: $head"
python3 "$clients" head "$port" /index.html /missing.html

# Cache tags: the same tag again gets 304 with no body; each representation
# has its own; If-None-Match as RFC 9110 reads it.
tag=$(header ETag "$url/index.html" --compressed)
[[ "$tag" =~ ^\"[0-9a-f]{16}\"$ ]] || fail "no strong ETag: $tag"
[ "$(header ETag "$url/index.html" --compressed)" = "$tag" ] || fail "ETag not stable"
inflated=$(header ETag "$url/index.html")
[ "$inflated" != "$tag" ] || fail "gzip and inflated share a tag"
while IFS='|' read -r value encoding want; do
  code=$(curl -s -o "$work/body" -w '%{http_code}' -H "If-None-Match: ${value//TAG/${tag//\"/}}" \
           ${encoding:+-H "Accept-Encoding: $encoding"} "$url/index.html")
  [ "$code" = "$want" ] || fail "If-None-Match: $value ($encoding) gave $code, not $want"
  [ "$code" != 304 ] || [ ! -s "$work/body" ] || fail "a 304 with a body"
done <<'TABLE'
"TAG"|gzip|304
W/"TAG"|gzip|304
"other", W/"TAG"|gzip|304
*|gzip|304
"0000000000000000"|gzip|200
"TAG"||200
TABLE
code=$(curl -s -o /dev/null -w '%{http_code}' -H "If-None-Match: $inflated" "$url/index.html")
[ "$code" = 304 ] || fail "the inflated representation's own tag gave $code"
while IFS='|' read -r value want; do
  got=$(header Content-Encoding "$url/index.html" -H "Accept-Encoding: $value")
  [ "$got" = "$want" ] || fail "Accept-Encoding: $value gave '$got', not '$want'"
done <<'TABLE'
gzip|gzip
GZIP|gzip
gzipfoo|
gzip;q=0.5|gzip
gzip;q=0|
*;q=0|
*|gzip
br, gzip;q=0.1|gzip
identity|
TABLE
[ "$(curl -s -o /dev/null -w '%{http_code}' "$url/missing.html")" = 404 ] || fail "no 404"
code=$(curl -s -o /dev/null -w '%{http_code}' --path-as-is "$url/../etc/passwd")
[ "$code" = 400 ] || fail "a path with .. gave $code"
code=$(curl -s -o /dev/null -w '%{http_code}' --path-as-is "$url/img/..%2f..%2fsecret")
[ "$code" = 400 ] || fail "an encoded path gave $code"
code=$(curl -s -o /dev/null -w '%{http_code}' -X DELETE "$url/index.html")
[ "$code" = 405 ] || fail "DELETE gave $code"
python3 "$clients" raw "$port"
python3 "$clients" heads "$port"
alive "the hostile requests"
for why in "no Host" "more than one Host" "conflicting Content-Length" "doubled Content-Length" \
           "Content-Length with Transfer-Encoding" "a NUL in the target" \
           "a control byte in the target"; do
  grep -q " 400 ($why)$" "$work/server.log" || fail "no log line for a refusal: $why"
done
for code in 414 431; do  # libmicrohttpd's own refusals, in its words
  grep -q "^libmicrohttpd: .*response code is $code" "$work/server.log" ||
    fail "no log line for libmicrohttpd's $code"
done
python3 "$clients" slow "$port"
python3 "$clients" load "$port" "$src/examples/site"
alive "the slow clients and the load"

# ".gz" files stored as they are, with no plain file, in a server built
# with more of the image's keywords (SERVER_OPTIONS): one member is inflated
# exactly; two members are inflated whole (their length counted at pack
# time); a broken stream is never inflated;
# 200 clients that ask for 64 MiB of zeros and read nothing leave the peak RSS
# within 64 MiB.
mkdir -p "$work/odd"
printf 'the first member\n' > "$work/one"
printf 'and the second\n' > "$work/two"
gzip -nc "$work/one" > "$work/odd/single.txt.gz"
{ gzip -nc "$work/one"; gzip -nc "$work/two"; } > "$work/odd/double.txt.gz"
python3 -c 'import gzip, sys
data = bytearray(gzip.compress(b"a line of text long enough to be compressed " * 200, 9, mtime=0))
data[len(data) // 2] ^= 0xff  # inside the deflate stream; the trailer stays
open(sys.argv[1], "wb").write(data)' "$work/odd/broken.txt.gz"
head -c 64M /dev/zero | gzip -9n > "$work/odd/zeros.bin.gz"
for name in "my file.txt" "café.txt" "a..b.txt"; do printf '%s\n' "$name" > "$work/odd/$name"; done
head -c 10000 /dev/urandom > "$work/odd/blob.bin"  # random: stored as it is
build_server "$work/odd-build" "$work/odd" -DSERVER_OPTIONS="ALIGN;64"
start_server "$work/odd-build/server" "$work/odd.log"
curl -sf "$url/single.txt" | cmp -s - "$work/one" || fail "a one-member file inflated wrong"
status=0
rm -f "$work/got"
got=$(curl -s -o "$work/got" -w '%{http_code} %{size_download}' "$url/double.txt") || status=$?
[ $status = 0 ] && [ "${got% *}" = 200 ] || fail "a two-member file gave $got (curl $status)"
cat "$work/one" "$work/two" | cmp -s - "$work/got" || fail "a two-member file inflated to other bytes"
curl -sf -H 'Accept-Encoding: gzip' "$url/double.txt" | cmp -s - "$work/odd/double.txt.gz" ||
  fail "a two-member file not sent as it is to a client that takes gzip"
# A stream that does not decode whole is found at pack time: it goes as it
# is to a client that takes any coding, 406 to one that refuses gzip, and
# nothing inflates it (a HEAD neither).
curl -s -I "$url/broken.txt" | grep -q '^HTTP/1.1 200' || fail "no HEAD of a broken stream"
curl -sf "$url/broken.txt" | cmp -s - "$work/odd/broken.txt.gz" ||
  fail "a broken stream not sent as it is to a client that takes any coding"
[ "$(header Content-Encoding "$url/broken.txt")" = gzip ] || fail "a broken stream sent without its coding"
code=$(curl -s -o /dev/null -w '%{http_code}' -H 'Accept-Encoding: identity' "$url/broken.txt")
[ "$code" = 406 ] || fail "a broken stream to a client that refuses gzip gave $code"
sleep 0.2
grep -q 'broken.txt.gz does not inflate' "$work/odd.log" && fail "a broken stream was inflated"
python3 "$clients" memory "$port" "$server_pid" /zeros.bin $((64 << 20))
# Ranges of a record sent as it is, with curl -r and -H Range: the status,
# Content-Range, and the bytes against the file's (from, to: a slice).
blob=$work/odd/blob.bin
btag=$(header ETag "$url/blob.bin")
slice() { python3 -c 'import sys; sys.stdout.buffer.write(open(sys.argv[1], "rb").read()[int(sys.argv[2]):int(sys.argv[3])])' "$@"; }
while IFS='|' read -r what option want range from to; do
  code=$(curl -s -D "$work/head" -o "$work/body" -w '%{http_code}' "$option" "${option:+${what#*=}}" "$url/blob.bin" 2>/dev/null ||
         true)
  [ "$code" = "$want" ] || fail "range $what gave $code, not $want"
  got=$(tr -d '\r' < "$work/head" | sed -n 's/^Content-Range: //Ip')
  [ "$got" = "$range" ] || fail "range $what: Content-Range '$got', not '$range'"
  if [ "$want" != 416 ]; then
    slice "$blob" "$from" "$to" | cmp -s - "$work/body" || fail "range $what: other bytes"
  fi
done <<TABLE
r=0-99|-r|206|bytes 0-99/10000|0|100
r=100-|-r|206|bytes 100-9999/10000|100|10000
r=-500|-r|206|bytes 9500-9999/10000|9500|10000
r=9990-20000|-r|206|bytes 9990-9999/10000|9990|10000
r=0-0|-r|206|bytes 0-0/10000|0|1
r=10000-|-r|416|bytes */10000||
r=0-1,5-6|-r|200||0|10000
H=Range: bytes=5-1|-H|200||0|10000
H=Range: items=0-1|-H|200||0|10000
H=Range: bytes=-0|-H|416|bytes */10000||
TABLE
while IFS='|' read -r what if_range want; do
  code=$(curl -s -o "$work/body" -w '%{http_code}' -r 10-19 -H "If-Range: $if_range" "$url/blob.bin")
  [ "$code" = "$want" ] || fail "If-Range $what gave $code, not $want"
done <<TABLE
the tag|$btag|206
another tag|"0000000000000000"|200
the tag weak|W/$btag|200
a date|Thu, 24 Dec 2026 10:00:00 GMT|200
TABLE
[ "$(header Accept-Ranges "$url/blob.bin")" = bytes ] || fail "no Accept-Ranges on a 200"
# curl -C -: a download cut short, resumed, is the file.
slice "$blob" 0 3000 > "$work/resumed"
curl -sf -C - -o "$work/resumed" "$url/blob.bin" || fail "curl -C - failed"
cmp -s "$blob" "$work/resumed" || fail "a resumed download differs"
# A range of a gzip answer counts in the gzip bytes; one that must be
# inflated is sent whole.
curl -sf -r 0-9 -H 'Accept-Encoding: gzip' -o "$work/body" "$url/double.txt"
slice "$work/odd/double.txt.gz" 0 10 | cmp -s - "$work/body" || fail "a range of the gzip bytes"
[ "$(header Content-Range "$url/single.txt" -r 0-3)" = "" ] || fail "a range of an inflated body"
[ "$(header Content-Encoding "$url/double.txt" -r 9999- -H 'Accept-Encoding: gzip')" = "" ] ||
  fail "a 416's text sent as gzip"
[ "$(header Accept-Ranges "$url/single.txt")" = "" ] || fail "Accept-Ranges on an inflated body"

# Request targets, decoded to stored names or refused.
while IFS='|' read -r target want body; do
  code=$(curl -s --path-as-is -o "$work/body" -w '%{http_code}' "$url$target")
  [ "$code" = "$want" ] || fail "$target gave $code, not $want"
  [ -z "$body" ] || [ "$(cat "$work/body")" = "$body" ] || fail "$target: $(cat "$work/body")"
done <<'TABLE'
/my%20file.txt|200|my file.txt
/caf%C3%A9.txt|200|café.txt
/caf%c3%a9.txt|200|café.txt
/a..b.txt|200|a..b.txt
/a..b.txt?v=2|200|a..b.txt
/%2E%2E/a..b.txt|400|
/./a..b.txt|400|
/my%2Ffile.txt|400|
/my%2|400|
/my%00file.txt|400|
/nothing.txt?/a..b.txt|404|
TABLE
alive "the .gz files"

# The thread pool: its size by --threads, or one thread per core; sizes that
# are none are refused with the usage line.
for bad in "--threads 0" "--threads x" "--threads" "--threads 257" "--threads 2 --threads 3" \
           "--image" "--image a --image b" "--other"; do
  # shellcheck disable=SC2086
  if out=$("$work/b/server" $bad 8089 2>&1); then fail "$bad accepted"; fi
  grep -q '^usage: server \[--threads <n>\] \[--image <file>\]' <<<"$out" || fail "$bad: $out"
done
# A partition file that does not check is refused at start, with its reason.
head -c 100 /dev/zero > "$work/zero.bin"
head -c 20 "$work/b/site.bin" > "$work/cut.bin"
while IFS='|' read -r file why; do
  if out=$("$work/b/server" --image "$file" 8089 2>&1); then fail "--image $file accepted"; fi
  [ "$out" = "server: $file: $why" ] || fail "--image $file: $out"
done <<TABLE
$work/nothing.bin|it cannot be opened
$work/zero.bin|slot 0: not a partition image
$work/cut.bin|slot 0: no partition head can be read
$src/examples/site/index.html|slot 0: not a partition image
TABLE
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$work/b/server" --threads 2 "$port" > "$work/two.log" 2>&1 &
pids+=($!)
curl -sf --retry 20 --retry-connrefused --retry-delay 0 -o /dev/null "http://127.0.0.1:$port/" ||
  fail "the server with 2 threads does not answer"
grep -q "with 2 threads" "$work/two.log" || fail "--threads 2: $(cat "$work/two.log")"
echo "server test with curl passed"
