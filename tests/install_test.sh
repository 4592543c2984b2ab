#!/usr/bin/env bash
# Installs the built project into a temporary prefix, builds
# examples/consumer against it with each CMake generator, and checks that
# the image follows the tree: nothing rebuilt when nothing changed, only the
# image when an asset is edited, added or removed.  Then checks the file
# list of the Debian package.
#   install_test.sh <source dir> <build dir>
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
mtime() { stat -c %Y.%y "$1"; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/treepack share/man/man1/treepack.1 include/treepack.h \
         lib/cmake/treepack/treepackConfig.cmake lib/cmake/treepack/treepackFunctions.cmake; do
  [ -e "$work/prefix/$f" ] || fail "not installed: $f"
done
if command -v groff >/dev/null; then
  warnings=$(groff -man -ww -z "$work/prefix/share/man/man1/treepack.1" 2>&1)
  [ -z "$warnings" ] || fail "the man page has faults: $warnings"
fi

generators=()
command -v ninja >/dev/null && generators+=("Ninja")
command -v make >/dev/null && generators+=("Unix Makefiles")
[ ${#generators[@]} -gt 0 ] || fail "neither ninja nor make"

for gen in "${generators[@]}"; do
  echo "== $gen"
  case=$work/${gen// /-}
  mkdir -p "$case/examples"
  cp -r "$src/examples/site" "$src/examples/consumer" "$case/examples/"
  b=$case/build
  cmake -S "$case/examples/consumer" -B "$b" -G "$gen" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
  cmake --build "$b" >/dev/null
  out=$("$b/consumer" /index.html)
  grep -qx '/index.html 207' <<<"$out" || fail "$gen: /index.html not listed: $out"
  grep -qx '/docs/guide/intro.html 95' <<<"$out" || fail "$gen: nested file not listed"
  grep -q '^/.hidden-dir' <<<"$out" && fail "$gen: dot-directory packed"
  grep -q 'Device status' <<<"$out" || fail "$gen: /index.html not printed"
  [ ! -e "$case/examples/site/filedata.c" ] || fail "$gen: filedata.c in the source tree"

  image=$b/treepack/consumer/filedata.c
  mainobj=$(find "$b" -name 'main.c.o' | head -n 1)
  exe=$b/consumer

  # Nothing changed: no work, and CMake does not run again.
  before="$(mtime "$image") $(mtime "$exe") $(mtime "$b/CMakeCache.txt")"
  sleep 1.1
  log=$(cmake --build "$b")
  after="$(mtime "$image") $(mtime "$exe") $(mtime "$b/CMakeCache.txt")"
  [ "$before" = "$after" ] || fail "$gen: a build with nothing changed did work: $log"
  grep -q 'Re-running CMake' <<<"$log" && fail "$gen: CMake ran again"
  if [ "$gen" = Ninja ]; then
    grep -q 'no work to do' <<<"$(ninja -C "$b" -n)" || fail "ninja: work left after a build"
  fi

  # An edited asset: the image is made again, main.c is not compiled again.
  mainbefore=$(mtime "$mainobj")
  sleep 1.1
  printf 'body { color: red; }\n' > "$case/examples/site/style.css"
  cmake --build "$b" >/dev/null
  "$b/consumer" /style.css | grep -q 'color: red' || fail "$gen: edited asset not in the image"
  [ "$(mtime "$mainobj")" = "$mainbefore" ] || fail "$gen: main.c compiled again for an asset"

  # A removed asset leaves the image.
  sleep 1.1
  rm "$case/examples/site/img/logo.png"
  cmake --build "$b" >/dev/null
  "$b/consumer" | grep -q '^/img/logo.png' && fail "$gen: removed asset still in the image"

  # An added asset, in a new directory, joins it.
  sleep 1.1
  mkdir "$case/examples/site/new"
  printf 'fresh\n' > "$case/examples/site/new/added.txt"
  cmake --build "$b" >/dev/null
  "$b/consumer" /new/added.txt | grep -qx 'fresh' || fail "$gen: added asset not in the image"
  [ "$(mtime "$mainobj")" = "$mainbefore" ] || fail "$gen: main.c compiled again for an asset"

  # A name a depfile cannot hold: the image is made at every build, and an
  # edit of that file is never missed.
  odd="$case/examples/site/odd #\$:name.txt"
  printf 'first\n' > "$odd"
  cmake --build "$b" >/dev/null
  "$b/consumer" '/odd #$:name.txt' | grep -qx 'first' || fail "$gen: odd name not packed"
  sleep 1.1
  printf 'second\n' > "$odd"
  cmake --build "$b" >/dev/null
  "$b/consumer" '/odd #$:name.txt' | grep -qx 'second' || fail "$gen: edit of an odd name missed"
done

if command -v cpack >/dev/null && command -v dpkg-deb >/dev/null; then
  echo "== Debian package"
  (cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null)
  deb=$(ls "$work"/deb/*.deb)
  list=$(dpkg-deb -c "$deb")
  for f in ./usr/bin/treepack ./usr/share/man/man1/treepack.1 ./usr/include/treepack.h \
           ./usr/lib/cmake/treepack/treepackConfig.cmake ./usr/lib/cmake/treepack/treepackTargets.cmake \
           ./usr/lib/cmake/treepack/treepackFunctions.cmake ./usr/lib/cmake/treepack/treepackImage.cmake; do
    grep -q " $f\$" <<<"$list" || fail "not in the package: $f"
  done
  grep -q 'libfaults\|treepack_tests' <<<"$list" && fail "test files in the package"
  dpkg-deb -f "$deb" Package Version Depends
fi
echo "install test passed"
