#!/usr/bin/env bash
# Builds examples/firmware for a Cortex-M3 board with Debian's
# arm-none-eabi toolchain against the installed package (a cross build that
# finds the host's treepack through treepack_DIR), once, and runs it under
# qemu:
# - its built-in image is in the assembler form, and filedata.bin holds byte
#   for byte what the C form of the same tree holds; the files the board
#   lists from it are what the host's reader finds in that C form;
# - the built-in image and its index lie in the external flash's section,
#   where the linker script puts it (readelf), and .data does not carry them,
#   as it does a MUTABLE image;
# - partition images placed in its two slots by qemu's generic loader, at
#   the addresses the ELF's symbols give, or read from host files through
#   semihosting: the newest one that checks is served; a changed tree in a
#   new partition is served by the same ELF; a newer slot with one byte
#   flipped is passed over with its reason; with both bad every request is
#   503 with the reason;
# - it answers a script of requests from its built-in image and from each
#   kind of slot, and each head is, field by field, what examples/server
#   answers over HTTP to curl for the same request, each body byte for byte;
#   with qemu's -icount shift=0 it says what each took, in instructions.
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
server_pids=()
cleanup() {
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
# The tree the board and the server carry: examples/site and a folder with
# an index page.
site=$work/site
cp -r "$src/examples/site" "$site"
mkdir "$site/manual"
printf '<!DOCTYPE html>\n<title>Manual</title><p>The manual.</p>\n' > "$site/manual/index.html"
for variant in const mutable; do
  flag=OFF
  [ $variant = mutable ] && flag=ON
  cmake -S "$src/examples/firmware" -B "$work/$variant" \
    -DCMAKE_TOOLCHAIN_FILE="$src/examples/firmware/arm-none-eabi.cmake" \
    -Dtreepack_DIR="$work/prefix/lib/cmake/treepack" -DFIRMWARE_SITE="$site" -DFIRMWARE_MUTABLE=$flag >/dev/null ||
    fail "$variant: configure failed"
  log=$(cmake --build "$work/$variant" 2>&1) || fail "$variant: build failed: $log"
done
elf=$work/const/firmware.elf
binary=$work/const/assets/filedata.bin
grep -q '\.incbin' "$work/const/assets/filedata.S" || fail "the board's image is not in the assembler form"
elf_hash=$(sha256sum <"$elf")

# The C form of the same tree with the same options; the board's binary holds
# its image and index, as the host's compiler reads them.
mkdir -p "$work/host"
(cd "$work/host" && "$work/prefix/bin/treepack" --const --sorted --strings --gzip --index \
   -s "$site" >/dev/null)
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
run_board() {  # in the folder $1, with its requests.txt if any, and qemu's arguments $2...
  (cd "$1" && timeout 120 qemu-system-arm -M mps2-an385 -nographic -semihosting -icount shift=0 \
     -kernel "$elf" "${@:2}" </dev/null)
}
mkdir -p "$work/board"
actual=$(run_board "$work/board" -append builtin) || fail "the firmware failed under qemu: $actual"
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

# The slots: where the ELF's symbols put them, in the external flash after
# the built-in image's section, apart from each other.
symbol() { arm-none-eabi-nm "$elf" | awk -v s="$1" '$3 == s { print $1 }'; }
slot_a=$((16#$(symbol slot_a_start)))
slot_b=$((16#$(symbol slot_b_start)))
slot_length=$((16#$(symbol slot_length)))
[ $slot_a -ge $((16#21000000 + 16#$length)) ] && [ $((slot_a + slot_length)) -le $slot_b ] &&
  [ $((slot_b + slot_length)) -le $((16#22000000)) ] ||
  fail "the slots (at $slot_a and $slot_b, $slot_length bytes) do not lie after .qspi_assets in the external flash"

# Partition images (doc/format.md), written by treepack --binary; the first
# is checked against the image and index of the same tree as treepack writes
# them for a partition (sorted, compressed, indexed), framed here by a head
# and a SHA-256 digest.
treepack=$work/prefix/bin/treepack
partition() {  # partition <tree> <generation> <file>
  "$treepack" --binary "$3" --generation "$2" --gzip -s "$1" >/dev/null ||
    fail "treepack --binary failed on $1"
  [ "$(stat -c %s "$3")" -le $slot_length ] || fail "the partition of $1 does not fit a slot"
}
mkdir -p "$work/slots" "$work/framed"
partition "$site" 1 "$work/slots/site-1.bin"
cat > "$work/framed/dump.c" <<'C'
#include <stdio.h>
#include "filedata.c"
int main(int argc, char **argv) {
  FILE *image = fopen(argv[1], "wb"), *index = fopen(argv[2], "wb");
  (void)argc;
  return !(image != NULL && index != NULL &&
           fwrite(filedata, 1, sizeof filedata, image) == sizeof filedata &&
           fwrite(filedata_index, 1, filedata_index_size, index) == filedata_index_size &&
           fclose(image) == 0 && fclose(index) == 0);
}
C
(cd "$work/framed" && "$treepack" --strings --gzip --index --sorted -s "$site" >/dev/null &&
   cc -Wno-overlength-strings -I. dump.c -o dump && ./dump image index) ||
  fail "the image and index of $site cannot be read back"
python3 - "$work/framed/image" "$work/framed/index" 1 "$work/framed/site-1.bin" <<'PY'
import hashlib, struct, sys
image, index = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
pad = lambda b: b + bytes(-len(b) % 4)
body = struct.pack(">4sHHIIII8x", b"TPPT", 1, 0, int(sys.argv[3]), 32, len(image), len(index))
body += pad(image) + pad(index)
open(sys.argv[4], "wb").write(body + hashlib.sha256(body).digest())
PY
cmp -s "$work/framed/site-1.bin" "$work/slots/site-1.bin" ||
  fail "treepack --binary does not frame the image and index as doc/format.md says"
flip() {  # flip <file> <offset> <copy>: the copy with one byte flipped
  python3 -c 'import sys; b = bytearray(open(sys.argv[1], "rb").read()); b[int(sys.argv[2])] ^= 0x20
open(sys.argv[3], "wb").write(b)' "$@"
}
fnv() {  # the FNV-1a checksum the board prints of a body
  python3 -c 'import sys
h = 2166136261
for b in open(sys.argv[1], "rb").read():
    h = ((h ^ b) * 16777619) & 0xffffffff
print("%08x" % h)' "$1"
}
mkdir -p "$work/changed"
cp -r "$site/." "$work/changed"
printf 'a file the first partition lacks\n' > "$work/changed/new.txt"
printf '{}\n' > "$work/changed/status.json"
partition "$site" 2 "$work/slots/site-2.bin"
partition "$work/changed" 2 "$work/slots/changed-2.bin"
flip "$work/slots/site-2.bin" 100 "$work/slots/flipped-2.bin"
flip "$work/slots/site-1.bin" 40 "$work/slots/flipped-1.bin"
head -c 1000 "$work/slots/site-2.bin" > "$work/slots/cut-2.bin"
head -c 1000 /dev/zero > "$work/slots/erased.bin"

# Which slot the board serves, in flash (the generic loader) and through
# semihosting files, what it says of the other, and what it answers: a
# script of requests a line, and beside it what each answer must hold (a
# line of extended regular expressions, separated by |, each matching a
# whole line of the answer's block).
loaded() {  # loaded <slot A file> <slot B file>: qemu's arguments, in $slots[]
  case $way in
    flash) slots=(-device "loader,file=$1,addr=$slot_a" -device "loader,file=$2,addr=$slot_b") ;;
    file) slots=(-append "file $(basename "$1") $(basename "$2")") ;;
  esac
}
# Opening reads each slot once: at most the partition its head describes
# and its head again.
cat > "$work/opened.py" <<'PY'
import re, struct, sys
m = re.search(r"^open: .*\(slot 0: \d+ reads, (\d+) bytes; slot 1: \d+ reads, (\d+) bytes\)$",
              open(sys.argv[1]).read(), re.M)
if not m:
    sys.exit("the board did not say what opening read of each slot")
for n, (read, name) in enumerate(zip(map(int, m.groups()), sys.argv[2:])):
    head = open(name, "rb").read(32).ljust(32, b"\0")
    image, index = struct.unpack(">II", head[16:24])
    length = 32 + (image + 3) // 4 * 4 + (index + 3) // 4 * 4 + 32
    if read > length + 64:
        sys.exit("slot %d: opening read %d bytes of a partition of %d" % (n, read, length))
PY
cat > "$work/expect.py" <<'PY'
import re, sys
out, script, musts = open(sys.argv[1]).read(), sys.argv[2], sys.argv[3]
blocks = out.split("\nrequest ")[1:]
requests = [l for l in open(script).read().splitlines() if l]
expected = [l.split("|") for l in open(musts).read().splitlines()]
if len(blocks) != len(requests):
    sys.exit("the board answered %d of %d requests:\n%s" % (len(blocks), len(requests), out))
for request, block, lines in zip(requests, blocks, expected):
    have = block.splitlines()
    fallback = "fallback" in lines
    lines = [l for l in lines if l != "fallback"]
    for must in lines:
        if not any(re.fullmatch(must, line) for line in have):
            sys.exit("%s: the board's answer has no line \"%s\":\nrequest %s" % (request, must, block))
    reads = [tuple(map(int, m.groups())) for m in re.finditer(r"^reads (\d+) bytes (\d+)$", block, re.M)]
    if not reads or reads[0][0] > 4 or reads[0][1] > 256:
        sys.exit("%s: the head read %s of the slot, not at most 4 reads and 256 bytes" % (request, reads))
    if fallback:
        print("%s (a fallback): %d reads, %d bytes before the body" % (request, *reads[0]))
PY
"$treepack" --binary "$work/slots/app-1.bin" --generation 1 --gzip --fallback /index.html -s "$site" \
  >/dev/null || fail "treepack --binary --fallback failed"
printf 'GET\t/new.txt\nGET\t/status.json\nGET\t/index.html\tAccept-Encoding: gzip\n' > "$work/slots/swap.txt"
new=$(fnv "$work/changed/new.txt")
old_status=$(fnv "$site/status.json")
new_status=$(fnv "$work/changed/status.json")
printf 'status 200|body 33 %s\nstatus 200|body 3 %s\nstatus 200\n' "$new" "$new_status" > "$work/slots/changed.must"
printf 'status 404\nstatus 200|body 56 %s\nstatus 200\n' "$old_status" > "$work/slots/old.must"
reason='slot 0: digest does not match; slot 1: not a partition image'
for _ in 1 2 3; do echo "status 503|reason: $reason"; done > "$work/slots/bad.must"
# The answers of a board that cannot inflate, from a partition with a
# fallback: the fallback for a navigation only, a folder's redirect (its
# query kept), and a ".gz" record as gzip to a client that names no coding,
# 406 to one that refuses gzip (the host's server inflates; the same
# partition is compared with it below).
html='Content-Type: text/html; charset=utf-8'
{
  printf 'GET\t/settings/wifi\n'
  printf 'GET\t/assets/gone-1234abcd.js\n'
  printf 'GET\t/assets/gone-1234abcd.js\tSec-Fetch-Mode: navigate\n'
  printf 'GET\t/manual\n'
  printf 'GET\t/manual?x=1\n'
  printf 'GET\t/manual/\n'
  printf 'GET\t/index.html\n'
  printf 'GET\t/index.html\tAccept-Encoding: br;q=1, gzip;q=0\n'
} > "$work/slots/app.txt"
# Every head reads at most 4 times and 256 bytes of the slot, a fallback
# ("fallback" in its row, its reads printed) too: the site keeps the
# fallback's record from its open, so only the missed name's lookup reads.
{
  echo "status 200|$html|Cache-Control: no-cache|Content-Encoding: gzip|body 226 .*|fallback"
  echo "status 404"
  echo "status 200|$html|Cache-Control: no-cache|fallback"
  echo "status 301|Location: /manual/"
  echo "status 301|Location: /manual/\\?x=1"
  echo "status 200|$html|body 56 $(fnv "$site/manual/index.html")"
  echo "status 200|Content-Encoding: gzip"
  echo "status 406"
} > "$work/slots/app.must"
# what | slot A | slot B | the script | what the answers hold | lines the
# board must print besides
cases="a changed tree in the newer slot|site-1.bin|changed-2.bin|swap.txt|changed.must|serving slot 1, generation 2
the newer slot with a byte flipped|site-1.bin|flipped-2.bin|swap.txt|old.must|serving slot 0, generation 1|passed over: slot 1: digest does not match
both bad|flipped-1.bin|erased.bin|swap.txt|bad.must|no slot holds a partition image that checks|passed over: $reason
a cut newer slot|site-1.bin|cut-2.bin|swap.txt|old.must|serving slot 0, generation 1|passed over: slot 1: .+
fallback, redirects, no inflater|app-1.bin|erased.bin|app.txt|app.must|serving slot 0, generation 1"
for way in flash file; do
  while IFS='|' read -r what a b script musts lines; do
    loaded "$work/slots/$a" "$work/slots/$b"
    cp "$work/slots/$script" "$work/slots/requests.txt"
    run_board "$work/slots" "${slots[@]}" > "$work/slots/out" ||
      fail "$way, $what: the firmware failed: $(cat "$work/slots/out")"
    IFS='|' read -r -a musts_besides <<<"$lines"
    for must in "${musts_besides[@]}"; do
      grep -qxE -- "$must" "$work/slots/out" || fail "$way, $what: the board did not print \"$must\":
$(cat "$work/slots/out")"
    done
    python3 "$work/expect.py" "$work/slots/out" "$work/slots/$script" "$work/slots/$musts" ||
      fail "$way, $what: the answers differ"
    python3 "$work/opened.py" "$work/slots/out" "$work/slots/$a" "$work/slots/$b" ||
      fail "$way, $what: opening read a slot more than once"
    echo "$way, $what: $(grep -E '^(serving|passed over|no slot|open:)' "$work/slots/out" | paste -sd '|' |
      sed 's/|/ - /g')"
  done <<<"$cases"
done
[ "$(sha256sum <"$elf")" = "$elf_hash" ] || fail "the ELF changed"

# The board and the host's server answer alike.
if ! pkg-config --exists libmicrohttpd libdeflate 2>/dev/null || ! command -v curl >/dev/null; then
  echo "SKIP (part): no libmicrohttpd, libdeflate or curl to compare the board's heads with the server's"
  echo "firmware test passed"
  exit 0
fi
# STRINGS: the server's image in the C form compared below (the function's
# default with GCC is the assembler form).
cmake -S "$src/examples/server" -B "$work/server" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DSERVER_SITE="$site" -DSERVER_OPTIONS=STRINGS >/dev/null
log=$(cmake --build "$work/server" 2>&1) || fail "the server does not build: $log"
# The same image and index (the board's, in the C form checked above, is only
# placed elsewhere).
unplaced() { sed -e '/^#if defined(__GNUC__)$/,/^#endif$/d' -e 's/\[\] TREEPACK_PLACEMENT =/[]=/' "$1"; }
[ "$(unplaced "$generated")" = "$(unplaced "$work/server/treepack/server/filedata/filedata.c")" ] ||
  fail "the board's and the server's images differ"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$work/server/server" "$port" > "$work/server.log" 2>&1 &
server_pids+=($!)
url=http://127.0.0.1:$port
curl -s --retry 20 --retry-connrefused --retry-delay 0 -o /dev/null "$url/" || fail "the server does not answer"
tag() { curl -s -D - -o /dev/null "${@:2}" "$url$1" | tr -d '\r' | sed -n 's/^ETag: //Ip'; }
css=$(cd "$site" && ls style.*.css)
# One request a line: the method, the target and the header fields, by tabs.
{
  for path in / /index.html /docs/guide/intro.html /docs/guide/ /manual/ /img/logo.png "/$css" /missing; do
    printf 'GET\t%s\n' "$path"
    for encoding in gzip "br;q=1, gzip;q=0"; do
      printf 'GET\t%s\tAccept-Encoding: %s\n' "$path" "$encoding"
    done
  done
  printf 'HEAD\t/index.html\tAccept-Encoding: gzip\n'
  printf 'GET\t/index.html\tAccept-Encoding: gzip\tIf-None-Match: %s\n' \
    "$(tag /index.html -H 'Accept-Encoding: gzip')"
  printf 'GET\t/index.html\tIf-None-Match: %s\n' "$(tag /index.html)"
  printf 'GET\t/docs/guide/intro.html\tIf-None-Match: W/%s\n' "$(tag /docs/guide/intro.html)"
  printf 'GET\t/img/logo.png\tIf-None-Match: "0000000000000000"\n'
  printf 'GET\t/img/logo.png\tIf-None-Match: *\n'
  # Targets: a query, escapes, refusals.
  for target in '/index.html?v=2' /docs/guide/intro%2Ehtml /a/../index.html /%2E%2E/index.html \
                /%00 /docs%2Fguide/intro.html /%zz /.; do
    printf 'GET\t%s\n' "$target"
  done
  # Ranges: of a record as it is, of a gzip answer (in its bytes), of one
  # that must be inflated (the whole), unsatisfiable, If-Range.
  logo=$(tag /img/logo.png)
  for range in bytes=0-9 bytes=-5 bytes=100- bytes=160-400 bytes=165- bytes=-0 bytes=0-1,5-6 \
                bytes=9-0 items=0-1; do
    printf 'GET\t/img/logo.png\tRange: %s\n' "$range"
  done
  printf 'HEAD\t/img/logo.png\tRange: bytes=0-9\n'
  printf 'GET\t/img/logo.png\tRange: bytes=0-9\tIf-Range: %s\n' "$logo"
  printf 'GET\t/img/logo.png\tRange: bytes=0-9\tIf-Range: "0000000000000000"\n'
  printf 'GET\t/img/logo.png\tRange: bytes=0-9\tIf-Range: W/%s\n' "$logo"
  printf 'GET\t/index.html\tAccept-Encoding: gzip\tRange: bytes=10-19\n'
  printf 'GET\t/index.html\tRange: bytes=10-19\n'
  printf 'GET\t/missing\tRange: bytes=0-1\n'
} > "$work/board/requests.txt"
# The same script answered from the built-in image and from a partition of
# the same tree in a slot, in flash and through semihosting; the board
# answers as a server that inflates (as the host's does), printing such a
# head but not its body.
cp "$work/slots/site-1.bin" "$work/board/site-1.bin"
: > "$work/board/empty.bin"
for way in builtin flash file; do
  case $way in
    builtin) slots=(-append "inflating builtin") ;;
    flash) slots=(-append inflating -device "loader,file=$work/board/site-1.bin,addr=$slot_a") ;;
    file) slots=(-append "inflating file empty.bin site-1.bin") ;;
  esac
  run_board "$work/board" "${slots[@]}" > "$work/answers-$way" ||
    fail "the firmware failed on the requests ($way): $(cat "$work/answers-$way")"
done
mv "$work/answers-flash" "$work/answers-flash-slot"
mv "$work/answers-file" "$work/answers-file-slot"
cat > "$work/compare.py" <<'PY'
import re, subprocess, sys

def fnv(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xffffffff
    return "%08x" % h

def blocks(text):
    found, current = [], None
    for line in text.splitlines():
        if line.startswith("request "):
            current = {"request": line[8:], "fields": {}}
            found.append(current)
        elif current is None:
            continue
        elif line.startswith("status "):
            current["status"] = line[7:]
        elif line.startswith("body "):
            current["body"] = line[5:]
        elif line.startswith("instructions "):
            m = re.match(r"instructions (\d+)(?: scan (\d+))?", line)
            current["instructions"], current["scan"] = int(m.group(1)), int(m.group(2) or 0)
        elif line.startswith("reads "):
            current["reads"] = tuple(int(x) for x in line.split()[1::2])
        elif line.startswith(("refused: ", "reason: ")):
            current[line.split(":")[0]] = line.split(": ", 1)[1]
        elif ": " in line:
            name, value = line.split(": ", 1)
            current["fields"][name.lower()] = value
    return found

url, script, ways = sys.argv[1], sys.argv[2], sys.argv[3:]
boards = {way: blocks(open(way).read()) for way in ways}
requests = [l.rstrip("\n").split("\t") for l in open(script)]
for way, found in boards.items():
    if len(found) != len(requests):
        sys.exit("%s: the board answered %d of %d requests" % (way, len(found), len(requests)))
compared = ("content-type", "content-length", "content-encoding", "etag", "vary", "cache-control",
            "content-range", "accept-ranges", "location")
for number, (method, target, *fields) in enumerate(requests):
    command = ["curl", "-s", "--path-as-is", "-o", "-", "-D", "/dev/stderr", url + target]
    command += ["-I"] if method == "HEAD" else ["-X", method]
    for field in fields:
        command += ["-H", field]
    exchange = subprocess.run(command, capture_output=True, timeout=10)
    lines = exchange.stderr.decode().replace("\r", "").split("\n")
    status = lines[0].split(" ")[1]
    server = {}
    for line in lines[1:]:
        if ": " in line:
            name, value = line.split(": ", 1)
            server[name.lower()] = value
    if status == "304":
        server.pop("content-length", None)
    what = "%s %s (%s)" % (method, target, ", ".join(fields) or "no fields")
    for way, found in boards.items():
        board = found[number]
        if board["request"] != method + " " + target:
            sys.exit("%s: %s answered as %s" % (way, what, board["request"]))
        if status != board.get("status"):
            sys.exit("%s: %s: the board says %s, the server %s"
                     % (way, what, board.get("status"), status))
        reads = board.get("reads")
        if "slot" in way and (reads is None or reads[0] > 4 or reads[1] > 256):
            sys.exit("%s: %s: the head read %s of the slot, not at most 4 reads and 256 bytes"
                     % (way, what, reads))
        for name in set(compared) | set(board["fields"]):
            if server.get(name) != board["fields"].get(name):
                sys.exit("%s: %s: %s is %r on the board, %r from the server"
                         % (way, what, name, board["fields"].get(name), server.get(name)))
        if "body" in board and board["body"] != "%d %s" % (len(exchange.stdout), fnv(exchange.stdout)):
            sys.exit("%s: %s: the board's body (length and checksum) is %s, the server's %d %s"
                     % (way, what, board["body"], len(exchange.stdout), fnv(exchange.stdout)))
    board = boards[ways[0]][number]
    slot = boards[ways[1]][number] if len(ways) > 1 else board
    print("%-4s %-24s %-40s %s, %5d instructions (scan %6d; from a slot %5d, %s reads, %s bytes)"
          % (method, target, ", ".join(fields)[:40], status, board["instructions"], board["scan"],
             slot["instructions"], *(slot.get("reads") or ("-", "-"))))
PY
python3 "$work/compare.py" "$url" "$work/board/requests.txt" "$work"/answers-{builtin,flash-slot,file-slot} ||
  fail "the board and the server differ"

# The changed tree's partition, served by the same ELF from slot B and by
# the server from the same file (--image): alike too.
cp "$work/slots/changed-2.bin" "$work/board/changed-2.bin"
{ cat "$work/board/requests.txt"; printf 'GET\t/new.txt\nGET\t/status.json\n'; } > "$work/board/changed.txt"
cp "$work/board/changed.txt" "$work/board/requests.txt"
run_board "$work/board" -append inflating -device "loader,file=$work/board/site-1.bin,addr=$slot_a" \
  -device "loader,file=$work/board/changed-2.bin,addr=$slot_b" > "$work/answers-changed-slot" ||
  fail "the firmware failed on the changed tree: $(cat "$work/answers-changed-slot")"
grep -qx 'serving slot 1, generation 2' "$work/answers-changed-slot" || fail "the board does not serve slot B"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$work/server/server" --image "$work/board/changed-2.bin" "$port" > "$work/server-image.log" 2>&1 &
server_pids+=($!)
url=http://127.0.0.1:$port
curl -s --retry 20 --retry-connrefused --retry-delay 0 -o /dev/null "$url/" ||
  fail "the server does not answer from the partition"
python3 "$work/compare.py" "$url" "$work/board/changed.txt" "$work/answers-changed-slot" >/dev/null ||
  fail "the board and the server differ on the changed tree"
echo "the changed tree's partition: the board from slot B and the server from the file answer alike"

# The partition with a fallback, served by the board from slot A and by the
# server from the same file: navigations, misses that look like assets, a
# folder's redirect (its query kept), a HEAD of one (their reads are bounded
# above, but for the fallbacks').
cp "$work/slots/app-1.bin" "$work/board/app-1.bin"
{
  printf 'GET\t/settings/wifi\n'
  printf 'GET\t/settings/wifi\tAccept-Encoding: gzip\n'
  printf 'HEAD\t/settings/wifi\tAccept-Encoding: gzip\n'
  printf 'GET\t/settings/wifi?tab=2\tSec-Fetch-Mode: navigate\tAccept-Encoding: gzip\n'
  printf 'GET\t/assets/gone-1234abcd.js\n'
  printf 'GET\t/assets/gone-1234abcd.js\tSec-Fetch-Mode: navigate\tAccept-Encoding: gzip\n'
  printf 'GET\t/assets/gone-1234abcd.js\tSec-Fetch-Mode: no-cors\n'
  printf 'GET\t/docs/\tAccept-Encoding: gzip\n'
  printf 'GET\t/manual\n'
  printf 'GET\t/manual?x=1\n'
  printf 'HEAD\t/manual\n'
  printf 'GET\t/manual/\n'
  printf 'GET\t/manual/index.html\n'
  printf 'GET\t/img/logo.png\tRange: bytes=0-9\n'
} > "$work/board/app.txt"
cp "$work/board/app.txt" "$work/board/requests.txt"
run_board "$work/board" -append inflating -device "loader,file=$work/board/app-1.bin,addr=$slot_a" \
  > "$work/answers-app" || fail "the firmware failed on the app: $(cat "$work/answers-app")"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$work/server/server" --image "$work/board/app-1.bin" "$port" > "$work/server-app.log" 2>&1 &
server_pids+=($!)
url=http://127.0.0.1:$port
curl -s --retry 20 --retry-connrefused --retry-delay 0 -o /dev/null "$url/" ||
  fail "the server does not answer from the app's partition"
python3 "$work/compare.py" "$url" "$work/board/app.txt" "$work/answers-app" ||
  fail "the board and the server differ on the app"
[ "$(sha256sum <"$elf")" = "$elf_hash" ] || fail "the ELF changed"
echo "firmware test passed"
