#!/usr/bin/env bash
# Installs the built project into a temporary prefix and builds programs that
# carry images with treepack_add_image, with each CMake generator and both
# ways of taking the project in (the installed package, and the source tree
# added with add_subdirectory):
# - the image follows the tree: after an edit, an addition, a removal or a
#   rename the next build remakes it once and the one after does nothing;
# - awkward names ("[", ";", " ", "#", "$", ":") and a linked directory;
# - several images in one program, const or not, hex or strings, as C and as
#   C++, under -Wall -Wextra -Wpedantic -Werror and link-time optimisation;
# - STRICT, and wrong calls refused at configure time.
# Then checks the file list of the Debian package.
#   install_test.sh <source dir> <build dir>
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
stamp() { stat -c %Y.%y "$@"; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/treepack share/man/man1/treepack.1.gz include/treepack.h include/treepack_reader.h \
         include/treepack_serve.h share/doc/treepack/copyright \
         lib/cmake/treepack/treepackConfig.cmake lib/cmake/treepack/treepackFunctions.cmake; do
  [ -e "$work/prefix/$f" ] || fail "not installed: $f"
done
if command -v groff >/dev/null; then
  warnings=$(zcat "$work/prefix/share/man/man1/treepack.1.gz" | groff -man -ww -z 2>&1)
  [ -z "$warnings" ] || fail "the man page has faults: $warnings"
fi

generators=()
command -v ninja >/dev/null && generators+=("Ninja")
command -v make >/dev/null && generators+=("Unix Makefiles")
[ ${#generators[@]} -gt 0 ] || fail "neither ninja nor make"

# The tool's options that the keywords pass through, where this tool has them.
has_option() { "$work/prefix/bin/treepack" --help | grep -q -- "$1 "; }

# Writes a project in $1 that packs "site[1" into `consumer`, taking
# treepack in as $2 (installed or subdir); into `sizes` the same tree in each
# form, whose lengths it prints and whose bytes it compares; and, where the
# tool has --exclude and --binary, the tree `web` with exclusions whose globs
# hold ";", "*" and "\[", as an image and as a partition.
make_project() {
  local dir=$1 mode=$2
  mkdir -p "$dir"
  cp -r "$src/examples/site" "$dir/site[1"
  cp "$src/examples/consumer/main.c" "$dir/main.c"
  mkdir -p "$dir/web/node_modules"
  printf '<p>web</p>\n' > "$dir/web/index.html"
  printf 'app\n' > "$dir/web/app.js"
  for f in app.js.map 'a;b.txt' 'x[1.txt' node_modules/m.js; do printf 'left out\n' > "$dir/web/$f"; done
  cat > "$dir/sizes.c" <<'C'
#include <stdio.h>
#include <string.h>
#include "treepack.h"
#ifdef WITH_SITE
#include "treepack_serve.h"
#endif
TREEPACK_DECLARE_IMAGE(plain);
TREEPACK_DECLARE_IMAGE(strung);
TREEPACK_DECLARE_MUTABLE_IMAGE(hexed);
TREEPACK_DECLARE_IMAGE(indexed);
TREEPACK_DECLARE_INDEX(indexed);
TREEPACK_DECLARE_IMAGE(strindexed);
TREEPACK_DECLARE_INDEX(strindexed);
#ifdef WITH_EXCLUDE
TREEPACK_DECLARE_IMAGE(web);
#endif
int main(int argc, char **argv) {
#ifdef WITH_SITE
  if (argc > 2) { /* serve <target>: the head the indexed image answers */
    treepack_site site;
    treepack_request request = {0};
    treepack_head head;
    treepack_site_open_memory(&site, indexed, indexed_size, indexed_index, indexed_index_size);
    request.method = "GET";
    request.target = argv[2];
    treepack_site_respond(&site, &request, &head);
    printf("%d|%s|%s\n", head.status, head.content_type ? head.content_type : "-",
           head.cache_control ? head.cache_control : "-");
    return 0;
  }
#endif
  if (argc > 1) {
#ifdef WITH_EXCLUDE
    treepack_image img;
    treepack_file file;
    treepack_open(&img, web, web_size);
    while (treepack_next_file(&img, &file) == TREEPACK_FILE) printf("%s\n", file.name);
#endif
    return 0;
  }
  printf("treepack: sizes: image plain %lu bytes\n", plain_size);
  printf("treepack: sizes: image strung %lu bytes\n", strung_size);
  printf("treepack: sizes: image hexed %lu bytes\n", hexed_size);
  printf("treepack: sizes: image indexed %lu bytes, index %lu bytes\n", indexed_size,
         indexed_index_size);
  printf("treepack: sizes: image strindexed %lu bytes, index %lu bytes\n", strindexed_size,
         strindexed_index_size);
#ifdef WITH_EXCLUDE
  printf("treepack: sizes: image web %lu bytes\n", web_size);
#endif
  if (plain_size != strung_size || plain_size != hexed_size ||
      memcmp(plain, strung, plain_size) != 0 || memcmp(plain, hexed, plain_size) != 0)
    printf("the forms hold different bytes\n");
  return 0;
}
C
  {
    echo 'cmake_minimum_required(VERSION 3.20)'
    echo 'project(consumer C)'
    if [ "$mode" = installed ]; then
      echo 'find_package(treepack REQUIRED)'
    else
      echo 'set(TREEPACK_TESTS OFF CACHE BOOL "" FORCE)'
      echo "add_subdirectory(\"$src\" treepack-source)"
    fi
    echo 'add_executable(consumer main.c)'
    echo 'treepack_add_image(consumer "site[1")'
    echo 'add_executable(sizes sizes.c)'
    echo 'treepack_add_image(sizes "site[1" NAME plain)'
    echo 'treepack_add_image(sizes "site[1" NAME strung STRINGS)'
    echo 'treepack_add_image(sizes "site[1" NAME hexed HEX MUTABLE)'
    if has_option --fallback && has_option --jobs; then
      # What is decided at pack time, with values that hold ";" and " ".
      echo 'treepack_add_image(sizes "site[1" NAME indexed GZIP INDEX JOBS 2 FALLBACK /index.html'
      echo '                   IMMUTABLE "*.json" TYPES "json=application/json; charset=utf-8")'
      echo 'target_compile_definitions(sizes PRIVATE WITH_SITE)'
    else
      echo 'treepack_add_image(sizes "site[1" NAME indexed GZIP INDEX)'
    fi
    echo 'treepack_add_image(sizes "site[1" NAME strindexed STRINGS GZIP INDEX)'
    if has_option --exclude; then
      echo 'treepack_add_image(sizes web NAME web EXCLUDE "*.map" "a;b.txt" "x\\[1.txt" "node_modules/")'
      echo 'target_compile_definitions(sizes PRIVATE WITH_EXCLUDE)'
    fi
    if has_option --binary; then
      echo 'treepack_add_partition(webpart web GENERATION 7 EXCLUDE "*.map" "a;b.txt" "x\\[1.txt" node_modules/)'
      echo 'file(GENERATE OUTPUT partition.txt CONTENT'
      echo '     "$<TARGET_PROPERTY:webpart,TREEPACK_PARTITION_FILE>\n${webpart_PARTITION_FILE}\n")'
    fi
  } > "$dir/CMakeLists.txt"
}

for gen in "${generators[@]}"; do
  for mode in installed subdir; do
    what="$gen, $mode"
    echo "== $what"
    # A tree and (where the generator can build there at all) a source folder
    # with an unpaired bracket, a build folder with "$".
    case=$work/${gen// /-}-$mode
    proj="$case/pro[j"
    [ "$gen" = Ninja ] || proj=$case/proj
    make_project "$proj" $mode
    tree="$proj/site[1"
    b="$case/build d\$ol"
    cmake -S "$proj" -B "$b" -G "$gen" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
    log=$(cmake --build "$b") || fail "$what: the first build failed: $log"
    # Each image's size, once, as the program itself sees it.
    images=6
    has_option --exclude && images=$((images + 1))
    has_option --binary && images=$((images + 1))
    [ "$(grep -c '^treepack: ' <<<"$log")" = $images ] || fail "$what: not one size line per image: $log"
    while IFS= read -r line; do
      grep -qxF "$line" <<<"$log" || fail "$what: the build did not say \"$line\": $log"
    done <<<"$("$b/sizes")"
    [ -f "$b/treepack/sizes/plain/filedata.S" ] || fail "$what: the default image is not in the assembler form"
    [ -f "$b/treepack/sizes/strung/filedata.c" ] || fail "$what: STRINGS did not give the string form"
    web=$proj/web
    if has_option --fallback && has_option --jobs; then
      while IFS='>' read -r target head; do
        [ "$("$b/sizes" serve "$target")" = "$head" ] ||
          fail "$what: $target answered $("$b/sizes" serve "$target"), not $head"
      done <<'TABLE'
/settings/wifi>200|text/html; charset=utf-8|no-cache
/status.json>200|application/json; charset=utf-8|public, max-age=31536000, immutable
/gone-1234abcd.js>404|text/plain; charset=utf-8|-
TABLE
      [ -n "$(ls -A "$b/treepack-cache" 2>/dev/null)" ] || fail "$what: no compression cache in the build tree"
    fi
    if has_option --exclude; then
      [ "$("$b/sizes" list)" = $'/app.js\n/index.html' ] ||
        fail "$what: EXCLUDE left out other files: $("$b/sizes" list)"
    fi
    if has_option --binary; then
      part=$b/webpart.bin
      [ "$(head -c 4 "$part")" = TPPT ] || fail "$what: no partition image at $part"
      [ "$(od -An -tx1 -j8 -N4 "$part" | tr -d ' ')" = 00000007 ] || fail "$what: GENERATION not passed"
      [ "$(cat "$b/partition.txt")" = "$part"$'\n'"$part" ] ||
        fail "$what: the partition's property and variable: $(cat "$b/partition.txt")"
      websize=$(grep -o '^treepack: sizes: image web [0-9]*' <<<"$log" | grep -o '[0-9]*$')
      grep -q "^treepack: webpart: partition $(stat -c %s "$part") bytes: image $websize bytes, index [0-9]* bytes$" <<<"$log" ||
        fail "$what: the partition's size line: $log"
    fi
    if has_option --exclude; then
      # An excluded file is no dependency; a packed one is.
      sleep 1.1
      printf 'changed\n' > "$web/a;b.txt"
      log=$(cmake --build "$b")
      grep -q 'Packing web' <<<"$log" && fail "$what: an excluded file's edit packed again: $log"
      sleep 1.1
      printf '<p>new</p>\n' > "$web/index.html"
      log=$(cmake --build "$b")
      [ "$(grep -c 'Packing web into the image web of sizes' <<<"$log")" = 1 ] ||
        fail "$what: an edit of the tree did not pack the image once: $log"
      if has_option --binary; then
        [ "$(grep -c 'Packing web into the partition webpart.bin' <<<"$log")" = 1 ] ||
          fail "$what: an edit of the tree did not make the partition once: $log"
      fi
    fi
    exe=$b/consumer
    image=$b/treepack/consumer/filedata/filedata.S  # the assembler form, with GCC
    [ -f "$image" ] || fail "$what: no image at $image"
    out=$("$exe" /index.html)
    grep -qx '/index.html 299' <<<"$out" || fail "$what: /index.html not listed: $out"
    grep -qx '/docs/guide/intro.html 95' <<<"$out" || fail "$what: nested file not listed"
    grep -q '^/.hidden-dir' <<<"$out" && fail "$what: dot-directory packed"
    grep -q 'Device status' <<<"$out" || fail "$what: /index.html not printed"
    [ -z "$(find "$tree" -name "filedata.*")" ] || fail "$what: the image in the source tree"
    mainobj=$(find "$b" -name 'main.c.o' | head -n 1)
    mainbefore=$(stamp "$mainobj")

    # A build with nothing changed does no work and does not configure again.
    settled() {
      local before after log
      before=$(stamp "$image" "$exe" "$b/CMakeCache.txt")
      sleep 1.1
      log=$(cmake --build "$b")
      after=$(stamp "$image" "$exe" "$b/CMakeCache.txt")
      [ "$before" = "$after" ] || fail "$what: a build with nothing changed did work after $1: $log"
      if [ "$gen" = Ninja ]; then
        grep -q 'no work to do' <<<"$(ninja -C "$b" -n)" || fail "$what: work left after $1"
      fi
    }
    # Changes the tree with "$@" and builds: the next build must then settle.
    change() {
      local step=$1
      shift
      sleep 1.1
      "$@"
      cmake --build "$b" >/dev/null || fail "$what: build after $step failed"
      settled "$step"
    }
    settled "the first build"

    change "an edit" sh -c "printf 'body { color: red; }\n' > '$tree/style.4c0500a9.css'"
    "$exe" /style.4c0500a9.css | grep -q 'color: red' || fail "$what: edited asset not in the image"
    [ "$(stamp "$mainobj")" = "$mainbefore" ] || fail "$what: main.c compiled again for an asset"

    change "a removal" rm "$tree/img/logo.png"
    "$exe" | grep -q '^/img/logo.png' && fail "$what: removed asset still in the image"

    change "a rename" mv "$tree/docs/guide/intro.html" "$tree/docs/guide/start.html"
    "$exe" | grep -q '^/docs/guide/start.html 95$' || fail "$what: renamed asset missing"
    "$exe" | grep -q '^/docs/guide/intro.html ' && fail "$what: old name of a renamed asset kept"

    change "an addition" sh -c "mkdir '$tree/new' && printf 'fresh\n' > '$tree/new/added.txt'"
    "$exe" /new/added.txt | grep -qx 'fresh' || fail "$what: added asset not in the image"

    change "a removed directory" rm -r "$tree/new"
    "$exe" | grep -q '^/new/' && fail "$what: removed directory still in the image"
    [ "$(stamp "$mainobj")" = "$mainbefore" ] || fail "$what: main.c compiled again for an asset"

    # Awkward names: each is packed and an edit of it is never missed (where
    # no depfile can name it, the image is made at every build instead).
    for name in 'a b.txt' 'h#sh.txt' 'd$llar.txt' 'co:lon.txt' 'semi;colon.txt' 'br[ack]et.txt' \
                'un[paired.txt'; do
      printf 'first\n' > "$tree/$name"
      log=$(cmake --build "$b")
      "$exe" "/$name" | grep -qx 'first' || fail "$what: $name not packed"
      [ "$(grep -c 'Packing .* of consumer$' <<<"$log")" -le 1 ] || fail "$what: $name: the image packed twice: $log"
      sleep 1.1
      printf 'second\n' > "$tree/$name"
      cmake --build "$b" >/dev/null
      "$exe" "/$name" | grep -qx 'second' || fail "$what: edit of $name missed"
    done
    # A linked directory is not walked into (the build says so), and does
    # not pull its target's files into the dependencies.
    ln -s /usr/share/doc "$tree/linked"
    log=$(cmake --build "$b" 2>&1)
    flat=$(tr -s ' \n' '  ' <<<"$log")
    grep -qF "treepack_add_image(consumer) in $proj/CMakeLists.txt: warning: files that cannot be packed, left out of the image filedata of consumer: $tree/linked: Is a directory (a linked directory, never walked into)" <<<"$flat" ||
      fail "$what: linked directory not reported in words at the call: $log"
    grep -q 'treepackImage.cmake' <<<"$log" && fail "$what: a message points at the package's script: $log"
    "$exe" | grep -q '^/linked' && fail "$what: linked directory walked into"
    deps=$(cat "$b/treepack/consumer/filedata/filedata.d")
    grep -q '/usr/share/doc/' <<<"$deps" && fail "$what: the linked directory's files are dependencies"
    rm "$tree/linked"
  done
done

echo "== several images, strict warnings, C and C++, LTO"
multi=$work/multi
mkdir -p "$multi"
cp -r "$src/examples/site" "$multi/site"
mkdir -p "$multi/data"
printf 'one\n' > "$multi/data/one.txt"
cat > "$multi/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(multi C CXX)
find_package(treepack REQUIRED)
add_compile_options(-Wall -Wextra -Wpedantic -Werror)
add_link_options(-Werror)
if(NOT NO_LTO)
  add_compile_options(-flto)
  add_link_options(-flto)
endif()
add_library(assets STATIC assets.cpp)
treepack_add_image(assets data NAME data_image MUTABLE HEX)
add_executable(multi main.c)
treepack_add_image(multi site)
treepack_add_image(multi site NAME site_listed LISTING_ORDER HEX INDEX)
target_link_libraries(multi PRIVATE assets)
CMAKE
cat > "$multi/assets.cpp" <<'CPP'
#include "treepack.h"
TREEPACK_DECLARE_MUTABLE_IMAGE(data_image);
extern "C" unsigned long dataFiles() {
  treepack_image img;
  treepack_file file;
  unsigned long n = 0;
  data_image[0] = data_image[0];  // writable
  treepack_open(&img, data_image, data_image_size);
  while (treepack_next_file(&img, &file) == TREEPACK_FILE) ++n;
  return n;
}
CPP
cat > "$multi/main.c" <<'C'
#include <stdio.h>
#include "treepack.h"
TREEPACK_DECLARE_IMAGE(site_listed);
TREEPACK_DECLARE_INDEX(site_listed);
unsigned long dataFiles(void);
static unsigned long count(const unsigned char *image, unsigned long size) {
  treepack_image img;
  treepack_file file;
  unsigned long n = 0;
  treepack_open(&img, image, size);
  while (treepack_next_file(&img, &file) == TREEPACK_FILE) ++n;
  return n;
}
int main(void) {
  treepack_file file;
  int encoding;
  if (!treepack_index_check(site_listed, site_listed_size, site_listed_index, site_listed_index_size) ||
      !treepack_lookup_indexed(site_listed, site_listed_size, site_listed_index,
                               site_listed_index_size, "/", 0, &file, &encoding))
    return 1;
  printf("%lu %lu %lu %d\n", count(filedata, filedata_size), count(site_listed, site_listed_size),
         dataFiles(), filedata_size == site_listed_size);
  return 0;
}
C
cmake -S "$multi" -B "$multi/build" -G "${generators[0]}" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
log=$(cmake --build "$multi/build" 2>&1) || fail "several images: build failed: $log"
grep -qi 'warning' <<<"$log" && fail "several images: warnings: $log"
files=$(find "$src/examples/site" -type f -not -path '*/.hidden-dir/*' | wc -l)
[ "$("$multi/build/multi")" = "$files $files 1 1" ] || fail "several images: $("$multi/build/multi")"
# Without LTO the sections are plain to see: const images in read-only data.
cmake -S "$multi" -B "$multi/plain" -G "${generators[0]}" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DNO_LTO=ON >/dev/null
cmake --build "$multi/plain" >/dev/null || fail "several images: build without LTO failed"
syms=$(nm "$multi/plain/multi")
grep -q ' R filedata$' <<<"$syms" || fail "const image not in read-only data: $(grep filedata <<<"$syms")"
grep -q ' R site_listed$' <<<"$syms" || fail "named image not in read-only data"
grep -q ' R site_listed_index$' <<<"$syms" || fail "named index not in read-only data"
grep -q ' filedata_index' <<<"$syms" && fail "a named image's index kept the default name"
grep -q ' D data_image$' <<<"$syms" || fail "MUTABLE image not writable data"

echo "== a C++-only program: the image's sources compiled as C++"
cxx=$work/cxx
mkdir -p "$cxx"
cp -r "$src/examples/site" "$cxx/site"
cat > "$cxx/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(cxx CXX)
find_package(treepack REQUIRED)
add_compile_options(-Wall -Wextra -Wpedantic -Werror)
add_executable(cxx main.cpp)
treepack_add_image(cxx site)
treepack_add_image(cxx site NAME hex_image HEX MUTABLE)
CMAKE
cat > "$cxx/main.cpp" <<'CPP'
#include <cstdio>
#include "treepack.h"
TREEPACK_DECLARE_MUTABLE_IMAGE(hex_image);
int main() {
  treepack_file a, b;
  if (!treepack_find(filedata, filedata_size, "/index.html", &a)) return 1;
  if (!treepack_find(hex_image, hex_image_size, "/index.html", &b)) return 1;
  std::printf("%lu %lu\n", a.size, b.size);
  return 0;
}
CPP
cmake -S "$cxx" -B "$cxx/build" -G "${generators[0]}" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
log=$(cmake --build "$cxx/build" 2>&1) || fail "C++ program: build failed: $log"
grep -q 'image\.[cS]\.o' <<<"$(cat "$cxx/build/compile_commands.json" 2>/dev/null; find "$cxx/build" -name 'image.[cS].o')" ||
  fail "C++ program: no image object"
[ "$("$cxx/build/cxx")" = "299 299" ] || fail "C++ program: $("$cxx/build/cxx")"

echo "== a mixed C and C++ project: a C++ target with C++-only options under -Werror"
mixed=$work/mixed
mkdir -p "$mixed"
cp -r "$src/examples/site" "$mixed/site"
cp "$cxx/main.cpp" "$mixed/main.cpp"
cat > "$mixed/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(mixed C CXX)
find_package(treepack REQUIRED)
add_executable(mixed main.cpp)
target_compile_options(mixed PRIVATE -Wall -Wextra -Werror -Wold-style-cast -fno-rtti -std=c++17)
treepack_add_image(mixed site)
treepack_add_image(mixed site NAME hex_image HEX MUTABLE)
CMAKE
cmake -S "$mixed" -B "$mixed/build" -G "${generators[0]}" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
log=$(cmake --build "$mixed/build" 2>&1) || fail "mixed project: build failed: $log"
[ "$("$mixed/build/mixed")" = "299 299" ] || fail "mixed project: $("$mixed/build/mixed")"

echo "== the build tree as a package (-Dtreepack_DIR=<build dir>)"
log=$(cmake -S "$src/examples/consumer" -B "$work/from-build-tree" -G "${generators[0]}" \
        -Dtreepack_DIR="$build" 2>&1) || fail "the build tree is no package: $log"
log=$(cmake --build "$work/from-build-tree" 2>&1) || fail "build against the build tree: $log"
"$work/from-build-tree/consumer" /index.html | grep -q 'Device status' ||
  fail "the program built against the build tree does not read its image"

echo "== added with add_subdirectory: installs nothing, tool optimised"
sub=$work/sub
make_project "$sub/proj" subdir
cmake -S "$sub/proj" -B "$sub/build" -G "${generators[0]}" >/dev/null
cmake --build "$sub/build" >/dev/null || fail "add_subdirectory: build failed"
cmake --install "$sub/build" --prefix "$sub/prefix" >/dev/null
[ -z "$(find "$sub/prefix" -type f 2>/dev/null)" ] ||
  fail "add_subdirectory: installed into the parent's prefix: $(find "$sub/prefix" -type f)"
grep 'src/walk.cpp' "$sub/build/compile_commands.json" | grep -q -- ' -O2 ' ||
  fail "add_subdirectory: the tool is not built optimised without a build type"

echo "== configure without GoogleTest"
log=$(cmake -S "$src" -B "$work/no-gtest" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON 2>&1) ||
  fail "configure without GoogleTest failed: $log"
grep -q 'GoogleTest not found: the tests are not built' <<<"$log" || fail "no word of the missing tests"

echo "== by hand, as the README and the man page say"
hand=$work/hand
mkdir -p "$hand"
inc=-I$work/prefix/include
(
  cd "$hand"
  "$work/prefix/bin/treepack" --const -s "$src/examples/site" >/dev/null
  printf '#include "treepack.h"\n#include "filedata.c"\nconst unsigned long filedata_size = sizeof filedata;\n' > image.c
  cc $inc -Wall -Wextra -Werror -c image.c -o image.o
  c++ -x c++ $inc -Wall -Wextra -Werror -c image.c -o image-cxx.o
  for obj in image.o image-cxx.o; do
    cc $inc -Wall -Werror "$src/examples/consumer/main.c" $obj -o program
    ./program /index.html | grep -q 'Device status' || exit 1
  done
) || fail "the hand-built route does not work"

echo "== STRICT and calls refused at configure time"
strict=$work/strict
mkdir -p "$strict/tree"
printf 'x\n' > "$strict/tree/ok.txt"
mkfifo "$strict/tree/fifo"
printf 'int main(void) { return 0; }\n' > "$strict/main.c"
configure_with() {  # the image call, then: expect "ok", "build-fails" or "configure-fails"
  rm -rf "$strict/build"
  cat > "$strict/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(strict C)
find_package(treepack REQUIRED)
add_executable(strict main.c)
$1
CMAKE
  local log conf
  if ! conf=$(cmake -S "$strict" -B "$strict/build" -G "${generators[0]}" \
               -DCMAKE_PREFIX_PATH="$work/prefix" 2>&1); then
    [ "$2" = configure-fails ] || fail "configure failed for $1: $conf"
    grep -q "$3" <<<"$(tr -s ' \n' '  ' <<<"$conf")" || fail "no clear message for $1: $conf"
    return
  fi
  [ "$2" != configure-fails ] || fail "configure passed for $1"
  if log=$(cmake --build "$strict/build" 2>&1); then
    [ "$2" = ok ] || fail "build passed for $1"
    grep -q "$3" <<<"$(tr -s ' \n' '  ' <<<"$conf $log")" || fail "no warning for $1: $conf $log"
  else
    [ "$2" = build-fails ] || fail "build failed for $1: $log"
    grep -q "$3" <<<"$(tr -s ' \n' '  ' <<<"$log")" || fail "no clear message for $1: $log"
  fi
}
configure_with 'treepack_add_image(strict tree)' ok 'fifo: No such device or address (not a regular file'
configure_with 'treepack_add_image(strict tree HEX STRINGS)' configure-fails 'HEX and STRINGS ask for two forms'
configure_with 'treepack_add_image(strict tree FALLBACK /ok.txt)' configure-fails 'FALLBACK is decided when the image is packed and kept in its index: add INDEX'
configure_with 'treepack_add_image(strict tree JOBS 2)' configure-fails 'JOBS is for GZIP, which is not asked for'
configure_with 'treepack_add_image(strict tree INDEX TYPES gif)' configure-fails 'TYPES gif is not <extension>=<type>'
configure_with 'treepack_add_image(strict tree EXCLUDE)' configure-fails 'EXCLUDE needs at least one value after it'
configure_with 'treepack_add_image(strict tree STRICT)' build-fails 'files that cannot be packed, and STRICT: the image filedata of strict is not made. .*/fifo: No such device'
configure_with 'treepack_add_image(strict tree)
treepack_add_image(strict tree)' configure-fails 'already carries an image named filedata'
configure_with 'treepack_add_image(strict tree NAME 9lives)' configure-fails 'not a C identifier'
configure_with 'treepack_add_image(strict tree CONST)' configure-fails 'unknown argument CONST'
configure_with 'treepack_add_image(strict tree NAME)' configure-fails 'NAME needs a C identifier'
configure_with 'add_library(lib STATIC main.c)
treepack_add_image(lib tree)
treepack_add_image(strict tree)' ok 'each carry an image named filedata'

echo "== folders a generator cannot build in: refused at configure time, with the reason"
# generator, source folder, the call's folder below it (add_subdirectory, with
# this binary folder), the reason expected
while IFS='|' read -r gen folder bindir reason; do
  command -v "$([ "$gen" = Ninja ] && echo ninja || echo make)" >/dev/null || continue
  top="$work/refused/$folder"
  mkdir -p "$top/sub/tree"
  printf 'x\n' > "$top/sub/tree/a.txt"
  printf 'int main(void) { return 0; }\n' > "$top/sub/main.c"
  printf 'add_executable(r main.c)\ntreepack_add_image(r tree)\n' > "$top/sub/CMakeLists.txt"
  cat > "$top/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(refused C)
find_package(treepack REQUIRED)
add_subdirectory(sub "$bindir")
CMAKE
  if log=$(cmake -S "$top" -B "$work/refused/build-${gen// /-}" -G "$gen" \
             -DCMAKE_PREFIX_PATH="$work/prefix" 2>&1); then
    fail "$gen: $folder with $bindir was not refused: $log"
  fi
  grep -q "$reason" <<<"$(tr -s ' \n' '  ' <<<"$log")" || fail "$gen: $folder: no reason given: $log"
  rm -rf "$work/refused"
done <<'TABLE'
Unix Makefiles|src[1|sub|holds an unpaired bracket, where the build of CMake .* stops with a crash
Ninja|plain|sub$dir|holds a "\$" below the top of the build tree
TABLE

if command -v cpack >/dev/null && command -v dpkg-deb >/dev/null; then
  echo "== Debian package"
  (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null)
  deb=$(ls "$work"/deb/*.deb)
  list=$(dpkg-deb -c "$deb")
  for f in ./usr/bin/treepack ./usr/share/man/man1/treepack.1.gz ./usr/include/treepack.h \
           ./usr/share/doc/treepack/copyright \
           ./usr/lib/cmake/treepack/treepackConfig.cmake ./usr/lib/cmake/treepack/treepackTargets.cmake \
           ./usr/lib/cmake/treepack/treepackFunctions.cmake ./usr/lib/cmake/treepack/treepackImage.cmake; do
    grep -q " $f\$" <<<"$list" || fail "not in the package: $f"
  done
  grep -q 'libfaults\|treepack_tests' <<<"$list" && fail "test files in the package"
  grep -q '/treepack\.1$' <<<"$list" && fail "uncompressed man page in the package"
  [ ! -e "$src/_CPack_Packages" ] || fail "cpack wrote into the source tree"
  dpkg-deb -f "$deb" Package Version Depends
fi
echo "install test passed"
