#!/usr/bin/env bash
# A cross build finds the host's installed treepack as doc/cmake.md says ("In
# a cross build"): with the firmware's toolchain file, which confines package
# searches to the target's root, find_package(treepack ... NO_CMAKE_FIND_ROOT_PATH)
# and -DCMAKE_PREFIX_PATH=<prefix> find it, and the image is compiled for the
# target; a plain find_package does not (why the route is needed).  Skipped
# (77) without arm-none-eabi-gcc.
#   cross_test.sh <source dir> <build dir>
set -euo pipefail
src=$1
build=$2
command -v arm-none-eabi-gcc >/dev/null || { echo "no arm-none-eabi-gcc: skipped"; exit 77; }
command -v ninja >/dev/null && gen=Ninja || gen="Unix Makefiles"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
proj=$work/proj
mkdir -p "$proj"
cp -r "$src/examples/site" "$proj/site"
printf '#include "treepack.h"\nTREEPACK_DECLARE_IMAGE(web);\nunsigned long web_bytes(void) { return web_size; }\n' > "$proj/web.c"
write_project() {  # the find_package line
  cat > "$proj/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(cross C)
$1
add_library(web STATIC web.c)
treepack_add_image(web site NAME web GZIP INDEX)
CMAKE
}
toolchain=$src/examples/firmware/arm-none-eabi.cmake

write_project 'find_package(treepack REQUIRED)'
if cmake -S "$proj" -B "$work/plain" -G "$gen" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
     -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null 2>&1; then
  echo "note: a plain find_package found the host's treepack in this cross build"
fi

write_project 'find_package(treepack REQUIRED NO_CMAKE_FIND_ROOT_PATH)'
log=$(cmake -S "$proj" -B "$work/b" -G "$gen" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_PREFIX_PATH="$work/prefix" 2>&1) || fail "the documented route does not configure: $log"
grep -q "$work/prefix/lib/cmake/treepack" "$work/b/CMakeCache.txt" || fail "another treepack was found"
log=$(cmake --build "$work/b" 2>&1) || fail "the cross build failed: $log"
grep -q '^treepack: web: image web [0-9]* bytes, index [0-9]* bytes$' <<<"$log" ||
  fail "the build did not say the image's size: $log"
obj=$(find "$work/b" -name "image.[cS].o*" | head -n 1)  # .obj on a Generic system
[ -n "$obj" ] || fail "no image object"
file=$(arm-none-eabi-readelf -h "$obj") || fail "the image object is no ELF of the target"
grep -q 'Machine:.*ARM' <<<"$file" || fail "the image is not compiled for the target: $file"
echo "cross test passed"
