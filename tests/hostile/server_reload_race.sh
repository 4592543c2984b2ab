#!/bin/bash
# The example server on a partition file (--image) replaced while requests
# come in on four threads: built with ThreadSanitizer, which must see no
# data race.  examples/server/image.c's siteAcquire reads sites.current (and
# the site's file status through it) and sites.refused without the lock
# that reload() writes them under, and reload() may free the old site
# meanwhile.  Bounded: 40 replacements and 4 x 100 requests, 60 s at most.
# Skips (77) without libmicrohttpd, curl or a compiler with -fsanitize=thread.
# Usage: server_reload_race.sh <source folder> <treepack>
set -u
src=$1
tool=$2
for need in curl pkg-config python3; do
  command -v "$need" > /dev/null || { echo "skipped: no $need"; exit 77; }
done
pkg-config --exists libmicrohttpd || { echo "skipped: no libmicrohttpd"; exit 77; }
work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2> /dev/null; wait "$server_pid" 2> /dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
if ! echo 'int main(void){return 0;}' | cc -x c -fsanitize=thread -o "$work/probe" - 2> /dev/null ||
  ! "$work/probe" 2> /dev/null; then
  echo "skipped: no ThreadSanitizer"
  exit 77
fi
cd "$work" || exit 1
"$tool" --const --gzip --index -s "$src/examples/site" > /dev/null || exit 1
"$tool" --binary gen1.bin --generation 1 -s "$src/examples/site" > /dev/null || exit 1
"$tool" --binary gen2.bin --generation 2 -s "$src/examples/site" > /dev/null || exit 1
cat > image.c << 'END'
#define TREEPACK_OWN_IMAGE
#include "treepack.h"
TREEPACK_DECLARE_IMAGE(filedata);
TREEPACK_DECLARE_INDEX(filedata);
#include "filedata.c"
const unsigned long filedata_size = sizeof filedata;
END
s=$src/examples/server
# shellcheck disable=SC2046  # pkg-config's flags are words
cc -g -O1 -fsanitize=thread -I"$src/include" -I"$s" -I. "$s/server.c" "$s/connection.c" \
  "$s/body.c" "$s/cache.c" "$s/deadline.c" "$s/image.c" image.c -o server \
  $(pkg-config --cflags --libs libmicrohttpd) -lz -lpthread || exit 1
cp gen1.bin live.bin
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
TSAN_OPTIONS="halt_on_error=0 report_signal_unsafe=0" timeout 60 ./server --threads 4 \
  --image live.bin "$port" > server.out 2> server.err &
server_pid=$!
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done
clients=()
for _ in 1 2 3 4; do
  (for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/index.html"; done) &
  clients+=($!)
done
for k in $(seq 40); do
  cp "gen$((k % 2 + 1)).bin" live.tmp && mv live.tmp live.bin
  sleep 0.05
done
wait "${clients[@]}"
kill -INT "$server_pid"
wait "$server_pid"
server_pid=
races=$(grep -c 'WARNING: ThreadSanitizer: data race' server.err)
if [ "$races" -ne 0 ]; then
  echo "FAIL: $races data races in the server while its image was replaced"
  grep -A12 'WARNING: ThreadSanitizer: data race' server.err | head -40
  exit 1
fi
grep -q 'replaces generation' server.out || { echo "FAIL: the image was never replaced"; exit 1; }
echo "no race"
