#!/usr/bin/env bash
# Builds examples/firmware for a Cortex-M3 board with Debian's
# arm-none-eabi toolchain against the installed package (a cross build that
# finds the host's treepack through treepack_DIR), runs it under qemu and
# compares the files it lists from its image with examples/site.  Checks
# with the ELF tools that the const image lies in .rodata (flash) and that
# .data does not carry it, as it does for a MUTABLE image.
#   firmware_test.sh <source dir> <build dir>
# Exits 77 (skipped) where the toolchain or qemu is missing.
set -euo pipefail
src=$1
build=$2
for tool in arm-none-eabi-gcc arm-none-eabi-objdump arm-none-eabi-size qemu-system-arm python3; do
  command -v $tool >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
[ -n "$(arm-none-eabi-gcc -print-file-name=rdimon.specs | grep /)" ] ||
  { echo "SKIP: newlib (libnewlib-arm-none-eabi) is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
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

# What the board must list: the tree in sorted order, as the image holds it.
expected=$(python3 - "$src/examples/site" <<'PY'
import os, stat, sys
root = sys.argv[1].encode()
def fnv(data):
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xffffffff
    return h
lines = []
def walk(d, below):
    for name in sorted(os.listdir(d)):
        path = os.path.join(d, name)
        st = os.lstat(path)
        if stat.S_ISDIR(st.st_mode):
            if not name.startswith(b'.'):
                walk(path, below + b'/' + name)
        elif os.path.isfile(path):
            data = open(path, 'rb').read()
            lines.append('%s %d %08x' % ((below + b'/' + name).decode(), len(data), fnv(data)))
walk(root, b'')
print('\n'.join(lines + ['files %d' % len(lines)]))
PY
)
actual=$(timeout 60 qemu-system-arm -M mps2-an385 -nographic -semihosting -kernel "$elf" </dev/null) ||
  fail "the firmware failed under qemu: $actual"
[ "$actual" = "$expected" ] || fail "the board listed:
$actual
expected:
$expected"

# Where the image lies.
symbol() { arm-none-eabi-objdump -t "$1" | awk '$NF == "filedata" { print $(NF-2), $(NF-1) }'; }
read -r section size <<<"$(symbol "$elf")"
[ "$section" = .rodata ] || fail "the const image is in $section, not .rodata"
read -r msection msize <<<"$(symbol "$work/mutable/firmware.elf")"
[ "$msection" = .data ] || fail "the MUTABLE image is in $msection, not .data"
data() { arm-none-eabi-size -A "$1" | awk '$1 == ".data" { print $2 }'; }
image=$((16#$size))
const_data=$(data "$elf")
mutable_data=$(data "$work/mutable/firmware.elf")
[ $((mutable_data - const_data)) -ge "$image" ] ||
  fail ".data is $const_data bytes with the const image and $mutable_data with the mutable one ($image)"
echo "image $image bytes in .rodata; .data $const_data bytes (MUTABLE: $mutable_data)"
echo "firmware test passed"
