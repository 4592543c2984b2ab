#!/usr/bin/env bash
# Builds examples/firmware for a Cortex-M3 board with Debian's
# arm-none-eabi toolchain against the installed package (a cross build that
# finds the host's treepack through treepack_DIR) and runs it under qemu:
# - its image is in the assembler form, and filedata.bin holds byte for byte
#   what the C form of the same tree holds; the files the board lists from
#   it are what the host's reader finds in that C form;
# - the image and its index lie in the external flash's section, where the
#   linker script puts it (readelf), and .data does not carry them, as it
#   does a MUTABLE image;
# - it answers a script of requests, and each head is, field by field, what
#   examples/server answers over HTTP to curl for the same request; with
#   qemu's -icount shift=0 it says what each took, in instructions.
#   firmware_test.sh <source dir> <build dir>
# Exits 77 (skipped) where the toolchain or qemu is missing.
set -euo pipefail
src=$1
build=$2
for tool in arm-none-eabi-gcc arm-none-eabi-objdump arm-none-eabi-readelf arm-none-eabi-size \
            qemu-system-arm python3 cc; do
  command -v $tool >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
[ -n "$(arm-none-eabi-gcc -print-file-name=rdimon.specs | grep /)" ] ||
  { echo "SKIP: newlib (libnewlib-arm-none-eabi) is not installed"; exit 77; }
work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for variant in const mutable; do
  flag=OFF
  [ $variant = mutable ] && flag=ON
  cmake -S "$src/examples/firmware" -B "$work/$variant" \
    -DCMAKE_TOOLCHAIN_FILE="$src/examples/firmware/arm-none-eabi.cmake" \
    -Dtreepack_DIR="$work/prefix/lib/cmake/treepack" -DFIRMWARE_MUTABLE=$flag >/dev/null ||
    fail "$variant: configure failed"
  log=$(cmake --build "$work/$variant" 2>&1) || fail "$variant: build failed: $log"
done
elf=$work/const/firmware.elf
binary=$work/const/assets/filedata.bin
grep -q '\.incbin' "$work/const/assets/filedata.S" || fail "the board's image is not in the assembler form"

# The C form of the same tree with the same options; the board's binary holds
# its image and index, as the host's compiler reads them.
mkdir -p "$work/host"
(cd "$work/host" && "$work/prefix/bin/treepack" --const --sorted --strings --gzip --index \
   -s "$src/examples/site" >/dev/null)
generated=$work/host/filedata.c
cat > "$work/host/dump.c" <<'C'
#include <stdio.h>
#include "filedata.c"
int main(void) {
  fwrite(filedata, 1, sizeof filedata, stdout);
  fwrite(filedata_index, 1, filedata_index_size, stdout);
  return 0;
}
C
cc -w -I"$work/host" "$work/host/dump.c" -o "$work/host/dump"
"$work/host/dump" > "$work/host/bytes"
cmp -s "$work/host/bytes" "$binary" || fail "the board's filedata.bin is not the C form's image and index"

# What the board must list: the records of that image, as the host's reader
# finds them.
cc -std=c89 -Wall -Werror -Wno-overlength-strings -I"$work/host" -I"$src/include" \
  "$src/tests/reader.c" -o "$work/host/reader"
expected=$("$work/host/reader" | python3 -c '
import sys
data = sys.stdin.buffer.read()
lines, pos = [], 0
while pos < len(data) and data[pos:pos + 1] == b"F" or data[pos:pos + 1] == b"E":
    if data[pos:pos + 1] == b"E":
        pos += 2
        continue
    nul = data.index(b"\0", pos)
    nl = data.index(b"\n", nul)
    size = int(data[nul + 1:nl])
    body = data[nl + 1:nl + 1 + size]
    h = 2166136261
    for b in body:
        h = ((h ^ b) * 16777619) & 0xffffffff
    lines.append("%s %d %08x" % (data[pos + 1:nul].decode(), size, h))
    pos = nl + 1 + size
print("\n".join(lines + ["files %d" % len(lines)]))
')
run_board() {  # in the folder $1, with its requests.txt if any
  (cd "$1" && timeout 120 qemu-system-arm -M mps2-an385 -nographic -semihosting -icount shift=0 \
     -kernel "$elf" </dev/null)
}
mkdir -p "$work/board"
actual=$(run_board "$work/board") || fail "the firmware failed under qemu: $actual"
[ "$actual" = "$expected" ] || fail "the board listed:
$actual
expected:
$expected"
grep -q '\.gz ' <<<"$actual" || fail "no .gz record on the board"

# Where the image and its index lie: the external flash's section.
section=$(arm-none-eabi-readelf -S -W "$elf" |
  awk '{ for (i = 1; i <= NF; ++i) if ($i == ".qspi_assets") print $(i + 2), $(i + 4) }')
read -r address length <<<"$section"
[ "$address" = 21000000 ] || fail "the section .qspi_assets is at $address, not 0x21000000"
for symbol in filedata filedata_index; do
  at=$(arm-none-eabi-readelf -s -W "$elf" | awk -v s=$symbol '$8 == s { print $2 }')
  [ $((16#$at)) -ge $((16#21000000)) ] && [ $((16#$at)) -lt $((16#21000000 + 16#$length)) ] ||
    fail "$symbol is at $at, not in the external flash's section"
  [ $((16#$at % 4)) = 0 ] || fail "$symbol at $at is not aligned to 4"
done
read -r msection msize <<<"$(arm-none-eabi-objdump -t "$work/mutable/firmware.elf" |
  awk '$NF == "filedata" { print $(NF-2), $(NF-1) }')"
[ "$msection" = .data ] || fail "the MUTABLE image is in $msection, not .data"
data() { arm-none-eabi-size -A "$1" | awk '$1 == ".data" { print $2 }'; }
const_data=$(data "$elf")
mutable_data=$(data "$work/mutable/firmware.elf")
[ $((mutable_data - const_data)) -ge $((16#$msize)) ] ||
  fail ".data is $const_data bytes with the image in flash and $mutable_data with the mutable one"
echo "image and index: $((16#$length)) bytes at 0x$address (.qspi_assets); .data $const_data bytes (MUTABLE: $mutable_data)"

# The board and the host's server answer alike.
if ! pkg-config --exists libmicrohttpd libdeflate 2>/dev/null || ! command -v curl >/dev/null; then
  echo "SKIP (part): no libmicrohttpd, libdeflate or curl to compare the board's heads with the server's"
  echo "firmware test passed"
  exit 0
fi
cmake -S "$src/examples/server" -B "$work/server" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
log=$(cmake --build "$work/server" 2>&1) || fail "the server does not build: $log"
# The same image and index (the board's, in the C form checked above, is only
# placed elsewhere).
unplaced() { sed -e '/^#if defined(__GNUC__)$/,/^#endif$/d' -e 's/\[\] TREEPACK_PLACEMENT =/[]=/' "$1"; }
[ "$(unplaced "$generated")" = "$(unplaced "$work/server/treepack/server/filedata/filedata.c")" ] ||
  fail "the board's and the server's images differ"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$work/server/server" "$port" > "$work/server.log" 2>&1 &
server_pid=$!
url=http://127.0.0.1:$port
curl -s --retry 20 --retry-connrefused --retry-delay 0 -o /dev/null "$url/" || fail "the server does not answer"
tag() { curl -s -D - -o /dev/null "${@:2}" "$url$1" | tr -d '\r' | sed -n 's/^ETag: //Ip'; }
css=$(cd "$src/examples/site" && ls style.*.css)
{
  for path in / /index.html /docs/guide/intro.html /docs/guide/ /img/logo.png "/$css" /missing; do
    for encoding in gzip - "br;q=1, gzip;q=0"; do
      printf '%s\t%s\t-\n' "$path" "$encoding"
    done
  done
  printf '/index.html\tgzip\t%s\n' "$(tag /index.html -H 'Accept-Encoding: gzip')"
  printf '/index.html\t-\t%s\n' "$(tag /index.html)"
  printf '/docs/guide/intro.html\t-\tW/%s\n' "$(tag /docs/guide/intro.html)"
  printf '/img/logo.png\t-\t"0000000000000000"\n'
  printf '/img/logo.png\t-\t*\n'
} > "$work/board/requests.txt"
answers=$(run_board "$work/board") || fail "the firmware failed on the requests: $answers"
cat > "$work/compare.py" <<'PY'
import subprocess, sys
url, script = sys.argv[1], sys.argv[2]
blocks, current = [], None
for line in sys.stdin.read().splitlines():
    if line.startswith("request "):
        current = {"path": line[8:], "fields": {}}
        blocks.append(current)
    elif current is not None and line.startswith("status "):
        current["status"] = line[7:]
    elif current is not None and line.startswith("instructions "):
        words = line.split()
        current["instructions"], current["scan"] = int(words[1]), int(words[3])
    elif current is not None and ": " in line:
        name, value = line.split(": ", 1)
        current["fields"][name.lower()] = value
requests = [l.rstrip("\n").split("\t") for l in open(script)]
if len(blocks) != len(requests):
    sys.exit("the board answered %d of %d requests" % (len(blocks), len(requests)))
compared = ("content-type", "content-length", "content-encoding", "etag", "vary", "cache-control")
for (path, encoding, match), board in zip(requests, blocks):
    command = ["curl", "-s", "-o", "/dev/null", "-D", "-", url + path]
    command += ["-H", "Accept-Encoding: " + ("" if encoding == "-" else encoding)]
    if match != "-":
        command += ["-H", "If-None-Match: " + match]
    head = subprocess.run(command, capture_output=True, text=True, timeout=10).stdout
    lines = head.replace("\r", "").split("\n")
    status = lines[0].split(" ")[1]
    fields = {}
    for line in lines[1:]:
        if ": " in line:
            name, value = line.split(": ", 1)
            fields[name.lower()] = value
    if status == "304":
        fields.pop("content-length", None)
    what = "%s (Accept-Encoding %s, If-None-Match %s)" % (path, encoding, match)
    if status != board["status"]:
        sys.exit("%s: the board says %s, the server %s" % (what, board["status"], status))
    for name in compared:
        if fields.get(name) != board["fields"].get(name):
            sys.exit("%s: %s is %r on the board, %r from the server"
                     % (what, name, board["fields"].get(name), fields.get(name)))
    print("%-24s %-17s %-20s %s, %5d instructions (scan %5d)"
          % (path, encoding, match[:20], status, board["instructions"], board["scan"]))
PY
python3 "$work/compare.py" "$url" "$work/board/requests.txt" <<<"$answers" ||
  fail "the board and the server differ"
echo "firmware test passed"
